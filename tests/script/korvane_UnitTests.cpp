/*
 * Checks audio units from both sides: what scripts read back from names, levels, endpoints, sounds
 * and channels, and what arrives in the processor units of the running graph. Table tests run
 * short script bodies and compare outcome texts. The others run a script that adds a unit to the
 * graph and logs its id, find the processor unit through unitIn, then call a global function to
 * change the unit after the run. A final test makes units from within a voice callback and expects
 * each attempt to be refused before a port is registered.
 */
#include "graph/korvane_MidiProcessorUnit.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "processors/korvane_ScriptSynthesiserVoice.h"
#include "script/korvane_Graph.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TestAudioFiles.h"

#include <gtest/gtest.h>

using korvane::test::OutcomeCase;
using korvane::test::ScriptHarness;
using namespace korvane;

namespace
{
// Callbacks get room on a busy machine; the limit is not what these tests are about.
constexpr const char* roomy = "korvane.Settings.executionTimeout = 1000;\n";

// A local UDP port nobody listens on now.
int freePort()
{
    juce::DatagramSocket probe;
    // Port 0 lets the system pick an unused port. The probe closes when the function returns,
    // which frees the number for the receiver under test.
    probe.bindToPort (0, "127.0.0.1");
    return probe.getBoundPort();
}

// The processor unit in the current graph's unit graph under id.
template <class Unit>
Unit* unitIn (ScriptHarness& harness, uint32_t id)
{
    auto& context = harness.getContext();
    // Held so that the graph cannot be exchanged between the null check and the lookup by code
    // that takes the same lock.
    const juce::ScopedLock sl (context.graphLock);
    if (context.currentGraph == nullptr)
        return nullptr;
    auto* node = context.currentGraph->getUnitGraph().findNode (id);
    // A unit of another type gives nullptr too, just like a missing graph or an unknown id, so
    // callers assert on the result before using it.
    return node != nullptr ? dynamic_cast<Unit*> (node->getProcessor()) : nullptr;
}

uint32_t number (const std::string& text)
{
    // Ids lie near the top of the 32-bit range, 4294967293 for example, which is too large for
    // std::stoi. Text that does not start with a number throws.
    return (uint32_t) std::stoul (text);
}

// GoogleTest builds a new fixture for each test, so graphs, names and sounds of one test do not
// reach the next.
class Units : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without its sound file. Each
        // sample has the constant value 0.25.
        ASSERT_TRUE (korvane::test::writeTestAudioFile (harness.getFolder().getChildFile ("tone.wav"),
                                                        korvane::test::TestAudioFormat::wav16, 100, 1, 44100.0,
                                                        [] (int, int) { return 0.25f; }));
    }

    ScriptHarness harness;
};
} // namespace

// A taken name gets a counter, and reading it again does not raise it. The counter of a requested
// name is continued rather than nested: with Drums and Drums(1) in use, asking for Drums(1) gives
// Drums(2), not Drums(1)(1).
TEST_F (Units, NamesAreMadeUniqueOnceAndFixedNamesStay)
{
    korvane::test::expectOutcomes (harness, R"(
        const k = korvane;
        const a = new k.Sampler("Drums"), b = new k.Sampler({ name: "Drums" }), c = new k.Sampler(), u = new k.AudioUnit();
    )",
                                   {
                                       { "return a.name + ' ' + b.name + ' ' + a.name + ' ' + b.name", "ok:Drums Drums(1) Drums Drums(1)" },
                                       { "return c.name + ' ' + u.name + ' ' + new k.AudioUnit({}).name", "ok:Sampler Untitled Untitled(1)" },
                                       { "return k.graph.midiOut.name + ' ' + k.graph.midiOut.name", "ok:MidiOut MidiOut" },
                                       { "return new k.Sampler('Drums(1)').name", "ok:Drums(2)" },
                                   });
}

