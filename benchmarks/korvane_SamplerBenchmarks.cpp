#include "streamingsampler/streamingsampler_StreamingSamplerVoice.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

using streamingsampler::SampleLoaderThreadManager;
using streamingsampler::StreamingSamplerSound;
using streamingsampler::StreamingSamplerVoice;

namespace
{
constexpr double rate = 44100.0;
constexpr int fileFrames = 400000;
constexpr int blockSize = 512;

// A stereo float WAV of noise.
void writeNoiseFile (const juce::File& file, int frames, int seed)
{
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.release(), rate, 2, 32, {}, 0));
    juce::Random random (seed);
    juce::AudioBuffer<float> block (2, 4096);
    for (int start = 0; start < frames; start += block.getNumSamples())
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
        writer->writeFromAudioSampleBuffer (block, 0, juce::jmin (block.getNumSamples(), frames - start));
    }
}

// The shared noise file, written once per run into the temp folder.
const juce::File& benchmarkFile()
{
    static const juce::File file = []
    {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("korvane-bench-" + juce::String (juce::Time::currentTimeMillis()) + ".wav");
        writeNoiseFile (f, fileFrames, 1);
        std::atexit ([] { benchmarkFile().deleteFile(); });
        return f;
    }();
    return file;
}

StreamingSamplerSound::Ptr makeSound (const juce::File& file = benchmarkFile())
{
    auto formats = std::make_shared<juce::AudioFormatManager>();
    formats->registerBasicFormats();
    StreamingSamplerSound::Ptr sound (new StreamingSamplerSound (file, formats));
    sound->attack = 0.0;
    sound->decay = 0.0;
    sound->release = 0.0;
    sound->load (0);
    return sound;
}

int fill (streamingsampler::SampleLoaderThread& thread)
{
    int total = 0;
    while (const auto delivered = thread.runPass().framesDelivered)
        total += delivered;
    return total;
}

// Render cost per output sample with the ring kept full between timed stretches
// (the play position is past the preload, so frames come from the ring).
void renderVoice (benchmark::State& state, int note)
{
    const auto manager = std::make_shared<SampleLoaderThreadManager> (1, false);
    auto& loader = manager->getThread (0);
    StreamingSamplerVoice voice (0, manager);
    voice.setCurrentPlaybackSampleRate (rate);
    const auto sound = makeSound();
    juce::AudioBuffer<float> buffer (2, blockSize);

    const auto restart = [&]
    {
        voice.stopNote (0.0f, false);
        voice.startNote (note, 1.0f, sound.get(), 8192);
        fill (loader);
        // Move past the preload.
        for (int done = 0; done < 12000; done += blockSize)
        {
            buffer.clear();
            voice.renderNextBlock (buffer, 0, blockSize);
            fill (loader);
        }
    };

    restart();
    constexpr int blocksPerFill = 8;

    for (auto _ : state)
    {
        for (int b = 0; b < blocksPerFill; ++b)
            voice.renderNextBlock (buffer, 0, blockSize);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));

        state.PauseTiming();
        buffer.clear();
        if (voice.getSamplePosition() > fileFrames - 40000)
            restart();
        fill (loader);
        state.ResumeTiming();
    }

    state.SetItemsProcessed (state.iterations() * blocksPerFill * blockSize);
    state.counters["ns_per_sample"] = benchmark::Counter (
        (double) state.iterations() * blocksPerFill * blockSize,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void VoiceRenderRatioOne (benchmark::State& state)      { renderVoice (state, 63); }
void VoiceRenderInterpolating (benchmark::State& state) { renderVoice (state, 64); }

// CPU time a thread has used so far, in seconds.
double threadCpuSeconds (const juce::Thread& thread)
{
    clockid_t clock;
    timespec time {};
    if (pthread_getcpuclockid ((pthread_t) thread.getThreadId(), &clock) != 0 || clock_gettime (clock, &time) != 0)
        return 0.0;
    return (double) time.tv_sec + (double) time.tv_nsec * 1.0e-9;
}

// A paced soak: one voice per sound, all on one loader thread and started
// together, rendered at the real-time pace of 512-sample blocks at 44.1 kHz for
// one second. Counts blocks that found a voice's ring short of what the block
// needed (each is audible), and the loader thread's CPU time per second of audio.
void runLoaderSoak (benchmark::State& state, const std::vector<StreamingSamplerSound::Ptr>& sounds)
{
    const auto numVoices = (int) sounds.size();
    const auto numBlocks = (int) (rate / blockSize);

    for (auto _ : state)
    {
        const auto manager = std::make_shared<SampleLoaderThreadManager> (1);
        auto& loader = manager->getThread (0);
        while (loader.getThreadId() == nullptr)
            std::this_thread::yield();

        std::vector<std::unique_ptr<StreamingSamplerVoice>> voices;
        for (int i = 0; i < numVoices; ++i)
        {
            voices.push_back (std::make_unique<StreamingSamplerVoice> (i, manager));
            voices.back()->setCurrentPlaybackSampleRate (rate);
        }

        const auto cpuBefore = threadCpuSeconds (loader);
        for (int i = 0; i < numVoices; ++i)
            voices[(size_t) i]->startNote (63, 1.0f, sounds[(size_t) i].get(), 8192);

        juce::AudioBuffer<float> buffer (2, blockSize);
        const auto blockTime = std::chrono::duration<double> (blockSize / rate);
        auto next = std::chrono::steady_clock::now();
        long shortBlocks = 0;

        for (int b = 0; b < numBlocks; ++b)
        {
            const auto position = b * blockSize;
            buffer.clear();
            for (int i = 0; i < numVoices; ++i)
            {
                auto& voice = *voices[(size_t) i];
                const auto preloaded = sounds[(size_t) i]->preloadedLength;
                const auto needed = std::max (0, position + blockSize - std::max (position, preloaded));
                if (voice.getNumBufferedFrames() < std::min (needed, StreamingSamplerVoice::ringSize))
                    ++shortBlocks;
                voice.renderNextBlock (buffer, 0, blockSize);
            }
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime);
            std::this_thread::sleep_until (next);
        }

        const auto audioSeconds = numBlocks * blockSize / rate;
        state.counters["underrun_voice_blocks"] = (double) shortBlocks;
        state.counters["voice_blocks"] = (double) numBlocks * numVoices;
        state.counters["loader_cpu_ms_per_audio_s"] = (threadCpuSeconds (loader) - cpuBefore) * 1000.0 / audioSeconds;
    }
}

