#include "streamingsampler/streamingsampler_SampleLoaderThread.h"

#include "streamingsampler/streamingsampler_StreamingSamplerVoice.h"

#include <algorithm>
#include <climits>

namespace streamingsampler
{
SampleLoaderThread::SampleLoaderThread() : juce::Thread ("sample reader")
{
    voices.reserve (64);
}

SampleLoaderThread::~SampleLoaderThread()
{
    stopThread (10000);
}

void SampleLoaderThread::attach (StreamingSamplerVoice& voice)
{
    {
        const juce::ScopedLock sl (listLock);
        voices.push_back (&voice);
    }

    notify();
}

void SampleLoaderThread::detach (StreamingSamplerVoice& voice)
{
    const juce::ScopedLock sl (listLock);

    if (auto it = std::find (voices.begin(), voices.end(), &voice); it != voices.end())
        voices.erase (it);
}

int SampleLoaderThread::getNumVoices() const
{
    const juce::ScopedLock sl (listLock);
    return (int) voices.size();
}

StreamingSamplerVoice* SampleLoaderThread::pickVoice() const noexcept
{
    // Strictly higher wins, scanning from the last voice: of equal priorities
    // the voice attached last is served first; idle voices never are.
    StreamingSamplerVoice* best = nullptr;
    auto bestPriority = INT_MIN + 1;

    for (auto it = voices.rbegin(); it != voices.rend(); ++it)
    {
        const auto p = (*it)->getPriority();

        if (p > bestPriority)
        {
            best = *it;
            bestPriority = p;
        }
    }

    return best;
}

SampleLoaderThread::PassResult SampleLoaderThread::runPass()
{
    const juce::ScopedLock sl (listLock);
    PassResult result;

    for (auto* voice : voices)
        voice->closeStaleReader();

    if (auto* voice = pickVoice())
    {
        result.pickedVoice = true;
        result.framesDelivered = voice->refill (scratch, crossfadeScratch);
    }

    return result;
}

void SampleLoaderThread::run()
{
    auto waitMs = idleWaitMs;

    while (! threadShouldExit())
    {
        wait (waitMs);

        if (threadShouldExit())
            break;

        waitMs = runPass().pickedVoice ? busyWaitMs : idleWaitMs;
    }
}
} // namespace streamingsampler
