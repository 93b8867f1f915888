#pragma once

#include <v8.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace korvane::scripting::js
{
// What every holder of an isolate takes before the engine's own lock: a lock
// of our own, which, unlike the engine's, can be tried. The audio thread only
// ever tries it, so it never waits for a run, a job or a compile. Recursive for
// the thread that holds it. One per isolate, owned by the isolate's Context and
// found through the isolate's data slot.
class IsolateMutex
{
public:
    static constexpr uint32_t dataSlot = 1;

    // Makes this the mutex of the isolate (null detaches it).
    void attach (v8::Isolate* isolate) noexcept;
    static IsolateMutex* of (v8::Isolate* isolate) noexcept;

    // Takes the mutex (waiting, or only when it is free at once); true when held.
    bool lock (bool wait) noexcept;

    // Takes the mutex, waiting no longer than `limit`; true when held. For
    // offline rendering only: it looks again every fraction of a millisecond.
    bool lockWithin (std::chrono::milliseconds limit) noexcept;
    void unlock() noexcept;

    bool isHeldByCurrentThread() const noexcept { return owner.load (std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    friend class IsolateUnlock;

    // Enters again on the thread that holds it, or takes it when `take` does.
    template <class Take>
    bool acquire (Take&& take) noexcept;

    std::mutex mutex;
    std::atomic<std::thread::id> owner {};
    int depth = 0; // touched only by the owner
};

// The isolate lock (v8::Locker) behind the isolate's IsolateMutex. Every holder
// takes it through this class: in the ThreadSanitizer build it also tells the
// sanitizer about the ordering the engine's own (uninstrumented) lock gives, so
// data guarded by the isolate lock is not reported as racing.
class IsolateLock
{
public:
    // Waits for the lock.
    explicit IsolateLock (v8::Isolate* isolate);

    // Takes the lock only when nobody else holds it; isLocked() tells.
    IsolateLock (v8::Isolate* isolate, std::try_to_lock_t);

    // Waits for the lock no longer than `limit`; isLocked() tells.
    IsolateLock (v8::Isolate* isolate, std::chrono::milliseconds limit);

    ~IsolateLock();

    bool isLocked() const noexcept { return locker.has_value(); }

    IsolateLock (const IsolateLock&) = delete;
    IsolateLock& operator= (const IsolateLock&) = delete;

private:
    void take();

    v8::Isolate* isolate;
    IsolateMutex* mutex;
    std::optional<v8::Locker> locker;
};

// Lets go of the isolate lock the calling thread holds (however deeply) for as
// long as it lives, and takes it back, waiting, when it goes. For work that
// needs nothing of the engine and may take long, inside a script call.
class IsolateUnlock
{
public:
    explicit IsolateUnlock (v8::Isolate* isolate);
    ~IsolateUnlock();

    IsolateUnlock (const IsolateUnlock&) = delete;
    IsolateUnlock& operator= (const IsolateUnlock&) = delete;

private:
    v8::Isolate* isolate;
    IsolateMutex* mutex;
    int depth = 0;
    std::optional<v8::Unlocker> unlocker;
};
} // namespace korvane::scripting::js
