#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_RealTime.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "korvane_RenderSession.h"
#include "processors/korvane_MidiHold.h"
#include "script/korvane_Context.h"
#include "support/korvane_AllocationCounter.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TempoGrid.h"
#include "support/korvane_TestAudioFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <thread>

using korvane::PluginProcessor;
using korvane::RenderSession;
using korvane::test::ScriptHarness;

namespace
{
// A pattern on the run's MidiOut that plays note 60 for as long as a key is held.
const std::string midiPattern = R"(
    const m = korvane.graph.midiOut;
    korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[m, [new korvane.Note(60, 100)]]]), 4, 4) }));
)";

// A processor playing a main script through a render session, whose blocks can
// also be driven by hand (without the session's waits).
struct Played
{
    explicit Played (const std::string& script, RenderSession::Settings settings = {})
        : main (harness.write ("main.js", script)),
          session (std::make_unique<RenderSession> (harness.getProcessor(), settings))
    {
        started = session->start (main);
        // The blocks driven by hand are a real-time host's: offline, a block
        // would wait for the engine.
        harness.getProcessor().setNonRealtime (false);
    }

    PluginProcessor& processor() { return harness.getProcessor(); }

    // One block of 512 driven as a real-time host does: no waiting.
    juce::MidiBuffer block (const juce::MidiBuffer& input = {})
    {
        juce::AudioBuffer<float> audio (2, 512);
        juce::MidiBuffer midi (input);
        const juce::ScopedLock sl (processor().getCallbackLock());
        processor().processBlock (audio, midi);
        return midi;
    }

    // Renders blocks, with the input `input` gives each, until the script
    // processor starts a run of its file (a file check finds it set anew).
    void startRun (const std::function<juce::MidiBuffer()>& input = {})
    {
        struct Listener : korvane::ScriptAudioProcessorListener
        {
            void scriptWillChange (korvane::ScriptAudioProcessor*) override { started = true; }
            void scriptDidChange (korvane::ScriptAudioProcessor*, const std::function<void()>&) override {}
            bool started = false;
        } listener;
        auto& script = *processor().getMainScriptProcessor();
        script.addListener (&listener);
        processor().mainTargetItemChangedInternal (processor().project.get(), false);
        for (int i = 0; i < 200 && ! listener.started; ++i)
            output.push_back (block (input ? input() : juce::MidiBuffer()));
        script.removeListener (&listener);
        ASSERT_TRUE (listener.started);
    }

    // Has the main script run again, up to its hand-over: the engine is held
    // until the run has started, so it cannot end in the block that starts it,
    // and once it has ended the next block hands it over.
    void runAgainUntilItEnds();

    // Holds the engine on another thread until released, so that a job waits.
    struct EngineHold
    {
        explicit EngineHold (PluginProcessor& processor)
            : thread ([this, &processor] {
                  korvane::scripting::js::Context::Scope hold (processor.getContext());
                  held.signal();
                  release.wait (-1);
              })
        {
            held.wait (-1);
        }
        ~EngineHold()
        {
            release.signal();
            thread.join();
        }
        juce::WaitableEvent held, release;
        std::thread thread;
    };

    ScriptHarness harness;
    juce::File main;
    std::unique_ptr<RenderSession> session;
    bool started = false;

    // What the blocks driven by hand gave the host, one entry a block.
    std::vector<juce::MidiBuffer> output;
};

void Played::runAgainUntilItEnds()
{
    {
        EngineHold hold (processor());
        startRun();
    }
    ASSERT_TRUE (processor().getContext().waitUntilIdle (120000));
}

std::vector<std::string> describe (const juce::MidiBuffer& midi)
{
    std::vector<std::string> lines;
    for (const auto metadata : midi)
        lines.push_back ("@" + std::to_string (metadata.samplePosition) + " "
                         + juce::String::toHexString (metadata.data, metadata.numBytes, 0).toStdString());
    return lines;
}
} // namespace

TEST (PluginProcessor, FreshProcessorAndItsBuses)
{
    PluginProcessor processor;
    ASSERT_NE (processor.project, nullptr);
    EXPECT_EQ (processor.project->getDocumentTitle(), "Untitled");
    EXPECT_EQ (processor.project->getFile(), juce::File());
    EXPECT_EQ (processor.getMainScriptProcessor(), nullptr);
    EXPECT_TRUE (processor.getProcessorUnits().isEmpty());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_EQ (processor.getName(), "Korvane");

    // Sixteen stereo outputs, only "Master" on.
    ASSERT_EQ (processor.getBusCount (false), 16);
    EXPECT_EQ (processor.getBusCount (true), 0);
    for (int i = 0; i < 16; ++i)
    {
        auto* bus = processor.getBus (false, i);
        EXPECT_EQ (bus->getName(), i == 0 ? juce::String ("Master") : "Output " + juce::String (2 * i + 1) + "-" + juce::String (2 * i + 2));
        EXPECT_EQ (bus->isEnabled(), i == 0);
        EXPECT_EQ (bus->getDefaultLayout(), juce::AudioChannelSet::stereo());
    }

    // Only a mono or stereo main output is taken.
    auto layout = processor.getBusesLayout();
    for (const auto& [set, supported] : { std::pair { juce::AudioChannelSet::stereo(), true },
                                          std::pair { juce::AudioChannelSet::mono(), true },
                                          std::pair { juce::AudioChannelSet::createLCR(), false },
                                          std::pair { juce::AudioChannelSet::disabled(), false } })
    {
        layout.outputBuses.getReference (0) = set;
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), supported) << set.getDescription();
    }

    // Before prepareToPlay a block is silent and passes its MIDI and the
    // on-screen keyboard's notes through.
    juce::AudioBuffer<float> audio (2, 64);
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (audio.getWritePointer (channel), 1.0f, 64);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), 10);
    processor.keyboardState.noteOn (1, 60, 0.5f);
    processor.processBlock (audio, midi);
    EXPECT_EQ (audio.getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (describe (midi), (std::vector<std::string> { "@0 903c40", "@10 904064" }));
}

