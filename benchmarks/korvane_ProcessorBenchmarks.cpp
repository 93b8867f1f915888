#include "core/korvane_PluginProcessor.h"
#include "korvane_RenderSession.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <thread>

using namespace korvane;

namespace
{
// A temporary folder with the benchmark's script and sound.
struct Files
{
    Files() { folder.createDirectory(); }
    ~Files() { folder.deleteRecursively(); }

    juce::File write (const juce::String& name, const juce::String& text)
    {
        auto file = folder.getChildFile (name);
        file.replaceWithText (text);
        return file;
    }

    // 30 s of a mono 16-bit sine: long enough that no voice ends mid-benchmark.
    juce::File tone()
    {
        auto file = folder.getChildFile ("tone.wav");
        if (! file.exists())
        {
            juce::WavAudioFormat format;
            std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (file.createOutputStream().release(), 44100.0, 1, 16, {}, 0));
            juce::AudioBuffer<float> block (1, 44100);
            for (int second = 0; second < 30; ++second)
            {
                for (int i = 0; i < 44100; ++i)
                    block.setSample (0, i, 0.25f * (float) std::sin ((second * 44100 + i) * 0.03));
                writer->writeFromAudioSampleBuffer (block, 0, 44100);
            }
        }
        return file;
    }

    const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("korvane-bench", "");
};

void renderBlock (PluginProcessor& processor, juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    const juce::ScopedLock sl (processor.getCallbackLock());
    processor.processBlock (audio, midi);
}
} // namespace

// One 512-sample block of a processor whose project runs no script.
static void ProcessorBlockEmptyProject (benchmark::State& state)
{
    PluginProcessor processor;
    processor.setRateAndBufferSizeDetails (44100.0, 512);
    processor.prepareToPlay (44100.0, 512);
    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        midi.clear();
        renderBlock (processor, audio, midi);
    }
}
BENCHMARK (ProcessorBlockEmptyProject)->Unit (benchmark::kMicrosecond);

// One 512-sample block with 16 sampler voices streaming from disk and a
// pattern playing sixteenths on the MidiOut for each of the 16 held keys.
static void ProcessorBlockSixteenSamplerVoicesAndAPattern (benchmark::State& state)
{
    Files files;
    const auto main = files.write ("main.js", "korvane.Settings.executionTimeout = 1000;\n"
                                              "const s = new korvane.Sampler();\n"
                                              "const sound = new korvane.Sound('" + files.tone().getFullPathName() + "');\n"
                                              "sound.release = 0;\n"
                                              "s.sounds = [sound];\n"
                                              "korvane.graph.add(s);\n"
                                              "korvane.graph.connect(korvane.graph.midiIn, s.midiIn);\n"
                                              "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[korvane.graph.midiOut, "
                                              "[new korvane.Note(60, 100)]]]), 1, 1) }));\n");
    PluginProcessor processor;
    RenderSession session (processor, {});
    if (! session.start (main))
    {
        state.SkipWithError ("the script did not run");
        return;
    }

    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    int blocks = 0;
    for (auto _ : state)
    {
        midi.clear();
        // The keys are pressed again every 20 s of audio, before the sound ends.
        if (blocks++ % 1700 == 0)
            for (int key = 40; key < 56; ++key)
                midi.addEvent (juce::MidiMessage::noteOn (1, key, (juce::uint8) 100), key - 40);
        renderBlock (processor, audio, midi);
    }
}
BENCHMARK (ProcessorBlockSixteenSamplerVoicesAndAPattern)->Unit (benchmark::kMicrosecond);

// Blocks from an edit of the main script to the first block of its new unit
// graph, rendered at the pace of a real-time host (one 512-sample block every
// 11.6 ms). The file check every half second of audio is most of it.
static void ProcessorEditToFirstBlockOfTheNewGraph (benchmark::State& state)
{
    Files files;
    const auto script = [] (int gain) {
        return "korvane.Settings.executionTimeout = 1000;\n"
               "const s = new korvane.Sampler();\n"
               "s.gain = " + juce::String (gain) + ";\n"
               "korvane.graph.add(s);\n";
    };
    const auto main = files.write ("main.js", script (0));
    PluginProcessor processor;
    {
        RenderSession session (processor, {});
        if (! session.start (main))
        {
            state.SkipWithError ("the script did not run");
            return;
        }
    }
    processor.prepareToPlay (44100.0, 512);

    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    const auto period = std::chrono::microseconds (11610);
    int edits = 0;
    double blocks = 0.0;
    for (auto _ : state)
    {
        main.replaceWithText (script (++edits % 4));
        const auto* before = processor.unitGraphNode.get();
        auto next = std::chrono::steady_clock::now();
        int count = 0;
        while (processor.unitGraphNode.get() == before && count < 2000)
        {
            midi.clear();
            renderBlock (processor, audio, midi);
            ++count;
            next += period;
            std::this_thread::sleep_until (next);
        }
        blocks += count;
    }
    state.counters["blocks"] = benchmark::Counter (blocks / (double) state.iterations());
}
BENCHMARK (ProcessorEditToFirstBlockOfTheNewGraph)->Iterations (8)->UseRealTime()->Unit (benchmark::kMillisecond);
