// A MIDI file played through a pattern: hold a key and the melody of
// melody.mid plays from it, an eighth note a note, transposed so that its
// first note is the key held, over and over while the key is held. The file
// (eight notes on one track) was written by scripts/make-example-sound.mjs;
// put a file of your own in its place and run the script again.
const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
korvane.graph.add(pluck);
const midiOut = korvane.graph.midiOut;

// parse() gives a track's note-ons and note-offs in their order, without
// their times: the pattern gives the melody its own rhythm.
const melody = new korvane.MidiFile("melody.mid").parse(0).filter((note) => note.on);
console.log("melody.mid:", melody.length, "notes");

korvane.add(new korvane.Pattern({
    name: "Melody",
    run(context) {
        const shift = context.note.key - melody[0].key;
        return melody.map((note) =>
            new korvane.Step(new Map([[[pluck, midiOut], new korvane.Note(note.key + shift, note.velocity)]]), 2, 1));
    },
}));
