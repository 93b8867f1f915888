// A SOUL patch in the graph: synth.soulpatch (its source is synth.soul) plays
// the notes of an arpeggio that a held key starts. SOUL patches need a SOUL
// patch loader library (SOUL_PatchLoader.so), which is not part of Korvane: the
// README says where Korvane looks for one. Without it this example says so and
// plays nothing.
let synth;
try {
    synth = new korvane.SOULPatch("synth.soulpatch");
} catch (error) {
    console.log("This example needs a SOUL patch loader library (SOUL_PatchLoader.so):", error.message);
}

if (synth !== undefined) {
    synth.gainDecibels = -6;
    korvane.graph.add(synth);
    console.log("SOUL patch ready:", synth.name);

    korvane.add(new korvane.Pattern({
        name: "Arpeggio",
        run(context) {
            const { key, velocity } = context.note;
            return [0, 7, 12, 7].map((interval) => new korvane.Step(new Map([[synth, new korvane.Note(key + interval, velocity)]]), 2, 1));
        },
    }));
}
