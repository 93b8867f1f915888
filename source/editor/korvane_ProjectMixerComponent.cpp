/*
 * Lays out a master strip and one strip for each instrument in the processor's graph, and writes
 * their slider values to the matching gains. A graph change rebuilds all instrument strips. Each
 * strip is tied to its unit by a link rather than a plain pointer, since a unit can go away before
 * its strip does. The shared level timer drives the strips' meters and also the check that drops
 * dead links, after which a strip's slider has no effect until the next rebuild.
 */
#include "editor/korvane_ProjectMixerComponent.h"

namespace korvane
{
ProjectMixerComponent::ProjectMixerComponent (PluginProcessor& p)
    : processor (p),
      levelMeterTimer (new LevelMeterTimer()),
      masterStrip ("Master", levelMeterTimer)
{
    addAndMakeVisible (stripArea);

    // The strip and its meter component hold separate pointers, which must be set and cleared
    // together.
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
    // The strips leave their parent before they are destroyed. The link map uses their addresses
    // as keys, so it must be emptied along with them.
    for (auto& strip : strips)
        stripArea.removeChildComponent (strip.get());
    strips.clear();
    stripUnits.clear();
}

void ProjectMixerComponent::update()
{
    clearChannelComponents();

    // What the strips show, copied while the lock keeps the units' graph
    // current; the strips are made once it is released, so that a graph swap
    // on the audio thread never waits for them.
    struct Instrument
    {
        juce::String name;
        LevelMeter::Ptr meter;
        float gain;
        StripUnit link;
    };
    std::vector<Instrument> instruments;
    {
        const juce::ScopedLock sl (processor.pendingGraphLock);
        for (auto* unit : processor.getProcessorUnits())
            if (unit != nullptr && unit->isInstrument())
                instruments.push_back ({ unit->getName(), unit->meter, unit->level.gain.load(), unit->getLink() });
    }

    for (auto& instrument : instruments)
    {
        auto strip = std::make_unique<ProjectMixerChannelComponent> (instrument.name, levelMeterTimer);
        strip->levelMeter = instrument.meter;
        strip->meter->levelMeter = instrument.meter;

        // Taken before the move below, which leaves the local pointer empty.
        auto* added = strip.get();
        strips.push_back (std::move (strip));
        stripUnits[added] = std::move (instrument.link);

        added->listeners.addIfNotAlreadyThere (this);
        stripArea.addAndMakeVisible (*added);
        // Shows the gain the unit already has; a notification would send it back through
        // levelSliderValueChanged.
        added->levelSlider->setValue ((double) instrument.gain, juce::dontSendNotification);
    }

    // The component's size is unchanged, so the new strips would otherwise stay without bounds.
    resized();
}

ProcessorUnit* ProjectMixerComponent::findCurrentUnit (ProjectMixerChannelComponent* strip)
{
    ProcessorUnit* found = nullptr;
    // The master strip has no entry, and a dropped link is null; both give a null result, as does
    // a link that does not run the function.
    if (const auto entry = stripUnits.find (strip); entry != stripUnits.end() && entry->second != nullptr)
        entry->second->call ([&found] (ProcessorUnit& unit) { found = &unit; });
    return found;
}

void ProjectMixerComponent::timerCallback (LevelMeterTimer*)
{
    for (auto& [strip, link] : stripUnits)
    {
        // A link already dropped is skipped. The entry itself stays, so the map is not altered
        // while it is walked.
        if (link == nullptr || link->isAlive())
            continue;

        // Gone with an older graph: nothing writes it again, and its meter,
        // which nobody updates any more, shows nothing.
        link = nullptr;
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

    // The master strip controls the processor's own gain and is not in the link map.
    if (strip == &masterStrip)
    {
        processor.level.gain.store (gain);
        return;
    }

    if (const auto entry = stripUnits.find (strip); entry != stripUnits.end() && entry->second != nullptr)
        entry->second->call ([gain] (ProcessorUnit& unit) { unit.level.gain.store (gain); });
}

void ProjectMixerComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e1e));
}

void ProjectMixerComponent::resized()
{
    // The area is at least 200 high, so in a lower window the strips are cut off at the bottom
    // instead of being squeezed.
    stripArea.setBounds (4, 0, getWidth() - 4, juce::jmax (getHeight() - 5, 200));
    masterStrip.setBounds (stripArea.getWidth() - 100, 0, 100, stripArea.getHeight());

    for (size_t i = 0; i < strips.size(); ++i)
        strips[i]->setBounds ((int) i * 103, 0, 100, stripArea.getHeight());
}
} // namespace korvane
