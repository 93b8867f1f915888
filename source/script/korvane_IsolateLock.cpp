#include "script/korvane_IsolateLock.h"

#include <utility>

namespace korvane::scripting::js
{
void IsolateMutex::attach (v8::Isolate* isolate) noexcept
{
    isolate->SetData (dataSlot, this);
}

IsolateMutex* IsolateMutex::of (v8::Isolate* isolate) noexcept
{
    return static_cast<IsolateMutex*> (isolate->GetData (dataSlot));
}

template <class Take>
bool IsolateMutex::acquire (Take&& take) noexcept
{
    if (isHeldByCurrentThread())
    {
        ++depth;
        return true;
    }

    if (! take())
        return false;

    owner.store (std::this_thread::get_id(), std::memory_order_relaxed);
    depth = 1;
    return true;
}

bool IsolateMutex::lock (bool wait) noexcept
{
    return acquire ([this, wait] {
        if (! wait)
            return mutex.try_lock();
        mutex.lock();
        return true;
    });
}

bool IsolateMutex::lockWithin (std::chrono::milliseconds limit) noexcept
{
    // Tries rather than a timed lock: ThreadSanitizer does not see a lock
    // taken by the clock wait the standard library's timed mutex uses.
    return acquire ([this, end = std::chrono::steady_clock::now() + limit] {
        while (! mutex.try_lock())
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        return true;
    });
}

void IsolateMutex::unlock() noexcept
{
    if (--depth > 0)
        return;

    owner.store ({}, std::memory_order_relaxed);
    mutex.unlock();
}

//==============================================================================
IsolateLock::IsolateLock (v8::Isolate* i) : isolate (i), mutex (IsolateMutex::of (i))
{
    if (mutex != nullptr)
        mutex->lock (true);
    take();
}

IsolateLock::IsolateLock (v8::Isolate* i, std::try_to_lock_t) : isolate (i), mutex (IsolateMutex::of (i))
{
    // Whoever holds the engine's lock holds the mutex first, so with the mutex
    // the engine's lock is free (or this thread's already).
    if (mutex != nullptr ? mutex->lock (false) : v8::Locker::IsLocked (isolate))
        take();
}

IsolateLock::IsolateLock (v8::Isolate* i, std::chrono::milliseconds limit) : isolate (i), mutex (IsolateMutex::of (i))
{
    if (mutex != nullptr ? mutex->lockWithin (limit) : v8::Locker::IsLocked (isolate))
        take();
}

void IsolateLock::take()
{
    locker.emplace (isolate);
}

IsolateLock::~IsolateLock()
{
    if (! locker.has_value())
        return;

    locker.reset();
    if (mutex != nullptr)
        mutex->unlock();
}

//==============================================================================
IsolateUnlock::IsolateUnlock (v8::Isolate* i) : isolate (i), mutex (IsolateMutex::of (i))
{
    // The engine's lock goes first and comes back last, so nobody holds it
    // without the mutex.
    unlocker.emplace (isolate);

    if (mutex != nullptr && mutex->isHeldByCurrentThread())
    {
        depth = std::exchange (mutex->depth, 0);
        mutex->owner.store ({}, std::memory_order_relaxed);
        mutex->mutex.unlock();
    }
}

IsolateUnlock::~IsolateUnlock()
{
    if (depth > 0)
    {
        mutex->mutex.lock();
        mutex->owner.store (std::this_thread::get_id(), std::memory_order_relaxed);
        mutex->depth = depth;
    }

    unlocker.reset();
}
} // namespace korvane::scripting::js
