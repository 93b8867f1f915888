#pragma once

#include <cstddef>

namespace korvane::test
{
// Counts heap allocations made on the calling thread while a scope is alive, so
// tests can show that audio-thread code does not allocate: operator new in
// every build, and malloc, calloc and realloc too (JUCE's audio and MIDI
// buffers allocate through malloc) where the build does not replace malloc
// itself, that is outside the sanitizer builds.
//
//     AllocationCounter counter;
//     renderBlocks();
//     EXPECT_EQ (counter.count(), 0u);
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    size_t count() const noexcept;

    // Whether malloc and its relatives are counted in this build.
    static bool countsMalloc() noexcept;

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

private:
    size_t start;
    bool wasCounting;
};
} // namespace korvane::test
