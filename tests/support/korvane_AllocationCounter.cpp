/*
 * Counts heap allocations per thread by standing in for the C allocation functions and operator
 * new. Each hook adds to a thread-local total while the thread's flag is set, then passes the
 * request to the real allocator. An AllocationCounter sets that flag and remembers the total at
 * its start, so its count is a difference and the total is never reset. Where malloc is left
 * alone, only the operator new paths count.
 */
#include "support/korvane_AllocationCounter.h"

#include <cstdlib>
#include <new>

// The sanitizers' own malloc must stay in place: one of ours would hide every
// allocation from them (the realtime sanitizer's build says so by a definition).
#ifndef KORVANE_COUNT_MALLOC
 #if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  #define KORVANE_COUNT_MALLOC 0
 #else
  #define KORVANE_COUNT_MALLOC 1
 #endif
#endif

namespace
{
// Plain thread-locals with constant initialisation: reading them never allocates.
thread_local bool counting = false;
thread_local size_t allocations = 0;
} // namespace

#if KORVANE_COUNT_MALLOC
extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);

// Forwards to glibc's own entry point, since calling malloc by name here would recurse.
void* malloc (size_t size)
{
    if (counting)
        ++allocations;
    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    if (counting)
        ++allocations;
    return __libc_calloc (count, size);
}

void* realloc (void* p, size_t size)
{
    // Counts the call itself, whether or not the block has to move.
    if (counting)
        ++allocations;
    return __libc_realloc (p, size);
}
}
#endif

namespace
{
// operator new is counted here only where malloc is not, so nothing counts twice.
void* rawAllocate (size_t size)
{
#if KORVANE_COUNT_MALLOC
    // Goes past the counting malloc above, so one operator new adds one, not two.
    return __libc_malloc (size);
#else
    return std::malloc (size);
#endif
}

void* allocate (size_t size)
{
    if (counting)
        ++allocations;

    // operator new must return a non-null pointer even for zero bytes, which malloc need not do.
    if (size == 0)
        size = 1;

    if (auto* p = rawAllocate (size))
        return p;

    throw std::bad_alloc();
}

void* allocateAligned (size_t size, std::align_val_t alignment)
{
    if (counting)
        ++allocations;

    const auto align = (size_t) alignment;
    // Rounds up to a multiple of the alignment for aligned_alloc: 20 bytes at 16 become 35 / 16 *
    // 16 = 32, and 0 bytes become 16.
    const auto rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    if (auto* p = std::aligned_alloc (align, rounded))
        return p;

    throw std::bad_alloc();
}
} // namespace

void* operator new (size_t size) { return allocate (size); }
void* operator new[] (size_t size) { return allocate (size); }
void* operator new (size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new (size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (size_t size, std::align_val_t a) { return allocateAligned (size, a); }

// Every form can end in free, because malloc and aligned_alloc memory are both released that way.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, size_t) noexcept { std::free (p); }
void operator delete[] (void* p, size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { std::free (p); }

namespace korvane::test
{
AllocationCounter::AllocationCounter() noexcept
    : start (allocations), wasCounting (counting)
{
    counting = true;
}

AllocationCounter::~AllocationCounter()
{
    // Restores the earlier flag instead of clearing it, so an inner scope's end leaves an outer
    // one counting.
    counting = wasCounting;
}

size_t AllocationCounter::count() const noexcept
{
    return allocations - start;
}

bool AllocationCounter::countsMalloc() noexcept
{
    return KORVANE_COUNT_MALLOC != 0;
}
} // namespace korvane::test
