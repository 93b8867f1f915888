#include "core/korvane_PluginProcessor.h"
#include "korvane_RenderSession.h"
#include "script/korvane_Context.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TestAudioFiles.h"
#include "support/korvane_TestEnvironment.h"
#include "support/korvane_TestProcesses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using korvane::PluginProcessor;
using korvane::RenderSession;
using korvane::test::ScriptHarness;

namespace
{
// A main script that keeps a sampler of a module (carried over from run to run),
// makes a new one (whose sound is loaded each run) and plays `key` on the MidiOut
// for every key held.
std::string script (int key, const juce::File& sound)
{
    const auto path = sound.getFullPathName().toStdString();
    return "korvane.Settings.executionTimeout = 1000;\n"
           "import { kept } from './kept.js';\n"
           "korvane.graph.add(kept);\n"
           "korvane.graph.connect(korvane.graph.midiIn, kept.midiIn);\n"
           "const fresh = new korvane.Sampler();\n"
           "fresh.sounds = [new korvane.Sound('" + path + "')];\n"
           "korvane.graph.add(fresh);\n"
           "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[korvane.graph.midiOut, "
           "[new korvane.Note(" + std::to_string (key) + ", 100)]], [fresh, [new korvane.Note(60, 100)]]]), 1, 1) }));\n";
}
} // namespace

// Thirty seconds of audio rendered as fast as the machine goes, as a host's
// audio thread would, with the main script edited every 10 ms of audio and
// MIDI streaming in: runs, jobs and swaps race each other. Nothing may crash,
// deadlock or race, and the last edit wins.
TEST (PluginProcessor, EditsInQuickSuccessionWhileMidiStreamsStress)
{
    ScriptHarness harness;
    const auto sound = korvane::test::makeTestAudioFile ("stress-tone", korvane::test::TestAudioFormat::wav16, 20000, 1, 44100.0,
                                                         [] (int frame, int) { return (float) std::sin (frame * 0.05) * 0.5f; });
    harness.write ("kept.js", "export const kept = new korvane.Sampler();\n"
                              "kept.sounds = [new korvane.Sound('" + sound.getFullPathName().toStdString() + "')];\n");
    const auto main = harness.write ("main.js", script (40, sound));

    auto& processor = harness.getProcessor();
    {
        RenderSession session (processor, {});
        ASSERT_TRUE (session.start (main)) << ::testing::PrintToString (harness.takeLines());
    }

    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    const int blocks = 30 * 44100 / 512;
    int edits = 0;
    for (int block = 0; block < blocks; ++block)
    {
        // 512 samples are 11.6 ms: an edit per block is one every 10 ms or so.
        harness.write ("main.js", script (41 + edits++ % 40, sound));

        midi.clear();
        if (block % 3 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60 + block % 12, (juce::uint8) 100), block % 500);
        if (block % 3 == 2)
            midi.addEvent (juce::MidiMessage::allNotesOff (1), 511);

        const juce::ScopedLock sl (processor.getCallbackLock());
        processor.processBlock (audio, midi);
    }

    // The last edit: the same processor renders on, now waiting for what each
    // block sets going, until a run of it has been handed over; then a key
    // plays its note.
    // The file check compares modification times first, and the file system's
    // clock moves in ticks of up to 10 ms: the last edit comes a tick later.
    juce::Thread::sleep (50);
    harness.write ("main.js", script (100, sound));
    struct Listener : korvane::ScriptAudioProcessorListener
    {
        void scriptWillChange (korvane::ScriptAudioProcessor*) override { started = true; }
        void scriptDidChange (korvane::ScriptAudioProcessor*, const std::function<void()>&) override { handedOver = true; }
        bool started = false, handedOver = false;
    } listener;
    auto& mainScript = *processor.getMainScriptProcessor();
    mainScript.addListener (&listener);

    const auto block = [&] (juce::MidiBuffer& input) {
        const juce::ScopedLock sl (processor.getCallbackLock());
        processor.processBlock (audio, input);
    };

    bool ranTheLastEdit = false, handedOver = false;
    for (int i = 0; i < 1000 && ! handedOver; ++i)
    {
        // A job of an earlier edit keeps blocks from running the graph.
        ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));
        midi.clear();
        block (midi);
        if (std::exchange (listener.started, false))
        {
            ASSERT_TRUE (processor.getContext().waitUntilIdle (120000));
            ranTheLastEdit = true;
        }
        if (std::exchange (listener.handedOver, false) && ranTheLastEdit)
        {
            ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));
            handedOver = true;
        }
    }
    ASSERT_TRUE (handedOver);
    midi.clear();
    block (midi);
    mainScript.removeListener (&listener);

    midi.clear();
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    block (midi);
    std::vector<std::string> lines;
    for (const auto metadata : midi)
        lines.push_back (juce::String::toHexString (metadata.data, metadata.numBytes, 0).toStdString() + "@"
                         + std::to_string (metadata.samplePosition));
    EXPECT_EQ (lines, (std::vector<std::string> { "906464@10" }));
}

