// The longest wall time of one 512-sample block while another thread holds what
// the audio thread used to wait for: the engine in a long run, a SOUL compile,
// the mixer rebuilding its strips, an OSC flood. Each reports, next to it, the
// longest time of the same blocks with nothing else going on:
//
//     idle_longest_us  the same blocks, nothing else going on
//     longest_us       the blocks while the other thread works
//     over_idle_us     the difference (the goal: under 1000)
//
// Blocks come at the pace of a real-time host (one every 11.6 ms).
#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_ProjectMixerComponent.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "korvane_RenderSession.h"
#include "processors/korvane_ScriptSOULProcessor.h"
#include "script/korvane_Context.h"

#include <benchmark/benchmark.h>
#include <juce_osc/juce_osc.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace korvane;

namespace
{
constexpr auto blockPeriod = std::chrono::microseconds (11610);

// A temporary folder for the benchmark's files.
struct Folder
{
    Folder() { folder.createDirectory(); }
    ~Folder() { folder.deleteRecursively(); }

    juce::File write (const juce::String& name, const juce::String& text) const
    {
        auto file = folder.getChildFile (name);
        file.replaceWithText (text);
        return file;
    }

    const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("korvane-stall", "");
};

// Renders blocks as a real-time host does, each with the MIDI `midiFor` gives,
// while `keepGoing` holds, and keeps the longest block's wall time. Like a
// host's audio thread it runs at a real-time priority where the machine allows
// one, so that other programs do not preempt it (see `realtime`).
struct Blocks
{
    explicit Blocks (PluginProcessor& p) : processor (p)
    {
        processor.setNonRealtime (false);
        midi.ensureSize (4096);
        sched_param parameter {};
        parameter.sched_priority = 70;
        realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameter) == 0;
    }

    ~Blocks()
    {
        sched_param parameter {};
        pthread_setschedparam (pthread_self(), SCHED_OTHER, &parameter);
    }

    double render (const std::function<bool()>& keepGoing, const std::function<void (juce::MidiBuffer&)>& midiFor = {})
    {
        double longest = 0.0;
        auto next = std::chrono::steady_clock::now();
        while (keepGoing())
        {
            midi.clear();
            if (midiFor)
                midiFor (midi);

            const auto start = juce::Time::getMillisecondCounterHiRes();
            {
                const juce::ScopedLock sl (processor.getCallbackLock());
                processor.processBlock (audio, midi);
            }
            longest = juce::jmax (longest, (juce::Time::getMillisecondCounterHiRes() - start) * 1000.0);
            ++count;

            next += blockPeriod;
            std::this_thread::sleep_until (next);
        }
        return longest;
    }

    // For the given number of blocks.
    double render (int numBlocks, const std::function<void (juce::MidiBuffer&)>& midiFor = {})
    {
        int left = numBlocks;
        return render ([&left] { return left-- > 0; }, midiFor);
    }

    PluginProcessor& processor;
    juce::AudioBuffer<float> audio { 2, 512 };
    juce::MidiBuffer midi;
    int count = 0;
    bool realtime = false;
};

void report (benchmark::State& state, double idle, double loaded, int blocks, bool realtime)
{
    state.counters["idle_longest_us"] = idle;
    state.counters["longest_us"] = loaded;
    state.counters["over_idle_us"] = loaded - idle;
    state.counters["blocks"] = blocks;
    state.counters["realtime"] = realtime ? 1 : 0;
}

void noteOnAndOff (juce::MidiBuffer& midi)
{
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 256);
}

bool runsAreIdle (scripting::js::Context& context)
{
    return context.parsePool.getNumJobs() == 0;
}

// A run that holds the engine for two seconds; its graph keeps a "noteOn".
juce::File twoSecondRun (const Folder& folder)
{
    return folder.write ("long.js", "korvane.noteOn = (n) => n.key;\nconst end = Date.now() + 2000;\nwhile (Date.now() < end) {}\n");
}

// Starts the run and gives it the time to take the engine.
void startRun (scripting::js::Context& context, const juce::File& file, std::vector<uint32_t>& ids)
{
    context.parse (file, ids, false, {});
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
}
} // namespace

// (a) A note-on reaches a script with a "noteOn" callback in every block while
// a two-second run holds the engine.
static void StallNoteOnDuringARun (benchmark::State& state)
{
    Folder folder;
    PluginProcessor processor;
    RenderSession session (processor, {});
    if (! session.start (folder.write ("main.js", "korvane.noteOn = (n) => n.key;\n")))
    {
        state.SkipWithError ("the script did not run");
        return;
    }

    auto& context = processor.getContext();
    const auto longRun = twoSecondRun (folder);
    std::vector<uint32_t> ids;
    Blocks blocks (processor);
    double idle = 0.0, loaded = 0.0;
    for (auto _ : state)
    {
        idle = juce::jmax (idle, blocks.render (100, noteOnAndOff));

        startRun (context, longRun, ids);
        loaded = juce::jmax (loaded, blocks.render ([&] { return ! runsAreIdle (context); }, noteOnAndOff));

        // The held notes reach the callback in the first free block: it counts.
        loaded = juce::jmax (loaded, blocks.render (2));
    }
    report (state, idle, loaded, blocks.count, blocks.realtime);
}
BENCHMARK (StallNoteOnDuringARun)->Iterations (2)->UseRealTime()->Unit (benchmark::kMillisecond);