// A script that plays the pressed key on the MidiOut (on channel `channel`)
// once a beat while it is held; with `gate`, its run first waits until that
// file says "go", so the test decides how long the run lasts.
std::string keyPattern (int channel, const juce::File& gate = {})
{
    std::string script;
    if (gate != juce::File())
        script += "while (new korvane.File('" + gate.getFullPathName().toStdString() + "').loadFileAsString() !== 'go') {}\n";
    return script + "const m = korvane.graph.midiOut;\n"
                    "m.channels = [" + std::to_string (channel) + "];\n"
                    "korvane.add(new korvane.Pattern({ run: (c) => new korvane.Step(new Map([[m, [new korvane.Note(c.note.key, 100)]]]), 4, 4) }));\n";
}

// A script change as a host meets it, at real-time pace, with its phases in
// the order they come: before the change (the old script plays, on channel 2),
// while the new run runs (the graph runs, the script processor holds the
// input), while its job builds the unit graph (silent pending blocks), and
// after (the new script plays, on channel 3). Key 60 is pressed at the start
// of one phase and released at the start of the same or a later one; for every
// channel and key the host gets as many note-offs as note-ons, no raw input
// comes back, and a key pressed during the change and held past it plays the
// new script from the first block that runs.
TEST (PluginProcessor, EveryKeyGetsItsNoteOffWhereverAScriptChangeFallsBetweenPressAndRelease)
{
    enum Phase { before, running, pending, after };
    struct Case
    {
        const char* name;
        Phase press, release;
        bool oldPlays, newPlays;
    };
    const std::vector<Case> cases {
        { "pressed while pending, released after", pending, after, false, true },
        { "pressed and released while pending", pending, pending, false, true },
        { "pressed before, released while pending", before, pending, true, false },
        { "pressed while the run runs, released after", running, after, false, true },
        { "pressed while the run runs, released while pending", running, pending, false, true },
        { "pressed before, released while the run runs", before, running, true, false },
        { "pressed and released before", before, before, true, false },
        { "pressed before, released after", before, after, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Played played (keyPattern (2));
        ASSERT_TRUE (played.started);
        auto& processor = played.processor();
        const auto gate = played.harness.write ("gate.txt", "wait");
        played.harness.write ("main.js", keyPattern (3, gate));

        size_t firstAfter = 0;
        // The press comes at the start of its phase; the release at the start
        // of its own, a little after the press in the same one, and a few
        // blocks into the phase after the change, so that the note plays.
        const auto inputFor = [&] (Phase phase, int blockInPhase) {
            juce::MidiBuffer input;
            if (blockInPhase == 0 && c.press == phase)
                input.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            const auto releaseBlock = c.release == after && c.press != after ? 2 : 0;
            if (blockInPhase == releaseBlock && c.release == phase)
                input.addEvent (juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0), c.press == phase ? 200 : 100);
            return input;
        };
        const auto play = [&] (Phase phase, int numBlocks) {
            for (int i = 0; i < numBlocks; ++i)
                played.output.push_back (played.block (inputFor (phase, i)));
        };

        // Before: the old script plays until a file check starts the new run,
        // which waits at its gate.
        play (before, 50);
        played.startRun();
        play (running, 5);

        // The run ends; the job it leads to waits for the engine.
        gate.replaceWithText ("go");
        ASSERT_TRUE (processor.getContext().waitUntilIdle (120000));
        {
            Played::EngineHold hold (processor);
            played.output.push_back (played.block());
            ASSERT_TRUE (processor.isScriptChangePending());
            play (pending, 5);
            for (size_t i = played.output.size() - 5; i < played.output.size(); ++i)
                EXPECT_TRUE (played.output[i].isEmpty()) << "pending blocks send nothing";
        }
        ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));
        firstAfter = played.output.size();
        play (after, 100);
        EXPECT_EQ (processor.takeNumDroppedMidiEvents(), 0);

        // Per channel and key: note-ons, note-offs, and the first note-on's block and position.
        std::map<std::pair<int, int>, int> ons, offs;
        std::map<int, std::pair<size_t, int>> firstOn;
        for (size_t b = 0; b < played.output.size(); ++b)
            for (const auto metadata : played.output[b])
            {
                const auto message = metadata.getMessage();
                const auto key = std::pair { message.getChannel(), message.getNoteNumber() };
                if (message.isNoteOn())
                {
                    ++ons[key];
                    firstOn.emplace (message.getChannel(), std::pair { b, metadata.samplePosition });
                }
                else if (message.isNoteOff())
                {
                    ++offs[key];
                }
            }

        EXPECT_EQ (ons, offs);
        EXPECT_EQ (ons.count ({ 1, 60 }) + offs.count ({ 1, 60 }), 0u) << "raw input went back to the host";
        EXPECT_EQ (ons.count ({ 2, 60 }) != 0, c.oldPlays);
        EXPECT_EQ (ons.count ({ 3, 60 }) != 0, c.newPlays);
        if (c.newPlays)
            EXPECT_EQ (firstOn[3], (std::pair { firstAfter, 0 })) << "the new script plays from the first block that runs";
    }
}

