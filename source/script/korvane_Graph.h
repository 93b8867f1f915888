#pragma once

#include "graph/korvane_ProcessorUnitGraph.h"
#include "script/korvane_NodeAndChannel.h"
#include "script/korvane_ObjectBase.h"

#include <v8.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvane
{
class ProcessorUnit;
}

namespace korvane::scripting::js
{
class AudioUnit;
class Pattern;

// The graph object of one run: everything the run declares (patterns, units,
// connections, the global MIDI callbacks), and the run's unit graph, built as
// the script adds units. The Context owns it; its script wrapper does not.
class Graph : public ObjectBase
{
public:
    using Connection = AudioProcessorGraph::Connection;

    Graph();
    ~Graph() override;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

    // Marks the graph and every unit it holds read-only.
    void setReadonly() override;

    // Script "add": a graph node (unit or bare node); returns its id.
    uint32_t add (v8::Local<v8::Value> value);

    // Script "get": the graph node stored under id, or undefined.
    v8::Local<v8::Value> get (uint32_t id) const;

    // Script "connect": two endpoints, or two arrays of endpoints paired in order.
    bool connect (const v8::FunctionCallbackInfo<v8::Value>& info);

    // Connects two endpoints of the unit graph (see the routed-sources rule).
    bool connectNode (NodeAndChannel source, NodeAndChannel destination);

    NodeAndChannel getMidiInput();
    v8::Local<v8::Value> getMidiOut() const;
    std::vector<NodeAndChannel> getOutput();
    v8::Local<v8::Value> getNodes() const;

    // Adds a script object (pattern, unit or graph node) and returns its id.
    uint32_t addItem (v8::Isolate* isolate, v8::Local<v8::Object> object);

    // Places a processor unit as the node of its id, with the default
    // connections of its class; empty when nothing was added.
    AudioProcessorGraph::Node::Ptr addNode (std::unique_ptr<ProcessorUnit> processorUnit);

    // Adds a pattern ("add" of `korvane`) and returns its id.
    uint32_t addPattern (v8::Isolate* isolate, v8::Local<v8::Value> value);

    // The script object of the pattern stored under id, or undefined.
    v8::Local<v8::Value> getPatternObject (v8::Isolate* isolate, uint32_t id) const;

    // Adds the run's MIDI output unit. Inside the run's engine context.
    void addMidiOut (v8::Isolate* isolate);

    // Stores a global MIDI callback; anything but a function is refused.
    void setCallback (v8::Isolate* isolate, const std::string& name, v8::Local<v8::Value> function);
    v8::Local<v8::Value> getCallback (v8::Isolate* isolate, std::string_view name) const;

    // Whether a global MIDI callback of that name is set. Without the isolate
    // lock, so that callers learn whether to take it at all.
    bool hasCallback (std::string_view name) const noexcept;

    // The item stored under id, or an empty handle.
    v8::Local<v8::Object> getItem (v8::Isolate* isolate, uint32_t id) const;

    // The ids of the patterns, ascending.
    std::vector<uint32_t> getPatternIds() const;

    // The pattern with this id, or null. Needs no handle scope: the graph keeps
    // each pattern's object, so its native object lives as long as the graph.
    Pattern* getPattern (uint32_t id) const;
    void collectUnits (v8::Isolate* isolate, std::map<uint32_t, AudioUnit*>& units) const;

    // A new unit graph sized from the plug-in processor, or none when the
    // Context is gone.
    std::unique_ptr<ProcessorUnitGraph> createProcessor() const;

    // The run's unit graph, made on first need.
    ProcessorUnitGraph& getUnitGraph();

    // Hands the unit graph over (the graph holds none afterwards).
    std::unique_ptr<ProcessorUnitGraph> takeUnitGraph() { return std::move (unitGraph); }

    std::unordered_map<uint32_t, v8::Global<v8::Object>> items;
    std::map<uint32_t, v8::Global<v8::Object>> patterns;
    std::map<uint32_t, Pattern*> patternObjects;
    std::map<uint32_t, v8::Global<v8::Object>> units;
    std::map<std::string, v8::Global<v8::Function>, std::less<>> callbacks;
    v8::Global<v8::Object> midiOut;

    // The explicit MIDI connections; complete once the graph is current.
    std::set<Connection> midiConnections;

    // What the processor units of one run's graph may hold outside the script
    // heap, whose limit does not see them: beyond it adding a unit fails.
    static constexpr size_t unitMemoryLimitBytes = (size_t) 256 * 1024 * 1024;

private:
    std::unique_ptr<ProcessorUnitGraph> unitGraph;
    size_t unitBytes = 0;
    std::unordered_set<NodeAndChannel, NodeAndChannel::Hash> routedSources;

    // One flag per global callback name, made with the graph and never added to.
    std::map<std::string, std::atomic<bool>, std::less<>> callbackSet;
};
} // namespace korvane::scripting::js
