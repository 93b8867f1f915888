/*
 * Keeps the channel list a script chooses for the MIDI output and passes it to the run's
 * MidiProcessorUnit. createProcessor gives a new unit the current list, and setChannels forwards
 * later changes to the unit that already exists.
 */
#include "script/korvane_MidiOut.h"

#include "graph/korvane_MidiProcessorUnit.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"

#include <fmt/format.h>

namespace korvane::scripting::js
{
void MidiOut::setChannels (std::vector<int> newChannels)
{
    for (auto& channel : newChannels)
        channel = juce::jlimit (1, 16, channel);
    // Stored before the forwarding, because the lambda below reads the member.
    channels = std::move (newChannels);

    // The run's processor unit was made when the graph was, before the script
    // could choose channels.
    withProcessor ([this] (ProcessorUnit& unit) {
        if (auto* midiUnit = dynamic_cast<MidiProcessorUnit*> (&unit))
            midiUnit->setChannels (channels);
    });
}

std::unique_ptr<ProcessorUnit> MidiOut::createProcessor()
{
    const auto id = getIdentifier();
    // A unit cannot be built without an identifier, so the caller has to expect null.
    if (! id.has_value())
        return nullptr;

    auto unit = std::make_unique<MidiProcessorUnit> (*id, juce::String::fromUTF8 (getName().c_str()));
    unit->setChannels (channels);
    return unit;
}

void MidiOut::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<MidiOut> registration (isolate, type::midiout_t);
    registration.inherit<ObjectBase>()
        .inherit<GraphNode>()
        .inherit<AudioUnit>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>&) -> MidiOut* {
            // Without the explicit return type this lambda, which only throws, would return void.
            throw binding::ScriptError (fmt::format ("{} has no constructor", type::midiout_t));
        })
        .property (attribute::channels, &MidiOut::getChannels, &MidiOut::setChannels);
    korvane->Set (binding::toV8String (isolate, type::midiout_t), registration.finish());
}
} // namespace korvane::scripting::js
