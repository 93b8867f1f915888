// Live editing, the way Korvane is played: the script runs again whenever its
// file is saved, and the new units and patterns take over between two audio
// blocks. This is the starting point: hold a key and it plays once a beat.
// The files edit-1.js to edit-4.js are the edits a user would make while it
// plays, one at a time: paste each over this text and save (Ctrl+S), or let
// korvane-run play them in turn (the README shows how).
const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
korvane.graph.add(pluck);
const midiOut = korvane.graph.midiOut;

korvane.add(new korvane.Pattern({
    name: "Live",
    run(context) {
        const { key, velocity } = context.note;
        // A quarter note (four ticks), sounding for two.
        return new korvane.Step(new Map([[[pluck, midiOut], new korvane.Note(key, velocity)]]), 4, 2);
    },
}));
console.log("live: one note a beat");
