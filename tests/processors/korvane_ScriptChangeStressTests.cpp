#include "graph/korvane_OSCReceiverProcessorUnit.h"
#include "processors/korvane_ScriptAudioProcessor.h"
#include "processors/korvane_ScriptSynthesiser.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>
#include <juce_osc/juce_osc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

using korvane::ScriptAudioProcessor;
using korvane::scripting::js::Context;
using korvane::test::ScriptHarness;

namespace
{
// Hands addSounds to a thread of its own, which calls it holding the isolate
// lock, as the plug-in's script-change job does, and then takes the run's unit
// graph and builds it for the audio thread.
class JobListener : public korvane::ScriptAudioProcessorListener
{
public:
    explicit JobListener (Context& c) : context (c), worker ([this] { work(); }) {}

    // The unit graph built since the last call, or none.
    std::unique_ptr<korvane::ProcessorUnitGraph> takeUnitGraph()
    {
        const std::lock_guard<std::mutex> lock (graphMutex);
        return std::move (unitGraph);
    }

    ~JobListener() override
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            quit = true;
        }
        wake.notify_all();
        worker.join();
    }

    void scriptWillChange (ScriptAudioProcessor*) override {}

    void scriptDidChange (ScriptAudioProcessor*, const std::function<void()>& addSounds) override
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            jobs.push_back (addSounds);
        }
        wake.notify_all();
    }

    std::atomic<int> soundsAdded { 0 };

private:
    void work()
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            wake.wait (lock, [this] { return quit || ! jobs.empty(); });
            if (quit)
                return;

            auto job = std::move (jobs.front());
            jobs.pop_front();
            lock.unlock();
            std::unique_ptr<korvane::ProcessorUnitGraph> graph;
            {
                Context::Scope scope (context);
                job();
                const juce::ScopedLock sl (context.graphLock);
                if (context.currentGraph != nullptr)
                    graph = context.currentGraph->takeUnitGraph();
            }
            if (graph != nullptr)
            {
                graph->buildRenderingSequence();
                const std::lock_guard<std::mutex> graphLock (graphMutex);
                unitGraph = std::move (graph);
            }
            ++soundsAdded;
            lock.lock();
        }
    }

    Context& context;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool quit = false;
    std::mutex graphMutex;
    std::unique_ptr<korvane::ProcessorUnitGraph> unitGraph;
    std::thread worker;
};

void prepare (ScriptAudioProcessor& processor, JobListener& listener)
{
    processor.addListener (&listener);
    processor.setPlayConfigDetails (0, 0, 44100.0, 512);
    processor.prepareToPlay (44100.0, 512);
}

// Rewrites a script file every few milliseconds with the next version, each
// time with a newer modification time, until stopped.
class FileEditor
{
public:
    FileEditor (const juce::File& file, std::function<std::string (int)> scriptFor)
        : thread ([this, file, scriptFor] {
              for (int version = 1; ! done; ++version)
              {
                  const auto previous = file.getLastModificationTime();
                  file.replaceWithText (scriptFor (version));
                  file.setLastModificationTime (previous + juce::RelativeTime::seconds (1));
                  std::this_thread::sleep_for (std::chrono::milliseconds (3));
              }
          })
    {
    }

    ~FileEditor() { stop(); }

    void stop()
    {
        done = true;
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> done { false };
    std::thread thread;
};
} // namespace

TEST (ScriptAudioProcessor, RapidEditsWhileMidiStreamsStress)
{
    ScriptHarness harness;
    auto& context = harness.getContext();
    JobListener listener (context);

    ScriptAudioProcessor processor (&context, juce::File(), nullptr);
    prepare (processor, listener);

    const auto scriptFor = [] (int version) {
        return "const u = new korvane.AudioUnit('u');\n"
               "korvane.noteOn = (n) => { globalThis.last = n.key; };\n"
               "korvane.add(new korvane.Pattern({ clockMultiplier: 32, run: (c) => [\n"
               "  new korvane.Step(new Map([[u, [new korvane.Note(60 + c.count % 12), new korvane.Controller(1, "
            + std::to_string (version % 128) + ")]]]), 1, 1),\n"
               "  new korvane.Step(new Map([[u, { gain: 0.5 }]]), 2, 1)] }));\n";
    };

    const auto file = harness.write ("main.js", scriptFor (0));
    processor.setFile (file);

    FileEditor editor (file, scriptFor);

    juce::AudioBuffer<float> buffer (1, 512);
    int events = 0;
    const auto renderBlock = [&] (int block) {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 40 + block % 40, (juce::uint8) 100), block % 512);
        midi.addEvent (juce::MidiMessage::noteOff (1, 40 + (block + 20) % 40), (block * 7) % 512);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, block % 128), 100);
        processor.processBlock (buffer, midi);
        events += midi.getNumEvents();
    };

    for (int block = 0; block < 4000; ++block)
        renderBlock (block);

    // On a slow machine every run may have been cut short by the next edit; the
    // last edit's run then hands over, and its patterns play, while the blocks go on.
    editor.stop();
    for (int block = 4000; (listener.soundsAdded == 0 || events == 0) && block < 100000; ++block)
    {
        renderBlock (block);
        context.waitUntilIdle (120000);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    context.waitUntilIdle (120000);

    EXPECT_GT (listener.soundsAdded.load(), 0);
    EXPECT_GT (events, 0);
    processor.removeListener (&listener);
}

