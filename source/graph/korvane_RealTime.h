#pragma once

// What a host calls in real time runs inside a RealTimeScope. A program linked
// with LLVM's RealtimeSanitizer run-time library (the build configured with
// KORVANE_SANITIZE=realtime) then stops on every allocation, free, blocking
// lock, thread join, sleep and system call made inside it, however deep, with
// its stack. The sanitizer's entry points are weak references: without the
// library they are null and the scope costs a test of two pointers, so every
// build compiles the same objects, and a plug-in module finds the library in
// the program that loads it.
extern "C"
{
void __rtsan_realtime_enter() __attribute__ ((weak));
void __rtsan_realtime_exit() __attribute__ ((weak));
void __rtsan_disable() __attribute__ ((weak));
void __rtsan_enable() __attribute__ ((weak));
}

#include <utility>

namespace korvane
{
class RealTimeScope
{
public:
    RealTimeScope() noexcept
    {
        if (__rtsan_realtime_enter != nullptr)
            __rtsan_realtime_enter();
    }

    ~RealTimeScope()
    {
        if (__rtsan_realtime_exit != nullptr)
            __rtsan_realtime_exit();
    }

    RealTimeScope (const RealTimeScope&) = delete;
    RealTimeScope& operator= (const RealTimeScope&) = delete;
};

// Inside a RealTimeScope, a stretch the sanitizer does not check.
class RealTimeChecksOff
{
public:
    RealTimeChecksOff() noexcept
    {
        if (__rtsan_disable != nullptr)
            __rtsan_disable();
    }

    ~RealTimeChecksOff()
    {
        if (__rtsan_enable != nullptr)
            __rtsan_enable();
    }

    RealTimeChecksOff (const RealTimeChecksOff&) = delete;
    RealTimeChecksOff& operator= (const RealTimeChecksOff&) = delete;
};

// Calls fn as a host's real-time thread would: for the tests that drive a
// processor's blocks by hand, so that the sanitizer checks them as well.
template <class Fn>
void callInRealTime (Fn&& fn)
{
    const RealTimeScope realTime;
    std::forward<Fn> (fn)();
}
} // namespace korvane
