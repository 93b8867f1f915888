#include "graph/korvane_RealTime.h"
#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "processors/korvane_ScriptSOULProcessor.h"
#include "support/korvane_Playback.h"
#include "support/korvane_SOULTestSupport.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <future>

using namespace korvane;

namespace
{
// A pattern note of velocity 100 lasts 11025 samples at 120 bpm.
constexpr int noteLength = 11025;
constexpr float velocity = 100.0f / 127.0f;

class RecordingConsole : public SOULMessageConsole
{
public:
    void removeMessage (int id) override { removed.push_back (id); }
    std::vector<int> removed;
};

std::string script (const juce::File& patch, const std::string& extra = {})
{
    return "korvane.Settings.executionTimeout = 1000;\n"
           "const synth = new korvane.SOULPatch('" + patch.getFullPathName().toStdString() + "');\n"
           "synth.pan = -1;\n"
           "korvane.graph.add(synth);\n"
           "globalThis.synthName = synth.name;\n"
           "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[synth, [new korvane.Note(60, 100)]]]), 4, 2) }));\n"
           + extra;
}

struct SOULPlayback : ::testing::Test
{
    // Plays a note from `noteAt` samples after the current position (released
    // after the pattern's note has ended) for numSamples and returns the left channel (the patch is panned hard left),
    // before the master level, which at its centre pan halves each side.
    std::vector<float> playNote (test::Playback& playback, int noteAt, int numSamples = 13230)
    {
        std::vector<float> left;
        playback.session->setAudioSink ([&] (const juce::AudioBuffer<float>& stereo, int n) {
            for (int i = 0; i < n; ++i)
            {
                left.push_back (stereo.getSample (0, i) * 2.0f);
                EXPECT_EQ (stereo.getSample (1, i), 0.0f);
            }
        });
        const auto at = playback.session->getPosition() + noteAt;
        playback.render (numSamples, { std::to_string (at) + ":903c64", std::to_string (at + 12000) + ":803c40" },
                         [] { return 100; });
        playback.session->setAudioSink ({});
        return left;
    }

    // Whether the note sounds at `level` from noteAt for a note's length, and
    // nothing else sounds.
    static ::testing::AssertionResult soundsAt (const std::vector<float>& left, int noteAt, float level)
    {
        for (int i = 0; i < (int) left.size(); ++i)
        {
            const auto expected = i >= noteAt && i < noteAt + noteLength ? level : 0.0f;
            if (left[(size_t) i] != expected)
                return ::testing::AssertionFailure() << "sample " << i << " is " << left[(size_t) i] << ", not " << expected;
        }
        return ::testing::AssertionSuccess();
    }

    juce::ScopedJuceInitialiser_GUI juce;
    test::ScopedLoader loader { test::testLoader() };
    juce::File folder = test::freshTestFolder ("playback");
};
} // namespace

