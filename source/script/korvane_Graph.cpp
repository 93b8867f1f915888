#include "script/korvane_Graph.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_AudioUnit.h"
#include "script/korvane_Names.h"
#include "script/korvane_Pattern.h"

#include <fmt/format.h>

namespace korvane::scripting::js
{
Graph::Graph()
{
    for (const auto* name : { attribute::controllerMoved, attribute::pitchWheelMoved, attribute::aftertouchChanged,
                              attribute::channelPressureChanged, attribute::noteOn, attribute::noteOff })
        callbacks[name];
}

Graph::~Graph() = default;

void Graph::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<Graph> graph (isolate, type::graph_t);
    graph.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>&) -> Graph* {
            throw binding::ScriptError (fmt::format ("{} has no constructor", type::graph_t));
        });
    korvane->Set (binding::toV8String (isolate, type::graph_t), graph.finish());
}

void Graph::setReadonly()
{
    ObjectBase::setReadonly();

    // Its units are locked too; patterns stay writable. Called under the isolate lock.
    if (auto* isolate = v8::Isolate::TryGetCurrent())
    {
        v8::HandleScope scope (isolate);
        for (const auto& [id, handle] : units)
            if (! handle.IsEmpty())
                if (auto* unit = binding::unwrap<ObjectBase> (isolate, handle.Get (isolate)))
                    unit->setReadonly();
    }
}

uint32_t Graph::addItem (v8::Isolate* isolate, v8::Local<v8::Object> object)
{
    auto* item = binding::unwrap<ObjectBase> (isolate, object);
    const auto id = item != nullptr ? item->getIdentifier() : std::nullopt;
    if (! id.has_value())
        throw binding::invalidArgument (isolate, type::graphnode_t, object);

    if (items.count (*id) != 0)
        throw binding::ScriptError ("Cannot add two copies of the same object");

    items[*id].Reset (isolate, object);

    if (binding::unwrap<Pattern> (isolate, object) != nullptr)
        patterns[*id].Reset (isolate, object);

    return *id;
}

uint32_t Graph::addPattern (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    if (binding::unwrap<Pattern> (isolate, value) == nullptr)
        throw binding::invalidArgument (isolate, type::pattern_t, value);

    return addItem (isolate, value.As<v8::Object>());
}

v8::Local<v8::Value> Graph::getPatternObject (v8::Isolate* isolate, uint32_t id) const
{
    auto item = getItem (isolate, id);
    if (item.IsEmpty() || binding::unwrap<Pattern> (isolate, item) == nullptr)
        return v8::Undefined (isolate);
    return item;
}

void Graph::addMidiOut()
{
}

void Graph::setCallback (v8::Isolate* isolate, const std::string& name, v8::Local<v8::Value> function)
{
    if (function.IsEmpty() || ! function->IsFunction())
        throw binding::invalidArgument (isolate, "Function", function);

    callbacks[name].Reset (isolate, function.As<v8::Function>());
}

v8::Local<v8::Value> Graph::getCallback (v8::Isolate* isolate, const std::string& name) const
{
    const auto it = callbacks.find (name);
    if (it == callbacks.end() || it->second.IsEmpty())
        return v8::Undefined (isolate);
    return it->second.Get (isolate);
}

v8::Local<v8::Object> Graph::getItem (v8::Isolate* isolate, uint32_t id) const
{
    const auto it = items.find (id);
    if (it == items.end() || it->second.IsEmpty())
        return {};
    return it->second.Get (isolate);
}

std::vector<uint32_t> Graph::getPatternIds() const
{
    std::vector<uint32_t> ids;
    ids.reserve (patterns.size());
    for (const auto& entry : patterns)
        ids.push_back (entry.first);
    return ids;
}

Pattern* Graph::getPattern (v8::Isolate* isolate, uint32_t id) const
{
    const auto it = patterns.find (id);
    if (it == patterns.end() || it->second.IsEmpty())
        return nullptr;
    return binding::unwrap<Pattern> (isolate, it->second.Get (isolate));
}

void Graph::collectUnits (v8::Isolate* isolate, std::map<uint32_t, AudioUnit*>& result) const
{
    for (const auto& entry : units)
    {
        if (entry.second.IsEmpty())
            continue;

        if (auto* unit = dynamic_cast<AudioUnit*> (binding::unwrap<ObjectBase> (isolate, entry.second.Get (isolate))))
            if (const auto id = unit->getIdentifier())
                result[*id] = unit;
    }
}
} // namespace korvane::scripting::js
