#pragma once

#include <juce_osc/juce_osc.h>

#include <cstddef>
#include <optional>

namespace korvane
{
// Reads one OSC datagram off the network. Anyone who can reach the port can
// send one, so every byte is checked against the OSC 1.0 grammar before any
// framework object is made from it: the address pattern (printable ASCII from
// '/', no blank or '#'), NUL termination and zero padding to four bytes, the
// type tags the framework's argument holds (i, f, s, b, r), every argument and
// bundle element within its enclosing size, strings that are valid UTF-8, and
// at most `maxBundleDepth` bundles inside one another (the outermost counted).
struct OSCDatagram
{
    // Larger than any UDP payload.
    static constexpr size_t maxSize = 65536;
    static constexpr int maxBundleDepth = 8;

    // The message or bundle the datagram holds, or nothing when it breaks the
    // grammar anywhere.
    static std::optional<juce::OSCBundle::Element> read (const void* data, size_t size);
};
} // namespace korvane
