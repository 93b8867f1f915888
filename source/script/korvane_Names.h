/*
 * Holds the texts by which scripts reach the `korvane` object, its classes and their members. The
 * registration functions hand a type constant to binding::Class and use it again as the key that
 * places the finished template on `korvane`, while the attribute constants name the properties.
 * Pattern also reads its options object and keys its callback table with attribute constants, so
 * one edit here can move a property, an option and a table key together. Changing a text changes
 * what existing scripts must write; renaming a constant does not.
 */
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

// Every name a script can see. Code that registers or reads a script name takes
// it from here.
namespace korvane::scripting::js
{
namespace module
{
// The constants are inline, so every source file that includes the header shares one definition
// instead of getting its own copy.
inline constexpr const char* korvane_t = "korvane";

// The built-in module names, and for each the path of the object it re-exports.
inline const std::vector<std::string> modules { "korvane" };
// The key has to match an entry of `modules` letter for letter, because the two containers are
// linked by text alone.
inline const std::map<std::string, std::string> module_path_map { { "korvane", "korvane" } };
} // namespace module

namespace type
{
// The same text is written out again in ignored_export below, so the two have to change together
// or the class drops out of that set.
inline constexpr const char* objectbase_t = "ObjectBase";
inline constexpr const char* aftertouch_t = "AfterTouch";
inline constexpr const char* channelpressure_t = "ChannelPressure";
inline constexpr const char* controller_t = "Controller";
inline constexpr const char* graph_t = "Graph";
inline constexpr const char* graphnode_t = "GraphNode";
inline constexpr const char* midifile_t = "MidiFile";
inline constexpr const char* midimessage_t = "MidiMessage";
inline constexpr const char* midiout_t = "MidiOut";
inline constexpr const char* note_t = "Note";
// This text is also repeated as a literal in ignored_export; keep both spellings equal.
inline constexpr const char* nodeandchannel_t = "NodeAndChannel";
inline constexpr const char* oscmessage_t = "OSCMessage";
inline constexpr const char* oscreceiver_t = "OSCReceiver";
inline constexpr const char* oscsender_t = "OSCSender";
// Besides naming the class, this is the base name of a pattern made without a name, so a new text
// here also changes those default names.
inline constexpr const char* pattern_t = "Pattern";
inline constexpr const char* patterncontext_t = "PatternContext";
inline constexpr const char* pitchbend_t = "PitchBend";
inline constexpr const char* sampler_t = "Sampler";
inline constexpr const char* soulpatch_t = "SOULPatch";
inline constexpr const char* sound_t = "Sound";
inline constexpr const char* step_t = "Step";
inline constexpr const char* audiounit_t = "AudioUnit";
inline constexpr const char* file_t = "File";
inline constexpr const char* settings_t = "Settings";

// Classes the built-in module does not re-export.
inline const std::set<std::string> ignored_export { "ObjectBase", "NodeAndChannel" };
} // namespace type

namespace attribute
{
// ObjectBase registers this with a getter alone, and the classes that inherit its registration get
// it from there.
inline constexpr const char* identifier = "id";
inline constexpr const char* latch = "latch";
inline constexpr const char* executionTimeout = "executionTimeout";
inline constexpr const char* key = "key";
inline constexpr const char* channel = "channel";
inline constexpr const char* velocity = "velocity";
inline constexpr const char* on = "on";
inline constexpr const char* number = "number";
inline constexpr const char* value = "value";
inline constexpr const char* file = "file";
inline constexpr const char* numTracks = "numTracks";
inline constexpr const char* parse = "parse";
inline constexpr const char* name = "name";
inline constexpr const char* channels = "channels";
inline constexpr const char* oneShot = "oneShot";
// Both a property and an option of Pattern; either way the value goes through setKeyRange, so the
// same clamping and ordering apply.
inline constexpr const char* keyRange = "keyRange";
inline constexpr const char* velocityRange = "velocityRange";
// This and `multiplier` reach one field of Pattern. The options reader takes this one first, so {
// clockMultiplier: 2, multiplier: 3 } ends with 3.
inline constexpr const char* clockMultiplier = "clockMultiplier";
inline constexpr const char* multiplier = "multiplier";
inline constexpr const char* cycle = "cycle";
inline constexpr const char* reversed = "reversed";
inline constexpr const char* offset = "offset";
// The underscore is there because `mutable` is a C++ keyword; scripts write the plain word.
inline constexpr const char* _mutable = "mutable";
// A second name for the field behind `mutable`. It is read after it, so it wins when an options
// object has both.
inline constexpr const char* resequence = "resequence";
// One of four names, with `loop`, `run` and `sequence`, that lead to the same callback slot of
// Pattern. Setting any of them replaces what another has set.
inline constexpr const char* arrange = "arrange";
inline constexpr const char* loop = "loop";
// This one is also the key under which Pattern stores the function for all four names, so C++ code
// that looks the callback up must ask for this name and not for an alias.
inline constexpr const char* run = "run";
inline constexpr const char* sequence = "sequence";
inline constexpr const char* advanced = "advanced";
inline constexpr const char* ended = "ended";
// From here to `noteOff`, each name is both the script name and the storage key of a Pattern
// callback, with no further aliases.
inline constexpr const char* controllerMoved = "controllerMoved";
inline constexpr const char* pitchWheelMoved = "pitchWheelMoved";
inline constexpr const char* aftertouchChanged = "aftertouchChanged";
inline constexpr const char* channelPressureChanged = "channelPressureChanged";
inline constexpr const char* noteOn = "noteOn";
inline constexpr const char* noteOff = "noteOff";
inline constexpr const char* step = "step";
inline constexpr const char* note = "note";
inline constexpr const char* isNoteOn = "isNoteOn";
inline constexpr const char* count = "count";
inline constexpr const char* controller = "controller";
inline constexpr const char* pitchBend = "pitchBend";
inline constexpr const char* aftertouch = "aftertouch";
inline constexpr const char* channelPressure = "channelPressure";
inline constexpr const char* min = "min";
inline constexpr const char* max = "max";
inline constexpr const char* none = "none";
inline constexpr const char* attack = "attack";
inline constexpr const char* hold = "hold";
inline constexpr const char* decay = "decay";
inline constexpr const char* sustain = "sustain";
inline constexpr const char* release = "release";
inline constexpr const char* rootKey = "rootKey";
inline constexpr const char* lowKey = "lowKey";
inline constexpr const char* highKey = "highKey";
inline constexpr const char* lowVelocity = "lowVelocity";
inline constexpr const char* highVelocity = "highVelocity";
inline constexpr const char* ampVelocityTracking = "ampVelocityTracking";
inline constexpr const char* startSample = "startSample";
inline constexpr const char* endSample = "endSample";
inline constexpr const char* lengthInSamples = "lengthInSamples";
inline constexpr const char* slice = "slice";
inline constexpr const char* pan = "pan";
inline constexpr const char* sounds = "sounds";
inline constexpr const char* input = "input";
inline constexpr const char* output = "output";
inline constexpr const char* gain = "gain";
inline constexpr const char* gainDecibels = "gainDecibels";
inline constexpr const char* add = "add";
inline constexpr const char* connect = "connect";
inline constexpr const char* get = "get";
inline constexpr const char* nodes = "nodes";
inline constexpr const char* midiIn = "midiIn";
inline constexpr const char* midiOut = "midiOut";
inline constexpr const char* duration = "duration";
inline constexpr const char* gate = "gate";
inline constexpr const char* map = "map";
inline constexpr const char* amount = "amount";
inline constexpr const char* pressure = "pressure";
inline constexpr const char* hostname = "hostname";
// OSCSender and OSCReceiver both register this with a getter alone; the port is chosen in their
// constructors.
inline constexpr const char* port = "port";
inline constexpr const char* messageReceived = "messageReceived";
inline constexpr const char* bundleReceived = "bundleReceived";
inline constexpr const char* addressPattern = "addressPattern";
inline constexpr const char* arguments = "arguments";
inline constexpr const char* parameters = "parameters";
inline constexpr const char* loadFileAsString = "loadFileAsString";
inline constexpr const char* loadFileAsData = "loadFileAsData";
} // namespace attribute
} // namespace korvane::scripting::js
