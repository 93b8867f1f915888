/*
 * Builds the monospaced font and the open arrow as new objects without shared state, so calls are
 * independent of each other.
 */
#include "editor/korvane_OutputPanelStyle.h"

namespace korvane
{
juce::Font OutputPanelStyle::font (float height)
{
    return juce::Font (juce::Font::getDefaultMonospacedFontName(), height, juce::Font::plain);
}

juce::Path OutputPanelStyle::arrowPath (juce::Rectangle<float> zone, int direction)
{
    const auto width = juce::jmin (zone.getWidth(), 8.0f);
    const auto height = juce::jmin (zone.getHeight(), 5.0f);
    const juce::Rectangle<float> box (zone.getRight() - width, zone.getCentreY() - height / 2, width, height);

    juce::Path arrow;
    arrow.startNewSubPath (box.getBottomLeft());
    arrow.lineTo (box.getCentreX(), box.getY());
    arrow.lineTo (box.getBottomRight());
    // An odd direction turns the 8 x 5 arrow to 5 x 8 about the same centre, so it reaches 1.5
    // pixels above and below the box.
    arrow.applyTransform (juce::AffineTransform::rotation ((float) direction * juce::MathConstants<float>::halfPi,
                                                           box.getCentreX(), box.getCentreY()));
    return arrow;
}
} // namespace korvane
