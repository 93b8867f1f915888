// Every key you play starts an arpeggio: the key, its major third, its fifth
// and its octave, a sixteenth note each, over and over while the key is held.
// Each note is played twice: by a sampler, so you hear it, and on the MIDI
// output, so the host (or the MIDI output device chosen in Audio/MIDI Settings)
// gets it too. The plug-in loads no sounds: there the MIDI output plays alone.
//
// The module "korvane" exports the members of the global object korvane;
// callbacks are assigned on the global object itself. Save this file (Ctrl+S)
// and the script runs again within half a second.
import * as k from "korvane";

// A sampler playing pluck.wav, a plucked middle C (key 60), at every key.
const pluck = new k.Sampler("Pluck");
pluck.sounds = [new k.Sound("pluck.wav", { rootKey: 60 })];
k.graph.add(pluck);

const midiOut = k.graph.midiOut;

k.add(new k.Pattern({
    name: "Arpeggio",
    keyRange: [36, 96],
    // Called when a key starts the pattern; returns its steps, each one tick
    // (a sixteenth) long, the note sounding for the whole tick.
    run(context) {
        const { key, velocity } = context.note;
        return [0, 4, 7, 12].map((interval) => {
            const note = new k.Note(key + interval, velocity);
            return new k.Step(new Map([[pluck, note], [midiOut, note]]), 1, 1);
        });
    },
}));

korvane.noteOn = (note) => console.log("note on", note.key, note.velocity);
console.log("Arpeggio ready: play a key");
