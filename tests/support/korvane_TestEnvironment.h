#pragma once

#include <juce_core/juce_core.h>

#include <filesystem>

namespace korvane::test
{
// The private folder of this test program; HOME and the XDG folders lie inside it.
std::filesystem::path testRoot();

// An empty folder of that name inside the test root, emptied if it existed.
juce::File freshTestFolder (const juce::String& name);
} // namespace korvane::test