// (b) A SOUL patch that takes two seconds to compile is added by a run, and a
// second unit of it makes the script-change job compile another instance,
// while a note-on reaches a "noteOn" callback in every block. The same blocks
// with nothing else going on: the same edit with a patch that compiles at once.
static void StallSOULCompileInARunAndAJob (benchmark::State& state)
{
#ifdef KORVANE_TEST_LOADER
    setenv (ScriptSOULProcessor::libraryVariable, KORVANE_TEST_LOADER, 1);
    Folder folder;
    PluginProcessor processor;
    RenderSession session (processor, {});
    const juce::String plain = "korvane.noteOn = (n) => n.key;\n";
    const auto main = folder.write ("main.js", plain);
    if (! session.start (main))
    {
        state.SkipWithError ("the script did not run");
        return;
    }

    Blocks blocks (processor);
    int version = 0;

    // Edits the script to add two units of a new patch (a file of its own, so
    // that nothing comes from the pool) and renders until its graph plays.
    const auto editAndRender = [&] (const juce::String& source) {
        const auto name = "Patch" + juce::String (++version);
        const auto manifest = folder.write (name + ".soulpatch", "{ \"soulPatchV1\": { \"name\": \"" + name + "\", \"source\": \"" + name + ".soul\" } }\n");
        folder.write (name + ".soul", source);
        const auto add = "korvane.graph.add(new korvane.SOULPatch('" + manifest.getFullPathName() + "'));\n";
        const auto before = main.getLastModificationTime();
        main.replaceWithText (plain + add + add);
        main.setLastModificationTime (before + juce::RelativeTime::seconds (1));

        const auto* graphBefore = processor.unitGraphNode.get();
        const auto longest = blocks.render ([&] { return processor.unitGraphNode.get() == graphBefore; }, noteOnAndOff);
        blocks.render (2, noteOnAndOff);
        return longest;
    };

    double idle = 0.0, loaded = 0.0;
    for (auto _ : state)
    {
        idle = juce::jmax (idle, editAndRender ("instrument\n"));
        loaded = juce::jmax (loaded, editAndRender ("sleep 2000\ninstrument\n"));
    }
    report (state, idle, loaded, blocks.count, blocks.realtime);
    unsetenv (ScriptSOULProcessor::libraryVariable);
#else
    state.SkipWithError ("built without the tests' SOUL patch loader");
#endif
}
BENCHMARK (StallSOULCompileInARunAndAJob)->Iterations (2)->UseRealTime()->Unit (benchmark::kMillisecond);