TEST_F (Units, GainDecibelsAndPanReadBack)
{
    // Gain and decibels are two views of one value: -6 dB is 10^(-6/20), about 0.501. Silence has
    // no finite decibel value, so gain 0 reads as -100, and -100 or anything lower sets gain 0.
    // Rounding to three decimals with f hides the error of converting back and forth.
    korvane::test::expectOutcomes (harness, "const s = new korvane.Sampler();\nconst f = (x) => Number(x.toFixed(3));\n",
                                   {
                                       { "s.gain = -0.5; return s.gain", "ok:0" },
                                       { "s.gainDecibels = -6; return f(s.gain) + ' ' + f(s.gainDecibels)", "ok:0.501 -6" },
                                       { "s.gainDecibels = -100; return s.gain + ' ' + s.gainDecibels", "ok:0 -100" },
                                       { "s.gainDecibels = -150; return s.gain + ' ' + s.gainDecibels", "ok:0 -100" },
                                       { "s.gain = 1; return s.gainDecibels", "ok:0" },
                                       // A finite ceiling of +24 dB.
                                       { "s.gainDecibels = 1000; return f(s.gainDecibels)", "ok:24" },
                                       { "s.gain = Infinity; return f(s.gainDecibels)", "ok:24" },
                                       // NaN leaves the old value.
                                       { "s.gain = 0.5; s.gain = NaN; s.gainDecibels = NaN; return s.gain", "ok:0.5" },
                                       { "s.pan = 2; return s.pan", "ok:1" },
                                       { "s.pan = -3; return s.pan", "ok:-1" },
                                       { "s.pan = 0.25; s.pan = NaN; return s.pan", "ok:0.25" },
                                       { "s.gain = 'loud'", "string:expected Number, typeof=string" },
                                   });
}

TEST_F (Units, GainAndPanReachTheProcessorUnitAsLevelFactors)
{
    // The settings are script statements on a sampler named s; the floats are the factors the
    // processor unit should then hold.
    struct Case
    {
        std::string settings;
        float gain, left, right;
    };
    // Pan splits linearly into (1 - pan) / 2 on the left and (1 + pan) / 2 on the right, so 0.5
    // gives 0.25 and 0.75, and the two add up to 1. Gain is kept apart and not multiplied in: with
    // gain 2 the sides are still 0.25 and 0.75.
    const std::vector<Case> cases {
        { "s.pan = -1", 1.0f, 1.0f, 0.0f },
        { "s.pan = 0", 1.0f, 0.5f, 0.5f },
        { "s.pan = 0.5; s.gain = 2", 2.0f, 0.25f, 0.75f },
        { "s.gainDecibels = -200", 0.0f, 0.5f, 0.5f },
    };

    for (const auto& c : cases)
    {
        // Set before the sampler joins the graph: it brings that processor unit along.
        ASSERT_TRUE (harness.runScript ("const s = new korvane.Sampler(); " + c.settings + "; korvane.graph.add(s); console.log(s.id);"));
        // Taking the texts also empties the log, so at (0) is this round's id and not the one of
        // an earlier case.
        auto* unit = unitIn<SamplerProcessorUnit> (harness, number (harness.takeTexts().at (0)));
        ASSERT_NE (unit, nullptr) << c.settings;
        EXPECT_FLOAT_EQ (unit->level.gain.load(), c.gain) << c.settings;
        EXPECT_FLOAT_EQ (unit->level.leftGain.load(), c.left) << c.settings;
        EXPECT_FLOAT_EQ (unit->level.rightGain.load(), c.right) << c.settings;
    }

    // After the run, a setter reaches the running processor unit.
    ASSERT_TRUE (harness.runScript (std::string (roomy) + "globalThis.s = new korvane.Sampler(); korvane.graph.add(s); console.log(s.id);"
                                    "globalThis.later = () => { s.gain = 0.25; s.pan = 1; };"));
    const auto id = number (harness.takeTexts().at (0));
    // The setters now run with the graph already in place, a different path from the loop above,
    // where the values were set before the sampler was added.
    ASSERT_TRUE (harness.callGlobal ("later"));
    auto* unit = unitIn<SamplerProcessorUnit> (harness, id);
    ASSERT_NE (unit, nullptr);
    EXPECT_FLOAT_EQ (unit->level.gain.load(), 0.25f);
    EXPECT_FLOAT_EQ (unit->level.rightGain.load(), 1.0f);
}

