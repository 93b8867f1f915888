#pragma once

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_LevelMeterTimer.h"
#include "editor/korvane_ProjectMixerChannelComponent.h"
#include "graph/korvane_ProcessorUnit.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <vector>

namespace korvane
{
// The mixer tab of the application: a strip for each instrument unit of the
// current unit graph and the "Master" strip at the right, rebuilt whenever the
// processor swaps in a new graph.
class ProjectMixerComponent : public juce::Component,
                              public ProjectMixerChannelComponent::Listener,
                              public PluginProcessorListener,
                              private LevelMeterTimer::Listener
{
public:
    explicit ProjectMixerComponent (PluginProcessor& processor);
    ~ProjectMixerComponent() override;

    // Rebuilds the strips from the processor's current units.
    void update();
    void clearChannelComponents();

    void processorGraphChanged (PluginProcessor*) override;
    void levelSliderValueChanged (ProjectMixerChannelComponent* strip, juce::Slider* slider) override;
    void panSliderValueChanged (ProjectMixerChannelComponent*, juce::Slider*) override {}

    void paint (juce::Graphics& g) override;
    void resized() override;

    // The unit a strip controls while it lives; none once it is gone. For
    // tests: a graph swap may release it at any moment.
    ProcessorUnit* findCurrentUnit (ProjectMixerChannelComponent* strip);

    ProjectMixerChannelComponent& getMasterStrip() noexcept { return masterStrip; }
    const std::vector<std::unique_ptr<ProjectMixerChannelComponent>>& getStrips() const noexcept { return strips; }
    LevelMeterTimer& getLevelMeterTimer() noexcept { return *levelMeterTimer; }

private:
    // Checks on every tick that each strip's unit still exists, and lets go of
    // those that went with an older graph.
    void timerCallback (LevelMeterTimer*) override;

    // A strip reaches its unit through the unit's link only, so neither the
    // strips nor their ticks hold the pending-graph lock, which the audio
    // thread takes to swap a graph in.
    using StripUnit = std::shared_ptr<ProcessorUnit::Link>;

    PluginProcessor& processor;
    LevelMeterTimer::Ptr levelMeterTimer;
    ProjectMixerChannelComponent masterStrip;
    std::vector<std::unique_ptr<ProjectMixerChannelComponent>> strips;
    std::map<ProjectMixerChannelComponent*, StripUnit> stripUnits;
    juce::Component stripArea;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProjectMixerComponent)
};
} // namespace korvane
