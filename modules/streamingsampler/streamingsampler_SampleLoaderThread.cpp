/*
 * Keeps the attached voices supplied with frames by repeating passes: each ranks the voices by
 * priority, refills the most urgent ones, and is followed at once by another as long as frames
 * were delivered. Otherwise the thread sleeps on a semaphore until a request or a timeout. Voices
 * are kept as bare pointers under the list lock, so each must be detached before it is destroyed.
 */
#include "streamingsampler/streamingsampler_SampleLoaderThread.h"

#include "streamingsampler/streamingsampler_StreamingSamplerVoice.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>

namespace streamingsampler
{
struct SampleLoaderThread::ListAccess
{
    explicit ListAccess (const SampleLoaderThread& t) : thread (t)
    {
        // Counted before blocking, so a running pass sees the waiter and gives up the lock before
        // its next read.
        ++thread.listWaiters;
        thread.listLock.enter();
        --thread.listWaiters;
    }

    ~ListAccess() { thread.listLock.exit(); }

    const SampleLoaderThread& thread;
};

SampleLoaderThread::SampleLoaderThread() : juce::Thread ("sample reader")
{
    sem_init (&wake, 0, 0);
    voices.reserve (64);
    candidates.reserve (voices.capacity());
}

SampleLoaderThread::~SampleLoaderThread()
{
    signalThreadShouldExit();
    // The exit flag alone does not end the semaphore wait; without this post, stopping could take
    // up to idleWaitMs.
    notify();
    stopThread (10000);
    sem_destroy (&wake);
}

void SampleLoaderThread::notify() noexcept
{
    sem_post (&wake);
}

void SampleLoaderThread::attach (StreamingSamplerVoice& voice)
{
    {
        const ListAccess access (*this);
        voices.push_back ({ &voice, voice.getPriority(), 0 });
        candidates.reserve (voices.capacity());
    }

    notify();
}

void SampleLoaderThread::detach (StreamingSamplerVoice& voice)
{
    // Waits out any refill in progress, so after the return no pass can touch the voice. An
    // unknown voice is ignored.
    const ListAccess access (*this);

    const auto it = std::find_if (voices.begin(), voices.end(), [&voice] (const Entry& e) { return e.voice == &voice; });

    if (it != voices.end())
        voices.erase (it);
}

int SampleLoaderThread::getNumVoices() const
{
    const ListAccess access (*this);
    return (int) voices.size();
}

void SampleLoaderThread::requestRefill() noexcept
{
    refillRequested.store (true);

    // The exchange lets just one of several voices asking at once post the semaphore.
    if (sleeping.load() && sleeping.exchange (false))
        notify();
}

SampleLoaderThread::PassResult SampleLoaderThread::runPass()
{
    const juce::ScopedLock sl (listLock);
    PassResult result;

    candidates.clear();

    for (size_t i = 0; i < voices.size(); ++i)
    {
        auto& entry = voices[i];
        entry.voice->closeStaleReader();

        const auto p = entry.voice->getPriority();

        // A voice that published 5000 and then got 4096 frames ranks at 904 until it publishes a
        // different value. The subtraction is done in 64 bits, since a very low priority could
        // otherwise overflow.
        if (p != entry.publishedPriority)
        {
            entry.publishedPriority = p;
            entry.deliveredSincePublished = 0;
        }

        // Idle voices (INT_MIN, and INT_MIN + 1) are never served.
        if (p > INT_MIN + 1)
            candidates.push_back ({ (juce::int64) p - entry.deliveredSincePublished, (int) i });
    }

    std::sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b)
    {
        return a.priority != b.priority ? a.priority > b.priority : a.position > b.position;
    });

    result.pickedVoice = ! candidates.empty();

    for (const auto& candidate : candidates)
    {
        // Only reads that added frames count towards the limit, so unreadable files do not use up
        // the pass.
        if (result.voicesServed == maxReadsPerPass || listWaiters.load() > 0)
            break;

        // Nothing comes back from a voice with too little room or a file that
        // cannot be read; the next voice is served instead.
        auto& entry = voices[(size_t) candidate.position];
        const auto refill = entry.voice->refill (crossfadeScratch);

        if (refill.frames > 0)
        {
            entry.deliveredSincePublished += refill.frames;
            result.framesDelivered += refill.frames;
            ++result.voicesServed;
        }

        result.retryWanted = result.retryWanted || refill.unreadable;
    }

    return result;
}

void SampleLoaderThread::run()
{
    while (! threadShouldExit())
    {
        // Cleared before the pass reads any priority: clearing it afterwards would lose a request
        // made meanwhile.
        refillRequested.store (false);
        const auto pass = runPass();

        if (pass.framesDelivered > 0)
        {
            // More may be wanted: look again at once, after letting in a voice
            // that waits to attach or detach.
            while (listWaiters.load() > 0 && ! threadShouldExit())
                std::this_thread::yield();

            continue;
        }

        // A request made after the pass read the priorities is seen here, or
        // it sees `sleeping` and wakes the wait below.
        sleeping.store (true);

        if (! refillRequested.load() && ! threadShouldExit())
        {
            const auto ms = pass.retryWanted ? busyWaitMs : idleWaitMs;
            timespec until {};
            clock_gettime (CLOCK_MONOTONIC, &until);
            until.tv_sec += ms / 1000;
            until.tv_nsec += (long) (ms % 1000) * 1000000L;
            // Half a second added to 0.7 s gives 1200000000 ns, carried to one more second and
            // 200000000 ns; the wait rejects a nanosecond field of a full second or more.
            if (until.tv_nsec >= 1000000000L)
            {
                ++until.tv_sec;
                until.tv_nsec -= 1000000000L;
            }
            // The deadline is absolute, so resuming after a signal does not lengthen the sleep.
            while (sem_clockwait (&wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR)
            {
            }
        }

        sleeping.store (false);
    }
}
} // namespace streamingsampler
