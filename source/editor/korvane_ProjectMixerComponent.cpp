#include "editor/korvane_ProjectMixerComponent.h"

namespace korvane
{
ProjectMixerComponent::ProjectMixerComponent (PluginProcessor& p)
    : processor (p),
      levelMeterTimer (new LevelMeterTimer()),
      masterStrip ("Master", levelMeterTimer)
{
    addAndMakeVisible (stripArea);

    masterStrip.levelMeter = processor.levelMeter;
    masterStrip.meter->levelMeter = processor.levelMeter;

    stripArea.addAndMakeVisible (masterStrip);
    masterStrip.listeners.addIfNotAlreadyThere (this);
    processor.addListener (this);

    levelMeterTimer->addListener (this);
}

ProjectMixerComponent::~ProjectMixerComponent()
{
    levelMeterTimer->removeListener (this);
    clearChannelComponents();
    processor.removeListener (this);
    masterStrip.listeners.removeFirstMatchingValue (this);
}

void ProjectMixerComponent::clearChannelComponents()
{
    for (auto& strip : strips)
        stripArea.removeChildComponent (strip.get());
    strips.clear();
    stripUnits.clear();
}

void ProjectMixerComponent::update()
{
    clearChannelComponents();

    {
        // The units stay alive while the lock keeps their graph current.
        const juce::ScopedLock sl (processor.pendingGraphLock);
        for (auto* unit : processor.getProcessorUnits())
        {
            if (unit == nullptr || ! unit->isInstrument())
                continue;

            auto strip = std::make_unique<ProjectMixerChannelComponent> (unit->getName(), levelMeterTimer);
            strip->levelMeter = unit->meter;
            strip->meter->levelMeter = unit->meter;

            auto* added = strip.get();
            strips.push_back (std::move (strip));
            stripUnits[added] = { unit, unit };

            added->listeners.addIfNotAlreadyThere (this);
            stripArea.addAndMakeVisible (*added);
            added->levelSlider->setValue ((double) unit->level.gain.load(), juce::dontSendNotification);
        }
    }

    resized();
}

ProcessorUnit* ProjectMixerComponent::findCurrentUnit (ProjectMixerChannelComponent* strip)
{
    return findCurrentUnit (strip, processor.getProcessorUnits());
}

ProcessorUnit* ProjectMixerComponent::findCurrentUnit (ProjectMixerChannelComponent* strip, const juce::Array<ProcessorUnit*>& current) const
{
    const auto found = stripUnits.find (strip);
    if (found == stripUnits.end() || found->second.unit == nullptr)
        return nullptr;

    // Only a unit of the current graph is alive for sure; the reference tells
    // it from a newer unit that happens to live at the same address.
    if (! current.contains (found->second.unit) || found->second.reference.get() != found->second.unit)
        return nullptr;

    return found->second.unit;
}

void ProjectMixerComponent::timerCallback (LevelMeterTimer*)
{
    const juce::ScopedLock sl (processor.pendingGraphLock);
    const auto current = processor.getProcessorUnits();
    for (auto& [strip, stripUnit] : stripUnits)
    {
        if (stripUnit.unit == nullptr || findCurrentUnit (strip, current) != nullptr)
            continue;

        // Gone with a newer graph: nothing writes it again, and its meter, which
        // nobody updates any more, shows nothing.
        stripUnit = {};
        strip->levelMeter = nullptr;
        strip->meter->levelMeter = nullptr;
    }
}

void ProjectMixerComponent::processorGraphChanged (PluginProcessor*)
{
    update();
}

void ProjectMixerComponent::levelSliderValueChanged (ProjectMixerChannelComponent* strip, juce::Slider* slider)
{
    const auto gain = juce::jmax (0.0f, (float) slider->getValue());

    if (strip == &masterStrip)
    {
        processor.level.gain.store (gain);
        return;
    }

    const juce::ScopedLock sl (processor.pendingGraphLock);
    if (auto* unit = findCurrentUnit (strip))
        unit->level.gain.store (gain);
}

void ProjectMixerComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e1e));
}

void ProjectMixerComponent::resized()
{
    stripArea.setBounds (4, 0, getWidth() - 4, juce::jmax (getHeight() - 5, 200));
    masterStrip.setBounds (stripArea.getWidth() - 100, 0, 100, stripArea.getHeight());

    for (size_t i = 0; i < strips.size(); ++i)
        strips[i]->setBounds ((int) i * 103, 0, 100, stripArea.getHeight());
}
} // namespace korvane
