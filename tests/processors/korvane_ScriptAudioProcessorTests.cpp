/*
 * Feeds MIDI blocks by hand through a ScriptAudioProcessor and checks when it picks up its script
 * file, what a run changes and which MIDI comes out. setFile names the script, a later
 * processBlock starts the run and reports the coming change, the context runs the script, and a
 * block after that reports the finished change. Most tests therefore render, call waitUntilIdle
 * and render again; without the wait, the result would depend on how fast the engine is. Listeners
 * write to one shared log, so its order is the order of the calls, while script output comes from
 * the harness's takeTexts.
 */
#include "processors/korvane_ScriptAudioProcessor.h"
#include "processors/korvane_ScriptSynthesiser.h"
#include "support/korvane_Playback.h"
#include "support/korvane_TestProcesses.h"

#include <gtest/gtest.h>

using korvane::ScriptAudioProcessor;
using korvane::ScriptAudioProcessorListener;
using korvane::test::Playback;
using korvane::test::ScriptHarness;

namespace
{
// Records the listener calls, with the sample counter at which they came.
struct RecordingListener : ScriptAudioProcessorListener
{
    RecordingListener (std::vector<std::string>& l, const char* n) : log (l), name (n) {}

    void scriptWillChange (ScriptAudioProcessor* processor) override
    {
        // The counter still holds the start of the block being processed: a change found in the
        // second 512-sample block is logged at 512, not 1024.
        log.push_back (std::string (name) + " will change at " + std::to_string (processor->getSampleCounter()));
    }

    void scriptDidChange (ScriptAudioProcessor*, const std::function<void()>& addSounds) override
    {
        log.push_back (std::string (name) + " did change");
        // Called at once, on the thread that tells the listener, so the run's patterns are in
        // place when this returns.
        addSounds();
    }

    std::vector<std::string>& log;
    const char* name;
};

// A processor with no keyboard state and no file yet, prepared and listened to; each test calls
// setFile itself, so its first block starts at sample 0.
struct ScriptProcessorFixture
{
    ScriptProcessorFixture()
        : processor (&harness.getContext(), juce::File(), nullptr), listener (log, "listener")
    {
        processor.setPlayConfigDetails (0, 0, 44100.0, 512);
        processor.prepareToPlay (44100.0, 512);
        processor.addListener (&listener);
    }

    void renderBlocks (int count)
    {
        juce::AudioBuffer<float> buffer (1, 512);
        for (int i = 0; i < count; ++i)
        {
            // processBlock replaces the buffer's events with its own output, so a reused buffer
            // would feed one block's output to the next as input.
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);
        }
    }

    // A new content and a later modification time, as an edit of the file.
    void edit (const juce::File& file, const std::string& content)
    {
        // Read before the write, which sets the time to now. Adding two seconds to the old time
        // keeps successive edits strictly increasing, even when they come within the same clock
        // second.
        const auto previous = file.getLastModificationTime();
        file.replaceWithText (content);
        file.setLastModificationTime (previous + juce::RelativeTime::seconds (2));
    }

    // The order of these members matters: the processor is built from the harness's context, and
    // the listener keeps a reference to the log.
    ScriptHarness harness;
    ScriptAudioProcessor processor;
    std::vector<std::string> log;
    RecordingListener listener;
};
} // namespace

TEST (ScriptAudioProcessor, FileCheckSchedule)
{
    // With 512-sample blocks at 44100 Hz the file is checked in the blocks that
    // start at 0, 512, 22528, 44544, ...
    ScriptProcessorFixture fixture;
    const auto file = fixture.harness.write ("main.js", "console.log(1);\n");
    fixture.processor.setFile (file);

    // 22528 is 44 * 512, the first block start past half a second (22050), and 44544 is 87 * 512,
    // the first past a full one (44100). The 100 blocks end at 51200, before a further half second
    // is up at 66150.
    for (int block = 0; block < 100; ++block)
    {
        const auto changes = fixture.log.size();
        fixture.renderBlocks (1);
        // An edit after each logged change gives the next check a newer file to find; with an
        // unchanged file, a check would leave no trace in the log.
        if (fixture.log.size() > changes)
            fixture.edit (file, "console.log(" + std::to_string (block) + ");\n");
        fixture.harness.getContext().waitUntilIdle (120000);
    }

    std::vector<std::string> changes;
    for (const auto& entry : fixture.log)
        if (entry.find ("will change") != std::string::npos)
            changes.push_back (entry);

    EXPECT_EQ (changes, (std::vector<std::string> { "listener will change at 0", "listener will change at 512",
                                                    "listener will change at 22528", "listener will change at 44544" }));
}

