#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace korvane::test
{
// Runs the message loop until the condition holds or the time runs out (a
// generous limit: it only ends a test that would otherwise hang). True when
// the condition held.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 120000);

// Runs the message loop for a while, for what is posted to happen.
void pumpFor (int milliseconds);

// The colour of a pixel of a component as it paints itself.
juce::Colour pixelAt (juce::Component& component, int x, int y);

// Whether some pixel of the area (in the component) is within `tolerance` of
// the colour in each of red, green and blue.
bool areaContainsColour (juce::Component& component, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 24);
} // namespace korvane::test

namespace korvane::test
{
// Presses or releases a key of the (virtual) X display, as a user would: the
// window with the keyboard focus receives it. False when the display cannot.
bool sendKey (const char* keySymbolName, bool press);
} // namespace korvane::test
