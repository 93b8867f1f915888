/*
 * Keeps a script's list of sounds by value and creates the processor unit that plays them. The
 * property setter and "add" both feed appendSounds(), which copies each Sound out of its script
 * object, so later changes to that object do not reach the sampler.
 */
#include "script/korvane_Sampler.h"

#include "graph/korvane_SamplerProcessorUnit.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"

namespace korvane::scripting::js
{
// The length is read again on each pass, because reading an element can run script code that
// changes the array. If a read throws, the sounds copied before it stay in the list.
void Sampler::appendSounds (v8::Isolate* isolate, v8::Local<v8::Array> list)
{
    auto context = isolate->GetCurrentContext();
    for (uint32_t i = 0; i < list->Length(); ++i)
    {
        v8::Local<v8::Value> element;
        if (! list->Get (context, i).ToLocal (&element))
            throw binding::PendingException();
        if (auto* sound = binding::unwrap<Sound> (isolate, element))
            sounds.push_back (*sound);
    }
}

void Sampler::setSounds (v8::Local<v8::Value> list)
{
    auto* isolate = v8::Isolate::GetCurrent();
    if (isReadonly())
        throw binding::ScriptError ("Sounds cannot be modified in this context.");
    if (list.IsEmpty() || ! list->IsArray())
        throw binding::invalidArgument (isolate, "Array", list);

    // Cleared only after both checks, so a refused assignment leaves the old sounds in place.
    sounds.clear();
    appendSounds (isolate, list.As<v8::Array>());
}

void Sampler::addSound (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    auto value = info[0];

    // In an array, elements that are not sounds are passed over; a single value that is not a
    // sound is an error. Sounds already stored stay in front.
    if (value->IsArray())
        appendSounds (isolate, value.As<v8::Array>());
    else if (auto* sound = binding::unwrap<Sound> (isolate, value))
        sounds.push_back (*sound);
    else
        throw binding::invalidArgument (isolate, "Array<Sound> | Sound", value);
}

std::optional<NodeAndChannel> Sampler::getMidiInput()
{
    return NodeAndChannel { getIdentifier().value_or (0), AudioProcessorGraph::midiChannelIndex };
}

// The unit is tied to this sampler by identifier and gets only that and the name, so without an
// identifier there is none.
std::unique_ptr<ProcessorUnit> Sampler::createProcessor()
{
    const auto id = getIdentifier();
    if (! id.has_value())
        return nullptr;
    return std::make_unique<SamplerProcessorUnit> (*id, juce::String::fromUTF8 (getName().c_str()));
}

void Sampler::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<Sampler> registration (isolate, type::sampler_t);
    registration.inherit<ObjectBase>()
        .inherit<GraphNode>()
        .inherit<AudioUnit>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new Sampler (info); })
        .property (attribute::gain, &AudioUnit::getGainLinear, &AudioUnit::setGainLinear)
        .property (attribute::gainDecibels, &AudioUnit::getGainDecibels, &AudioUnit::setGainDecibels)
        .property (attribute::pan, &AudioUnit::getPan, &AudioUnit::setPan)
        .property (attribute::sounds, &Sampler::getSounds, &Sampler::setSounds)
        .method (attribute::add, &Sampler::addSound);
    korvane->Set (binding::toV8String (isolate, type::sampler_t), registration.finish());
}
} // namespace korvane::scripting::js
