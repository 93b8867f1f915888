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

    // The unit a strip controls while it is still part of the current unit
    // graph; none once a newer graph removed it. Hold the processor's
    // pending-graph lock while using it.
    ProcessorUnit* findCurrentUnit (ProjectMixerChannelComponent* strip);

    ProjectMixerChannelComponent& getMasterStrip() noexcept { return masterStrip; }
    const std::vector<std::unique_ptr<ProjectMixerChannelComponent>>& getStrips() const noexcept { return strips; }
    LevelMeterTimer& getLevelMeterTimer() noexcept { return *levelMeterTimer; }

private:
    ProcessorUnit* findCurrentUnit (ProjectMixerChannelComponent* strip, const juce::Array<ProcessorUnit*>& current) const;

    // Checks on every tick that each strip's unit still exists, and lets go of
    // those a newer graph removed.
    void timerCallback (LevelMeterTimer*) override;

    struct StripUnit
    {
        ProcessorUnit* unit = nullptr;
        juce::WeakReference<ProcessorUnit> reference;
    };

    PluginProcessor& processor;
    LevelMeterTimer::Ptr levelMeterTimer;
    ProjectMixerChannelComponent masterStrip;
    std::vector<std::unique_ptr<ProjectMixerChannelComponent>> strips;
    std::map<ProjectMixerChannelComponent*, StripUnit> stripUnits;
    juce::Component stripArea;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProjectMixerComponent)
};
} // namespace korvane
