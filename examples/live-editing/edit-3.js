// Edit 3: the chord becomes an arpeggio: key, fifth, octave, fifth.
const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
korvane.graph.add(pluck);
const midiOut = korvane.graph.midiOut;

korvane.add(new korvane.Pattern({
    name: "Live",
    run(context) {
        const { key, velocity } = context.note;
        return [0, 7, 12, 7].map((interval) =>
            new korvane.Step(new Map([[[pluck, midiOut], new korvane.Note(key + interval, velocity)]]), 2, 1));
    },
}));
console.log("live: an arpeggio");
