// OSC in and out, on this machine (127.0.0.1). Hold a key: a pattern plays a
// note every eighth note, on the key that the last OSC message "/korvane/key"
// (one number) chose, or on the key held while none came. Every note it plays
// also goes out as the OSC message "/korvane/note" (key and velocity) to port
// 9001, where another program (a visualiser, a synth) can listen.
// Try it from a terminal: oscsend localhost 9000 /korvane/key i 67
const inPort = 9000;
const outPort = 9001;

const pluck = new korvane.Sampler("Pluck");
pluck.sounds = [new korvane.Sound("pluck.wav", { rootKey: 60 })];
korvane.graph.add(pluck);
const midiOut = korvane.graph.midiOut;

const sender = new korvane.OSCSender("127.0.0.1", outPort);
korvane.graph.add(sender);

// Messages in: the receiver calls back once per audio block for each message.
let chosenKey;
const receiver = new korvane.OSCReceiver(inPort);
receiver.messageReceived = (message) => {
    if (message.addressPattern === "/korvane/key" && typeof message.arguments[0] === "number")
        chosenKey = Math.round(message.arguments[0]);
};
korvane.graph.add(receiver);

korvane.add(new korvane.Pattern({
    name: "OSC notes",
    // One step a time (run is called again after each), so every note takes
    // the key chosen last.
    run(context) {
        const key = chosenKey ?? context.note.key;
        const note = new korvane.Note(key, 100);
        return new korvane.Step(new Map([
            [[pluck, midiOut], note],
            [sender, new korvane.OSCMessage("/korvane/note", key, 100)],
        ]), 2, 1);
    },
}));
console.log("OSC ready: messages in on port", inPort, "notes out to port", outPort);