namespace
{
// Per channel and key, the note-ons and note-offs the host got from blocks.
struct NoteCounts
{
    explicit NoteCounts (const std::vector<juce::MidiBuffer>& blocks, size_t from = 0)
    {
        for (size_t b = from; b < blocks.size(); ++b)
            for (const auto metadata : blocks[b])
            {
                const auto message = metadata.getMessage();
                const auto key = std::pair { message.getChannel(), message.getNoteNumber() };
                if (message.isNoteOn())
                    ++ons[key];
                else if (message.isNoteOff())
                    ++offs[key];
            }
    }
    int onsOf (int channel, int key) const
    {
        const auto found = ons.find ({ channel, key });
        return found != ons.end() ? found->second : 0;
    }
    std::map<std::pair<int, int>, int> ons, offs;
};

// Blocks at about a real-time host's pace until the run the processor started
// has ended, its unit graph is in and what the script processor held is handed
// over; `input` gives each block its MIDI. Bounded, not timed.
void playUntilTheChangeIsDone (Played& played, const std::function<juce::MidiBuffer()>& input)
{
    auto& processor = played.processor();
    auto& script = *processor.getMainScriptProcessor();
    for (int i = 0; i < 20000; ++i)
    {
        played.output.push_back (played.block (input()));
        if (processor.getContext().waitUntilIdle (0) && processor.waitUntilScriptChangeDone (0) && ! script.isHoldingInput())
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    FAIL() << "the script change did not end";
}
} // namespace

// A musician plays on through a script change whose run takes 1.5 s: a new key
// in every block (each released in the next), at a host's pace. Every press
// plays once, by the old script (channel 2) before the change or by the new
// one (channel 3) after, and each note-on the host gets has its note-off.
TEST (PluginProcessor, AKeyInEveryBlockThroughASlowRunPlaysEveryPressOnce)
{
    Played played (keyPattern (2));
    ASSERT_TRUE (played.started);
    played.harness.write ("main.js", "{ const end = Date.now() + 1500; while (Date.now() < end) {} }\n" + keyPattern (3));

    // Sixty keys in turn, so that no key is pressed twice in one share of a
    // hand-over.
    std::map<int, int> presses;
    int block = 0;
    const auto input = [&] {
        juce::MidiBuffer midi;
        if (block > 0)
            midi.addEvent (juce::MidiMessage::noteOff (1, 40 + (block - 1) % 60, (juce::uint8) 0), 50);
        const auto key = 40 + block % 60;
        midi.addEvent (juce::MidiMessage::noteOn (1, key, (juce::uint8) 100), 100);
        ++presses[key];
        ++block;
        return midi;
    };

    for (int i = 0; i < 20; ++i)
        played.output.push_back (played.block (input()));
    played.startRun (input);
    playUntilTheChangeIsDone (played, input);
    for (int i = 0; i < 20; ++i)
        played.output.push_back (played.block (input()));
    juce::MidiBuffer last;
    last.addEvent (juce::MidiMessage::noteOff (1, 40 + (block - 1) % 60, (juce::uint8) 0), 50);
    played.output.push_back (played.block (last));
    for (int i = 0; i < 20; ++i)
        played.output.push_back (played.block());
    EXPECT_EQ (played.processor().takeNumDroppedMidiEvents(), 0);

    const NoteCounts counts (played.output);
    EXPECT_EQ (counts.ons, counts.offs);
    int total = 0, playedOld = 0, playedNew = 0;
    for (const auto& [key, made] : presses)
    {
        EXPECT_EQ (counts.onsOf (2, key) + counts.onsOf (3, key), made) << "key " << key;
        total += made;
        playedOld += counts.onsOf (2, key);
        playedNew += counts.onsOf (3, key);
    }
    EXPECT_GT (counts.onsOf (3, 40) + counts.onsOf (3, 41), 0) << "the new script plays";
    std::cout << "presses made " << total << ", played " << playedOld + playedNew << " (old script " << playedOld
              << ", new " << playedNew << ")" << std::endl;
}

// A key held across three script changes plays in each script (channels 1 to
// 4) from the change on, as if pressed then, and its release ends it.
TEST (PluginProcessor, AKeyHeldAcrossThreeChangesSoundsInEachScript)
{
    Played played (keyPattern (1));
    ASSERT_TRUE (played.started);
    juce::MidiBuffer press;
    press.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    played.output.push_back (played.block (press));
    for (int i = 0; i < 50; ++i)
        played.output.push_back (played.block());

    std::vector<size_t> changes;
    for (int channel = 2; channel <= 4; ++channel)
    {
        played.harness.write ("main.js", keyPattern (channel));
        changes.push_back (played.output.size());
        played.startRun();
        playUntilTheChangeIsDone (played, [] { return juce::MidiBuffer(); });
        // Two beats of the new script.
        for (int i = 0; i < 90; ++i)
            played.output.push_back (played.block());
    }
    juce::MidiBuffer release;
    release.addEvent (juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0), 10);
    played.output.push_back (played.block (release));
    const auto released = played.output.size();
    for (int i = 0; i < 90; ++i)
        played.output.push_back (played.block());

