/*
 * Spreads voices over a fixed set of reader threads, which all callers of getShared use together.
 */
#include "streamingsampler/streamingsampler_SampleLoaderThreadManager.h"

#include <mutex>

namespace streamingsampler
{
SampleLoaderThreadManager::SampleLoaderThreadManager (int numThreads, bool startThreads)
{
    // At least one thread is made, so the modulo in getThreadForVoice never divides by zero.
    for (int i = 0; i < juce::jmax (1, numThreads); ++i)
    {
        auto* thread = threads.add (new SampleLoaderThread());

        if (startThreads)
            thread->startThread (juce::Thread::Priority::low);
    }
}

SampleLoaderThreadManager::~SampleLoaderThreadManager()
{
    for (int i = threads.size(); --i >= 0;)
        threads.remove (i);
}

std::shared_ptr<SampleLoaderThreadManager> SampleLoaderThreadManager::getShared()
{
    static std::mutex mutex;
    // Held weakly, so the shared set ends with its last user and a later call builds a new one.
    static std::weak_ptr<SampleLoaderThreadManager> instance;

    const std::lock_guard<std::mutex> lock (mutex);

    if (auto existing = instance.lock())
        return existing;

    auto created = std::make_shared<SampleLoaderThreadManager> (juce::SystemStats::getNumCpus());
    instance = created;
    return created;
}

SampleLoaderThread& SampleLoaderThreadManager::getThreadForVoice (int voiceIndex) const noexcept
{
    // With 4 threads, voice 6 goes to thread 2; negative indices go to thread 0.
    return getThread (juce::jmax (0, voiceIndex) % threads.size());
}
} // namespace streamingsampler
