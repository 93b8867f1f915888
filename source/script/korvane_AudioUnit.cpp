/*
 * Keeps a script unit's name, gain and pan, and carries them over to the processor unit it builds.
 * makeProcessor creates that processor unit through the virtual createProcessor and remembers its
 * link, and releaseProcessor gives up ownership but not the link. Setters store the value first
 * and then push it through the link, so a value set before a processor unit exists is applied when
 * one is made.
 */
#include "script/korvane_AudioUnit.h"

#include "graph/korvane_AudioProcessorGraph.h"
#include "graph/korvane_ProcessorUnit.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_Names.h"

#include <cmath>

namespace korvane::scripting::js
{
AudioUnit::AudioUnit (v8::Isolate* isolate)
{
    refuseInsideCallbacks (isolate);
}

AudioUnit::AudioUnit (const v8::FunctionCallbackInfo<v8::Value>& info) : AudioUnit (info.GetIsolate())
{
    auto* isolate = info.GetIsolate();

    if (info[0]->IsString())
    {
        setStoredName (binding::fromJS<std::string> (isolate, info[0]));
    }
    else if (info[0]->IsObject())
    {
        if (auto name = binding::optionValue (isolate, info[0].As<v8::Object>(), attribute::name); ! name.IsEmpty())
            setStoredName (binding::fromJS<std::string> (isolate, name));
    }
}

AudioUnit::~AudioUnit()
{
    // Holders of the presence flag share its ownership, so they can still read it after the unit
    // is gone.
    presence->store (false);
}

void AudioUnit::setStoredName (std::optional<std::string> newName)
{
    storedName = std::move (newName);
    nameIsUnique = false;
}

std::string AudioUnit::getName()
{
    auto* owner = getContext();
    if (owner == nullptr)
        return storedName.value_or (std::string());

    // Made unique only once per stored name, because the context records each name it hands out:
    // asking again with "Untitled" would find it taken and give "Untitled(1)".
    if (! nameIsUnique)
    {
        const auto name = storedName.value_or (getDefaultName());
        storedName = owner->getNonexistentObjectName (juce::String::fromUTF8 (name.c_str())).toStdString();
        nameIsUnique = true;
    }
    return *storedName;
}

std::vector<NodeAndChannel> AudioUnit::getInput()
{
    return {};
}

std::vector<NodeAndChannel> AudioUnit::getOutput()
{
    return {};
}

std::optional<NodeAndChannel> AudioUnit::getMidiInput()
{
    return std::nullopt;
}

std::vector<NodeAndChannel> AudioUnit::stereoEndpoints()
{
    const auto id = getIdentifier().value_or (0);
    return { { id, 0 }, { id, 1 } };
}

std::unique_ptr<ProcessorUnit> AudioUnit::createProcessor()
{
    return nullptr;
}

void AudioUnit::makeProcessor (bool freshIfHandedOver)
{
    if (ownedProcessor != nullptr)
        return;

    // Once a graph has taken the processor unit, only the link tells whether it still lives.
    // Making another one moves the link, so later gain and pan changes no longer reach the earlier
    // one.
    const auto lastOneLives = processorLink != nullptr && processorLink->isAlive();
    if (lastOneLives && ! freshIfHandedOver)
        return;

    ownedProcessor = createProcessor();
    processorLink = ownedProcessor != nullptr ? ownedProcessor->getLink() : nullptr;

    // A new processor unit starts from the unit's own level.
    if (ownedProcessor != nullptr)
    {
        // The last gains are computed after setGain and setPan, from the level they have just set,
        // so that the new processor unit starts with them equal to its current gains.
        ownedProcessor->level.setGain (gain);
        ownedProcessor->level.setPan (pan);
        ownedProcessor->level.lastLeftGain = ownedProcessor->level.gain * ownedProcessor->level.leftGain;
        ownedProcessor->level.lastRightGain = ownedProcessor->level.gain * ownedProcessor->level.rightGain;
    }
}

std::unique_ptr<ProcessorUnit> AudioUnit::releaseProcessor()
{
    return std::move (ownedProcessor);
}

void AudioUnit::setGainLinear (float linearGain)
{
    // Clamping would not catch NaN, since every comparison with it is false and it would pass
    // through as the gain.
    if (std::isnan (linearGain))
        return;
    gain = juce::jlimit (0.0f, maxGain, linearGain);
    pushGain();
}

void AudioUnit::setGainDecibels (float decibels)
{
    if (std::isnan (decibels))
        return;
    // -20 dB gives 0.1, while -100 dB and below become exact silence. getGainDecibels reports that
    // zero as -100, where the logarithm would give minus infinity.
    gain = decibels > -100.0f ? juce::jmin (maxGain, std::pow (10.0f, decibels / 20.0f)) : 0.0f;
    pushGain();
}

float AudioUnit::getGainDecibels() const noexcept
{
    return gain > 0.0f ? juce::jmax (-100.0f, 20.0f * std::log10 (gain)) : -100.0f;
}

void AudioUnit::setPan (float newPan)
{
    if (std::isnan (newPan))
        return;
    pan = juce::jlimit (-1.0f, 1.0f, newPan);
    pushPan();
}

void AudioUnit::pushGain()
{
    withProcessor ([this] (ProcessorUnit& processor) { processor.level.setGain (gain); });
}

void AudioUnit::pushPan()
{
    withProcessor ([this] (ProcessorUnit& processor) { processor.level.setPan (pan); });
}

void AudioUnit::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<AudioUnit> registration (isolate, type::audiounit_t);
    registration.inherit<ObjectBase>()
        .inherit<GraphNode>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new AudioUnit (info); })
        .property (attribute::name, &AudioUnit::getName)
        .property (attribute::input, &AudioUnit::getInput)
        .property (attribute::output, &AudioUnit::getOutput)
        .property (attribute::midiIn, &AudioUnit::getMidiInput);
    korvane->Set (binding::toV8String (isolate, type::audiounit_t), registration.finish());
}
} // namespace korvane::scripting::js
