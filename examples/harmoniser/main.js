// A MIDI effect, as a plug-in in a DAW: every key played on the track comes out
// of the plug-in's MIDI output as a chord, the key with a third and a fifth
// above it, held for as long as the key is. Nothing plays without a key: the
// script only answers the host's notes.
const midiOut = korvane.graph.midiOut;

// The chord's shape: a major chord; a soft key (velocity below 64) plays minor.
const major = [0, 4, 7];
const minor = [0, 3, 7];

korvane.add(new korvane.Pattern({
    name: "Harmoniser",
    // One step as long as any key is held (2^30 ticks): its notes sound until
    // the key's note-off ends the pattern, which ends the notes too.
    run(context) {
        const { key, velocity } = context.note;
        const shape = velocity < 64 ? minor : major;
        const chord = shape.map((interval) => new korvane.Note(key + interval, velocity));
        return new korvane.Step(new Map([[midiOut, chord]]), 1 << 30);
    },
    noteOn(context) {
        console.log("chord on", context.note.key);
    },
    noteOff(context) {
        console.log("chord off", context.note.key);
    },
}));
