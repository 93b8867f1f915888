#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <vector>

namespace streamingsampler
{
class StreamingSamplerVoice;

// A "sample reader" thread: keeps the rings of the voices attached to it filled
// from disk. Each pass serves the one voice that needs data most, reading at
// most refillBlockSize frames, and only when at least minimumRefill frames are
// free in its ring. The list lock is held for a whole pass, so a voice is never
// destroyed while it is being refilled.
class SampleLoaderThread : public juce::Thread
{
public:
    static constexpr int refillBlockSize = 4096;
    static constexpr int minimumRefill = 1025;
    static constexpr int idleWaitMs = 500;
    static constexpr int busyWaitMs = 1;

    struct PassResult
    {
        bool pickedVoice = false;   // a voice asked for data (the thread looks again soon)
        int framesDelivered = 0;    // frames added to that voice's ring
    };

    SampleLoaderThread();
    ~SampleLoaderThread() override; // stops the thread, waiting up to 10 s

    void attach (StreamingSamplerVoice& voice);
    void detach (StreamingSamplerVoice& voice);
    int getNumVoices() const;

    // One refill pass as run() makes it; lets tests drive refills without the
    // thread running.
    PassResult runPass();

    void run() override;

private:
    StreamingSamplerVoice* pickVoice() const noexcept;

    juce::CriticalSection listLock;
    std::vector<StreamingSamplerVoice*> voices;
    juce::AudioBuffer<float> scratch { 2, refillBlockSize };
    juce::AudioBuffer<float> crossfadeScratch { 2, refillBlockSize };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SampleLoaderThread)
};
} // namespace streamingsampler
