// Edit 1: the fifth joins the key.
const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
korvane.graph.add(pluck);
const midiOut = korvane.graph.midiOut;

korvane.add(new korvane.Pattern({
    name: "Live",
    run(context) {
        const { key, velocity } = context.note;
        const notes = [key, key + 7].map((k) => new korvane.Note(k, velocity));
        return new korvane.Step(new Map([[[pluck, midiOut], notes]]), 4, 2);
    },
}));
console.log("live: the fifth joins");
