#pragma once

#include "editor/korvane_CoordinateSystem.h"
#include "editor/korvane_LevelMeterComponent.h"
#include "editor/korvane_LevelMeterTimer.h"
#include "graph/korvane_LevelMeter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace korvane
{
class ProjectMixerChannelComponent;

// The peak readout of a strip: a click resets it.
class ProjectMixerChannelPeakLabel : public juce::Label
{
public:
    explicit ProjectMixerChannelPeakLabel (ProjectMixerChannelComponent& strip);
    void mouseUp (const juce::MouseEvent& event) override;

private:
    ProjectMixerChannelComponent& strip;
};

// The name bar of a strip: a name too wide for it loses characters from the
// middle, with "..." in their place.
class ProjectMixerChannelNameLabel : public juce::Component
{
public:
    explicit ProjectMixerChannelNameLabel (const juce::String& name);

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::String getText() const { return text.getText(); }

    juce::AttributedString text;
    juce::Font font;
};

// One vertical strip of the mixer: a gain slider in decibels, a two-channel
// meter with its scale, a peak readout and the unit's name.
class ProjectMixerChannelComponent : public juce::Component,
                                     public juce::Timer,
                                     public LevelMeterTimer::Listener,
                                     public juce::Slider::Listener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void levelSliderValueChanged (ProjectMixerChannelComponent* strip, juce::Slider* slider) = 0;
        virtual void panSliderValueChanged (ProjectMixerChannelComponent* strip, juce::Slider* slider) = 0;
    };

    // The slider's top: +6 dB, computed as the product does (6 * 0.05 in double).
    static double maximumGain() noexcept;

    // The slider's text for a linear gain, and the gain for a typed text.
    static juce::String textFromValue (double value);
    static double valueFromText (const juce::String& text);

    ProjectMixerChannelComponent (const juce::String& name, LevelMeterTimer::Ptr timer);
    ~ProjectMixerChannelComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void timerCallback() override;
    void timerCallback (LevelMeterTimer*) override;
    void sliderValueChanged (juce::Slider* slider) override;

    LevelMeter::Ptr levelMeter;
    LevelMeterTimer::Ptr levelMeterTimer;
    std::unique_ptr<LevelMeterComponent> meter;
    std::unique_ptr<ProjectMixerChannelNameLabel> nameLabel;
    std::unique_ptr<ProjectMixerChannelPeakLabel> peakLabel;
    std::unique_ptr<juce::Slider> levelSlider;
    float peak = 0.0f;
    CoordinateSystem coordinates;
    const std::vector<int> scaleTicks { 0, 3, 6, 9, 12, 15, 18, 21, 24, 30, 35, 40, 45, 50, 60 };
    std::vector<int> tickPositions;
    juce::Font scaleFont;
    juce::Array<Listener*> listeners;

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (ProjectMixerChannelComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProjectMixerChannelComponent)
};
} // namespace korvane