// Every voice plays the same file.
void SamplerLoaderThreadSoak (benchmark::State& state)
{
    runLoaderSoak (state, std::vector<StreamingSamplerSound::Ptr> ((size_t) state.range (0), makeSound()));
}

// Every voice plays a file of its own, written just before the run.
void SamplerLoaderThreadSoakOwnFiles (benchmark::State& state)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("korvane-bench-files-" + juce::String (juce::Time::currentTimeMillis()));
    folder.createDirectory();

    std::vector<StreamingSamplerSound::Ptr> sounds;
    for (int i = 0; i < (int) state.range (0); ++i)
    {
        const auto file = folder.getChildFile ("voice-" + juce::String (i) + ".wav");
        writeNoiseFile (file, 2 * (int) rate, i + 1);
        sounds.push_back (makeSound (file));
    }

    runLoaderSoak (state, sounds);
    sounds.clear();
    folder.deleteRecursively();
}

// A 16-bit mono WAV of noise, written once per run.
const juce::File& monoBenchmarkFile()
{
    static const juce::File file = []
    {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("korvane-bench-mono-" + juce::String (juce::Time::currentTimeMillis()) + ".wav");
        auto stream = f.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.release(), rate, 1, 16, {}, 0));
        juce::Random random (2);
        juce::AudioBuffer<float> block (1, 4096);
        for (int start = 0; start < fileFrames; start += block.getNumSamples())
        {
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample (0, i, random.nextFloat() * 2.0f - 1.0f);
            writer->writeFromAudioSampleBuffer (block, 0, juce::jmin (block.getNumSamples(), fileFrames - start));
        }
        writer.reset();
        std::atexit ([] { monoBenchmarkFile().deleteFile(); });
        return f;
    }();
    return file;
}
} // namespace

