#pragma once

#include "streamingsampler/streamingsampler_StreamingSamplerVoice.h"
#include "support/korvane_TestAudioFiles.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace korvane::test
{
using streamingsampler::SampleLoaderThreadManager;
using streamingsampler::StreamingSamplerSound;
using streamingsampler::StreamingSamplerVoice;

// Records which threads read through it and can make every read slow: a WAV
// format registered under its own extension.
struct ReadObserver
{
    std::atomic<int> readCalls { 0 };
    std::atomic<int> readDelayMicroseconds { 0 };
    std::atomic<bool> readInProgress { false };
    std::mutex mutex;
    std::set<std::thread::id> readingThreads;

    bool wasReadOn (std::thread::id id)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return readingThreads.count (id) > 0;
    }
};

class ObservedWavFormat : public juce::AudioFormat
{
public:
    static constexpr const char* extension = ".observed";

    explicit ObservedWavFormat (ReadObserver& o) : juce::AudioFormat ("Observed WAV", extension), observer (o) {}

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override   { return {}; }
    bool canDoStereo() override                        { return true; }
    bool canDoMono() override                          { return true; }

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        std::unique_ptr<juce::AudioFormatReader> source (juce::WavAudioFormat().createReaderFor (stream, deleteStreamIfOpeningFails));
        return source != nullptr ? new Reader (std::move (source), observer) : nullptr;
    }

    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

private:
    struct Reader : juce::AudioFormatReader
    {
        Reader (std::unique_ptr<juce::AudioFormatReader> s, ReadObserver& o)
            : juce::AudioFormatReader (nullptr, "Observed WAV"), source (std::move (s)), observer (o)
        {
            sampleRate = source->sampleRate;
            bitsPerSample = source->bitsPerSample;
            lengthInSamples = source->lengthInSamples;
            numChannels = source->numChannels;
            usesFloatingPointData = source->usesFloatingPointData;
        }

        bool readSamples (int* const* dest, int numDestChannels, int startOffset, juce::int64 start, int num) override
        {
            {
                const std::lock_guard<std::mutex> lock (observer.mutex);
                observer.readingThreads.insert (std::this_thread::get_id());
            }
            ++observer.readCalls;
            observer.readInProgress = true;
            if (const auto delay = observer.readDelayMicroseconds.load(); delay > 0)
                std::this_thread::sleep_for (std::chrono::microseconds (delay));
            const auto ok = source->readSamples (dest, numDestChannels, startOffset, start, num);
            observer.readInProgress = false;
            return ok;
        }

        std::unique_ptr<juce::AudioFormatReader> source;
        ReadObserver& observer;
    };

    ReadObserver& observer;
};

// A loader manager of one thread that is not started: refills happen only when
// a test calls pass().
struct ManualLoader
{
    std::shared_ptr<SampleLoaderThreadManager> manager = std::make_shared<SampleLoaderThreadManager> (1, false);

    streamingsampler::SampleLoaderThread& thread() const { return manager->getThread (0); }

    // Passes until one delivers nothing; returns the frames delivered.
    int fill() const
    {
        int total = 0;
        for (;;)
        {
            const auto result = thread().runPass();
            if (result.framesDelivered == 0)
                return total;
            total += result.framesDelivered;
        }
    }
};

inline StreamingSamplerSound::Ptr makeLoadedSound (const juce::File& file,
                                                   std::shared_ptr<juce::AudioFormatManager> formats = makeBasicFormatManager(),
                                                   int start = 0,
                                                   const std::function<void (StreamingSamplerSound&)>& configure = {})
{
    StreamingSamplerSound::Ptr sound (new StreamingSamplerSound (file, std::move (formats)));
    // Plain playback: output equals the file's frames.
    sound->attack = 0.0;
    sound->decay = 0.0;
    sound->sustain = 1.0;
    sound->release = 0.0;
    if (configure)
        configure (*sound);
    sound->load (start);
    return sound;
}

// Every frame of a file as JUCE's own reader decodes it (mono files give both
// channels the same frames), the reference for frame-exact playback.
inline juce::AudioBuffer<float> readWholeFile (const juce::File& file)
{
    const auto formats = makeBasicFormatManager();
    std::unique_ptr<juce::AudioFormatReader> reader (formats->createReaderFor (file));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> frames (2, (int) reader->lengthInSamples);
    reader->read (&frames, 0, frames.getNumSamples(), 0, true, true);
    return frames;
}

// Frame t of a float WAV made by this generator is (id * 2^18 + t) / 2^22,
// exact in single precision, so a sample tells which sound and frame it came from.
inline float taggedValue (int soundId, int frame)
{
    return (float) (soundId * (1 << 18) + frame) / (float) (1 << 22);
}
} // namespace korvane::test