TEST_F (SOULPlayback, AnInstrumentPatchPlaysItsNotesThroughTheLevelStage)
{
    const auto patch = test::writePatch (folder, "Synth", "instrument\nparam gain 0 2 1\nparam tone 0 1 0.5\n");
    test::Playback playback (script (patch, "synth.gainDecibels = -6;\n"));
    ASSERT_TRUE (playback.isRunning());
    EXPECT_TRUE (soundsAt (playNote (playback, 1000), 1000, velocity * juce::Decibels::decibelsToGain (-6.0f)));

    auto* graph = playback.session->getUnitGraph();
    ASSERT_NE (graph, nullptr);
    SOULPatchProcessorUnit* unit = nullptr;
    for (const auto& node : graph->getNodes())
        if (auto* soul = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
            unit = soul;
    ASSERT_NE (unit, nullptr);
    EXPECT_EQ (unit->getName(), "Synth");
    EXPECT_TRUE (unit->isInstrument());
    EXPECT_EQ (unit->patchFile, patch.getFullPathName());

    auto* instance = unit->getItem()->getPatch();
    ASSERT_NE (instance, nullptr);
    const auto& parameters = instance->getPatchParameters();
    ASSERT_EQ (parameters.size(), 2u);

    // An event's float value under a parameter's id sets it before the block
    // renders; "gain" is also the unit's level gain; a string value is ignored.
    ScriptMidiMessage::Data data (unit->unitId);
    data.set ("gain", 0.25f);
    data.set ("tone", std::string ("0.9"));
    juce::MidiBuffer midi;
    midi.addEvent (*ScriptMidiMessage::create (juce::MidiMessage::noteOn (1, 62, (juce::uint8) 127), data), 3);
    juce::AudioBuffer<float> audio (2, 64);
    audio.clear();
    callInRealTime ([&] { unit->processBlock (audio, midi); });
    EXPECT_EQ (parameters[0]->getValue(), 0.25f);
    EXPECT_EQ (parameters[1]->getValue(), 0.5f);
    EXPECT_EQ (unit->level.gain.load(), 0.25f);
    EXPECT_EQ (audio.getSample (0, 2), 0.0f);
    EXPECT_GT (audio.getSample (0, 40), 0.0f);

    ScriptMidiMessage::Data tone (unit->unitId);
    tone.set ("tone", 0.75f);
    midi.clear();
    midi.addEvent (*ScriptMidiMessage::create (juce::MidiMessage::noteOff (1, 62), tone), 0);
    callInRealTime ([&] { unit->processBlock (audio, midi); });
    EXPECT_EQ (parameters[1]->getValue(), 0.75f);

    // update() sets every parameter back to its default.
    unit->update();
    EXPECT_EQ (parameters[0]->getValue(), 1.0f);
    EXPECT_EQ (parameters[1]->getValue(), 0.5f);

    // The same item again changes nothing; without an item an instrument stays
    // silent and keeps its last description.
    const auto item = unit->getItem();
    const auto uses = item.use_count();
    unit->setItem (item);
    EXPECT_EQ (item.use_count(), uses);
    unit->setItem ({});
    EXPECT_EQ (item.use_count(), uses - 1);
    for (int i = 0; i < 64; ++i)
        audio.setSample (0, i, 1.0f), audio.setSample (1, i, 1.0f);
    callInRealTime ([&] { unit->processBlock (audio, midi); });
    EXPECT_EQ (audio.getMagnitude (0, 64), 0.0f);
    unit->setItem (item);
}

TEST_F (SOULPlayback, AnEffectWithoutInstancePassesItsInputThroughTheLevelStage)
{
    const auto patch = test::writePatch (folder, "Fx", "effect\nparam gain 0 4 2\n");
    test::Playback playback (script (patch));
    ASSERT_TRUE (playback.isRunning());
    SOULPatchProcessorUnit* unit = nullptr;
    for (const auto& node : playback.session->getUnitGraph()->getNodes())
        if (auto* soul = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
            unit = soul;
    ASSERT_NE (unit, nullptr);
    EXPECT_FALSE (unit->isInstrument());
    unit->level.setPan (0.0f);

    juce::AudioBuffer<float> audio (2, 64);
    juce::MidiBuffer midi;
    for (const auto attached : { true, false })
    {
        if (! attached)
            unit->setItem ({});
        // Twice, so the pan ramp is over.
        for (int pass = 0; pass < 2; ++pass)
        {
            for (int i = 0; i < 64; ++i)
                audio.setSample (0, i, 1.0f), audio.setSample (1, i, -1.0f);
            callInRealTime ([&] { unit->processBlock (audio, midi); });
        }
        const auto factor = attached ? 2.0f * 0.5f : 0.5f;
        EXPECT_EQ (audio.getSample (0, 63), factor) << attached;
        EXPECT_EQ (audio.getSample (1, 63), -factor) << attached;
    }
}

// While the unit's item is held off the audio thread (update() holds it across
// the instance's prepare), a block does not wait for it.
TEST_F (SOULPlayback, ABlockWaitsForNothingWhileTheItemIsHeld)
{
    const auto patch = test::writePatch (folder, "Fx", "effect\nparam gain 0 4 2\n");
    test::Playback playback (script (patch));
    ASSERT_TRUE (playback.isRunning());
    SOULPatchProcessorUnit* unit = nullptr;
    for (const auto& node : playback.session->getUnitGraph()->getNodes())
        if (auto* soul = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
            unit = soul;
    ASSERT_NE (unit, nullptr);
    unit->level.setPan (0.0f);

    juce::AudioBuffer<float> audio (2, 64);
    juce::MidiBuffer midi;
    auto block = [&] {
        for (int i = 0; i < 64; ++i)
            audio.setSample (0, i, 1.0f), audio.setSample (1, i, -1.0f);
        callInRealTime ([&] { unit->processBlock (audio, midi); });
    };

    std::future<void> rendered;
    auto ended = false;
    {
        const juce::ScopedLock held (unit->getCallbackLock());
        rendered = std::async (std::launch::async, [&] { block(); block(); });
        // A bound for the failure only: a block that waits for the lock ends
        // only once it is let go.
        ended = rendered.wait_for (std::chrono::seconds (60)) == std::future_status::ready;
    }
    rendered.wait();
    EXPECT_TRUE (ended);
    // The instance still plays (gain 2) once the item is free again.
    block();
    block();
    EXPECT_EQ (audio.getSample (0, 63), 2.0f * 0.5f);
}

TEST_F (SOULPlayback, EditingThePatchRecompilesItWhilePlaying)
{
    const auto patch = test::writePatch (folder, "Synth", "instrument\nparam gain 0 2 1\n");
    const auto key = patch.getFullPathName();
    const auto source = patch.withFileExtension (".soul").getFullPathName().toStdString();
    test::Playback playback (script (patch));
    ASSERT_TRUE (playback.isRunning());
    auto* soul = playback.harness.getProcessor().getSOULProcessor();
    ASSERT_NE (soul, nullptr);
    RecordingConsole console;
    soul->findConsole = [&console] { return &console; };
    EXPECT_TRUE (soundsAt (playNote (playback, 1000), 1000, velocity));
    EXPECT_TRUE (playback.harness.takeSoulLines().empty());

    // Each failed compile logs its messages once, with a new id; the previous
    // player keeps playing.
    const std::pair<const char*, std::string> failures[] = {
        { "instrument\nparam gain 0 2 1\nbogus\n", source + ":3: unknown directive 'bogus'__soul_log_msg_id__:1" },
        { "instrument\nerror Still broken\n", "Still broken__soul_log_msg_id__:2" },
    };
    for (const auto& [text, line] : failures)
    {
        test::editPatchSource (patch, text);
        std::vector<test::LogLine> lines;
        ASSERT_TRUE (test::dispatchUntil ([&] {
            for (auto& l : playback.harness.takeSoulLines())
                lines.push_back (l);
            return ! lines.empty();
        }));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        for (auto& l : playback.harness.takeSoulLines())
            lines.push_back (l);
        EXPECT_EQ (lines, (std::vector<test::LogLine> { { "error", line } }));
        EXPECT_TRUE (soundsAt (playNote (playback, 500), 500, velocity));
    }
    EXPECT_EQ (soul->getMessageIds (key), (std::set<int> { 1, 2 }));

    // A clean compile installs the new player and takes both messages away.
    test::editPatchSource (patch, "instrument\nparam gain 0 2 0.5\n");
    ASSERT_TRUE (test::dispatchUntil ([&] { return soul->getMessageIds (key).empty(); }));
    EXPECT_EQ (console.removed, (std::vector<int> { 1, 2 }));
    EXPECT_TRUE (playback.harness.takeSoulLines().empty());
    EXPECT_TRUE (soundsAt (playNote (playback, 700), 700, velocity * 0.5f));

    // A slow compile holds nothing up: blocks keep their length and the old
    // player plays on until the new one is installed.
    SOULPatchProcessorUnit* unit = nullptr;
    test::editPatchSource (patch, "sleep 1500\ninstrument\nparam gain 0 2 0.25\n");
    for (const auto& node : playback.session->getUnitGraph()->getNodes())
        if (auto* soulUnit = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
            unit = soulUnit;
    ASSERT_NE (unit, nullptr);
    auto* instance = unit->getItem()->getPatch();
    const auto compiles = instance->getNumRecompiles();
    ASSERT_TRUE (test::dispatchUntil ([&] { return instance->isCompiling() || instance->getNumRecompiles() > compiles; }));
    int blocks = 0;
    std::vector<float> left;
    playback.session->setAudioSink ([&] (const juce::AudioBuffer<float>& stereo, int n) {
        ++blocks;
        EXPECT_EQ (n, 100);
        // Before the master level, as playNote gives it.
        for (int i = 0; i < n; ++i)
            left.push_back (stereo.getSample (0, i) * 2.0f);
    });
    const auto at = playback.session->getPosition() + 300;
    playback.render (13200, { std::to_string (at) + ":903c64", std::to_string (at + 12000) + ":803c40" }, [] { return 100; });
    playback.session->setAudioSink ({});
    EXPECT_EQ (blocks, 132);
    EXPECT_TRUE (soundsAt (left, 300, velocity * 0.5f));

    ASSERT_TRUE (test::dispatchUntil ([&] { return instance->getNumRecompiles() > compiles; }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (soundsAt (playNote (playback, 100), 100, velocity * 0.25f));
    EXPECT_TRUE (playback.harness.takeSoulLines().empty());
}

TEST_F (SOULPlayback, ScriptParametersAndConstructorRefusals)
{
    const auto patch = test::writePatch (folder, "Synth", "instrument\nparam gain 0 2 1\nparam tone 0 1 0.5\n");
    const auto path = patch.getFullPathName().toStdString();
    test::Playback playback (script (patch, R"(
        globalThis.outcomes = [];
        const tryIt = (f) => { try { outcomes.push('ok:' + f()); } catch (e) { outcomes.push('Error:' + e.message); } };
        tryIt(() => synthName);
        tryIt(() => JSON.stringify(synth.parameters));
        // No unit plays an instance yet: nothing reaches one.
        tryIt(() => { synth.parameters = { gain: 0.5, nothing: 3 }; return JSON.stringify(synth.parameters); });
        tryIt(() => new korvane.SOULPatch());
        tryIt(() => new korvane.SOULPatch('nope.soulpatch'));
        tryIt(() => JSON.stringify(synth.input.length + synth.output.length) + (synth.midiIn !== undefined));
        console.log(outcomes.join('|'));
    )"));
    ASSERT_TRUE (playback.isRunning());
    const auto missing = playback.harness.getFolder().getChildFile ("nope.soulpatch").getFullPathName().toStdString();
    EXPECT_EQ (playback.harness.takeTexts(),
               (std::vector<std::string> { "ok:Synth|ok:{\"gain\":1,\"tone\":0.5}|ok:{\"gain\":1,\"tone\":0.5}"
                                           "|Error:File path undefined.|Error:File at path '" + missing + "' does not exist.|ok:4true" }));

    // Without a loader the constructor refuses, and the rest of the script runs.
    const test::ScopedLoader none ({});
    test::ScriptHarness harness;
    EXPECT_TRUE (harness.runScript ("try { new korvane.SOULPatch('" + path + "'); } catch (e) { console.log(e.message); }\n"
                                    "console.log('after');\n"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "Can't find the SOUL patch DLL!", "after" }));
}

// A compile takes as long as the patch needs, with the engine let go: the run
// limit counts what the script itself does, so a run that adds a slowly
// compiling patch succeeds, and one that loops forever after it is still
// stopped.
TEST_F (SOULPlayback, TheRunLimitCountsTheScriptNotTheCompile)
{
    const auto add = [this] (const juce::String& name) {
        const auto slow = test::writePatch (folder, name, "sleep 2500\ninstrument\n");
        return "korvane.graph.add(new korvane.SOULPatch('" + slow.getFullPathName().toStdString() + "'));\n";
    };

    test::Playback playback ("\n");
    ASSERT_TRUE (playback.isRunning());
    auto& context = playback.harness.getContext();
    context.timeoutThread->timeLimit = 1000;

    EXPECT_TRUE (playback.harness.runScript (add ("Slow") + "console.log('added');\n"));
    EXPECT_EQ (playback.harness.takeTexts(), (std::vector<std::string> { "added" }));

    EXPECT_FALSE (playback.harness.runScript (add ("Slower") + "while (true) {}\n"));
    EXPECT_EQ (playback.harness.takeLines(), (std::vector<test::LogLine> { { "warning", "execution terminated" } }));
}