TEST (ScriptAudioProcessor, OscTrafficIntoAReceiverWhileTheScriptIsEditedStress)
{
    ScriptHarness harness;
    harness.getProcessor().setRateAndBufferSizeDetails (44100.0, 512);
    auto& context = harness.getContext();
    JobListener listener (context);

    ScriptAudioProcessor processor (&context, juce::File(), nullptr);
    prepare (processor, listener);

    int port = 0;
    {
        juce::DatagramSocket probe;
        probe.bindToPort (0, "127.0.0.1");
        port = probe.getBoundPort();
    }

    // Every version makes a new receiver on the same shared port.
    const auto scriptFor = [port] (int version) {
        return "korvane.Settings.executionTimeout = 1000;\n"
               "const r = new korvane.OSCReceiver(" + std::to_string (port) + ");\n"
               "r.messageReceived = (m) => { globalThis.sum = (globalThis.sum || 0) + m.arguments[0] + "
            + std::to_string (version) + "; };\n"
               "korvane.graph.add(r);\n";
    };

    const auto file = harness.write ("main.js", scriptFor (0));
    processor.setFile (file);

    std::atomic<bool> done { false };
    FileEditor editor (file, scriptFor);
    std::thread network ([&] {
        juce::OSCSender sender;
        if (! sender.connect ("127.0.0.1", port))
            return;
        for (int i = 0; ! done; ++i)
        {
            sender.send ("/n", i);
            if (i % 16 == 0)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    juce::AudioBuffer<float> buffer (1, 512);
    juce::AudioBuffer<float> unitBuffer (2, 512);
    std::unique_ptr<korvane::ProcessorUnitGraph> unitGraph;
    int graphs = 0;

    // At least 3000 blocks and a few hand-overs, however slowly the runs come.
    const auto giveUp = juce::Time::getMillisecondCounterHiRes() + 60000.0;
    for (int block = 0; block < 3000 || (graphs < 3 && juce::Time::getMillisecondCounterHiRes() < giveUp); ++block)
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 40 + block % 40, (juce::uint8) 100), block % 512);
        processor.processBlock (buffer, midi);

        // The old graph (and its receiver unit) goes while the port delivers.
        if (auto next = listener.takeUnitGraph())
        {
            unitGraph = std::move (next);
            ++graphs;
        }
        if (unitGraph != nullptr)
            unitGraph->processBlock (unitBuffer, midi);
    }

    done = true;
    editor.stop();
    network.join();
    context.waitUntilIdle (10000);

    EXPECT_GE (graphs, 3);
    unitGraph.reset();
    processor.removeListener (&listener);
}

// Runs that keep the engine for a while follow one another while MIDI streams
// into global callbacks and pattern voices, so that blocks keep finding the
// engine busy: what they hold reaches the script once it is free, each note
// exactly once.
TEST (ScriptAudioProcessor, LongRunsWhileMidiStreamsIntoCallbacksStress)
{
    ScriptHarness harness;
    auto& context = harness.getContext();
    JobListener listener (context);

    ScriptAudioProcessor processor (&context, juce::File(), nullptr);
    prepare (processor, listener);

    const auto scriptFor = [] (int version) {
        return "globalThis.ons = globalThis.ons || 0;\n"
               "globalThis.report = () => console.log(globalThis.ons);\n"
               "korvane.noteOn = () => { ++globalThis.ons; };\n"
               "const u = new korvane.AudioUnit('u');\n"
               "korvane.add(new korvane.Pattern({ clockMultiplier: 32, run: (c) =>\n"
               "  new korvane.Step(new Map([[u, [new korvane.Note(60 + c.count % 12), new korvane.Controller(1, "
            + std::to_string (version % 128) + ")]]]), 1, 1) }));\n"
               "const end = Date.now() + 5;\nwhile (Date.now() < end) {}\n";
    };

    const auto file = harness.write ("main.js", scriptFor (0));
    processor.setFile (file);

    juce::AudioBuffer<float> buffer (1, 512);
    int block = 0;
    int noteOns = 0;
    const auto renderBlock = [&] (bool withNotes) {
        juce::MidiBuffer midi;
        if (withNotes)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, 40 + block % 40, (juce::uint8) 100), block % 400);
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, block % 128), 100);
            midi.addEvent (juce::MidiMessage::noteOff (1, 40 + block % 40), 400);
            ++noteOns;
        }
        processor.processBlock (buffer, midi);
        ++block;
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    };

    // Notes only once a graph with the callback is there.
    for (int i = 0; i < 100000 && [&] { const juce::ScopedLock sl (context.graphLock); return context.currentGraph == nullptr; }(); ++i)
        renderBlock (false);

    {
        FileEditor editor (file, scriptFor);
        for (int i = 0; i < 2000; ++i)
            renderBlock (true);
    }

    // The last run ends, and the blocks after it hand over what they held,
    // once the listener's thread has put the run's sounds in: on a loaded
    // machine that can take many blocks.
    context.waitUntilIdle (120000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    for (int i = 0; i < 4 || processor.getSynthesiser().getNumHeldEvents() > 0 || processor.isHoldingInput(); ++i)
    {
        ASSERT_LT (std::chrono::steady_clock::now(), end) << "the held input was never handed over";
        renderBlock (false);
    }

    EXPECT_EQ (processor.getSynthesiser().getNumDroppedEvents(), 0u);
    EXPECT_EQ (processor.takeNumDroppedMidiEvents(), 0);
    ASSERT_TRUE (harness.callGlobal ("report"));
    EXPECT_EQ (harness.takeTexts().back(), std::to_string (noteOns));
    processor.removeListener (&listener);
}
