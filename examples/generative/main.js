// A generative pattern: hold a key and every eighth note a coin decides whether
// a note plays, and which one, from a minor pentatonic scale on the key held.
// The choices change at every bar; the time does not: each step keeps its
// place on the grid, notes or not. Played by a sampler and sent to the MIDI
// output. pluck.wav was written by scripts/make-example-sound.mjs.
const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
korvane.graph.add(pluck);
const midiOut = korvane.graph.midiOut;

const scale = [0, 3, 5, 7, 10, 12, 15];
const chance = 0.6;

// A seeded random number generator (mulberry32) plays the same bars at every
// run; Math.random() would play new ones each time.
let seed = 7;
function random() {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

korvane.add(new korvane.Pattern({
    name: "Generative",
    // Called again at the end of every bar (mutable is true by default).
    run(context) {
        const root = context.note.key;
        const steps = [];
        for (let i = 0; i < 8; ++i) {
            // An eighth note is two ticks. A step without a note sends the
            // sampler an empty object instead, so it still lasts two ticks: a
            // step with no events at all would not take its place in time.
            const events = random() < chance
                ? new Map([[[pluck, midiOut], new korvane.Note(root + scale[Math.floor(random() * scale.length)], 70 + Math.floor(random() * 50))]])
                : new Map([[pluck, {}]]);
            steps.push(new korvane.Step(events, 2, 1));
        }
        return steps;
    },
}));
console.log("Generative ready: hold a key");
