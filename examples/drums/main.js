// A drum pattern: kick, snare and hat on a sampler kit, sixteen steps with
// their velocities and a swing. Hold any key and the pattern plays, in time
// with the host's tempo, over and over while the key is held. The kit also goes
// to the MIDI output (keys 36, 38 and 42, General MIDI's kick, snare and hat),
// so a drum machine behind it plays along; the plug-in loads no sounds, so
// there the MIDI output plays alone. kick.wav, snare.wav and hat.wav were
// written by scripts/make-example-sound.mjs.
const kit = new korvane.Sampler("Kit");
kit.sounds = [
    new korvane.Sound("kick.wav", { rootKey: 36, lowKey: 36, highKey: 36 }),
    new korvane.Sound("snare.wav", { rootKey: 38, lowKey: 38, highKey: 38 }),
    new korvane.Sound("hat.wav", { rootKey: 42, lowKey: 42, highKey: 42 }),
];
korvane.graph.add(kit);
const midiOut = korvane.graph.midiOut;

// One character per sixteenth note: "x" loud, "o" soft, "." nothing.
const lanes = [
    [36, "x.......x.o....."],
    [38, "....x.......x..o"],
    [42, "x.o.x.o.x.o.x.oo"],
];
const velocities = { x: 120, o: 60 };

// A tick is a sixty-fourth note here (clockMultiplier 4), so a sixteenth is
// four ticks; the swing plays each pair of sixteenths as five ticks and three.
const swing = [5, 3];

korvane.add(new korvane.Pattern({
    name: "Drums",
    clockMultiplier: 4,
    run() {
        const steps = [];
        for (let i = 0; i < 16; ++i) {
            const notes = [];
            for (const [key, lane] of lanes)
                if (lane[i] !== ".")
                    notes.push(new korvane.Note(key, velocities[lane[i]]));
            // A key that is an array sends the notes to each unit in it. A step
            // without notes sends the kit an empty object, so that it still
            // lasts its ticks.
            const events = notes.length > 0 ? new Map([[[kit, midiOut], notes]]) : new Map([[kit, {}]]);
            steps.push(new korvane.Step(events, swing[i % 2], 2));
        }
        return steps;
    },
}));
console.log("Drums ready: hold a key");
