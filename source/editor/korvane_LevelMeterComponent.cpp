/*
 * Shows two channels of a level meter as coloured bars with held peak lines. Each tick of the
 * shared timer reads the levels into the channel records and asks for a repaint; paint converts
 * those records to decibels and then to rows. Gradients and the dimmed background are built on the
 * first paint and kept until the size changes.
 */
#include "editor/korvane_LevelMeterComponent.h"

#include <cmath>

namespace korvane
{
namespace
{
juce::int64 millisecondsSince1970()
{
    return juce::Time::currentTimeMillis();
}

juce::Colour dimmed (juce::Colour colour)
{
    // About a seventh, truncated: 255 becomes 36.
    const auto seventh = [] (juce::uint8 component) { return (juce::uint8) (int) ((float) component * 0.14285715f); };
    return juce::Colour (seventh (colour.getRed()), seventh (colour.getGreen()), seventh (colour.getBlue()), colour.getAlpha());
}

double toDecibels (float level)
{
    // Silence has no logarithm, so it gets the floor of -100 dB, which lies below the -60 dB
    // bottom edge.
    return level > 0.0f ? juce::jmax (-100.0, 20.0 * std::log10 ((double) level)) : -100.0;
}
} // namespace

LevelMeterComponent::LevelMeterComponent (LevelMeterTimer::Ptr t)
    : timer (std::move (t)),
      clock (millisecondsSince1970)
{
    coordinates.setXRange (0.0, 1.0);
    coordinates.setYRange (-60.0, 0.0);
    if (timer != nullptr)
        timer->addListener (this);
}

LevelMeterComponent::~LevelMeterComponent()
{
    if (timer != nullptr)
        timer->removeListener (this);
}

void LevelMeterComponent::timerCallback (LevelMeterTimer*)
{
    // Levels and peaks are cleared while hidden, so an old peak does not reappear when the meter
    // is shown again.
    if (! isShowing() || levelMeter == nullptr)
    {
        for (auto& channel : channels)
            channel.level = channel.peak = 0.0f;
        return;
    }

    bool active = false;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        auto& channel = channels[i];
        const auto now = clock();
        channel.lastUpdate = now;

        const auto x = juce::jmin (1.0f, levelMeter->getLevel ((int) i));
        active = active || x > 0.00001f;

        // An equal level also renews the hold. Once the hold has expired, the peak drops straight
        // to the current level without a new hold, and so follows a falling signal.
        if (x >= channel.peak)
        {
            channel.peak = x;
            channel.peakHeldUntil = now + peakHoldTime;
        }
        else if (now > channel.peakHeldUntil)
        {
            channel.peak = x;
        }

        channel.level = x;
    }

    if (active)
        repaint();
}

void LevelMeterComponent::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto height = getHeight();

    g.fillAll (backgroundColour);

    if (! levelGradient.has_value())
    {
        // Position 0 is the bottom and 1 the top. Over 60 dB, 0.5 is -30 dB and 0.75 is -15 dB,
        // where the middle colour is reached.
        juce::ColourGradient gradient (lowColour, 0.0f, (float) height, highColour, 0.0f, 0.0f, false);
        gradient.addColour (0.5, lowColour);
        gradient.addColour (0.75, middleColour);
        levelGradient = gradient;
    }

    if (! backgroundGradient.has_value())
    {
        auto gradient = *levelGradient;
        for (int i = 0; i < gradient.getNumColours(); ++i)
            gradient.setColour (i, dimmed (gradient.getColour (i)));
        backgroundGradient = gradient;
    }

    if (! backgroundImage.isValid() && width > 0 && height > 0)
    {
        backgroundImage = juce::Image (juce::Image::ARGB, width, height, true);
        juce::Graphics ig (backgroundImage);
        ig.setGradientFill (*backgroundGradient);
        ig.fillAll();
    }

    if (backgroundImage.isValid())
        g.drawImageAt (backgroundImage, 0, 0);

    g.setGradientFill (*levelGradient);
    const auto channelWidth = width / 2;
    for (int i = 0; i < (int) channels.size(); ++i)
    {
        const auto& channel = channels[(size_t) i];
        // The full height reaches past the bottom edge, where it is clipped.
        g.fillRect (i * channelWidth, coordinates.getYPixel (toDecibels (channel.level)), channelWidth, height);
        g.fillRect (i * channelWidth, coordinates.getYPixel (toDecibels (channel.peak)), channelWidth, 1);
    }

    g.setColour (backgroundColour);
    g.fillRect (channelWidth - 1, 0, 2, height);
}

void LevelMeterComponent::resized()
{
    coordinates.setSize (getWidth(), getHeight());
    // The gradients depend on the height and the image on both dimensions, so paint must rebuild
    // them.
    backgroundGradient.reset();
    levelGradient.reset();
    backgroundImage = {};
}
} // namespace korvane
