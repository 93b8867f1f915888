// Edit 2: twice as fast, eighth notes (two ticks each).
const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
korvane.graph.add(pluck);
const midiOut = korvane.graph.midiOut;

korvane.add(new korvane.Pattern({
    name: "Live",
    run(context) {
        const { key, velocity } = context.note;
        const notes = [key, key + 7].map((k) => new korvane.Note(k, velocity));
        return new korvane.Step(new Map([[[pluck, midiOut], notes]]), 2, 1);
    },
}));
console.log("live: eighth notes");
