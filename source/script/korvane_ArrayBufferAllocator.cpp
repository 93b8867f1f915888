/*
 * Charges each request to one atomic counter before taking memory from the C heap, and gives the
 * charge back when the heap refuses. Allocations and a growing Reallocate go through reserve
 * first, so the counter stays within the budget. Free and a shrinking Reallocate subtract the
 * lengths the caller passes, which must match what was charged.
 */
#include "script/korvane_ArrayBufferAllocator.h"

#include <cstdlib>
#include <cstring>

namespace korvane::scripting::js
{
ArrayBufferAllocator::ArrayBufferAllocator (size_t budgetBytes, std::function<void()> refusedCallback)
    : budget (budgetBytes), refused (std::move (refusedCallback))
{
}

bool ArrayBufferAllocator::reserve (size_t length) noexcept
{
    auto current = inUse.load (std::memory_order_relaxed);
    do
    {
        // Comparing with what is left avoids an overflow in current + length. With 100 of 128
        // bytes in use, 28 fits and 29 is refused.
        if (length > budget - current)
        {
            if (refused)
                refused();
            return false;
        }
    } while (! inUse.compare_exchange_weak (current, current + length, std::memory_order_relaxed));

    return true;
}

void ArrayBufferAllocator::release (size_t length) noexcept
{
    inUse.fetch_sub (length, std::memory_order_relaxed);
}

void* ArrayBufferAllocator::Allocate (size_t length)
{
    if (! reserve (length))
        return nullptr;

    // Zero-length buffers still need a distinct pointer.
    auto* data = std::calloc (length == 0 ? 1 : length, 1);
    if (data == nullptr)
        release (length);
    return data;
}

void* ArrayBufferAllocator::AllocateUninitialized (size_t length)
{
    if (! reserve (length))
        return nullptr;

    auto* data = std::malloc (length == 0 ? 1 : length);
    if (data == nullptr)
        release (length);
    return data;
}

void ArrayBufferAllocator::Free (void* data, size_t length)
{
    std::free (data);
    release (length);
}

void* ArrayBufferAllocator::Reallocate (void* data, size_t oldLength, size_t newLength)
{
    // Only the difference is charged: growing from 100 to 160 reserves 60. If realloc fails, the
    // old block and its 100 stay, so just the 60 goes back.
    if (newLength > oldLength && ! reserve (newLength - oldLength))
        return nullptr;

    auto* moved = std::realloc (data, newLength == 0 ? 1 : newLength);
    if (moved == nullptr)
    {
        if (newLength > oldLength)
            release (newLength - oldLength);
        return nullptr;
    }

    if (newLength > oldLength)
        std::memset (static_cast<char*> (moved) + oldLength, 0, newLength - oldLength);
    else
        release (oldLength - newLength);
    return moved;
}
} // namespace korvane::scripting::js
