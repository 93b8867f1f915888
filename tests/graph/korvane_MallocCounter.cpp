/*
 * Interposes malloc, calloc and realloc, which bump a thread-local tally while that thread's flag
 * is set and then forward to the __libc_ entry points. A MallocCounter scope raises the flag and
 * keeps the tally it started from. Its count is the difference, so the tally never needs
 * resetting.
 */
#include "korvane_MallocCounter.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define KORVANE_COUNT_MALLOC 0
#else
 #define KORVANE_COUNT_MALLOC 1
#endif

namespace
{
// Plain thread-locals with constant initialisation: reading them never allocates.
thread_local bool countingMallocs = false;
thread_local size_t mallocs = 0;
} // namespace

#if KORVANE_COUNT_MALLOC
extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);

void* malloc (size_t size)
{
    if (countingMallocs)
        ++mallocs;

    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    if (countingMallocs)
        ++mallocs;

    return __libc_calloc (count, size);
}

void* realloc (void* p, size_t size)
{
    if (countingMallocs)
        ++mallocs;

    return __libc_realloc (p, size);
}
}
#endif

namespace korvane::test
{
MallocCounter::MallocCounter() noexcept
    : start (mallocs), wasCounting (countingMallocs)
{
    countingMallocs = true;
}

MallocCounter::~MallocCounter()
{
    // Restoring the saved flag, rather than clearing it, lets an outer scope go on counting after
    // a nested one ends.
    countingMallocs = wasCounting;
}

bool MallocCounter::isAvailable() noexcept
{
    return KORVANE_COUNT_MALLOC != 0;
}

size_t MallocCounter::count() const noexcept
{
    return mallocs - start;
}
} // namespace korvane::test
