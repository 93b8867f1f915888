#pragma once

#include <juce_core/juce_core.h>

namespace korvane::test
{
// The console's text with the time stamps of its lines taken out.
juce::String withoutTimeStamps (const juce::String& consoleText);

// The main script of one save in a run of saves: a script that logs a line of
// its own, or, every fifth, one with a syntax error at line 2 whose text is its
// own; and exactly what the console shows of its run.
struct SavedScript
{
    juce::String text;
    juce::String consoleText;
};

SavedScript savedScript (int save);
} // namespace korvane::test