TEST (ScriptAudioProcessor, ModuleCacheIsClearedOnlyAfterSetFile)
{
    ScriptProcessorFixture fixture;
    fixture.harness.write ("lib.js", "console.log('lib evaluated');\nexport const x = 1;\n");
    const auto file = fixture.harness.write ("main.js", "import './lib.js';\nconsole.log('main 1');\n");

    // The last block lets the processor take over the run that has just ended.
    const auto renderUntilIdle = [&] (int blocks) {
        fixture.renderBlocks (blocks);
        fixture.harness.getContext().waitUntilIdle (120000);
        fixture.renderBlocks (1);
    };

    fixture.processor.setFile (file);
    renderUntilIdle (1);
    fixture.edit (file, "import './lib.js';\nconsole.log('main 2');\n");
    // Blocks 0 and 1 are done, so these are blocks 2 to 45 and include the check at block 44. The
    // edit alone reruns main.js, and lib.js stays cached.
    renderUntilIdle (44);
    // The same file again, unchanged, still brings a new run and evaluates lib.js anew. Blocks 47
    // to 90 follow, which include the check at block 87.
    fixture.processor.setFile (file);
    renderUntilIdle (44);

    EXPECT_EQ (fixture.harness.takeTexts(),
               (std::vector<std::string> { "lib evaluated", "main 1", "main 2", "lib evaluated", "main 2" }));
}

TEST (ScriptAudioProcessor, EmptyFileForcesARunAtTheNextBlock)
{
    ScriptProcessorFixture fixture;
    fixture.harness.write ("lib.js", "console.log('lib evaluated');\n");
    const auto file = fixture.harness.write ("main.js", "import './lib.js';\nconsole.log('main');\n");

    // The empty file and then a real one, both before the next block: two runs of
    // the real file, the first with the module cache cleared.
    fixture.processor.setFile (juce::File());
    fixture.processor.setFile (file);
    // Each run ends before the next block, which would otherwise stop it.
    fixture.renderBlocks (1);
    fixture.harness.getContext().waitUntilIdle (120000);
    // This block starts at 512, where an unchanged file would normally start nothing; the empty
    // file set earlier is what brings the second run. That run finds lib.js cached and prints only
    // "main".
    fixture.renderBlocks (1);
    fixture.harness.getContext().waitUntilIdle (120000);

    EXPECT_EQ (fixture.harness.takeTexts(), (std::vector<std::string> { "lib evaluated", "main", "main" }));
}

TEST (ScriptAudioProcessor, ListenersAreToldLastToFirst)
{
    ScriptProcessorFixture fixture;
    RecordingListener second (fixture.log, "second");
    fixture.processor.addListener (&second);
    // Adding a listener twice has no effect: the log below holds one entry per change for it, not
    // two.
    fixture.processor.addListener (&second);

    fixture.processor.setFile (fixture.harness.write ("main.js", ""));
    fixture.renderBlocks (1);
    fixture.harness.getContext().waitUntilIdle (120000);
    fixture.renderBlocks (1);

    EXPECT_EQ (fixture.log, (std::vector<std::string> { "second will change at 0", "listener will change at 0",
                                                        "second did change", "listener did change" }));
}

TEST (ScriptAudioProcessor, OutputHoldsOnlyThePatternsEvents)
{
    // Key 60 (3c) at sample 20 is the only input in the key range; 3d is 61. It yields note 72
    // (48) with velocity 90 (5a), and the note-off follows 11025 samples later at 11045, just
    // inside the 11100 rendered.
    Playback playback (R"(
        const u = new korvane.AudioUnit("u");
        korvane.add(new korvane.Pattern({ keyRange: [60, 60],
            run: () => new korvane.Step(new Map([[u, new korvane.Note(72, 90)]]), 4, 2) }));
    )");

    // Incoming plain MIDI (a controller, a note no pattern plays) never passes.
    // The pattern takes its id when added, the unit when the step is parsed.
    EXPECT_EQ (playback.render (11100, { "0:b00740", "10:903d64", "20:903c64" }),
               (std::vector<std::string> { "@20 4294967292 90485a", "@11045 4294967292 80485a" }));
}

TEST (ScriptAudioProcessor, KeyboardStateShowsTheNotesThePatternsPlay)
{
    ScriptHarness harness;
    juce::MidiKeyboardState keyboard;
    ScriptAudioProcessor processor (&harness.getContext(), juce::File(), &keyboard);
    std::vector<std::string> log;
    RecordingListener listener (log, "listener");
    processor.addListener (&listener);
    processor.setPlayConfigDetails (0, 0, 44100.0, 512);
    processor.prepareToPlay (44100.0, 512);

    processor.setFile (harness.write ("main.js", R"(
        const u = new korvane.AudioUnit("u");
        korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[u, new korvane.Note(72, 90)]]), 4, 2) }));
    )"));

    juce::AudioBuffer<float> buffer (1, 512);
    // Two log entries mean that the change was both announced and completed, so the pattern is
    // ready before the key is played.
    for (int i = 0; i < 3 && log.size() < 2; ++i)
    {
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
        harness.getContext().waitUntilIdle (120000);
    }

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    processor.processBlock (buffer, midi);
    // The state follows the output: the pattern answers key 60 with note 72, and the incoming key
    // itself is not shown.
    EXPECT_TRUE (keyboard.isNoteOn (1, 72));
    EXPECT_FALSE (keyboard.isNoteOn (1, 60));
}