TEST_F (Units, Endpoints)
{
    // A sampler offers two outputs and a MIDI input but no audio input; a plain AudioUnit and the
    // MIDI output offer scripts no endpoints. Members that do not apply read as undefined instead
    // of throwing.
    korvane::test::expectOutcomes (harness, R"(
        const k = korvane, s = new k.Sampler(), u = new k.AudioUnit(), m = k.graph.midiOut;
        const isEndpoint = (v) => v instanceof k.NodeAndChannel;
    )",
                                   {
                                       { "return s.output.length + ' ' + s.output.every(isEndpoint) + ' ' + s.input.length", "ok:2 true 0" },
                                       { "return isEndpoint(s.midiIn)", "ok:true" },
                                       { "return u.output.length + ' ' + u.input.length + ' ' + u.midiIn", "ok:0 0 undefined" },
                                       { "return m.midiIn + ' ' + m.output.length", "ok:undefined 0" },
                                       // OSC units show scripts only the graph-node members.
                                       { "const r = new k.OSCReceiver(" + std::to_string (freePort()) + "); return r.name + ' ' + r.midiIn + ' ' + (r instanceof k.GraphNode)",
                                         "ok:undefined undefined true" },
                                   });
}

TEST_F (Units, SoundsAreCopiesAndReadOnlyAfterTheRun)
{
    const auto tone = harness.getFolder().getChildFile ("tone.wav").getFullPathName().toStdString();
    // The cases share s and snd and build on each other, so their order matters. Assigning copies
    // the sound and drops the 3; changing snd.rootKey to 10 afterwards leaves the stored copy at
    // 60, and the two later adds copy the new value, giving 60,10,10. Each read of sounds hands
    // out new objects, hence the false for identity.
    korvane::test::expectOutcomes (harness, "const k = korvane, s = new k.Sampler(), snd = new k.Sound('" + tone + "');\n",
                                   {
                                       { "s.add(5)", "string:expected Array<Sound> | Sound, typeof=number" },
                                       { "s.sounds = 5", "string:expected Array, typeof=number" },
                                       { "s.sounds = [snd, 3]; return s.sounds.length", "ok:1" },
                                       { "snd.rootKey = 10; return s.sounds[0].rootKey + ' ' + (s.sounds[0] === s.sounds[0])", "ok:60 false" },
                                       { "s.add([snd, 'x']); s.add(snd); return s.sounds.map((x) => x.rootKey).join(',')", "ok:60,10,10" },
                                   });

    ASSERT_TRUE (harness.runScript (std::string (roomy) + "globalThis.s = new korvane.Sampler(); korvane.graph.add(s);"
                                    "globalThis.snd = new korvane.Sound('" + tone + "');"
                                    "globalThis.later = () => { console.log(outcome(() => { s.sounds = [snd]; }));"
                                    "  console.log(outcome(() => { s.add(snd); return s.sounds.length; })); };"
                                    + ScriptHarness::outcomeFunction));
    harness.takeTexts();
    ASSERT_TRUE (harness.callGlobal ("later"));
    // After the run only replacing the whole array is refused. The add still goes through and
    // takes the empty sampler to one sound.
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "Error:Sounds cannot be modified in this context.", "ok:1" }));
}

