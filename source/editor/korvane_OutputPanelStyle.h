#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace korvane
{
// The few look-and-feel services the output panel, the console and the mixer
// draw with. They stand in for the dark look-and-feel's until that is the
// default one: the monospaced font of every editor component and its open arrow.
struct OutputPanelStyle
{
    // The editor's monospaced font at the given height.
    static juce::Font font (float height);

    // An open arrow in the rightmost min (zone width, 8) x min (zone height, 5)
    // pixels of the zone, vertically centred: "^" turned by direction x 90
    // degrees clockwise (1 ">", 2 "v", 3 "<").
    static juce::Path arrowPath (juce::Rectangle<float> zone, int direction);
};
} // namespace korvane
