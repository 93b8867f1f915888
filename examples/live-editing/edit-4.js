// Edit 4: the arpeggio runs downwards (reversed), a little quieter, to the left.
const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
pluck.gainDecibels = -6;
pluck.pan = -0.5;
korvane.graph.add(pluck);
const midiOut = korvane.graph.midiOut;

korvane.add(new korvane.Pattern({
    name: "Live",
    reversed: true,
    run(context) {
        const { key, velocity } = context.note;
        return [0, 7, 12, 7].map((interval) =>
            new korvane.Step(new Map([[[pluck, midiOut], new korvane.Note(key + interval, velocity)]]), 2, 1));
    },
}));
console.log("live: reversed, quieter, to the left");
