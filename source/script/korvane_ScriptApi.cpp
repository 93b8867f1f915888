/*
 * Builds a table that describes the script API as data: one record for each class, global object
 * or options type, with its texts, an example script and its members. Small helpers turn arguments
 * into members and parameters, makeClasses() lists the records and then adjusts members the
 * helpers cannot express, and classes() keeps the result for the rest of the program, where find()
 * searches it by name. The compiler does not compare these strings with the bindings, so a renamed
 * property, a new limit or a changed error message has to be changed here as well.
 */
#include "script/korvane_ScriptApi.h"

namespace korvane::scripting::js
{
namespace
{
using Kind = ScriptApi::Kind;
using Member = ScriptApi::Member;
using Parameter = ScriptApi::Parameter;
using Class = ScriptApi::Class;
using Shape = ScriptApi::Class::Shape;

// Fills the four fields that members of every kind share and leaves the others at their defaults,
// for the more specific helpers to set. The strings come in by value and are moved on, so a
// temporary made at the call is not copied again.
Member make (Kind kind, std::string name, std::string type, std::string description)
{
    Member m;
    m.kind = kind;
    m.name = std::move (name);
    m.type = std::move (type);
    m.description = std::move (description);
    return m;
}

// The two flags at the end are positional: the first marks a parameter that may be left out, the
// second one that takes all remaining arguments. With both false the caller has to pass it.
Parameter param (std::string name, std::string type, std::string description)
{
    return { std::move (name), std::move (type), std::move (description), false, false };
}

// Sets only the first flag. The record has no place for a default value, so a default worth
// knowing belongs in a description, as in "the duration when not given" for a step's gate.
Parameter optional (std::string name, std::string type, std::string description)
{
    return { std::move (name), std::move (type), std::move (description), true, false };
}

// Sets both flags, since a list of remaining arguments may also be empty, as in an OSC message
// with an address and nothing more. JavaScript allows such a parameter only in the last place, so
// it has to end its list.
Parameter rest (std::string name, std::string type, std::string description)
{
    return { std::move (name), std::move (type), std::move (description), true, true };
}

// The name is fixed and the type stays empty, because a constructor gives an object of the class
// that holds it. Leaving out the last argument means that the record says nothing about errors.
Member constructor (std::string description, std::vector<Parameter> parameters, std::string raises = {})
{
    auto m = make (Kind::constructor, "constructor", {}, std::move (description));
    m.parameters = std::move (parameters);
    m.raises = std::move (raises);
    return m;
}

// Describes a class that scripts can see but not create. For "Graph" the error text becomes:
// Always: Error "Graph has no constructor". This is the wording PatternContext::registerClass()
// uses for its own refusal, so the two have to change together. The parameter list stays empty.
Member refusedConstructor (const std::string& className, std::string description)
{
    auto m = make (Kind::constructor, "constructor", {}, std::move (description));
    m.raises = "Always: Error \"" + className + " has no constructor\".";
    m.refused = true;
    return m;
}

// For members that can be read and assigned. The type given here is the one a read yields; where
// an assignment accepts something else, makeClasses() sets setterType on the finished member.
Member property (std::string name, std::string type, std::string description, std::string raises = {})
{
    auto m = make (Kind::property, std::move (name), std::move (type), std::move (description));
    m.raises = std::move (raises);
    return m;
}

// Takes no error text, as there is no assignment that could be refused.
Member readonly (std::string name, std::string type, std::string description)
{
    return make (Kind::readonlyProperty, std::move (name), std::move (type), std::move (description));
}

// The type is what the call returns, while the separate text on the result explains it in words.
// That text has no default, so methods that return nothing say so.
Member method (std::string name, std::string type, std::string description, std::vector<Parameter> parameters,
               std::string returns, std::string raises = {})
{
    auto m = make (Kind::method, std::move (name), std::move (type), std::move (description));
    m.parameters = std::move (parameters);
    m.returns = std::move (returns);
    m.raises = std::move (raises);
    return m;
}

// Goes through method() so that the two kinds are filled alike, and then changes only the kind. It
// serves members called on a global object instead of on an instance of a class, such as
// korvane.add() and console.log().
Member function (std::string name, std::string type, std::string description, std::vector<Parameter> parameters,
                 std::string returns, std::string raises = {})
{
    auto m = method (std::move (name), std::move (type), std::move (description), std::move (parameters),
                     std::move (returns), std::move (raises));
    m.kind = Kind::function;
    return m;
}

// The flag tells fixed values from adjustable ones: it is true for the limits of PitchBend and
// false for the values of Settings.
Member staticValue (std::string name, std::string type, std::string description, bool constant)
{
    auto m = make (Kind::staticValue, std::move (name), std::move (type), std::move (description));
    m.constant = constant;
    return m;
}

// For functions that the script assigns and the host calls, so the parameters are what the script
// receives and the result is what it may hand back. Whatever is passed in, the error text is the
// same for each callback, because the refusal does not depend on its name.
Member callback (std::string name, std::string type, std::string description, std::vector<Parameter> parameters,
                 std::string returns = {})
{
    auto m = make (Kind::callback, std::move (name), std::move (type), std::move (description));
    m.parameters = std::move (parameters);
    m.returns = std::move (returns);
    m.raises = "Assigning anything but a function throws \"expected Function, typeof=...\"; the function stays.";
    return m;
}

// Works on a copy, so the member passed in keeps its own name and can be used again. Apart from
// the two names the alias has the same kind, type, parameters and texts.
Member alias (Member of, std::string name)
{
    // Has to come before the new name is stored. For clockMultiplier and "multiplier" this keeps
    // "clockMultiplier" as the target; in the opposite order the alias would point at itself.
    of.aliasOf = of.name;
    of.name = std::move (name);
    return of;
}

// Describes one key of an options object. It has no parameters or error text: a key that takes a
// function spells the whole signature in its type, and errors are described at the constructor
// that reads the options.
Member option (std::string name, std::string type, std::string description)
{
    return make (Kind::option, std::move (name), std::move (type), std::move (description));
}

// Texts shared by many members. They are objects set up when the program starts, and makeClasses()
// copies them, so the first call of classes() has to come after that setup and not from the static
// setup of another file.
const std::string wrongKind = "A value of the wrong kind throws \"expected Number, typeof=...\".";
const std::string wrongBoolean = "A value that is not a boolean throws \"expected Boolean, typeof=...\".";
// Serves both as a complete error text and as the last part of a longer one. Neighbouring literals
// are joined by the compiler before the + is applied, so this one string at the end is enough to
// make the whole expression a std::string.
const std::string insideCallbacks = "Error \"GraphNode objects cannot be created in this context...\" inside a callback.";

// Gives the pattern callbacks the same description of their argument. The warning about the call's
// duration matters because the host detaches the context afterwards, and a script that kept it
// gets an error from its members.
Parameter patternContext()
{
    return param ("context", "PatternContext", "The note, the MIDI state and the run count; valid only during the call.");
}

// Each record lists its values by position: name, base, summary, notes, example, members, and
// where needed a shape and a flag. An empty pair of braces stands for a text that has nothing to
// say. The first five are all strings, so leaving one out can shift the others into the wrong
// fields. A base class stands before the classes that name it.
std::vector<Class> makeClasses()
{
    // Each push_back may move the earlier records. Later adjustments therefore reach a record
    // through classes.back() directly after it is added, and no reference to one may be kept
    // across the next push_back.
    std::vector<Class> classes;

    // The global object, also the module "korvane".
    classes.push_back ({
        "korvane",
        {},
        "The global object of every script, also the built-in module \"korvane\": the classes, the run's graph, the patterns and the global MIDI callbacks.",
        "Every member is also a named export of the module \"korvane\" (but ObjectBase and NodeAndChannel), so `import * as k from \"korvane\"` and "
        "`import { Pattern } from \"korvane\"` work as well. An export is read once, when a run first imports the module: read the graph as "
        "`korvane.graph` (or `k.graph` in the run that imported it), and assign the callbacks on the global object, `korvane.noteOn = ...`. "
        "Assigning any other existing member throws \"korvane.NAME is readonly.\".",
        "korvane.noteOn = (note) => console.log(\"note on\", note.key, note.velocity);\n"
        "const id = korvane.add(new korvane.Pattern(\"Empty\"));\n"
        "console.log(korvane.get(id).name, korvane.graph.nodes.length);\n",
        {
            readonly ("graph", "Graph", "The run's graph: the units, their connections, the patterns and the global callbacks of this run."),
            function ("add", "number", "Adds a pattern to the run, so that the notes in its key and velocity ranges play it.",
                      { param ("pattern", "Pattern", "The pattern to play.") }, "The pattern's id.",
                      "Error \"Patterns cannot be added in this context.\" after the run; \"expected Pattern, typeof=...\" for anything else."),
            function ("get", "Pattern | undefined", "The pattern that the run added with this id.",
                      { param ("id", "number", "An id that add() gave.") }, "The pattern itself, or undefined when no pattern has the id.",
                      "\"expected Number, typeof=...\" when the id is not a number."),
            callback ("controllerMoved", "void", "Called for every controller message that reaches the script, before the patterns hear of it.",
                      { param ("controller", "Controller", "The message.") }),
            callback ("pitchWheelMoved", "void", "Called for every pitch-bend message that reaches the script.",
                      { param ("pitchBend", "PitchBend", "The message.") }),
            callback ("aftertouchChanged", "void", "Called for every polyphonic aftertouch message that reaches the script.",
                      { param ("aftertouch", "AfterTouch", "The message.") }),
            callback ("channelPressureChanged", "void", "Called for every channel pressure message that reaches the script.",
                      { param ("channelPressure", "ChannelPressure", "The message.") }),
            callback ("noteOn", "void", "Called for every note-on that reaches the script (host, MIDI input or on-screen keyboard), before the patterns start.",
                      { param ("note", "Note", "The note: key, velocity, channel, on true.") }),
            callback ("noteOff", "void", "Called for every note-off that reaches the script.",
                      { param ("note", "Note", "The note: key, release velocity, channel, on false.") }),
        },
        Shape::object,
    });

    // There is no constructor member here; the refusal stands only in the notes. The shape has to
    // be written out to reach the flag behind it, which is false here as the module does not
    // export the class. The example compares an id with itself to show that it stays the same once
    // given.
    classes.push_back ({
        "ObjectBase",
        {},
        "The base of every script object.",
        "Scripts cannot construct it (`new` throws \"ObjectBase has no constructor\") and the module \"korvane\" does not export it.",
        "const pattern = new korvane.Pattern();\nconsole.log(pattern.id === pattern.id, new korvane.Note(60).id);\n",
        {
            readonly ("id", "number | undefined",
                      "The object's id: patterns and units get one when first asked; other objects read undefined."),
        },
        Shape::classType,
        false,
    });

    // The message classes that name this one as their base do not list the channel again, so a
    // change to its range or wording is made here. Channels count from 1, as musicians number
    // them, and not from 0 as in the MIDI bytes.
    classes.push_back ({
        "MidiMessage",
        "ObjectBase",
        "The base of the MIDI message classes: a MIDI channel.",
        {},
        "const message = new korvane.MidiMessage();\nmessage.channel = 10;\nconsole.log(message.channel);\n",
        {
            constructor ("A message on channel 1; its arguments are ignored.", {}),
            property ("channel", "number", "The MIDI channel, 1 to 16 (kept in range).", wrongKind),
        },
    });

    // The shared text about callbacks is the complete error text here, whereas the constructors of
    // the OSC nodes and of SOULPatch put their own errors in front of it.
    classes.push_back ({
        "GraphNode",
        "ObjectBase",
        "The base of everything a graph holds as a node: units, OSC senders and receivers.",
        "Units can be made only while the main script runs, never inside a callback.",
        "const node = new korvane.GraphNode();\nconsole.log(typeof korvane.graph.add(node));\n",
        {
            constructor ("A bare node, with no sound and no processing.", {}, insideCallbacks),
        },
    });

    // The endpoints are described once for all units. Sampler, SOULPatch and MidiOut name this
    // class as their base and list only what they add. The constructor's parameter type names
    // AudioUnitOptions, a record further down, and nothing but the spelling links the two.
    classes.push_back ({
        "AudioUnit",
        "GraphNode",
        "The base of the units that play into the graph: a name and the endpoints that Graph.connect() joins.",
        "A unit's name is unique within a run: a second \"Drums\" is called \"Drums(1)\".",
        "const unit = new korvane.AudioUnit(\"Bare\");\nconsole.log(unit.name, unit.input.length, unit.output.length);\n",
        {
            constructor ("A unit with a name and no processing.",
                         { optional ("nameOrOptions", "string | AudioUnitOptions", "The unit's name, or options holding it.") },
                         insideCallbacks),
            readonly ("name", "string", "The unit's name, made unique in the run (\"Untitled\" when none was given)."),
            readonly ("input", "NodeAndChannel[]", "The unit's audio inputs, one per channel, for Graph.connect()."),
            readonly ("output", "NodeAndChannel[]", "The unit's audio outputs, one per channel, for Graph.connect()."),
            readonly ("midiIn", "NodeAndChannel | undefined", "The unit's MIDI input for Graph.connect(), or undefined when it takes none."),
        },
    });

    // Assigning sounds and calling add() differ after the run: Sampler::setSounds() checks for it
    // and addSound() does not, so only the property lists that error. In the example a gain of -6
    // decibels is 10 to the power of -6/20, about 0.501, which is logged as 0.50. The example
    // needs its sound file beside the script.
    classes.push_back ({
        "Sampler",
        "AudioUnit",
        "A sample player: its sounds play the notes that steps send it, with a gain and a pan.",
        "A sampler plays into the graph's first two outputs until the script connects it elsewhere. The plug-in loads no sounds: "
        "there a sampler plays nothing, and a pattern's notes still reach the MIDI output.",
        "const sampler = new korvane.Sampler(\"Pluck\");\n"
        "sampler.sounds = [new korvane.Sound(\"pluck.wav\", { rootKey: 60 })];\n"
        "sampler.gainDecibels = -6;\nsampler.pan = -0.25;\nkorvane.graph.add(sampler);\n"
        "console.log(sampler.name, sampler.sounds.length, sampler.gain.toFixed(2));\n",
        {
            constructor ("A sampler without sounds.",
                         { optional ("nameOrOptions", "string | AudioUnitOptions", "The sampler's name (\"Sampler\" when none), or options holding it.") },
                         insideCallbacks),
            property ("gain", "number", "Linear gain, at least 0 (1 leaves the level as it is); adjustable from callbacks while it plays.", wrongKind),
            property ("gainDecibels", "number", "The same gain in decibels; -100 or below is silence.", wrongKind),
            property ("pan", "number", "Pan from -1 (left) to 1 (right), 0 in the middle.", wrongKind),
            property ("sounds", "Sound[]", "Copies of the sampler's sounds; assigning stores copies of the given sounds (other elements are skipped).",
                      "Error \"Sounds cannot be modified in this context.\" after the run; \"expected Array, typeof=...\" for anything but an array."),
            method ("add", "void", "Appends a copy of a sound, or of each sound of an array, to the sampler's sounds.",
                    { param ("sounds", "Sound | Sound[]", "What to add.") }, "Nothing.",
                    "\"expected Array<Sound> | Sound, typeof=...\" for anything else."),
        },
    });

    // The path is required and there is no options form, unlike for a sampler. The example catches
    // the error because the constructor throws wherever the loader library is absent. That unknown
    // ids are ignored follows from SOULPatch::setParameters(), which looks each id up among the
    // patch's own parameters.
    classes.push_back ({
        "SOULPatch",
        "AudioUnit",
        "A SOUL patch as a unit: it plays the notes that steps send it, with parameters, a gain and a pan.",
        "SOUL patches need a SOUL patch loader library (SOUL_PatchLoader.so, not part of Korvane; see the README). Without one the constructor throws.",
        "try {\n    const synth = new korvane.SOULPatch(\"synth.soulpatch\");\n    korvane.graph.add(synth);\n"
        "    console.log(synth.name, Object.keys(synth.parameters));\n} catch (error) {\n    console.log(\"no SOUL patch:\", error.message);\n}\n",
        {
            constructor ("A unit for the patch file (.soulpatch), resolved beside the main script.",
                         { param ("path", "string", "The patch file.") },
                         "Error \"Can't find the SOUL patch DLL!\" without a loader library; \"File path undefined.\"; "
                         "\"File at path '...' does not exist.\"; " + insideCallbacks),
            property ("gain", "number", "Linear gain, at least 0.", wrongKind),
            property ("gainDecibels", "number", "The same gain in decibels; -100 or below is silence.", wrongKind),
            property ("pan", "number", "Pan from -1 (left) to 1 (right).", wrongKind),
            property ("parameters", "Record<string, number>",
                      "The patch's parameters by id with their current values; assigning sets those whose values differ (unknown ids are ignored)."),
        },
    });

    // Scripts reach the object through the graph, so the constructor is listed as refused and the
    // example starts from korvane.graph.midiOut. With channels 1 and 2 set, as there, each message
    // leaves once on either channel; an empty list brings back the message's own channel.
    classes.push_back ({
        "MidiOut",
        "AudioUnit",
        "The run's MIDI output: the notes and messages steps send it leave as MIDI (to the host, or the MIDI output device).",
        "Each run has one, `korvane.graph.midiOut`; scripts cannot make another.",
        "const midiOut = korvane.graph.midiOut;\nmidiOut.channels = [1, 2];\nconsole.log(midiOut.name, midiOut.channels);\n",
        {
            refusedConstructor ("MidiOut", "Scripts cannot construct a MidiOut: use `korvane.graph.midiOut`."),
            property ("channels", "number[]",
                      "The channels every message is sent on, 1 to 16 each (kept in range); empty: each message keeps its own channel."),
        },
    });

    // Both arguments are required, and each has its own error text when missing. Host and port are
    // read-only, so sending elsewhere takes a new sender.
    classes.push_back ({
        "OSCSender",
        "GraphNode",
        "Sends the OSC messages that steps give it over UDP to a host and port.",
        "Several senders to the same host and port share one socket.",
        "const sender = new korvane.OSCSender(\"127.0.0.1\", 9121);\nkorvane.graph.add(sender);\nconsole.log(sender.hostname, sender.port);\n",
        {
            constructor ("A sender to the host and port.",
                         { param ("hostname", "string", "The host name or address."), param ("port", "number", "The UDP port.") },
                         "Error \"Remote hostname undefined.\"; \"Port undefined.\"; \"OSC sender could not connect to hostname ... port ....\"; "
                             + insideCallbacks),
            readonly ("port", "number", "The UDP port messages go to."),
            readonly ("hostname", "string", "The host messages go to."),
        },
    });

    // The receiver is named as "this" only in the description of messageReceived: the loop that
    // adds a "this" parameter handles the Pattern record alone. The callback for bundles is listed
    // so that scripts which assign it are described truthfully, with the note that no call comes.
    classes.push_back ({
        "OSCReceiver",
        "GraphNode",
        "Listens for OSC messages on a UDP port and hands each one to its messageReceived callback, once per audio block.",
        "The port is open on every network interface: keep it behind a firewall on networks you do not trust. Messages whose arguments "
        "are integers, floats, strings, blobs or colours reach the script; bundles do not.",
        "const receiver = new korvane.OSCReceiver(9122);\n"
        "receiver.messageReceived = (message) => console.log(message.addressPattern, message.arguments);\n"
        "korvane.graph.add(receiver);\nconsole.log(\"listening on\", receiver.port);\n",
        {
            constructor ("A receiver on the local UDP port.", { param ("port", "number", "The port to listen on.") },
                         "Error \"Port undefined.\"; \"OSC receiver could not connect to port ....\"; " + insideCallbacks),
            readonly ("port", "number", "The UDP port it listens on."),
            callback ("messageReceived", "void", "Called for each message received, with the receiver as `this`, in the audio block after it arrived.",
                      { param ("message", "OSCMessage", "The message.") }),
            callback ("bundleReceived", "void", "Kept but never called: bundles do not reach scripts.", { param ("bundle", "unknown", "Unused.") }),
        },
    });

    // The key carries no error text, because a name that is not understood gives 0 instead of an
    // error. The amount accepts only numbers and so has the shared one.
    classes.push_back ({
        "AfterTouch",
        "MidiMessage",
        "A polyphonic aftertouch message: a key and an amount.",
        {},
        "const touch = new korvane.AfterTouch(\"C3\", 50, 10);\nconsole.log(touch.key, touch.amount, touch.channel);\n",
        {
            constructor ("An aftertouch message; every argument is optional.",
                         { optional ("key", "number | string", "The key, 0 to 127, or a note name such as \"C3\" (60)."),
                           optional ("amount", "number", "The amount, 0 to 127."), optional ("channel", "number", "The channel, 1 to 16.") }),
            property ("key", "number", "The key, 0 to 127; takes a number or a note name (\"C#3\", \"db3\"; an unknown name gives 0)."),
            property ("amount", "number", "The amount, 0 to 127.", wrongKind),
        },
    });
    // Reading the key gives a number, but assigning also takes a note name. Index 1 is the key, as
    // the constructor is member 0; a member placed between them would receive this type in its
    // stead.
    classes.back().members[1].setterType = "number | string";

    // The pressure belongs to the whole channel, so there is no key argument, and the channel is
    // the second argument where AfterTouch has it as the third.
    classes.push_back ({
        "ChannelPressure",
        "MidiMessage",
        "A channel pressure message.",
        {},
        "const pressure = new korvane.ChannelPressure(100, 16);\nconsole.log(pressure.pressure, pressure.channel);\n",
        {
            constructor ("A channel pressure message; every argument is optional.",
                         { optional ("pressure", "number", "The pressure, 0 to 127."), optional ("channel", "number", "The channel, 1 to 16.") }),
            property ("pressure", "number", "The pressure, 0 to 127.", wrongKind),
        },
    });

    // The two ranges differ at the lower end: a value may be 0, but controller numbers start at 1,
    // so asking for controller 0 gives controller 1.
    classes.push_back ({
        "Controller",
        "MidiMessage",
        "A controller (control change) message: a controller number and a value.",
        {},
        "const modulation = new korvane.Controller(1, 64);\nconsole.log(modulation.number, modulation.value, modulation.channel);\n",
        {
            constructor ("A controller message; every argument is optional.",
                         { optional ("number", "number", "The controller number, 1 to 127."), optional ("value", "number", "The value, 0 to 127."),
                           optional ("channel", "number", "The channel, 1 to 16.") }),
            property ("number", "number", "The controller number, 1 to 127 (0 or less gives 1).", wrongKind),
            property ("value", "number", "The value, 0 to 127.", wrongKind),
        },
    });

    // The errors about the run being over name the action that was refused, one for adding and
    // another for connecting. A pattern's id gives undefined from get(), since patterns are looked
    // up with korvane.get(). Lists of endpoints are joined in pairs, so in the example the first
    // output of the sampler goes to the first output of the graph and the second to the second.
    classes.push_back ({
        "Graph",
        "ObjectBase",
        "The run's graph (`korvane.graph`): the units the run adds, the connections between them and the global callbacks.",
        "Every unit added takes the graph's MIDI (the events steps send it) and, when it makes sound, plays into the graph's first two outputs. "
        "Connecting a unit's audio output elsewhere replaces that default route. After the run the graph is read-only.",
        "const sampler = new korvane.Sampler(\"Quiet\");\nconst id = korvane.graph.add(sampler);\n"
        "korvane.graph.connect(sampler.output, korvane.graph.output);\n"
        "console.log(korvane.graph.get(id) === sampler, korvane.graph.midiOut.name, korvane.graph.nodes.length);\n",
        {
            refusedConstructor ("Graph", "Scripts cannot construct a Graph: every run has its own, `korvane.graph`."),
            method ("add", "number", "Adds a unit (or another graph node) to the run: it becomes a node of the graph, wired by default.",
                    { param ("node", "GraphNode", "The unit to add.") }, "The node's id.",
                    "Error \"Items cannot be added in this context.\" after the run; \"Cannot add two copies of the same object\"; "
                    "\"expected GraphNode, typeof=...\" for anything else."),
            method ("get", "GraphNode | undefined", "The node added with this id.", { param ("id", "number", "A node's id.") },
                    "The node, or undefined (also for a pattern's id)."),
            method ("connect", "boolean", "Connects an endpoint to another, or each endpoint of a list to the one at the same place in the other.",
                    { param ("source", "NodeAndChannel | NodeAndChannel[]", "From: a unit's output or midiIn, or the graph's midiIn."),
                      param ("destination", "NodeAndChannel | NodeAndChannel[]", "To: a unit's input or midiIn, or the graph's output.") },
                    "Whether every connection exists afterwards.",
                    "Error \"Connections cannot be modified in this context.\" after the run; \"Cannot connect a node to itself.\"; "
                    "TypeError \"argument types do not match\"."),
            readonly ("midiIn", "NodeAndChannel", "The MIDI that reaches the script (host, input device, keyboard): connect it to a unit's midiIn to play it there."),
            readonly ("midiOut", "MidiOut", "The run's MIDI output."),
            readonly ("output", "NodeAndChannel[]", "The graph's audio outputs, one per channel (none in the plug-in, which has no audio)."),
            readonly ("nodes", "GraphNode[]", "The nodes added in this run, the MIDI output among them, in no particular order."),
        },
    });

    // An unreadable file shows itself in two ways: numTracks is 0, while parse() throws. Track
    // indexes count from 0, so the last valid one is numTracks - 1. The example filters on note.on
    // because the list holds both the start and the end of each note.
    classes.push_back ({
        "MidiFile",
        "ObjectBase",
        "A standard MIDI file beside the main script: its tracks' notes.",
        "The file is read once, on the first use of numTracks or parse().",
        "const song = new korvane.MidiFile(\"song.mid\");\nconst notes = song.parse(0);\n"
        "console.log(song.file(), song.numTracks, notes.filter((note) => note.on).length);\n",
        {
            constructor ("The MIDI file at the path, resolved beside the main script.", { param ("path", "string", "The file.") },
                         "Error \"File path undefined.\"; \"File at path '...' does not exist.\"."),
            method ("file", "string | undefined", "The file's name, with its extension.", {}, "The name, or undefined when the file is gone."),
            method ("parse", "Note[]", "The note-ons and note-offs of a track, in their order (without times).",
                    { optional ("track", "number", "The track's index, 0 when not a number.") },
                    "The notes; a note-off has on false.",
                    "Error \"Track index ... is out-of-range.\"; \"The file '...' cannot be read.\" for a file that is not a MIDI file."),
            readonly ("numTracks", "number", "The number of tracks (0 when the file cannot be read)."),
        },
    });

    // The on flag is read-only, because a script's note is sent twice by a step, as a note-on and
    // later as a note-off; the flag tells the two apart where the host hands notes to the script.
    classes.push_back ({
        "Note",
        "MidiMessage",
        "A note: its key, velocity and channel. A step sends it as a note-on at the step's start and a note-off at the end of its gate.",
        {},
        "const note = new korvane.Note(\"C3\", 100);\nnote.channel = 2;\nconsole.log(note.key, note.velocity, note.channel, note.on);\n",
        {
            constructor ("A note; every argument is optional (key 0, velocity 127, channel 1).",
                         { optional ("key", "number | string", "The key, 0 to 127, or a note name: \"C3\" is 60, \"c#3\" and \"Db3\" 61."),
                           optional ("velocity", "number", "The velocity, 0 to 127."), optional ("channel", "number", "The channel, 1 to 16.") }),
            property ("key", "number", "The key, 0 to 127; takes a number or a note name (an unknown name gives 0, other values change nothing)."),
            property ("velocity", "number", "The velocity, 0 to 127.", wrongKind),
            readonly ("on", "boolean", "True for a note-on; false for the note-offs a MIDI file or the noteOff callback gives."),
        },
    });
    // As for AfterTouch, index 1 is the key and a note name may be assigned. The position has to
    // be checked again when members are added in front of it.
    classes.back().members[1].setterType = "number | string";

    // The types for giving and reading arguments differ on purpose: a script can pass numbers,
    // strings and blobs, but a received colour has no script value and reads undefined. In the
    // example 440 travels as a float and "sine" as a string.
    classes.push_back ({
        "OSCMessage",
        "ObjectBase",
        "An OSC message: an address pattern and arguments. A step sends it through an OSCSender; an OSCReceiver hands received ones to its callback.",
        {},
        "const message = new korvane.OSCMessage(\"/synth/freq\", 440, \"sine\");\nconsole.log(message.addressPattern, message.arguments);\n",
        {
            constructor ("A message to the address with the arguments.",
                         { param ("addressPattern", "string", "The OSC address, starting with \"/\"."),
                           rest ("args", "number | string | ArrayBuffer", "Numbers (sent as floats), strings and blobs; other values are skipped.") },
                         "Error for a missing address, and the OSC format errors (\"OSC format error: address string must start with a forward slash.\")."),
            readonly ("addressPattern", "string", "The address, without trailing slashes."),
            readonly ("arguments", "Array<number | string | ArrayBuffer | undefined>", "The arguments; a colour reads undefined."),
        },
    });

    // The callbacks are missing from this list because several share one description; the block
    // after it adds them. The texts of clockMultiplier and mutable are written out twice, once for
    // the alias, and have to be edited together. Offset counts after reversing: steps A, B, C
    // become C, B, A, and offset 1 then starts with B. In the example each step lasts 2 ticks, an
    // eighth note, so both fill a quarter note, and the highest key it can send is 84 + 12 = 96.
    classes.push_back ({
        "Pattern",
        "ObjectBase",
        "What a note plays: its run callback returns the steps, and its settings choose the notes that start it, its speed and its order.",
        "A note in the key and velocity ranges starts a voice of the pattern, which calls run(context) for its steps and plays them on a grid of ticks "
        "(a sixteenth note at clockMultiplier 1), in time with the host's tempo. At the end of the steps a mutable pattern calls run again; a one-shot "
        "pattern stops after its first step. Add a pattern with `korvane.add()`; patterns cannot be made inside callbacks.",
        "const midiOut = korvane.graph.midiOut;\nkorvane.add(new korvane.Pattern({\n    name: \"Octaves\",\n    keyRange: [36, 84],\n"
        "    run(context) {\n        const key = context.note.key;\n"
        "        return [key, key + 12].map((k) => new korvane.Step(new Map([[midiOut, new korvane.Note(k, 90)]]), 2, 1));\n    },\n}));\n",
        {
            constructor ("A pattern with the options, or with a name (no other option), or with the defaults.",
                         { optional ("optionsOrName", "PatternOptions | string", "The options, or the name.") },
                         "Error \"Pattern objects cannot be created in this context...\" inside a callback; an option of the wrong kind throws "
                         "\"expected Boolean, typeof=...\" (Number, Array, Function)."),
            readonly ("name", "string | undefined", "The pattern's name, unique in the run (\"Pattern\", then \"Pattern(1)\")."),
            property ("oneShot", "boolean", "True: the pattern plays its first step once and stops (the opposite of cycle).", wrongBoolean),
            property ("cycle", "boolean", "True (the default): step follows step for as long as the note is held.", wrongBoolean),
            property ("reversed", "boolean", "The steps run returns play last to first.", wrongBoolean),
            property ("offset", "number", "The step played first: the steps are rotated by this many places (after reversing).", wrongKind),
            property ("keyRange", "number[]", "[low, high]: the keys that start the pattern, both included; 0 to 127, stored in order.",
                      "\"expected Array, typeof=...\"; fewer than two numbers change nothing."),
            property ("velocityRange", "number[]", "[low, high]: the note-on velocities that start the pattern, both included.",
                      "\"expected Array, typeof=...\"; fewer than two numbers change nothing."),
            property ("clockMultiplier", "number", "The speed of the tick grid: 2 plays twice as fast; 0.03125 to 32.", wrongKind),
            alias (property ("clockMultiplier", "number", "The speed of the tick grid: 2 plays twice as fast; 0.03125 to 32.", wrongKind), "multiplier"),
            property ("mutable", "boolean", "True (the default): run is called again at the end of the steps; false: the same steps repeat.", wrongBoolean),
            alias (property ("mutable", "boolean", "True (the default): run is called again at the end of the steps; false: the same steps repeat.", wrongBoolean),
                   "resequence"),
        },
    });
    {
        // Refers into the last record, so it is valid only until the next record is added; the
        // enclosing braces end its life before that.
        auto& members = classes.back().members;
        // Built once and then copied for each of its names, so the description, parameters and
        // result of all four stay the same. The adding order below is also the order in which they
        // stand in the record.
        const auto run = callback ("run", "Step | Step[]", "Called when a note starts the pattern, and at the end of its steps while it is mutable: returns the steps.",
                                   { patternContext() }, "The steps to play: a Step or an array of them (other values play nothing).");
        members.push_back (alias (run, "arrange"));
        members.push_back (alias (run, "loop"));
        // The only one of the four without an alias target; the other three point to it by the
        // name "run".
        members.push_back (run);
        members.push_back (alias (run, "sequence"));
        // This callback and those after it leave the result text empty, because only what run
        // returns is played.
        members.push_back (callback ("advanced", "void", "Called when a step starts, except the first step of a note.", { patternContext() }));
        members.push_back (callback ("ended", "void", "Called when the steps are used up or the note ends.", { patternContext() }));
        // These four names also exist on the global object, where the function receives the
        // message itself. In a pattern it receives the context, and the message has to be read
        // from the property named in each text.
        members.push_back (callback ("controllerMoved", "void", "Called when a controller message reaches the playing note; context.controller holds it.", { patternContext() }));
        members.push_back (callback ("pitchWheelMoved", "void", "Called when a pitch-bend message reaches the playing note; context.pitchBend holds it.", { patternContext() }));
        members.push_back (callback ("aftertouchChanged", "void", "Called when aftertouch reaches the playing note; context.aftertouch holds it.", { patternContext() }));
        members.push_back (callback ("channelPressureChanged", "void", "Called when channel pressure reaches the playing note; context.channelPressure holds it.", { patternContext() }));
        // Also a name of the global object, which hands over a Note where a pattern gets its
        // context. The global function comes first, then this one, then run.
        members.push_back (callback ("noteOn", "void", "Called when a note starts the pattern, before run.", { patternContext() }));
        members.push_back (callback ("noteOff", "void", "Called once when the note ends; context.note holds the release velocity.", { patternContext() }));
        // Puts the pattern in front of the context in each callback, aliases included since they
        // keep the kind, so run ends up with the parameters "this" and "context". Has to stay
        // after the last push_back, or later callbacks would go without it, and may run only once,
        // or they would have it twice. Constructor and properties are passed over by their kind.
        for (auto& member : members)
            if (member.kind == Kind::callback)
                member.parameters.insert (member.parameters.begin(), param ("this", "Pattern", "The pattern."));
    }

    // The limit of 128 and the error with two full stops repeat PatternContext::addStep() exactly,
    // and the limit itself is PatternContext::maxSteps. Since note gives a new copy on each read,
    // changing the key of context.note has no effect on what the next read returns. The count is 0
    // during the first run and 1 during the second.
    classes.push_back ({
        "PatternContext",
        "ObjectBase",
        "The argument of every pattern callback: the note that plays the pattern, the last MIDI messages it received and how often run was called.",
        "A context is valid only during its callback. Each read of note (and the other messages) gives a new copy.",
        "korvane.add(new korvane.Pattern({\n    run(context) {\n        console.log(\"run\", context.count, context.isNoteOn, context.note.key);\n"
        "        return new korvane.Step();\n    },\n}));\n",
        {
            refusedConstructor ("PatternContext", "Scripts cannot construct a PatternContext: Korvane passes one to each pattern callback."),
            readonly ("note", "Note | undefined", "The note that plays the pattern (in noteOff, with the release velocity)."),
            readonly ("isNoteOn", "boolean", "In run: true for the call that the note-on made, false for the later ones."),
            readonly ("count", "number", "How many times run was called before for this note: 0 at the first run."),
            readonly ("controller", "Controller | undefined", "The last controller message the note received."),
            readonly ("pitchBend", "PitchBend | undefined", "The last pitch-bend message the note received."),
            readonly ("aftertouch", "AfterTouch | undefined", "The last aftertouch message the note received."),
            readonly ("channelPressure", "ChannelPressure | undefined", "The last channel pressure message the note received."),
            method ("step", "void", "In run only: collects a step, made from the arguments as new Step() makes one (or the Step itself); at most 128.",
                    { param ("mapOrStep", "Map<unknown, unknown> | unknown[] | Step", "A Step, or the events as for new Step()."),
                      optional ("duration", "number", "Ticks, as for new Step()."), optional ("gate", "number", "Ticks, as for new Step().") },
                    "Nothing. The steps collected are not played: return the steps from run.",
                    "Error \"Steps cannot be added in this context..\" outside run; \"128 maximum number of steps exceeded\"; "
                    "\"expected Map | Array | Step, typeof=...\"."),
        },
    });

    // The range is that of 14 bits: 16384 values from 0 to 16383, with 8192 in the middle. The
    // three limits are values of the class and not of a message, so the example reads them from
    // korvane.PitchBend. They are marked constant, while value can be assigned.
    classes.push_back ({
        "PitchBend",
        "MidiMessage",
        "A pitch-bend message: 0 to 16383, 8192 in the middle.",
        {},
        "const bend = new korvane.PitchBend(korvane.PitchBend.max);\nconsole.log(bend.value, korvane.PitchBend.none);\n",
        {
            constructor ("A pitch-bend message; every argument is optional (the middle, channel 1).",
                         { optional ("value", "number", "The value, 0 to 16383."), optional ("channel", "number", "The channel, 1 to 16.") }),
            property ("value", "number", "The value, 0 to 16383 (kept in range).", wrongKind),
            staticValue ("min", "number", "The lowest value, 0.", true),
            staticValue ("max", "number", "The highest value, 16383.", true),
            staticValue ("none", "number", "The middle, no bend: 8192.", true),
        },
    });

    // Times are in seconds and positions in samples, so only startSample and endSample depend on
    // the file's sample rate. Reading lengthInSamples has a side effect on endSample, which the
    // text has to mention. By the description of slice(), four slices of a sound with root key 60
    // take the keys 60 to 63. The examples need the sound file beside the script.
    classes.push_back ({
        "Sound",
        "ObjectBase",
        "A sample file and how a sampler plays it: the keys and velocities it answers, its root key, its envelope and a range of its samples.",
        "WAV, AIFF, FLAC and Ogg Vorbis files play; a sampler keeps copies of its sounds, so change a sound before giving it to the sampler.",
        "const sound = new korvane.Sound(\"pluck.wav\", { rootKey: 60, release: 0.2 });\n"
        "const slices = sound.slice(4);\nconsole.log(sound.lengthInSamples, slices.length, slices[1].rootKey);\n",
        {
            constructor ("The sound of the file at the path, resolved beside the main script.",
                         { param ("path", "string", "The sample file."), optional ("options", "SoundOptions", "Any of the settings below.") },
                         "Error \"File path undefined.\"; \"File at path '...' does not exist.\"; \"expected Number, typeof=...\" for an option."),
            property ("attack", "number", "Attack time in seconds, at least 0.", wrongKind),
            property ("hold", "number", "Hold time in seconds, at least 0.", wrongKind),
            property ("decay", "number", "Decay time in seconds, at least 0.", wrongKind),
            property ("sustain", "number", "Sustain level, a factor (1 is the full level), at least 0.", wrongKind),
            property ("release", "number", "Release time in seconds, at least 0 (0.01 by default).", wrongKind),
            property ("rootKey", "number", "The key at which the file plays at its own pitch (60 by default).", wrongKind),
            property ("lowKey", "number", "The lowest key the sound plays, 0 to 127.", wrongKind),
            property ("highKey", "number", "The highest key the sound plays, 0 to 127.", wrongKind),
            property ("lowVelocity", "number", "The lowest velocity the sound plays, 0 to 127.", wrongKind),
            property ("highVelocity", "number", "The highest velocity the sound plays, 0 to 127.", wrongKind),
            property ("ampVelocityTracking", "number", "How much the velocity sets the level, -1 to 1 (1: fully).", wrongKind),
            property ("startSample", "number | undefined", "The first sample played (undefined: the file's start).", wrongKind),
            property ("endSample", "number | undefined", "The sample where playing stops (undefined: the file's end).", wrongKind),
            readonly ("lengthInSamples", "number", "The file's length in samples (0 when it cannot be read); reading it sets endSample to it."),
            readonly ("file", "string | undefined", "The file's full path, or undefined when it is gone."),
            method ("slice", "Sound[]", "Cuts the file into equal slices, one key each, upwards from the root key.",
                    { param ("count", "number", "How many slices, 1 to 128.") },
                    "The slices, each with its start and end sample and its key; empty for a count that is not a number."),
        },
    });
    // Both positions can read undefined, but only a number may be assigned. The members are found
    // by name, so reordering them is harmless, whereas renaming one leaves its setter type unset
    // without any error.
    for (auto& member : classes.back().members)
        if (member.name == "startSample" || member.name == "endSample")
            member.setterType = "number";

    // The notes explain timing that the signatures cannot show: an empty object still counts as
    // sending something, which is how a rest gets its length. Duration limits the gate, so
    // shortening a step of duration 4 and gate 4 to 2 ticks also brings the gate to 2. In the
    // example two notes sound together for 2 ticks, an eighth note, in a step that lasts a quarter
    // note.
    classes.push_back ({
        "Step",
        "ObjectBase",
        "One step of a pattern: how long it lasts, how long its notes sound, and which events go to which unit.",
        "Durations are in ticks (a sixteenth note at the pattern's clockMultiplier 1). A step's map takes units as keys and events as values: a "
        "Note, Controller, PitchBend, AfterTouch, ChannelPressure or OSCMessage, an array of them, or a plain object of numbers and strings "
        "(such as `{ gain: 0.5 }`, which sets a unit's gain). A key may be an array of units: each gets the events. A step lasts its duration when "
        "it sends a unit something (an empty object `{}` counts) with a gate above 0, or when it has events and gate 0 and is the pattern's "
        "first or last step. Any other step takes the time of the last step that played, and a pattern whose first step sends nothing with a "
        "gate above 0 stays silent. To rest, send a unit an empty object: `new Step(new Map([[unit, {}]]), 4)`.",
        "const midiOut = korvane.graph.midiOut;\nconst step = new korvane.Step(new Map([[midiOut, [new korvane.Note(60), new korvane.Note(64)]]]), 4, 2);\n"
        "console.log(step.duration, step.gate, step.map.size);\n",
        {
            constructor ("A step; every argument is optional (duration 4, gate 4, no events).",
                         { optional ("map", "Map<unknown, unknown> | unknown[]", "Unit to events: a Map, or an array [unit, events, unit, events, ...]."),
                           optional ("duration", "number", "Its length in ticks, at least 1."),
                           optional ("gate", "number", "How many ticks its notes sound, 0 to duration (the duration when not given).") },
                         "\"expected Map | Array, typeof=...\"; \"expected number, typeof=...\" for a duration or gate."),
            property ("duration", "number", "Its length in ticks, at least 1; a shorter duration shortens the gate.", wrongKind),
            property ("gate", "number", "How many ticks its notes sound, 0 to duration.", wrongKind),
            property ("map", "Map<unknown, unknown>", "The events by unit: the Map itself, so changing it changes the step until it first plays.",
                      "\"expected Map | Array, typeof=...\"."),
        },
    });
    // Reading the map gives a Map, but an array of alternating units and events may be assigned.
    // Here the member is taken from the end, so map has to remain the last one in the list.
    classes.back().members.back().setterType = "Map<unknown, unknown> | unknown[]";

    // The values sit on the class itself, so the record has no constructor member and names no
    // base. Both are marked as not constant. A new executionTimeout is not in force during the run
    // that sets it: the text says it applies once that run has succeeded.
    classes.push_back ({
        "Settings",
        {},
        "Settings of the script engine, as values on the class.",
        "Scripts cannot construct it.",
        "korvane.Settings.executionTimeout = 10;\nconsole.log(korvane.Settings.executionTimeout, korvane.Settings.latch);\n",
        {
            staticValue ("latch", "boolean", "A flag for the script's own use; every run starts with it false.", false),
            staticValue ("executionTimeout", "number",
                         "The time in milliseconds each callback may take (5); a run's value applies after the run succeeds.", false),
        },
    });

    // A missing file is an error when the object is made, but a file that can no longer be read
    // later gives an empty text or empty bytes. A script that needs to tell an empty file from an
    // unreadable one cannot do so from the result.
    classes.push_back ({
        "File",
        "ObjectBase",
        "A file beside the main script, read as text or as bytes.",
        "Each read reads the file again.",
        "const notes = new korvane.File(\"notes.txt\");\nconsole.log(notes.loadFileAsString().trim(), notes.loadFileAsData().byteLength);\n",
        {
            constructor ("The file at the path, resolved beside the main script (\"~\" is the home folder).", { param ("path", "string", "The file.") },
                         "Error \"File path undefined.\"; \"File at path '...' does not exist.\"."),
            method ("loadFileAsString", "string", "The whole file as text.", {}, "The text; empty when the file cannot be read."),
            method ("loadFileAsData", "ArrayBuffer", "The whole file as bytes.", {}, "The bytes; empty when the file cannot be read."),
        },
    });

    // The member list is empty because scripts only carry these values from a unit to
    // Graph.connect(). The record is still needed, as other records use the name in their types.
    // Shape and flag are given as for ObjectBase, which the module does not export either.
    classes.push_back ({
        "NodeAndChannel",
        {},
        "An endpoint of a unit or of the graph (a node and a channel), as input, output and midiIn give it to Graph.connect().",
        "Scripts cannot make one and only pass it on; the module \"korvane\" does not export it.",
        "const sampler = new korvane.Sampler();\nkorvane.graph.add(sampler);\nconsole.log(sampler.output.length, typeof sampler.midiIn);\n",
        {},
        Shape::classType,
        false,
    });

    // Lists the keys the constructor reads, which include the other names of run, clockMultiplier
    // and mutable. They are not linked as aliases here; each text points to the member of Pattern
    // that explains it. The signatures name "this" in full, because option() has no parameter list
    // to which the loop over the Pattern record could add it.
    classes.push_back ({
        "PatternOptions",
        {},
        "The options of new Pattern(): any of the pattern's settings and callbacks.",
        "\"oneShot\" is not an option: give `cycle: false`.",
        "const pattern = new korvane.Pattern({ name: \"Fast\", clockMultiplier: 2, keyRange: [48, 72], run: () => new korvane.Step() });\n"
        "console.log(pattern.name, pattern.multiplier, pattern.keyRange);\n",
        {
            option ("name", "string", "The pattern's name (made unique in the run)."),
            option ("cycle", "boolean", "As Pattern.cycle."),
            option ("reversed", "boolean", "As Pattern.reversed."),
            option ("offset", "number", "As Pattern.offset."),
            option ("keyRange", "number[]", "As Pattern.keyRange."),
            option ("velocityRange", "number[]", "As Pattern.velocityRange."),
            option ("clockMultiplier", "number", "As Pattern.clockMultiplier."),
            option ("multiplier", "number", "As Pattern.clockMultiplier."),
            option ("mutable", "boolean", "As Pattern.mutable."),
            option ("resequence", "boolean", "As Pattern.mutable."),
            option ("arrange", "(this: Pattern, context: PatternContext) => Step | Step[]", "As Pattern.run."),
            option ("loop", "(this: Pattern, context: PatternContext) => Step | Step[]", "As Pattern.run."),
            option ("run", "(this: Pattern, context: PatternContext) => Step | Step[]", "As Pattern.run."),
            option ("sequence", "(this: Pattern, context: PatternContext) => Step | Step[]", "As Pattern.run."),
            option ("advanced", "(this: Pattern, context: PatternContext) => void", "As Pattern.advanced."),
            option ("ended", "(this: Pattern, context: PatternContext) => void", "As Pattern.ended."),
            option ("controllerMoved", "(this: Pattern, context: PatternContext) => void", "As Pattern.controllerMoved."),
            option ("pitchWheelMoved", "(this: Pattern, context: PatternContext) => void", "As Pattern.pitchWheelMoved."),
            option ("aftertouchChanged", "(this: Pattern, context: PatternContext) => void", "As Pattern.aftertouchChanged."),
            option ("channelPressureChanged", "(this: Pattern, context: PatternContext) => void", "As Pattern.channelPressureChanged."),
            option ("noteOn", "(this: Pattern, context: PatternContext) => void", "As Pattern.noteOn."),
            option ("noteOff", "(this: Pattern, context: PatternContext) => void", "As Pattern.noteOff."),
        },
        Shape::options,
    });

    // Has one key for each assignable property of Sound, in the same order, so a property added
    // there usually needs a line here too. The sample positions are plain numbers, matching the
    // setter type of those properties and not the type they read as.
    classes.push_back ({
        "SoundOptions",
        {},
        "The options of new Sound(): any of the sound's settings.",
        {},
        "const sound = new korvane.Sound(\"pluck.wav\", { lowKey: 48, highKey: 72, rootKey: 60, attack: 0.005 });\n"
        "console.log(sound.lowKey, sound.highKey, sound.attack);\n",
        {
            option ("attack", "number", "As Sound.attack."),
            option ("hold", "number", "As Sound.hold."),
            option ("decay", "number", "As Sound.decay."),
            option ("sustain", "number", "As Sound.sustain."),
            option ("release", "number", "As Sound.release."),
            option ("rootKey", "number", "As Sound.rootKey."),
            option ("lowKey", "number", "As Sound.lowKey."),
            option ("highKey", "number", "As Sound.highKey."),
            option ("lowVelocity", "number", "As Sound.lowVelocity."),
            option ("highVelocity", "number", "As Sound.highVelocity."),
            option ("ampVelocityTracking", "number", "As Sound.ampVelocityTracking."),
            option ("startSample", "number", "As Sound.startSample."),
            option ("endSample", "number", "As Sound.endSample."),
        },
        Shape::options,
    });

    // Named in the constructor parameters of AudioUnit and Sampler, which also accept the name as
    // a plain string. An object holding only a name therefore has the same effect as the string.
    classes.push_back ({
        "AudioUnitOptions",
        {},
        "The options of a unit's constructor.",
        {},
        "const drums = new korvane.Sampler({ name: \"Drums\" });\nconsole.log(drums.name);\n",
        {
            option ("name", "string", "The unit's name (made unique in the run)."),
        },
        Shape::options,
    });

    // A global object beside korvane and not a member of it, hence the false flag at the end,
    // which needs the shape written in front of it. Because log() takes a rest parameter, calling
    // it without arguments is allowed too.
    classes.push_back ({
        "console",
        {},
        "The console of the global object: what scripts log appears in the editor's console (and korvane-run's output).",
        "It has log and nothing else.",
        "console.log(\"tempo grid ready\", 4 * 4, { steps: 16 });\n",
        {
            function ("log", "void", "Writes its arguments, each as a string, with a space between them, as one line.",
                      { rest ("values", "unknown", "What to write; empty strings are left out.") }, "Nothing."),
        },
        Shape::object,
        false,
    });

    return classes;
}
} // namespace

// Gives out the one table by reference, so callers can keep pointers into it and do not pay for a
// copy of all its texts.
const std::vector<ScriptApi::Class>& ScriptApi::classes()
{
    // Filled on the first call; C++ makes other threads that arrive meanwhile wait until it is
    // complete. Being const, it never moves its records afterwards, which keeps the pointers from
    // find() valid until the program ends.
    static const auto all = makeClasses();
    return all;
}

// Goes through the records in order and compares whole names with case, so "pattern" does not find
// "Pattern". Options types and global objects are found as well as classes, and an unknown name
// gives null, which the caller has to expect.
const ScriptApi::Class* ScriptApi::find (const std::string& name)
{
    // Has to bind by reference: with a copy, the address returned would be that of a loop variable
    // that no longer exists.
    for (const auto& c : classes())
        if (c.name == name)
            return &c;
    return nullptr;
}
} // namespace korvane::scripting::js
