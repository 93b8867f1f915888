#pragma once

#include "editor/korvane_CoordinateSystem.h"
#include "editor/korvane_LevelMeterTimer.h"
#include "graph/korvane_LevelMeter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <optional>

namespace korvane
{
// Two channel levels of a LevelMeter as bars from -60 dB to 0 dB, each with a
// line that holds its peak for a second. Driven by the mixer's shared timer.
class LevelMeterComponent : public juce::Component,
                            public LevelMeterTimer::Listener
{
public:
    explicit LevelMeterComponent (LevelMeterTimer::Ptr timer);
    ~LevelMeterComponent() override;

    void timerCallback (LevelMeterTimer*) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    struct Channel
    {
        float level = 0.0f;
        float peak = 0.0f;
        juce::int64 lastUpdate = 0;
        juce::int64 peakHeldUntil = 0;
    };

    const Channel& getChannel (int index) const noexcept { return channels[(size_t) index]; }

    LevelMeter::Ptr levelMeter;
    LevelMeterTimer::Ptr timer;

    const juce::Colour backgroundColour { 0xff111111 };
    const juce::Colour lowColour { 0xff4cdd65 };
    const juce::Colour middleColour { 0xffffd400 };
    const juce::Colour highColour { 0xffff9800 };

    const juce::int64 peakHoldTime = 1000;

    // Milliseconds since 1970; tests set their own clock.
    std::function<juce::int64()> clock;

    // The row of a level in decibels within the meter.
    int getYForDecibels (double decibels) const noexcept { return coordinates.getYPixel (decibels); }

private:
    std::optional<juce::ColourGradient> backgroundGradient, levelGradient;
    juce::Image backgroundImage;
    CoordinateSystem coordinates;
    std::array<Channel, 2> channels {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeterComponent)
};
} // namespace korvane