    const NoteCounts counts (played.output);
    EXPECT_EQ (counts.ons, counts.offs);
    for (int channel = 1; channel <= 4; ++channel)
    {
        EXPECT_GE (counts.onsOf (channel, 60), 2) << "channel " << channel;
        std::cout << "channel " << channel << ": " << counts.onsOf (channel, 60) << " notes" << std::endl;
    }
    // Each script's notes come only after its change, none after the release.
    for (size_t i = 0; i < changes.size(); ++i)
        EXPECT_EQ (NoteCounts ({ played.output.begin(), played.output.begin() + (std::ptrdiff_t) changes[i] }).onsOf ((int) i + 2, 60), 0);
    EXPECT_TRUE (NoteCounts (played.output, released + 1).ons.empty());
}


TEST (PluginProcessor, HeldMidiIsBoundedAndTheRestIsCountedAndLogged)
{
    Played played (midiPattern);
    ASSERT_TRUE (played.started);
    auto& processor = played.processor();
    played.harness.takeLines();

    played.runAgainUntilItEnds();
    {
        Played::EngineHold hold (processor);
        played.block();
        juce::MidiBuffer many;
        for (int i = 0; i < 2500; ++i)
            many.addEvent (juce::MidiMessage::controllerEvent (1, 1, i % 128), i % 512);
        played.block (many);
        played.block (many);
    }
    ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));

    bool logged = false;
    for (const auto& line : played.harness.takeLines())
        logged = logged || (line.level == "warning" && line.text == "904 MIDI events that arrived while the script changed were dropped");
    EXPECT_TRUE (logged);
}

// A key played in every block of a long script change leaves a backlog whose
// callbacks would take one block more than its time: it reaches the new run
// over a few blocks, in order, each message once, a bounded share per block,
// and every later block's own messages after it.
TEST (PluginProcessor, ALongHeldBacklogReachesTheNewRunInOrderOverAFewBlocks)
{
    Played played ("korvane.controllerMoved = (c) => console.log(c.number, c.value);\n");
    ASSERT_TRUE (played.started);
    auto& processor = played.processor();

    const auto controller = [] (int i) { return juce::MidiMessage::controllerEvent (1, 1 + i / 128, i % 128); };
    std::vector<std::string> expected;
    const auto expect = [&expected] (int i) { expected.push_back (std::to_string (1 + i / 128) + " " + std::to_string (i % 128)); };

    played.runAgainUntilItEnds();
    played.harness.takeTexts();
    int next = 0;
    {
        Played::EngineHold hold (processor);
        played.block();
        ASSERT_TRUE (processor.isScriptChangePending());
        for (int b = 0; b < 100; ++b)
        {
            juce::MidiBuffer input;
            for (int i = 0; i < 3; ++i, ++next)
            {
                input.addEvent (controller (next), i * 100);
                expect (next);
            }
            played.block (input);
        }
    }
    ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));

    std::vector<std::string> handled;
    size_t largest = 0;
    int blocks = 0;
    for (; blocks < 50 && handled.size() < expected.size(); ++blocks)
    {
        juce::MidiBuffer input;
        input.addEvent (controller (next), 0);
        expect (next++);
        played.block (input);
        const auto texts = played.harness.takeTexts();
        largest = std::max (largest, texts.size());
        handled.insert (handled.end(), texts.begin(), texts.end());
    }
    EXPECT_EQ (handled, expected);
    EXPECT_GT (blocks, 300 / korvane::MidiHold::maxReleasedPerBlock);
    EXPECT_LE (largest, (size_t) korvane::MidiHold::maxReleasedPerBlock + 1);
    EXPECT_EQ (processor.takeNumDroppedMidiEvents(), 0);
}

