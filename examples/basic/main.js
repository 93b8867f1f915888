// Every key you play starts an arpeggio: the key, its major third, its fifth
// and its octave, a sixteenth note each, over and over while the key is held.
// Each note is played twice: by a sampler, so you hear it, and on the MIDI
// output, so the host (or the MIDI output device chosen in Audio/MIDI Settings)
// gets it too. The plug-in loads no sounds: there the MIDI output plays alone.
//
// `korvane` is the global object of every script; save this file and the
// script runs again at once.

// A sampler playing pluck.wav, a plucked middle C (key 60), at every key.
const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
korvane.graph.add(pluck);

const midiOut = korvane.graph.midiOut;

korvane.add(new korvane.Pattern({
    name: "Arpeggio",
    keyRange: [36, 96],
    // Called when a key starts the pattern; returns its steps, each one tick
    // (a sixteenth) long, the note sounding for the whole tick.
    run(context) {
        const { key, velocity } = context.note;
        return [0, 4, 7, 12].map((interval) => {
            const note = new korvane.Note(key + interval, velocity);
            return new korvane.Step(new Map([[pluck, note], [midiOut, note]]), 1, 1);
        });
    },
}));

korvane.noteOn = (note) => console.log("note on", note.key, note.velocity);
console.log("Arpeggio ready: play a key");
