#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "processors/korvane_ScriptSOULProcessor.h"
#include "support/korvane_Playback.h"
#include "support/korvane_SOULTestSupport.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

using namespace korvane;

TEST (SOULPatches, PatchEditsAndParameterChangesFromCallbacksWhilePlayingStress)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const test::ScopedLoader loader (test::testLoader());
    const auto folder = test::freshTestFolder ("soul-stress");
    const auto synth = test::writePatch (folder, "Synth", "instrument\nparam gain 0 2 1\n");
    const auto fx = test::writePatch (folder, "Fx", "effect\nparam gain 0 2 1\n");

    // Notes and controllers set parameters of both patches from callbacks;
    // every version of the script makes new units for the same patches.
    const auto scriptFor = [&] (int version) {
        return "korvane.Settings.executionTimeout = 1000;\n"
               "const synth = new korvane.SOULPatch('" + synth.getFullPathName().toStdString() + "');\n"
               "const fx = new korvane.SOULPatch('" + fx.getFullPathName().toStdString() + "');\n"
               "korvane.graph.add(synth); korvane.graph.add(fx);\n"
               "korvane.graph.connect(synth.output, fx.input);\n"
               "korvane.noteOn = (n) => { synth.parameters = { gain: n.velocity / 127, tone: 0.5 }; };\n"
               "korvane.controllerMoved = (c) => { fx.parameters = { gain: c.value / 64 + " + std::to_string (version % 2) + " }; };\n"
               "korvane.add(new korvane.Pattern({ clockMultiplier: 16, run: () => new korvane.Step(new Map([[synth, [new korvane.Note(60, 100), { gain: 0.8 }]]]), 1, 1) }));\n";
    };

    test::Playback playback (scriptFor (0));
    ASSERT_TRUE (playback.isRunning());
    const auto main = playback.harness.getFolder().getChildFile ("main.js");

    // The patches change under the running instances: clean, faulty, with
    // other parameters, slow; now and then the script too.
    std::atomic<bool> done { false };
    std::atomic<int> edits { 0 };
    std::thread editor ([&] {
        const char* versions[] = { "instrument\nparam gain 0 2 0.5\nparam tone 0 1 0.2\n", "instrument\nbogus\n",
                                   "sleep 30\ninstrument\nparam gain 0 2 1\n", "instrument\n" };
        for (int i = 0; ! done; ++i)
        {
            test::editPatchSource (synth, versions[i % 4]);
            test::editPatchSource (fx, i % 3 == 0 ? "effect\nerror no\n" : "effect\nparam gain 0 2 0.75\n");
            if (i % 5 == 4)
            {
                const auto previous = main.getLastModificationTime();
                main.replaceWithText (scriptFor (i));
                main.setLastModificationTime (previous + juce::RelativeTime::seconds (1));
            }
            ++edits;
            std::this_thread::sleep_for (std::chrono::milliseconds (40));
        }
    });

    // At least 40 rounds and 25 rounds of edits, however slow the machine.
    std::atomic<bool> rendered { false };
    std::atomic<int> rounds { 0 };
    std::thread audio ([&] {
        const auto giveUp = juce::Time::getMillisecondCounterHiRes() + 60000.0;
        for (int round = 0; round < 40 || (edits < 25 && juce::Time::getMillisecondCounterHiRes() < giveUp); ++round)
        {
            const auto at = playback.session->getPosition();
            playback.render (22050, { std::to_string (at + 10) + ":903c64", std::to_string (at + 3000) + ":b00140",
                                      std::to_string (at + 9000) + ":b00110", std::to_string (at + 20000) + ":803c40" },
                             [round] { return 64 + (round % 7) * 64; });
            ++rounds;
        }
        rendered = true;
    });

    // The message thread reinstalls recompiled instances meanwhile.
    EXPECT_TRUE (test::dispatchUntil ([&] { return rendered.load(); }));
    done = true;
    audio.join();
    editor.join();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    EXPECT_GE (rounds.load(), 40);
    EXPECT_GE (edits.load(), 25);
    EXPECT_FALSE (playback.harness.takeSoulLines().empty());
}

// Runs and script-change jobs compile patches with the engine let go, while
// the audio thread goes on with blocks whose notes reach a callback: every edit
// adds two units of a new patch, one compiled by the run and one by the job.
TEST (SOULPatches, CompilesInRunsAndJobsWhileCallbacksRunStress)
{
    const test::ScopedLoader loader (test::testLoader());
    const auto folder = test::freshTestFolder ("soul-compile-stress");
    const auto scriptFor = [&] (int version) {
        const auto patch = test::writePatch (folder, "P" + juce::String (version), "sleep 50\ninstrument\nparam gain 0 2 1\n");
        const auto add = "korvane.graph.add(new korvane.SOULPatch('" + patch.getFullPathName().toStdString() + "'));\n";
        return "globalThis.ons = (globalThis.ons || 0);\nkorvane.noteOn = () => { ++globalThis.ons; };\n" + add + add;
    };

    test::Playback playback (scriptFor (0));
    ASSERT_TRUE (playback.isRunning());
    auto& processor = playback.harness.getProcessor();
    const auto main = playback.session->getPlayedScript();

    // The audio thread as a host runs it: block after block, never waiting.
    processor.setNonRealtime (false);
    std::atomic<bool> done { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 512);
        for (int block = 0; ! done; ++block)
        {
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            midi.addEvent (juce::MidiMessage::noteOff (1, 60), 300);
            {
                const juce::ScopedLock sl (processor.getCallbackLock());
                processor.processBlock (buffer, midi);
            }
            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    // A swap writes the playing graph under the pending-graph lock.
    const auto playing = [&processor] {
        const juce::ScopedLock sl (processor.pendingGraphLock);
        return processor.unitGraphNode.get();
    };

    int swaps = 0;
    const auto giveUp = juce::Time::getMillisecondCounterHiRes() + 120000.0;
    for (int version = 1; version <= 6 && juce::Time::getMillisecondCounterHiRes() < giveUp; ++version)
    {
        const auto* before = playing();
        const auto modified = main.getLastModificationTime();
        main.replaceWithText (scriptFor (version));
        main.setLastModificationTime (modified + juce::RelativeTime::seconds (1));
        while (playing() == before && juce::Time::getMillisecondCounterHiRes() < giveUp)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        swaps += playing() != before ? 1 : 0;
    }

    done = true;
    audio.join();
    EXPECT_EQ (swaps, 6);
    EXPECT_GT (blocks.load(), 0);

    // The last graph's two units play instances of their patch.
    int withInstance = 0;
    for (auto* unit : processor.getProcessorUnits())
        if (auto* patch = dynamic_cast<SOULPatchProcessorUnit*> (unit))
            withInstance += patch->getItem() != nullptr ? 1 : 0;
    EXPECT_EQ (withInstance, 2);
}