// The first block after a script change hands what was held to the graph in
// a buffer of the processor's own, and the host's buffer keeps its storage:
// it allocates no more than that block does when the same events arrive in it.
TEST (PluginProcessor, HandingHeldMidiOverAllocatesNoMoreThanTheSameMidiArrivingThen)
{
    const auto events = [] {
        juce::MidiBuffer midi;
        for (int i = 0; i < 1000; ++i)
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, i % 128), i % 512);
        return midi;
    }();

    // The hand-over of a second script change, after a first one just like it:
    // storage the first gave away would be missing then.
    const auto firstBlockAllocations = [&events] (bool held) {
        Played played (midiPattern);
        EXPECT_TRUE (played.started);
        auto& processor = played.processor();
        size_t count = 0;
        for (int change = 0; change < 2; ++change)
        {
            played.runAgainUntilItEnds();
            {
                Played::EngineHold hold (processor);
                played.block();
                played.block (held ? events : juce::MidiBuffer());
            }
            EXPECT_TRUE (processor.waitUntilScriptChangeDone (120000));

            // A host's buffer as it comes, here with room for what arrives.
            juce::AudioBuffer<float> audio (2, 512);
            juce::MidiBuffer midi (held ? juce::MidiBuffer() : events);
            const juce::ScopedLock sl (processor.getCallbackLock());
            const korvane::test::AllocationCounter counter;
            processor.processBlock (audio, midi);
            count = counter.count();
        }
        return count;
    };

    const auto arriving = firstBlockAllocations (false);
    const auto held = firstBlockAllocations (true);
    EXPECT_LE (held, arriving) << "held: " << held << " allocations, arriving in the block: " << arriving;
}

// The blocks after the one that swaps the new graph in hand the held events
// over, a share each, from the processor's own storage, reserved up front, to
// a host that keeps its buffer from block to block: none of them allocates,
// and the host's buffer keeps its own storage. A second change after a first
// one just like it: storage the first gave away would be missing then.
TEST (PluginProcessor, TheBlocksThatHandHeldMidiOverAllocateNothing)
{
    juce::MidiBuffer events;
    for (int i = 0; i < 1000; ++i)
        events.addEvent (juce::MidiMessage::controllerEvent (1, 1, i % 128), i % 512);
    // 1,000 events at most 64 a block: the swap's block and 15 more.
    const int handOverBlocks = 1000 / korvane::MidiHold::maxReleasedPerBlock;

    Played played (midiPattern);
    ASSERT_TRUE (played.started);
    auto& processor = played.processor();

    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    midi.ensureSize (1 << 16);
    const auto hostBlock = [&] {
        midi.clear();
        const juce::ScopedLock sl (processor.getCallbackLock());
        processor.processBlock (audio, midi);
    };

    for (int change = 0; change < 2; ++change)
    {
        played.runAgainUntilItEnds();
        {
            Played::EngineHold hold (processor);
            played.block();
            played.block (events);
        }
        ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));

        // The swap (not counted here), then the hand-over.
        hostBlock();
        const korvane::test::AllocationCounter counter;
        for (int block = 0; block < handOverBlocks; ++block)
        {
            const auto* storage = midi.data.begin();
            hostBlock();
            EXPECT_EQ (midi.data.begin(), storage) << "change " << change << ", block " << block;
        }
        EXPECT_EQ (counter.count(), 0u) << "change " << change;
    }
}

// prepareToPlay while a job holds the old script processor: the job is let go
// before anything it uses is replaced.
TEST (PluginProcessor, PrepareAgainWhileAJobRuns)
{
    Played played (midiPattern);
    ASSERT_TRUE (played.started);
    auto& processor = played.processor();

    played.runAgainUntilItEnds();
    {
        auto hold = std::make_unique<Played::EngineHold> (processor);
        played.block();
        ASSERT_TRUE (processor.isScriptChangePending());

        // prepareToPlay waits for the job, which waits for the engine.
        std::thread releaser ([&hold] {
            juce::Thread::sleep (50);
            hold.reset();
        });
        processor.setRateAndBufferSizeDetails (48000.0, 256);
        processor.prepareToPlay (48000.0, 256);
        releaser.join();
    }
    EXPECT_FALSE (processor.isScriptChangePending());

    // The new configuration plays the script again.
    played.session.reset();
    RenderSession again (processor, { 48000.0, 256, 120.0 });
    ASSERT_TRUE (again.start (played.main));
    std::vector<std::string> lines;
    for (const auto& event : again.render (256, { { 10, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) } }))
        lines.push_back (event.line());
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_TRUE (juce::String (lines[0]).endsWith (" 903c64")) << lines[0];
    EXPECT_EQ (lines[1], "@10 midi 903c64");
}