// (c) The mixer rebuilds its strips for a unit graph of 64 instruments in a
// loop while the audio thread swaps in a new such graph whenever one is ready.
static void StallMixerRebuildsDuringSwaps (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    PluginProcessor processor;
    processor.setRateAndBufferSizeDetails (44100.0, 512);
    processor.prepareToPlay (44100.0, 512);

    // A builder keeps a finished graph pending, as the script-change job does,
    // while the mixer rebuilds: the blocks without the mixer see no swap.
    std::atomic<bool> building { true }, swapping { false };
    std::thread builder ([&] {
        while (building)
        {
            if (! swapping)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                continue;
            }
            processor.graph->drainReleaseQueue();
            auto units = std::make_unique<ProcessorUnitGraph> (0, 2, 44100.0, 512);
            for (uint32_t id = 100; id < 164; ++id)
                units->addNode (std::make_unique<SamplerProcessorUnit> (id, "Sampler " + juce::String (id)), id);
            units->buildRenderingSequence();
            processor.swapInUnitGraph (std::move (units));
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    bool realtime = false;
    const auto measure = [&] (bool withMixer) {
        std::atomic<bool> rendering { true };
        double longest = 0.0;
        int count = 0;
        std::thread audio ([&] {
            Blocks blocks (processor);
            longest = blocks.render (200);
            count = blocks.count;
            realtime = blocks.realtime;
            rendering = false;
        });

        std::optional<ProjectMixerComponent> mixer;
        if (withMixer)
            mixer.emplace (processor);
        swapping = withMixer;
        while (rendering)
        {
            if (mixer.has_value())
                mixer->update();
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        audio.join();
        swapping = false;
        return std::pair (longest, count);
    };

    double idle = 0.0, loaded = 0.0;
    int count = 0;
    for (auto _ : state)
    {
        idle = juce::jmax (idle, measure (false).first);
        const auto [longest, blocks] = measure (true);
        loaded = juce::jmax (loaded, longest);
        count += blocks;
    }

    building = false;
    builder.join();
    report (state, idle, loaded, count, realtime);
}
BENCHMARK (StallMixerRebuildsDuringSwaps)->Iterations (2)->UseRealTime()->Unit (benchmark::kMillisecond);

// (d) A flood of OSC packets reaches a receiver without a callback while a
// two-second run holds the engine.
static void StallOSCFloodDuringARun (benchmark::State& state)
{
    int port = 0;
    {
        juce::DatagramSocket probe;
        probe.bindToPort (0, "127.0.0.1");
        port = probe.getBoundPort();
    }

    Folder folder;
    PluginProcessor processor;
    RenderSession session (processor, {});
    if (! session.start (folder.write ("main.js", "korvane.graph.add(new korvane.OSCReceiver(" + juce::String (port) + "));\n")))
    {
        state.SkipWithError ("the script did not run");
        return;
    }

    auto& context = processor.getContext();
    const auto longRun = twoSecondRun (folder);
    std::vector<uint32_t> ids;
    Blocks blocks (processor);
    double idle = 0.0, loaded = 0.0;
    for (auto _ : state)
    {
        idle = juce::jmax (idle, blocks.render (100));

        std::atomic<bool> flooding { true };
        std::thread flood ([&] {
            // Not the audio thread's priority, which it would otherwise inherit.
            sched_param parameter {};
            pthread_setschedparam (pthread_self(), SCHED_OTHER, &parameter);
            juce::OSCSender sender;
            if (! sender.connect ("127.0.0.1", port))
                return;
            for (int i = 0; flooding; ++i)
            {
                sender.send ("/flood", i);
                if (i % 64 == 0)
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });

        startRun (context, longRun, ids);
        loaded = juce::jmax (loaded, blocks.render ([&] { return ! runsAreIdle (context); }));

        flooding = false;
        flood.join();
    }
    report (state, idle, loaded, blocks.count, blocks.realtime);
}
BENCHMARK (StallOSCFloodDuringARun)->Iterations (2)->UseRealTime()->Unit (benchmark::kMillisecond);

// (e) A script change swaps in a new graph of N samplers (GraphSwap/N), beside
// the same number of blocks of the same graph with no change (Quiet/N). Each
// reports the longest block of its blocks, in ms of wall time: the goal is a
// change that costs under 0.1 ms more than its quiet twin at 64 units.
namespace
{
constexpr int graphSwapBlocks = 150;

juce::String samplersScript (int numUnits, int version)
{
    juce::String text ("// version " + juce::String (version) + "\n");
    for (int i = 0; i < numUnits; ++i)
        text << "korvane.graph.add(new korvane.Sampler(\"S" << i << "\"));\n";
    return text;
}

void graphSwap (benchmark::State& state, bool change)
{
    const auto numUnits = (int) state.range (0);
    Folder folder;
    PluginProcessor processor;
    RenderSession session (processor, {});
    const auto main = folder.write ("main.js", samplersScript (numUnits, 0));
    if (! session.start (main))
    {
        state.SkipWithError ("the script did not run");
        return;
    }

    Blocks blocks (processor);
    // The first blocks of a fresh graph are no part of either figure.
    blocks.render (10);
    int version = 0;
    for (auto _ : state)
    {
        double longest = 0.0;
        if (change)
        {
            const auto before = main.getLastModificationTime();
            main.replaceWithText (samplersScript (numUnits, ++version));
            main.setLastModificationTime (before + juce::RelativeTime::seconds (1));

            const auto* graphBefore = processor.unitGraphNode.get();
            int rendered = 0;
            longest = blocks.render ([&] {
                return rendered++ < graphSwapBlocks || processor.unitGraphNode.get() == graphBefore;
            });
            if (processor.unitGraphNode.get() == graphBefore)
                state.SkipWithError ("the graph was not swapped in");
        }
        else
        {
            longest = blocks.render (graphSwapBlocks);
        }
        state.SetIterationTime (longest / 1.0e6);
    }
    state.counters["blocks"] = blocks.count;
    state.counters["realtime"] = blocks.realtime ? 1 : 0;
}
} // namespace

static void StallGraphSwap (benchmark::State& state) { graphSwap (state, true); }
static void StallGraphSwapQuiet (benchmark::State& state) { graphSwap (state, false); }
BENCHMARK (StallGraphSwap)->Arg (1)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (StallGraphSwapQuiet)->Arg (1)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (StallGraphSwap)->Arg (16)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (StallGraphSwapQuiet)->Arg (16)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (StallGraphSwap)->Arg (64)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (StallGraphSwapQuiet)->Arg (64)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
