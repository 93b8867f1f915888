#pragma once

#include "graph/korvane_AudioProcessorGraph.h"
#include "script/binding/korvane_BindingConvert.h"

namespace korvane::scripting::js
{
// A node id and a channel of the unit graph, as scripts see it: an opaque copy
// that scripts only pass back (from "input", "output", "midiIn" to "connect").
using NodeAndChannel = AudioProcessorGraph::NodeAndChannel;

// Registers the class: no constructor, no members.
void registerNodeAndChannel (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);
} // namespace korvane::scripting::js

namespace korvane::scripting::binding
{
template <>
struct IsWrapped<js::NodeAndChannel> : std::true_type
{
};
} // namespace korvane::scripting::binding