// The main script processor runs the project's main target, follows a new
// choice and renames of scripts, and in a plug-in a main target restored from
// the host state wins until the user chooses one.
TEST (PluginProcessor, FollowsTheProjectsMainTarget)
{
    ScriptHarness harness;
    auto& processor = harness.getProcessor();
    const auto a = harness.write ("a.js", "");
    const auto b = harness.write ("b.js", "");
    const auto sound = harness.write ("c.wav", "");

    auto project = korvane::Project::create ("Targets", juce::File());
    auto mainGroup = project->getMainGroup();
    ASSERT_TRUE (mainGroup.addFileAtIndex (a, 0, true));
    ASSERT_TRUE (mainGroup.addFileAtIndex (b, 1, false));
    ASSERT_TRUE (mainGroup.addFileAtIndex (sound, 2, false));
    auto* projectPointer = project.get();
    processor.setProject (std::move (project));

    // Before prepareToPlay there is no script processor to give a file.
    processor.setRateAndBufferSizeDetails (44100.0, 512);
    processor.prepareToPlay (44100.0, 512);
    auto& script = *processor.getMainScriptProcessor();
    EXPECT_EQ (script.getFile(), a);

    auto itemB = projectPointer->getMainGroup().findItemForFile (b);
    itemB.setMainTarget (true);
    EXPECT_EQ (script.getFile(), b);

    // A renamed script applies the main target again; another file does not.
    script.setFile (juce::File());
    processor.fileRenamed (sound, sound);
    EXPECT_EQ (script.getFile(), juce::File());
    processor.fileRenamed (a, a);
    EXPECT_EQ (script.getFile(), b);

    // A restored id wins in the plug-in, until the user chooses a main target.
    const auto idOfA = projectPointer->getMainGroup().findItemForFile (a).state[korvane::project::Ids::attribute::id_].toString();
    processor.mainTargetId = idOfA;
    processor.mainTargetItemChangedInternal (projectPointer, false);
    EXPECT_EQ (script.getFile(), a);
    itemB.setMainTarget (true);
    EXPECT_FALSE (processor.mainTargetId.has_value());
    EXPECT_EQ (script.getFile(), b);

    // Without a main target nothing runs; a new processor keeps its empty file.
    processor.setProject (korvane::Project::create ("Empty", juce::File()));
    EXPECT_EQ (script.getFile(), juce::File());
    processor.prepareToPlay (44100.0, 512);
    EXPECT_EQ (processor.getMainScriptProcessor()->getFile(), juce::File());

    // The application always runs the project's own main target.
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
        PluginProcessor application;
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        ASSERT_EQ (application.wrapperType, juce::AudioProcessor::wrapperType_Standalone);
        auto own = korvane::Project::create ("Application", juce::File());
        ASSERT_TRUE (own->getMainGroup().addFileAtIndex (a, 0, true));
        application.setProject (std::move (own));
        application.mainTargetId = idOfA + "-not-this";
        application.prepareToPlay (44100.0, 512);
        EXPECT_EQ (application.getMainScriptProcessor()->getFile(), a);
    }

    // No project at all: preparing and playing still work.
    processor.setProject (nullptr);
    EXPECT_EQ (processor.project, nullptr);
    processor.prepareToPlay (44100.0, 512);
    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    processor.processBlock (audio, midi);
    EXPECT_EQ (audio.getMagnitude (0, 512), 0.0f);
}

namespace
{
// A host's play head as real hosts fill it: a position only in the blocks that
// carry one (JUCE's LV2 wrapper clears it at every run and fills it from a
// time:Position the host sends only when its transport changes).
struct HostPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return given; }

    static PositionInfo at (double bpm, bool playing, juce::int64 sample)
    {
        PositionInfo info;
        info.setBpm (bpm);
        info.setTimeSignature (TimeSignature { 3, 4 });
        info.setIsPlaying (playing);
        info.setTimeInSamples (sample);
        info.setTimeInSeconds ((double) sample / 44100.0);
        info.setPpqPosition ((double) sample / 44100.0 * bpm / 60.0);
        info.setPpqPositionOfLastBarStart (0.0);
        return info;
    }

    juce::Optional<PositionInfo> given;
};

// One beat a step while key 60 is held: the note-ons of the MIDI output are
// the beats of the tempo the script processor was given.
const std::string beatPattern = R"(
    const m = korvane.graph.midiOut;
    korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[m, [new korvane.Note(60, 100)]]]), 4, 2) }));
)";

enum class Positions
{
    everyBlock,
    onChange
};

// Plays key 60 from sample 1000 for `seconds`, the host at `bpm` until
// `changeAt` and at `changedBpm` from then on, giving positions as `positions`
// says; returns the MIDI output's note-on positions.
std::vector<int64_t> beats (Positions positions, int blockSize, bool playing, double bpm, double changedBpm,
                                juce::int64 changeAt, double seconds)
{
    Played played (beatPattern, { 44100.0, blockSize, 120.0 });
    EXPECT_TRUE (played.started);
    auto& processor = played.processor();
    HostPlayHead head;
    processor.setPlayHead (&head);

    std::vector<int64_t> noteOns;
    juce::AudioBuffer<float> audio (2, blockSize);
    const auto end = (juce::int64) (seconds * 44100.0);
    for (juce::int64 start = 0; start < end; start += blockSize)
    {
        const auto tempo = start < changeAt ? bpm : changedBpm;
        const auto changes = start == 0 || (start < changeAt + blockSize && start >= changeAt);
        head.given = positions == Positions::everyBlock || changes
                         ? juce::Optional<juce::AudioPlayHead::PositionInfo> (HostPlayHead::at (tempo, playing, start))
                         : juce::nullopt;

        juce::MidiBuffer midi;
        if (start <= 1000 && 1000 < start + blockSize)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), (int) (1000 - start));
        {
            const juce::ScopedLock sl (processor.getCallbackLock());
            processor.processBlock (audio, midi);
        }
        for (const auto metadata : midi)
            if (metadata.getMessage().isNoteOn())
                noteOns.push_back (start + metadata.samplePosition);
    }
    processor.setPlayHead (nullptr);
    return noteOns;
}

} // namespace

