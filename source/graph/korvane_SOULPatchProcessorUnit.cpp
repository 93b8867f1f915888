#include "graph/korvane_SOULPatchProcessorUnit.h"

#include "processors/korvane_ScriptMidiMessage.h"
#include "script/korvane_SOULPatch.h"

#include <thread>

namespace korvane
{
SOULPatchProcessorUnit::SOULPatchProcessorUnit (scripting::js::SOULPatch& patch)
    : ProcessorUnit (patch.getIdentifier().value_or (0), juce::String::fromUTF8 (patch.getName().c_str()),
                     BusesProperties()
                         .withInput ("Input 1-2", juce::AudioChannelSet::stereo(), true)
                         .withOutput ("Output 1-2", juce::AudioChannelSet::stereo(), true)),
      patchFile (juce::String::fromUTF8 (patch.getFile().c_str())),
      scriptUnit (&patch)
{
    unitMidi.ensureSize (16384);

    // The patch may outlive the unit: the callback finds it gone then.
    patch.setParametersChangedCallback ([link = getLink()] (const std::map<std::string, float>& values,
                                                            const std::set<std::string>& changedIds) {
        link->call ([&] (ProcessorUnit& unit) {
            static_cast<SOULPatchProcessorUnit&> (unit).parametersChanged (values, changedIds);
        });
    });
}

SOULPatchProcessorUnit::~SOULPatchProcessorUnit()
{
    // The parameter handler reaches this unit's own members.
    unlink();
}

void SOULPatchProcessorUnit::parametersChanged (const std::map<std::string, float>& values,
                                                const std::set<std::string>& changedIds)
{
    if (scriptUnit.get() == nullptr)
        return;

    const auto current = getItem();
    auto* patch = current != nullptr ? current->getPatch() : nullptr;
    if (patch == nullptr)
        return;

    const juce::ScopedLock pl (patch->getParameterLock());
    for (auto* parameter : patch->getPatchParameters())
        if (changedIds.count (parameter->id) != 0)
            if (const auto value = values.find (parameter->id); value != values.end())
                parameter->setValue (value->second);
}

void SOULPatchProcessorUnit::stopPlaying() noexcept
{
    playing.store (nullptr);
    // A block that took the pointer before the store ends soon: blocks are short.
    while (rendering.load())
        std::this_thread::yield();
}

void SOULPatchProcessorUnit::setItem (ScriptSOULProcessor::Item newItem)
{
    // The previous item goes after the lock: destroying an instance may wait
    // for its compile to end.
    {
        const juce::ScopedLock sl (getCallbackLock());
        if (newItem == item)
            return;
        stopPlaying();
        std::swap (item, newItem);
        // Played from the next block, as given: update() prepares it.
        playing.store (item.get());
    }
}

ScriptSOULProcessor::Item SOULPatchProcessorUnit::getItem() const
{
    const juce::ScopedLock sl (getCallbackLock());
    return item;
}

bool SOULPatchProcessorUnit::holdsInstance (const juce::AudioPluginInstance* instance) const
{
    const juce::ScopedLock sl (getCallbackLock());
    return item != nullptr && item->instance.get() == instance;
}

void SOULPatchProcessorUnit::update()
{
    const juce::ScopedLock sl (getCallbackLock());
    if (item == nullptr)
        return;

    // Prepared while no block plays it; blocks meanwhile pass their input through.
    stopPlaying();

    auto& instance = *item->instance;
    const auto rate = getSampleRate();
    const auto blockSize = getBlockSize();
    if (rate > 0.0 && blockSize > 0)
    {
        instance.setPlayConfigDetails (getTotalNumInputChannels(), getTotalNumOutputChannels(), rate, blockSize);
        instance.prepareToPlay (rate, blockSize);
    }

    // After preparing: a compile the instance took meanwhile may have changed it.
    description = instance.getPluginDescription();
    instrument = description.isInstrument;

    if (auto* patch = item->getPatch())
    {
        const juce::ScopedLock pl (patch->getParameterLock());
        for (auto* parameter : patch->getPatchParameters())
            parameter->setValue (parameter->getDefaultValue());
    }

    playing.store (item.get());
}

juce::PluginDescription SOULPatchProcessorUnit::getDescription() const
{
    const juce::ScopedLock sl (getCallbackLock());
    return description;
}

void SOULPatchProcessorUnit::prepareToPlay (double sampleRate, int)
{
    meter->setSampleRate (sampleRate);
    if (getItem() != nullptr)
        update();
}

void SOULPatchProcessorUnit::releaseResources()
{
    const juce::ScopedLock sl (getCallbackLock());
    if (item != nullptr)
    {
        stopPlaying();
        item->instance->releaseResources();
    }
}

void SOULPatchProcessorUnit::processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    // An instrument patch gets no input audio.
    if (isInstrument())
        audio.clear();

    rendering.store (true);
    if (auto* current = playing.load())
    {
        auto* patch = current->getPatch();
        unitMidi.clear();

        // The parameters are replaced only while no block plays the instance
        // (by its prepare and its reinitialise, with the unit detached).
        takeOwnEvents (midi, unitMidi, [patch] (const ScriptMidiMessage::Event& event) {
            if (patch != nullptr)
                for (auto* parameter : patch->getPatchParameters())
                    if (const auto value = event.get<float> (parameter->id))
                        parameter->setValue (*value);
        });

        addPlainMidiInput (midi, unitMidi);

        current->instance->processBlock (audio, unitMidi);
    }
    rendering.store (false);

    level.process (audio);
    meter->updateLevels (audio);
}
} // namespace korvane