// What N streamed voices cost as a host plays them: samplers of 16 streaming
// voices (as a sampler unit holds them) on the process's shared loader
// threads, in each the notes 52 to 67 held against the sound's root 60 (every
// voice but one interpolates, at ratios of 0.63 to 1.5), a 16-bit mono WAV, 512-sample blocks at the real-time pace of
// 44.1 kHz for two seconds. CPU time per voice and output sample: the
// rendering thread's, the loader threads', and both; and the voice blocks that
// found their ring short of what they needed (each is audible).
static void SamplerStreamingVoicesPerVoiceSample (benchmark::State& state)
{
    const auto numVoices = (int) state.range (0);
    const auto manager = SampleLoaderThreadManager::getShared();
    for (int t = 0; t < manager->getNumThreads(); ++t)
        while (manager->getThread (t).getThreadId() == nullptr)
            std::this_thread::yield();

    const auto sound = makeSound (monoBenchmarkFile());
    sound->lowKey = 0;
    sound->highKey = 127;
    sound->rootKey = 60;

    std::vector<std::unique_ptr<juce::Synthesiser>> samplers;
    for (int v = 0; v < numVoices; v += 16)
    {
        auto& synth = *samplers.emplace_back (std::make_unique<juce::Synthesiser>());
        synth.setMinimumRenderingSubdivisionSize (1, true);
        for (int i = 0; i < 16; ++i)
            synth.addVoice (new StreamingSamplerVoice (i, manager));
        synth.addSound (sound.get());
        synth.setCurrentPlaybackSampleRate (rate);
    }

    const auto loaderCpu = [&]
    {
        double total = 0.0;
        for (int t = 0; t < manager->getNumThreads(); ++t)
            total += threadCpuSeconds (manager->getThread (t));
        return total;
    };
    const auto ownCpu = []
    {
        timespec time {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &time);
        return (double) time.tv_sec + (double) time.tv_nsec * 1.0e-9;
    };

    constexpr int numBlocks = (int) (2 * rate / blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer noMidi;
    double renderSeconds = 0.0, loaderSeconds = 0.0;
    long shortBlocks = 0;

    for (auto _ : state)
    {
        for (int v = 0; v < numVoices; ++v)
            samplers[(size_t) v / 16]->noteOn (1, 52 + v % 16, 1.0f);

        const auto loaderBefore = loaderCpu();
        const auto blockTime = std::chrono::duration<double> (blockSize / rate);
        auto next = std::chrono::steady_clock::now();

        for (int b = 0; b < numBlocks; ++b)
        {
            for (auto& synth : samplers)
                for (int i = 0; i < synth->getNumVoices(); ++i)
                {
                    auto& voice = static_cast<StreamingSamplerVoice&> (*synth->getVoice (i));
                    const auto position = voice.getSamplePosition();
                    const auto fromRing = position + voice.getPitchRatio() * blockSize + 2 - juce::jmax (position, (double) sound->preloadedLength);
                    if (voice.isVoiceActive() && fromRing > 0
                        && voice.getNumBufferedFrames() < juce::jmin ((int) fromRing, StreamingSamplerVoice::ringSize))
                        ++shortBlocks;
                }

            const auto before = ownCpu();
            buffer.clear();
            for (auto& synth : samplers)
                synth->renderNextBlock (buffer, noMidi, 0, blockSize);
            renderSeconds += ownCpu() - before;

            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime);
            std::this_thread::sleep_until (next);
        }

        loaderSeconds += loaderCpu() - loaderBefore;
        for (auto& synth : samplers)
            synth->allNotesOff (0, false);
    }

    const auto voiceSamples = (double) state.iterations() * numBlocks * blockSize * numVoices;
    state.counters["render_ns_per_voice_sample"] = renderSeconds * 1.0e9 / voiceSamples;
    state.counters["loader_ns_per_voice_sample"] = loaderSeconds * 1.0e9 / voiceSamples;
    state.counters["ns_per_voice_sample"] = (renderSeconds + loaderSeconds) * 1.0e9 / voiceSamples;
    state.counters["underrun_voice_blocks"] = (double) shortBlocks;
}
BENCHMARK (SamplerStreamingVoicesPerVoiceSample)->Arg (16)->Arg (32)->Arg (64)->Iterations (2)->UseRealTime()->Unit (benchmark::kMillisecond);

// Opening and loading one damaged file of the fixtures (the fuzzer's finds),
// each of which the check refuses: the goal is well under 100 ms each.
void SoundFileCheckBadFileLoad (benchmark::State& state)
{
    auto files = juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-sound-files")
                           .findChildFiles (juce::File::findFiles, false, "*.wav;*.aiff;*.flac");
    files.sort();
    const auto file = files[(int) state.range (0)];
    state.SetLabel (file.getFileName().toStdString());
    auto formats = std::make_shared<juce::AudioFormatManager>();
    formats->registerBasicFormats();

    for (auto _ : state)
    {
        StreamingSamplerSound::Ptr sound (new StreamingSamplerSound (file, formats));
        sound->load (0);
        benchmark::DoNotOptimize (sound->isLoaded());
    }
}

// The same for a good 400000-frame stereo file, preload included.
void SoundFileCheckGoodFileLoad (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (makeSound()->isLoaded());
}

BENCHMARK (SoundFileCheckBadFileLoad)->DenseRange (0, 10)->Unit (benchmark::kMicrosecond);
BENCHMARK (SoundFileCheckGoodFileLoad)->Unit (benchmark::kMicrosecond);
BENCHMARK (VoiceRenderRatioOne);
BENCHMARK (VoiceRenderInterpolating);
BENCHMARK (SamplerLoaderThreadSoak)->Arg (16)->Arg (32)->Arg (48)->Arg (64)->Arg (128)->Arg (256)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (SamplerLoaderThreadSoakOwnFiles)->Arg (32)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
