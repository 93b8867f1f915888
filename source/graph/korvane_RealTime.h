#pragma once

// What a host calls in real time runs inside a function marked KORVANE_NONBLOCKING.
// Built with clang's RealtimeSanitizer (-fsanitize=realtime), every allocation,
// free, blocking lock, thread join, sleep and system call made inside such a
// function, however deep, stops the program with its stack; other builds ignore
// the mark.
#if defined(__clang__) && defined(__has_cpp_attribute)
 #if __has_cpp_attribute(clang::nonblocking)
  #define KORVANE_NONBLOCKING [[clang::nonblocking]]
 #endif
#endif
#ifndef KORVANE_NONBLOCKING
 #define KORVANE_NONBLOCKING
#endif

#include <utility>

namespace korvane
{
// Calls fn as a host's real-time thread would: for the tests that drive a
// processor's blocks by hand, so that the sanitizer checks them as well.
template <class Fn>
void callInRealTime (Fn&& fn) KORVANE_NONBLOCKING
{
    std::forward<Fn> (fn)();
}
} // namespace korvane