// Real hosts send a position when their transport changes, not in every
// block: the tempo they gave holds until they give another, rolling or
// stopped, in blocks of any size.
TEST (PluginProcessor, TheHostsTempoHoldsInBlocksWithoutAPosition)
{
    struct Case
    {
        const char* name;
        int blockSize;
        bool playing;
        double bpm, changedBpm;
        double seconds;
    };
    const std::vector<Case> cases {
        { "60 bpm, rolling, blocks of 512", 512, true, 60.0, 60.0, 9.0 },
        { "97.3 bpm, rolling, blocks of 64", 64, true, 97.3, 97.3, 9.0 },
        { "97.3 bpm, stopped, blocks of 512", 512, false, 97.3, 97.3, 9.0 },
        { "60 then 97.3 bpm, rolling, blocks of 64", 64, true, 60.0, 97.3, 18.0 },
        { "97.3 then 60 bpm, stopped, blocks of 512", 512, false, 97.3, 60.0, 18.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto changeAt = c.bpm == c.changedBpm ? (juce::int64) 1 << 40 : (juce::int64) (9.0 * 44100.0);
        const auto sent = beats (Positions::onChange, c.blockSize, c.playing, c.bpm, c.changedBpm, changeAt, c.seconds);
        EXPECT_EQ (sent, beats (Positions::everyBlock, c.blockSize, c.playing, c.bpm, c.changedBpm, changeAt, c.seconds));

        // Eight seconds and more of beats at the first tempo, from the key's frame on.
        ASSERT_FALSE (sent.empty());
        EXPECT_EQ (sent.front(), 1000);
        const auto changed = (size_t) (std::lower_bound (sent.begin(), sent.end(), changeAt) - sent.begin());
        EXPECT_GE ((double) (sent[changed - 1] - sent.front()), 8.0 * 44100.0 - 44100.0 * 60.0 / c.bpm);
        std::vector<int64_t> before (sent.begin(), sent.begin() + (long) changed);
        EXPECT_TRUE (korvane::test::beatsOnTheGrid (before, 0, c.bpm));

        // The first step that starts after the change takes the new tempo.
        if (c.bpm != c.changedBpm)
        {
            ASSERT_LT (changed + 8, sent.size());
            EXPECT_TRUE (korvane::test::beatsOnTheGrid (sent, changed, c.changedBpm));
        }
    }
}

// What the script processors are given in blocks without a position: the last
// one a host gave, moved on by the blocks since while the transport plays;
// 120 bpm in 4/4, stopped, until a host gives one.
TEST (PluginProcessor, APositionGoesOnFromTheLastOneTheHostGave)
{
    {
        PluginProcessor fresh;
        fresh.setRateAndBufferSizeDetails (44100.0, 512);
        fresh.prepareToPlay (44100.0, 512);
        HostPlayHead head;
        fresh.setPlayHead (&head);
        juce::AudioBuffer<float> audio (2, 512);
        for (int i = 0; i < 3; ++i)
        {
            juce::MidiBuffer midi;
            fresh.processBlock (audio, midi);
        }
        EXPECT_EQ (fresh.positionInfo.bpm, 120.0);
        EXPECT_EQ (fresh.positionInfo.timeSigNumerator, 4);
        EXPECT_EQ (fresh.positionInfo.timeSigDenominator, 4);
        EXPECT_FALSE (fresh.positionInfo.isPlaying);
        EXPECT_EQ (fresh.positionInfo.timeInSamples, 0);
        fresh.setPlayHead (nullptr);
    }

    for (const bool playing : { true, false })
    {
        SCOPED_TRACE (playing ? "playing" : "stopped");
        Played played (midiPattern);
        ASSERT_TRUE (played.started);
        auto& processor = played.processor();
        HostPlayHead head;
        processor.setPlayHead (&head);

        // 90 bpm in 3/4 from sample 44100: quarter note 1.5.
        head.given = HostPlayHead::at (90.0, playing, 44100);
        played.block();
        head.given = juce::nullopt;
        for (int i = 0; i < 86; ++i)
            played.block();
        played.block();

        // 87 blocks of 512 since the position's block began.
        const auto& info = processor.positionInfo;
        const auto moved = playing ? 87 * 512 : 0;
        EXPECT_EQ (info.bpm, 90.0);
        EXPECT_EQ (info.timeSigNumerator, 3);
        EXPECT_EQ (info.timeSigDenominator, 4);
        EXPECT_EQ (info.isPlaying, playing);
        EXPECT_EQ (info.timeInSamples, 44100 + moved);
        EXPECT_DOUBLE_EQ (info.timeInSeconds, (44100.0 + moved) / 44100.0);
        EXPECT_DOUBLE_EQ (info.ppqPosition, 1.5 + moved / 44100.0 * 1.5);
        EXPECT_DOUBLE_EQ (info.ppqPositionOfLastBarStart, playing ? 3.0 : 0.0);

        // A position that leaves the tempo out keeps the one the host gave.
        juce::AudioPlayHead::PositionInfo partial;
        partial.setIsPlaying (playing);
        partial.setTimeInSamples (0);
        head.given = partial;
        played.block();
        EXPECT_EQ (info.bpm, 90.0);
        EXPECT_EQ (info.timeSigNumerator, 3);
        EXPECT_EQ (info.timeInSamples, 0);
        processor.setPlayHead (nullptr);
    }

    // A position that comes while a script change keeps the blocks silent
    // holds after it: the host does not give it again (jalv's first position
    // comes as the state it restored runs).
    {
        Played played (midiPattern);
        ASSERT_TRUE (played.started);
        auto& processor = played.processor();
        HostPlayHead head;
        processor.setPlayHead (&head);
        played.runAgainUntilItEnds();
        {
            Played::EngineHold hold (processor);
            played.block();
            ASSERT_TRUE (processor.isScriptChangePending());
            head.given = HostPlayHead::at (90.0, true, 44100);
            played.block();
            head.given = juce::nullopt;
            played.block();
            ASSERT_TRUE (processor.isScriptChangePending());
        }
        ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));
        played.block();

        const auto& info = processor.positionInfo;
        EXPECT_EQ (info.bpm, 90.0);
        EXPECT_EQ (info.timeSigNumerator, 3);
        EXPECT_TRUE (info.isPlaying);
        EXPECT_EQ (info.timeInSamples, 44100 + 2 * 512);
        processor.setPlayHead (nullptr);
    }
}