// A host saves its state from a thread of its own (JUCE's LV2 wrapper calls
// getStateInformation there) while the message thread replaces the project
// and its view state again and again: every saved state is one consistent
// snapshot, the project's main target id belonging to that very project.
TEST (PluginProcessor, HostStateIsSavedFromAnotherThreadWhileProjectsAreReplacedStress)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScriptHarness harness;
    auto& processor = harness.getProcessor();
    const auto script = harness.write ("main.js", "");

    std::mutex mutex;
    std::map<juce::String, juce::String> mainIds; // project name -> its main target's id
    std::atomic<bool> saving { true };
    std::atomic<int> saves { 0 };
    std::atomic<bool> hostDone { false };
    std::vector<std::string> problems;

    std::thread host ([&] {
        while (saving.load())
        {
            juce::MemoryBlock block;
            processor.getStateInformation (block);
            const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
            const auto* project = xml != nullptr ? xml->getChildByName ("project") : nullptr;
            const auto name = project != nullptr ? project->getStringAttribute ("name") : juce::String();
            juce::String expectedId;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                expectedId = mainIds.count (name) != 0 ? mainIds[name] : juce::String ("(unknown project ") + name + ")";
            }
            if (xml == nullptr || xml->getStringAttribute ("mainTargetIdKey") != expectedId)
                problems.push_back (name.toStdString() + ": " + (xml != nullptr ? xml->toString().toStdString() : "no XML"));
            ++saves;
        }
        hostDone = true;
    });

    for (int i = 0; i < 300 || saves.load() < 100; ++i)
    {
        auto project = korvane::Project::create ("P" + juce::String (i), juce::File());
        EXPECT_TRUE (project->getMainGroup().addFileAtIndex (script, 0, true));
        {
            const std::lock_guard<std::mutex> lock (mutex);
            mainIds[project->nameValue.get().toString()] = project->getMainGroup().getMainTarget().getId();
        }
        processor.setProject (std::move (project));
        processor.treeViewState = juce::parseXML ("<OPEN project=\"" + juce::String (i) + "\"/>");
        processor.windowState = juce::Rectangle<int> (0, 0, 600 + i, 400);

        // The host's thread gets its turn while the message thread waits for events.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        ASSERT_LT (i, 100000) << "the host saved " << saves.load() << " states";
    }

    // A last save may wait for the message thread.
    saving = false;
    EXPECT_TRUE (korvane::test::runMessageLoopUntil ([&] { return hostDone.load(); }, korvane::test::generousMs));
    host.join();

    EXPECT_GE (saves.load(), 100);
    EXPECT_TRUE (problems.empty()) << problems.size() << " inconsistent states, the first: "
                                   << (problems.empty() ? std::string() : problems.front());
}
