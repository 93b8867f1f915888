#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <semaphore.h>

#include <atomic>
#include <vector>

namespace streamingsampler
{
class StreamingSamplerVoice;

// A "sample reader" thread: keeps the rings of the voices attached to it filled
// from disk. A pass serves each voice that asks for data once, in priority
// order, reading at most refillBlockSize frames for it and passing over voices
// with fewer than minimumRefill frames free, so a nearly full voice never keeps
// the others waiting. The thread waits only after a pass that read nothing.
// The list lock is held for a whole pass, so a voice is never destroyed while
// it is being refilled; a pass ends after maxReadsPerPass reads, or before its
// next read when a voice waits to attach or detach.
//
// Waking is cheap for the audio thread: a voice asks through requestRefill,
// which signals the thread only while it sleeps, so a thread that is busy
// serving, or already woken, costs a block no system call. The signal is a
// POSIX semaphore's post, which takes no lock: a condition variable's would
// take its mutex on the audio thread. A thread sleeps
// until asked (or idleWaitMs) once a pass found nothing to read, and polls
// again after busyWaitMs only while a voice that has room cannot be given
// frames (its file cannot be opened).
class SampleLoaderThread : public juce::Thread
{
public:
    static constexpr int refillBlockSize = 4096;
    static constexpr int minimumRefill = 1025;
    static constexpr int maxReadsPerPass = 8;
    static constexpr int idleWaitMs = 500;
    static constexpr int busyWaitMs = 1;

    struct PassResult
    {
        bool pickedVoice = false;   // a voice asked for data
        int framesDelivered = 0;    // frames added to the rings in this pass
        int voicesServed = 0;       // reads that added frames
        bool retryWanted = false;   // a voice with room got nothing: look again after busyWaitMs
    };

    SampleLoaderThread();
    ~SampleLoaderThread() override; // stops the thread, waiting up to 10 s

    void attach (StreamingSamplerVoice& voice);
    void detach (StreamingSamplerVoice& voice);
    int getNumVoices() const;

    // Audio thread, after a voice published its priority: wakes the thread if
    // it sleeps. Lock-free; a system call only for a sleeping thread.
    void requestRefill() noexcept;

    // Wakes the thread for a pass, whether it sleeps or not.
    void notify() noexcept;

    // One refill pass as run() makes it; lets tests drive refills without the
    // thread running.
    PassResult runPass();

    void run() override;

private:
    // A voice's priority is what it published at its last render, before any
    // of this thread's reads since; each read lowers it here by the frames it
    // delivered, as the voice's own next render will.
    struct Entry
    {
        StreamingSamplerVoice* voice;
        int publishedPriority;
        int deliveredSincePublished;
    };

    struct Candidate
    {
        juce::int64 priority;
        int position; // in the voice list: of equal priorities the later is served first
    };

    // Holds the list lock for attach and detach, counted while they wait, so a
    // busy pass can make way for them.
    struct ListAccess;

    juce::CriticalSection listLock;
    mutable std::atomic<int> listWaiters { 0 };
    // Set by requestRefill and taken at the start of each pass; `sleeping` is
    // set while the thread waits. Both sequentially consistent: a request made
    // while the thread goes to sleep is either seen by it or wakes it.
    std::atomic<bool> refillRequested { false };
    std::atomic<bool> sleeping { false };
    sem_t wake;
    std::vector<Entry> voices;
    std::vector<Candidate> candidates; // same capacity as voices: a pass never allocates
    juce::AudioBuffer<float> crossfadeScratch { 2, refillBlockSize };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SampleLoaderThread)
};
} // namespace streamingsampler
