#pragma once

#include <v8.h>

#include <atomic>
#include <cstddef>
#include <functional>

namespace korvane::scripting::js
{
// The backing stores of one isolate's script buffers, all together held to a
// budget. An allocation beyond it fails, which the engine turns into a
// RangeError the script can catch, instead of taking the process down when
// memory or address space runs out.
class ArrayBufferAllocator final : public v8::ArrayBuffer::Allocator
{
public:
    // `refused` is called (on the thread that asked, inside the engine) when
    // an allocation is turned down.
    ArrayBufferAllocator (size_t budgetBytes, std::function<void()> refused = {});

    void* Allocate (size_t length) override;
    void* AllocateUninitialized (size_t length) override;
    void Free (void* data, size_t length) override;
    void* Reallocate (void* data, size_t oldLength, size_t newLength) override;

    size_t getBudget() const noexcept { return budget; }
    size_t getBytesInUse() const noexcept { return inUse.load (std::memory_order_relaxed); }

private:
    bool reserve (size_t length) noexcept;
    void release (size_t length) noexcept;

    const size_t budget;
    std::function<void()> refused;
    std::atomic<size_t> inUse { 0 };
};
} // namespace korvane::scripting::js
