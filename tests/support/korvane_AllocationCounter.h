#pragma once

#include <cstddef>

namespace korvane::test
{
// Counts heap allocations made through operator new on the calling thread while
// a scope is alive, so tests can show that audio-thread code does not allocate.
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

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

private:
    size_t start;
    bool wasCounting;
};
} // namespace korvane::test
