#include "script/korvane_Graph.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"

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
}

uint32_t Graph::addItem (v8::Isolate* isolate, v8::Local<v8::Object> object)
{
    throw binding::invalidArgument (isolate, type::graphnode_t, object);
}

uint32_t Graph::addPattern (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    throw binding::invalidArgument (isolate, type::pattern_t, value);
}

v8::Local<v8::Value> Graph::getPatternObject (v8::Isolate* isolate, uint32_t) const
{
    return v8::Undefined (isolate);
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

Pattern* Graph::getPattern (v8::Isolate*, uint32_t) const
{
    return nullptr;
}

void Graph::collectUnits (v8::Isolate*, std::map<uint32_t, AudioUnit*>&) const
{
}
} // namespace korvane::scripting::js