// A script change of a graph of samplers, driven as a real-time host does: the
// block that hands the finished run over only asks for the change (the job is
// made and queued elsewhere), and the first block of the new graph finds it
// swapped in with the outer sequence built elsewhere. Neither allocates for it.
TEST (PluginProcessor, AHostsOfflineSwitchOnTheAudioThreadTakesNoLockAndReachesTheUnitsAtTheNextBlock)
{
    Played played ("korvane.graph.add(new korvane.Sampler(\"S\"));\n" + std::string (midiPattern));
    ASSERT_TRUE (played.started);
    auto& processor = played.processor();
    played.block();

    const auto unitsOffline = [&] {
        auto* units = dynamic_cast<korvane::AudioProcessorGraph*> (processor.unitGraphNode->getProcessor());
        EXPECT_NE (units, nullptr);
        bool all = units != nullptr && units->isNonRealtime();
        for (const auto& node : units->getNodes())
            all = all && node->getProcessor()->isNonRealtime();
        return all;
    };

    for (const bool offline : { true, false })
    {
        SCOPED_TRACE (offline);
        // A host says it on its audio thread, where a swap may be editing the
        // graph's nodes: the processor only notes it.
        korvane::callInRealTime ([&] { processor.setNonRealtime (offline); });
        juce::AudioBuffer<float> audio (2, 512);
        juce::MidiBuffer midi;
        const juce::ScopedLock sl (processor.getCallbackLock());
        // In real time the block checks itself; offline it may wait.
        processor.processBlock (audio, midi);
        EXPECT_EQ (processor.graph->isNonRealtime(), offline);
        EXPECT_EQ (unitsOffline(), offline);
    }
}

TEST (PluginProcessor, AScriptChangeAllocatesNothingOnTheAudioThreadToAskForItsJobAndSwapItsGraph)
{
    std::string script;
    for (int i = 0; i < 16; ++i)
        script += "korvane.graph.add(new korvane.Sampler(\"S" + std::to_string (i) + "\"));\n";
    Played played (script + midiPattern);
    ASSERT_TRUE (played.started);
    auto& processor = played.processor();

    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    const auto countedBlock = [&] {
        midi.clear();
        const juce::ScopedLock sl (processor.getCallbackLock());
        const korvane::test::AllocationCounter counter;
        processor.processBlock (audio, midi);
        return counter.count();
    };

    // The second change too: the first may find storage not yet made.
    for (int change = 0; change < 2; ++change)
    {
        SCOPED_TRACE (change);
        played.runAgainUntilItEnds();
        const auto* before = processor.unitGraphNode.get();

        {
            // The job waits for the engine: the change stays pending meanwhile.
            Played::EngineHold hold (processor);
            EXPECT_EQ (countedBlock(), 0u) << "the block that asks for the change";
            ASSERT_TRUE (processor.isScriptChangePending());
        }
        ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));
        // What may be left is the script synthesiser's own sound table, which
        // grows as the run's sounds go in (not the swap's).
        EXPECT_LE (countedBlock(), 1u) << "the first block of the new graph";
        ASSERT_NE (processor.unitGraphNode.get(), before);
    }
}
