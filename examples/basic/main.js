// A pattern that plays a short arpeggio on every note it receives. The module
// "korvane" exports the members of the global object korvane; callbacks are
// assigned on the global object itself.
import * as k from "korvane";

const out = new k.AudioUnit("out");

k.add(new k.Pattern({
    name: "Arpeggio",
    keyRange: [36, 96],
    run(context) {
        const root = context.note.key;
        return [0, 4, 7, 12].map((interval) =>
            new k.Step(new Map([[out, new k.Note(root + interval, context.note.velocity)]]), 1, 1));
    },
}));

korvane.noteOn = (note) => console.log("note on", note.key, note.velocity);
console.log("Arpeggio ready");
