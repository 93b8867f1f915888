#pragma once

#include "streamingsampler/streamingsampler_SampleLoaderThread.h"

#include <memory>

namespace streamingsampler
{
// Owns the loader threads that serve streaming voices: voice i is served by
// thread i mod N. The process-wide instance (getShared) has one thread per
// logical CPU and lives while any voice (or other holder) keeps it, so plug-in
// instances may come and go and nothing runs after the last one is gone. Tests
// make their own instance with a chosen thread count, optionally not started,
// and drive it through SampleLoaderThread::runPass.
class SampleLoaderThreadManager
{
public:
    explicit SampleLoaderThreadManager (int numThreads, bool startThreads = true);
    ~SampleLoaderThreadManager(); // deletes the threads, last to first

    // The process-wide manager, created on first use.
    static std::shared_ptr<SampleLoaderThreadManager> getShared();

    int getNumThreads() const noexcept { return threads.size(); }
    SampleLoaderThread& getThread (int threadIndex) const noexcept { return *threads.getUnchecked (threadIndex); }

    // The thread that serves the voice with this index (not negative).
    SampleLoaderThread& getThreadForVoice (int voiceIndex) const noexcept;

private:
    juce::OwnedArray<SampleLoaderThread> threads;

    JUCE_DECLARE_NON_COPYABLE (SampleLoaderThreadManager)
};
} // namespace streamingsampler
