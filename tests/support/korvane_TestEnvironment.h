#pragma once

#include <juce_core/juce_core.h>

#include <filesystem>
#include <functional>

namespace korvane::test
{
// The private folder of this test program; HOME and the XDG folders lie inside it.
std::filesystem::path testRoot();

// An empty folder of that name inside the test root, emptied if it existed.
juce::File freshTestFolder (const juce::String& name);

// Runs the message loop in short slices until the condition holds; false when
// it never did. The limits are far above what a slow machine needs: they only
// end a broken test.
bool runMessageLoopUntil (const std::function<bool()>& condition, int limitMs);
} // namespace korvane::test