// Scripts read the list back clamped to 1 to 16 with order and repeats kept, so 0,5,17,5 becomes
// 1,5,16,5. The processor unit holds it sorted and without repeats, as 1, 5, 16.
TEST_F (Units, MidiOutChannelsAreClampedAndReachItsRunningProcessorUnit)
{
    ASSERT_TRUE (harness.runScript (std::string (roomy) + "const m = korvane.graph.midiOut; m.channels = [0, 5, 17, 5];"
                                    "console.log(m.channels.join(','), m.id);"
                                    "globalThis.later = () => { m.channels = [3, 1]; };"));
    const auto texts = harness.takeTexts();
    ASSERT_EQ (texts.size(), 1u);
    // The list and the blank take nine characters, so the tenth, the 4, is already the first digit
    // of the id, and substr (9) below yields the whole id.
    EXPECT_EQ (texts[0].substr (0, 10), "1,5,16,5 4");
    const auto id = number (texts[0].substr (9));

    auto* unit = unitIn<MidiProcessorUnit> (harness, id);
    ASSERT_NE (unit, nullptr);
    EXPECT_EQ (unit->getChannels(), (std::vector<int> { 1, 5, 16 }));

    ASSERT_TRUE (harness.callGlobal ("later"));
    // Uses the pointer found before the callback, so the check shows that the running unit itself
    // was updated and not replaced by a new one.
    EXPECT_EQ (unit->getChannels(), (std::vector<int> { 1, 3 }));
}

TEST_F (Units, ConstructorRefusals)
{
    // A missing port and a negative one give the same error, as does a hostname that is not a
    // string. These are Error objects, while a wrong type for messageReceived throws a plain
    // string. A refused null leaves the earlier handler in place, which the last case checks by
    // identity.
    korvane::test::expectOutcomes (harness, "const k = korvane;\n",
                                   {
                                       { "new k.MidiOut()", "Error:MidiOut has no constructor" },
                                       { "new k.OSCSender('', 9000)", "Error:Remote hostname undefined." },
                                       { "new k.OSCSender(5, 9000)", "Error:Remote hostname undefined." },
                                       { "new k.OSCSender('127.0.0.1')", "Error:Port undefined." },
                                       { "new k.OSCReceiver()", "Error:Port undefined." },
                                       { "new k.OSCReceiver(-1)", "Error:Port undefined." },
                                       { "const s = new k.OSCSender('127.0.0.1', 9000); return s.hostname + ':' + s.port", "ok:127.0.0.1:9000" },
                                       { "const r = new k.OSCReceiver(" + std::to_string (freePort()) + "); r.messageReceived = undefined",
                                         "string:expected Function, typeof=undefined" },
                                       { "const r = new k.OSCReceiver(" + std::to_string (freePort()) + "), f = () => 1;"
                                         "r.messageReceived = f; try { r.messageReceived = null; } catch (e) {} return r.messageReceived === f",
                                         "ok:true" },
                                   });
}

TEST_F (Units, NoUnitIsMadeInsideCallbacksAndNoPortOpens)
{
    // Kept in a variable because the check at the end must ask for the very port the receiver was
    // given; another freePort() call could return a different one.
    const auto port = freePort();
    ASSERT_TRUE (harness.runScript (roomy + std::string (ScriptHarness::outcomeFunction) + "globalThis.make = () => {"
                                    "  for (const f of [() => new korvane.OSCReceiver(" + std::to_string (port) + "),"
                                    "                   () => new korvane.OSCSender('127.0.0.1', " + std::to_string (port) + "),"
                                    "                   () => new korvane.Sampler('x'), () => new korvane.GraphNode()])"
                                    "    console.log(outcome(f)); };"));
    harness.takeTexts();

    // Runs make as if from a synthesiser voice's callback. A plain callGlobal would not enter that
    // context.
    ASSERT_TRUE (harness.callGlobalWith<ScriptSynthesiserVoice::CallbackContext> ("make"));
    // One text for each of the four factories. Receiver, sender and sampler are refused with the
    // same GraphNode message as the bare node.
    const std::vector<std::string> refused (4, "Error:GraphNode objects cannot be created in this context...");
    EXPECT_EQ (harness.takeTexts(), refused);

    juce::SharedResourcePointer<ScriptOSCProcessor::Shared> shared;
    // Declared after shared, so the lock is released before the pointer lets go of the object that
    // contains it.
    const juce::ScopedLock sl (shared->lock);
    // No entry for the port means the refusal came before the receiver was registered, not after a
    // clean-up that a script would have to wait for.
    EXPECT_EQ (shared->receivers.count (port), 0u);
}
