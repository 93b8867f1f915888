#pragma once

#include "core/korvane_XmlReader.h"

#include <juce_core/juce_core.h>

#include <cstddef>

namespace korvane
{
// The text a plug-in host keeps as Korvane's state: the framework's encoding
// of the state's bytes, "LENGTH." and then six bits per character. The
// framework's decoder trusts the length blindly (a negative or huge one makes
// it allocate gigabytes or throw), so every text a host hands back is checked
// here before it reaches the decoder.
struct HostStateText
{
    // The framework's frame around the largest XML text read: no state comes
    // near it, as it holds the project's tree, not its files.
    static constexpr size_t maxStateBytes = XmlReader::maxBytes + 9;

    // Whether text (size bytes at most, up to its first zero byte, white
    // space at its end left out) is a whole, well-formed encoding of at most maxStateBytes: its length prefix
    // decimal digits only, and at least as many characters of the encoding's
    // alphabet after the dot as that length needs. The error says what is wrong.
    static juce::Result check (const char* text, size_t size);
};
} // namespace korvane
