#pragma once

#include <cstddef>

namespace korvane::test
{
// Counts malloc, calloc and realloc calls made on the calling thread while a scope
// is alive. JUCE's audio and MIDI buffers allocate through malloc, which the
// operator-new counter does not see. Sanitizer builds replace malloc themselves,
// so there the counter is not available and counts nothing.
class MallocCounter
{
public:
    MallocCounter() noexcept;
    ~MallocCounter();

    static bool isAvailable() noexcept;
    size_t count() const noexcept;

    MallocCounter (const MallocCounter&) = delete;
    MallocCounter& operator= (const MallocCounter&) = delete;

private:
    size_t start;
    bool wasCounting;
};
} // namespace korvane::test
