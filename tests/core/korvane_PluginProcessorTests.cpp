#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "korvane_RenderSession.h"
#include "script/korvane_Context.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TempoGrid.h"
#include "support/korvane_TestAudioFiles.h"

#include <gtest/gtest.h>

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

    // Has the main script run again: renders blocks until the script processor
    // starts a new run and waits for the run to end; the next block hands it
    // over and queues its job. A run so quick that the block which started it
    // also handed it over is done again.
    void runAgainUntilItEnds()
    {
        struct Listener : korvane::ScriptAudioProcessorListener
        {
            void scriptWillChange (korvane::ScriptAudioProcessor*) override { started = true; }
            void scriptDidChange (korvane::ScriptAudioProcessor*, const std::function<void()>&) override { handedOver = true; }
            bool started = false, handedOver = false;
        } listener;
        auto& script = *processor().getMainScriptProcessor();
        script.addListener (&listener);
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            listener = {};
            processor().mainTargetItemChangedInternal (processor().project.get(), false);
            for (int i = 0; i < 200 && ! listener.started; ++i)
                block();
            ASSERT_TRUE (listener.started);
            ASSERT_TRUE (processor().getContext().waitUntilIdle (120000));
            if (! listener.handedOver)
                break;
            ASSERT_TRUE (processor().waitUntilScriptChangeDone (120000));
            block();
        }
        script.removeListener (&listener);
        ASSERT_FALSE (listener.handedOver);
    }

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
};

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

// While the job of a script change runs, blocks stay silent and keep their MIDI
// from the graph; the first block that runs gets it first, in order: a key
// pressed meanwhile starts its pattern, and one pressed and released stops it.
TEST (PluginProcessor, MidiOfPendingBlocksReachesTheGraphInTheFirstBlockThatRuns)
{
    for (const bool releasedWhilePending : { false, true })
    {
        SCOPED_TRACE (releasedWhilePending ? "pressed and released" : "pressed");
        Played played (midiPattern);
        ASSERT_TRUE (played.started);
        auto& processor = played.processor();

        juce::MidiBuffer press, release;
        press.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 100);
        release.addEvent (juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0), 50);

        played.runAgainUntilItEnds();
        {
            // The job waits for the engine, which another thread holds.
            Played::EngineHold hold (processor);
            played.block();
            ASSERT_TRUE (processor.isScriptChangePending());

            // Silent pending blocks pass what came in back to the host.
            EXPECT_EQ (describe (played.block (press)), (std::vector<std::string> { "@100 903c64" }));
            if (releasedWhilePending)
                EXPECT_EQ (describe (played.block (release)), (std::vector<std::string> { "@50 803c00" }));
        }
        ASSERT_TRUE (processor.waitUntilScriptChangeDone (120000));
        EXPECT_EQ (processor.takeNumDroppedMidiEvents(), 0);

        if (releasedWhilePending)
        {
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE (played.block().isEmpty()) << "block " << i;
        }
        else
        {
            EXPECT_EQ (describe (played.block()), (std::vector<std::string> { "@0 903c64" }));
            EXPECT_EQ (describe (played.block (release)), (std::vector<std::string> { "@50 803c64" }));
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE (played.block().isEmpty()) << "block " << i;
        }
    }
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
}
