#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "korvane_RenderSession.h"
#include "script/korvane_Context.h"
#include "support/korvane_ScriptHarness.h"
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