TEST (ScriptAudioProcessor, FailedRunLeavesNothingPlaying)
{
    ScriptProcessorFixture fixture;
    const auto file = fixture.harness.write ("main.js", R"(
        const u = new korvane.AudioUnit("u");
        korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[u, new korvane.Note(72, 90)]]), 4, 2) }));
    )");
    fixture.processor.setFile (file);
    fixture.renderBlocks (1);
    fixture.harness.getContext().waitUntilIdle (120000);
    fixture.renderBlocks (1);

    // Presses key 60 for one block and releases it in the next, so no held key carries over into
    // later blocks. The count is taken from the first block only, where a playing pattern gives
    // one note-on.
    const auto play = [&] {
        juce::AudioBuffer<float> buffer (1, 512);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        fixture.processor.processBlock (buffer, midi);
        const auto count = midi.getNumEvents();
        juce::MidiBuffer off;
        off.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
        fixture.processor.processBlock (buffer, off);
        return count;
    };
    EXPECT_EQ (play(), 1);

    fixture.edit (file, "throw 'broken';\n");
    // Four blocks have been rendered, so these are blocks 4 to 47 and reach the check at block 44,
    // which finds the edit.
    fixture.renderBlocks (44);
    fixture.harness.getContext().waitUntilIdle (120000);
    fixture.renderBlocks (1);
    // Zero means that the old pattern is gone although the new run failed, and that the key is not
    // passed through either. Global callbacks differ: the next test shows the old ones staying in
    // force.
    EXPECT_EQ (play(), 0);
}

// What arrives while the script changes waits for the new run, which here
// fails: then it goes to the callbacks still in force (the old run's) once
// the run has ended, and nothing is held from then on.
TEST (ScriptAudioProcessor, InputHeldDuringAFailedRunReachesTheCallbacksInForce)
{
    ScriptProcessorFixture fixture;
    const auto file = fixture.harness.write ("main.js", "korvane.noteOn = (n) => console.log('on ' + n.key);\n");
    fixture.processor.setFile (file);
    fixture.renderBlocks (1);
    fixture.harness.getContext().waitUntilIdle (120000);
    fixture.renderBlocks (1);
    fixture.harness.takeTexts();

    // The new run waits at its gate until the test opens it, then fails.
    const auto gate = fixture.harness.write ("gate.txt", "wait");
    fixture.edit (file, "while (new korvane.File('" + gate.getFullPathName().toStdString() + "').loadFileAsString() !== 'go') {}\n"
                        "throw 'broken';\n");
    const auto key = [&] (int note) {
        juce::AudioBuffer<float> buffer (1, 512);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
        fixture.processor.processBlock (buffer, midi);
    };
    // Whatever happens below, the run is let go before the engine is.
    struct OpenedAtTheEnd
    {
        // A failed ASSERT returns from the test early, with the script still looping on the gate.
        // Declared after the fixture, this object is destroyed first and ends that loop before the
        // engine is torn down.
        ~OpenedAtTheEnd() { gate.replaceWithText ("go"); }
        const juce::File& gate;
    } opened { gate };

    // The first run left two entries, so the third is the announcement of the second run, which
    // then stays at the gate.
    for (int block = 0; block < 100 && fixture.log.size() < 3; ++block)
        fixture.renderBlocks (1);
    ASSERT_EQ (fixture.log.size(), 3u);
    ASSERT_EQ (fixture.log.back().rfind ("listener will change", 0), 0u) << fixture.log.back();
    key (60);
    key (61);

    // A block after the run's end hands the held keys over.
    gate.replaceWithText ("go");
    fixture.harness.getContext().waitUntilIdle (120000);
    std::vector<std::string> texts;
    // The handover happens inside processBlock, so each poll has to render a block; waiting alone
    // would never bring the held keys out.
    korvane::test::waitFor ([&] {
        fixture.renderBlocks (1);
        for (auto& text : fixture.harness.takeTexts())
            texts.push_back (text);
        return texts.size() >= 3;
    });
    // No further block is rendered after this one, so "on 62" appears only if the key went
    // straight to the callback instead of being held.
    key (62);
    for (auto& text : fixture.harness.takeTexts())
        texts.push_back (text);
    EXPECT_EQ (texts, (std::vector<std::string> { "broken\n", "on 60", "on 61", "on 62" }));
}
