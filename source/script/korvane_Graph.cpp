/*
 * Collects what a script declares during one run and builds the matching unit graph step by step.
 * Script calls enter through add and connect; addItem files each object under its identifier, and
 * for a unit it also takes a processor unit and passes it to addNode, which makes default
 * connections that connectNode can later replace. getUnitGraph creates the unit graph on first
 * use; after takeUnitGraph has moved it out, a further call starts a new one.
 */
#include "script/korvane_Graph.h"

#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_MidiProcessorUnit.h"
#include "graph/korvane_OSCReceiverProcessorUnit.h"
#include "graph/korvane_OSCSenderProcessorUnit.h"
#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_AudioUnit.h"
#include "script/korvane_Context.h"
#include "script/korvane_MidiOut.h"
#include "script/korvane_Names.h"
#include "script/korvane_OSCReceiver.h"
#include "script/korvane_OSCSender.h"
#include "script/korvane_Pattern.h"
#include "script/korvane_SOULPatch.h"
#include "script/korvane_Sampler.h"

#include <fmt/format.h>

namespace korvane::scripting::js
{
namespace
{
constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;

GraphNode* graphNodeOf (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    return dynamic_cast<GraphNode*> (binding::unwrap<ObjectBase> (isolate, value));
}
} // namespace

Graph::Graph()
{
    for (const auto* name : { attribute::controllerMoved, attribute::pitchWheelMoved, attribute::aftertouchChanged,
                              attribute::channelPressureChanged, attribute::noteOn, attribute::noteOff })
    {
        // Both maps get their keys here. The keys of callbackSet stay fixed from then on, which
        // lets hasCallback search it without the isolate lock while setCallback raises a flag; a
        // key inserted later would race with that search.
        callbacks[name];
        callbackSet[name] = false;
    }
}

Graph::~Graph() = default;

void Graph::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<Graph> graph (isolate, type::graph_t);
    graph.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>&) -> Graph* {
            throw binding::ScriptError (fmt::format ("{} has no constructor", type::graph_t));
        })
        .method (attribute::add, &Graph::add)
        .method (attribute::get, &Graph::get)
        .method (attribute::connect, &Graph::connect)
        .property (attribute::midiIn, &Graph::getMidiInput)
        .property (attribute::midiOut, &Graph::getMidiOut)
        .property (attribute::output, &Graph::getOutput)
        .property (attribute::nodes, &Graph::getNodes);
    korvane->Set (binding::toV8String (isolate, type::graph_t), graph.finish());
}

void Graph::setReadonly()
{
    // add and connect test this flag; addItem and connectNode do not, so native callers can use
    // them on a locked graph as well.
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

//==============================================================================
uint32_t Graph::add (v8::Local<v8::Value> value)
{
    auto* isolate = v8::Isolate::GetCurrent();
    if (value.IsEmpty() || ! value->IsObject())
        throw binding::invalidArgument (isolate, type::graphnode_t, value);
    if (isReadonly())
        throw binding::ScriptError ("Items cannot be added in this context.");
    if (graphNodeOf (isolate, value) == nullptr)
        throw binding::invalidArgument (isolate, type::graphnode_t, value);

    return addItem (isolate, value.As<v8::Object>());
}

v8::Local<v8::Value> Graph::get (uint32_t id) const
{
    auto* isolate = v8::Isolate::GetCurrent();
    auto item = getItem (isolate, id);
    if (item.IsEmpty() || graphNodeOf (isolate, item) == nullptr)
        return v8::Undefined (isolate);
    return item;
}

uint32_t Graph::addItem (v8::Isolate* isolate, v8::Local<v8::Object> object)
{
    auto* item = binding::unwrap<ObjectBase> (isolate, object);
    const auto id = item != nullptr ? item->getIdentifier() : std::nullopt;
    if (! id.has_value())
        throw binding::invalidArgument (isolate, type::graphnode_t, object);

    // Sameness is decided by identifier, before the maps or the unit's processor are touched, so a
    // refused duplicate changes nothing.
    if (items.count (*id) != 0)
        throw binding::ScriptError ("Cannot add two copies of the same object");

    // Patterns get no node in the unit graph. patternObjects holds the raw pointer so that
    // getPattern can answer without V8; the persistent handles stored beside it keep the object
    // alive.
    if (auto* pattern = binding::unwrap<Pattern> (isolate, object))
    {
        items[*id].Reset (isolate, object);
        patterns[*id].Reset (isolate, object);
        patternObjects[*id] = pattern;
        return *id;
    }

    auto* unit = dynamic_cast<AudioUnit*> (item);
    // Only these five classes get a node. Another AudioUnit subclass would be kept as a bare item
    // until it is listed here, and it would need a branch in addNode to get default output routes.
    const auto isUnit = dynamic_cast<Sampler*> (item) != nullptr || dynamic_cast<MidiOut*> (item) != nullptr
                     || dynamic_cast<OSCSender*> (item) != nullptr || dynamic_cast<OSCReceiver*> (item) != nullptr
                     || dynamic_cast<SOULPatch*> (item) != nullptr;
    if (unit == nullptr || ! isUnit)
    {
        items[*id].Reset (isolate, object);
        return *id; // a bare node: an item without a node
    }

    // A unit kept by a cached module may still have its processor unit in an
    // earlier run's graph: every unit takes a fresh one for this graph.
    unit->makeProcessor (true);
    // A null processor unit counts as 0 bytes: the object is still filed as a unit, but addNode
    // makes no node for it.
    auto processorUnit = unit->releaseProcessor();
    const auto bytes = processorUnit != nullptr ? processorUnit->getNativeBytes() : 0;
    // Checked before the maps and the total change, so a refused unit is not recorded. With 200 MB
    // in use, a unit of 56 MB still fits, because 256 is not above the limit, while one of 57 MB
    // throws.
    if (unitBytes + bytes > unitMemoryLimitBytes)
        throw binding::ScriptError (fmt::format ("Not enough memory for another unit: the units of a script may take at most {} MB.",
                                                 unitMemoryLimitBytes / (1024 * 1024)));
    unitBytes += bytes;

    items[*id].Reset (isolate, object);
    units[*id].Reset (isolate, object);
    if (dynamic_cast<MidiOut*> (item) != nullptr)
        midiOut.Reset (isolate, object);

    addNode (std::move (processorUnit));
    return *id;
}

AudioProcessorGraph::Node::Ptr Graph::addNode (std::unique_ptr<ProcessorUnit> processorUnit)
{
    auto& graph = getUnitGraph();
    if (processorUnit == nullptr)
        return {};

    // The node takes the unit's own id, so the maps and the unit graph can be matched by number.
    // An older node under that id has to go first, since the graph does not accept the same id
    // twice.
    const AudioProcessorGraph::NodeID id = processorUnit->unitId;
    if (graph.findNode (id) != nullptr)
        graph.removeNode (id);

    // The class tests below need the unit after its ownership has moved; the pointer stays valid
    // because the node now holds it.
    auto* unit = processorUnit.get();
    auto node = graph.addNode (std::move (processorUnit), id);
    if (node == nullptr)
        return {};

    const NodeAndChannel midiIn { ProcessorUnitGraph::midiInputNodeID, midiChannel };
    const NodeAndChannel unitMidi { id, midiChannel };

    // Every unit hears the unit graph's MIDI stream (the script events); each
    // refusal is ignored.
    graph.addConnection ({ midiIn, unitMidi });

    // These units are routed to the first two output channels, 0 to 0 and 1 to 1, so they can be
    // heard without a connect call. OSC units match neither branch and get only the MIDI input.
    if (dynamic_cast<SamplerProcessorUnit*> (unit) != nullptr || dynamic_cast<SOULPatchProcessorUnit*> (unit) != nullptr)
    {
        graph.addConnection ({ { id, 0 }, { ProcessorUnitGraph::audioOutputNodeID, 0 } });
        graph.addConnection ({ { id, 1 }, { ProcessorUnitGraph::audioOutputNodeID, 1 } });
    }
    else if (dynamic_cast<MidiProcessorUnit*> (unit) != nullptr)
    {
        graph.addConnection ({ unitMidi, { ProcessorUnitGraph::midiOutputNodeID, midiChannel } });
    }

    return node;
}

//==============================================================================
bool Graph::connect (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    if (isReadonly())
        throw binding::ScriptError ("Connections cannot be modified in this context.");
    if (info.Length() != 2)
        throw binding::ScriptError ("argument count does not match function definition");

    auto* first = binding::unwrap<NodeAndChannel> (isolate, info[0]);
    auto* second = binding::unwrap<NodeAndChannel> (isolate, info[1]);
    if (first != nullptr && second != nullptr)
        return connectNode (*first, *second);

    if (info[0]->IsArray() && info[1]->IsArray())
    {
        const auto sources = binding::fromJS<std::vector<NodeAndChannel>> (isolate, info[0]);
        const auto destinations = binding::fromJS<std::vector<NodeAndChannel>> (isolate, info[1]);
        // Surplus entries of the longer array are dropped: three sources and two destinations give
        // two connections. Two empty arrays give true.
        const auto count = std::min (sources.size(), destinations.size());

        // The first failure ends the loop, and the pairs connected before it stay connected.
        for (size_t i = 0; i < count; ++i)
            if (! connectNode (sources[i], destinations[i]))
                return false;
        return true;
    }

    throw binding::ScriptTypeError ("argument types do not match");
}

bool Graph::connectNode (NodeAndChannel source, NodeAndChannel destination)
{
    // Compares nodes, not channels, so channel 0 to channel 1 of the same unit is refused too.
    if (source.nodeID == destination.nodeID)
        throw binding::ScriptError ("Cannot connect a node to itself.");

    auto& graph = getUnitGraph();

    // The first time the script routes a source elsewhere, its default routes
    // to the audio output go.
    if (routedSources.count (source) == 0)
        for (int channel : { 0, 1 })
            graph.removeConnection ({ source, { ProcessorUnitGraph::audioOutputNodeID, channel } });

    const Connection connection { source, destination };
    const auto made = graph.addConnection (connection);

    if (source.isMIDI() && destination.isMIDI())
    {
        // addConnection returns false for a connection that already exists, such as a default MIDI
        // route, so the answer comes from hasConnection instead. A script can thus name a default
        // route explicitly and have it recorded in midiConnections.
        if (! graph.hasConnection (connection))
            return false;
        midiConnections.insert (connection);
        return true;
    }

    // Once marked, a source keeps its routes on later calls. If channel 0 of a sampler goes to
    // another unit first and to output 0 next, the second call adds to the first, because the
    // removal above is skipped. Channel 1 is a separate source and keeps its default route until
    // it is connected itself.
    routedSources.insert (source);
    return made;
}

NodeAndChannel Graph::getMidiInput()
{
    getUnitGraph();
    return { ProcessorUnitGraph::midiInputNodeID, midiChannel };
}

v8::Local<v8::Value> Graph::getMidiOut() const
{
    auto* isolate = v8::Isolate::GetCurrent();
    if (midiOut.IsEmpty())
        return v8::Undefined (isolate);
    return midiOut.Get (isolate);
}

std::vector<NodeAndChannel> Graph::getOutput()
{
    auto& graph = getUnitGraph();
    std::vector<NodeAndChannel> outputs;
    for (int channel = 0; channel < graph.getTotalNumOutputChannels(); ++channel)
        outputs.push_back ({ ProcessorUnitGraph::audioOutputNodeID, channel });
    return outputs;
}

v8::Local<v8::Value> Graph::getNodes() const
{
    auto* isolate = v8::Isolate::GetCurrent();
    auto context = isolate->GetCurrentContext();
    auto nodes = v8::Array::New (isolate);
    uint32_t count = 0;

    // items is unordered, so scripts get the nodes in no fixed order. The index moves only for
    // objects that are kept, which leaves no holes in the array.
    for (const auto& [id, handle] : items)
    {
        if (handle.IsEmpty())
            continue;
        auto object = handle.Get (isolate);
        if (graphNodeOf (isolate, object) != nullptr)
            if (nodes->Set (context, count++, object).IsNothing())
                throw binding::PendingException();
    }
    return nodes;
}

std::unique_ptr<ProcessorUnitGraph> Graph::createProcessor() const
{
    auto* owner = getContext();
    if (owner == nullptr)
        return nullptr;

    auto& processor = owner->processor;
    return std::make_unique<ProcessorUnitGraph> (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels(),
                                                 processor.getSampleRate(), processor.getBlockSize());
}

ProcessorUnitGraph& Graph::getUnitGraph()
{
    if (unitGraph == nullptr)
        unitGraph = createProcessor();

    // Without a Context there is no processor to size it from; an empty one
    // keeps the script's calls harmless.
    if (unitGraph == nullptr)
        unitGraph = std::make_unique<ProcessorUnitGraph> (0, 0, 44100.0, 512);
    return *unitGraph;
}

//==============================================================================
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

void Graph::addMidiOut (v8::Isolate* isolate)
{
    // Going through addItem gives this unit the same treatment as one made by a script: an
    // identifier, a node with default MIDI routes, and a place in midiOut.
    auto* unit = new MidiOut();
    addItem (isolate, binding::wrap (isolate, unit, true));
}

void Graph::setCallback (v8::Isolate* isolate, const std::string& name, v8::Local<v8::Value> function)
{
    if (function.IsEmpty() || ! function->IsFunction())
        throw binding::invalidArgument (isolate, "Function", function);

    // The function is stored before the flag is raised, so a thread that sees true and then takes
    // the isolate lock finds it. A name outside the constructor's set is stored too, but
    // hasCallback still answers false for it.
    callbacks[name].Reset (isolate, function.As<v8::Function>());
    if (const auto flag = callbackSet.find (name); flag != callbackSet.end())
        flag->second = true;
}

bool Graph::hasCallback (std::string_view name) const noexcept
{
    const auto flag = callbackSet.find (name);
    return flag != callbackSet.end() && flag->second.load();
}

v8::Local<v8::Value> Graph::getCallback (v8::Isolate* isolate, std::string_view name) const
{
    const auto it = callbacks.find (name);
    // The constructor made empty slots for the known names, so finding an entry does not yet mean
    // that a function is set.
    if (it == callbacks.end() || it->second.IsEmpty())
        return v8::Undefined (isolate);
    return it->second.Get (isolate);
}

v8::Local<v8::Object> Graph::getItem (v8::Isolate* isolate, uint32_t id) const
{
    const auto it = items.find (id);
    if (it == items.end() || it->second.IsEmpty())
        return {};
    // The local handle lands in the caller's handle scope, so one must be open.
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

Pattern* Graph::getPattern (uint32_t id) const
{
    const auto it = patternObjects.find (id);
    return it != patternObjects.end() ? it->second : nullptr;
}

void Graph::collectUnits (v8::Isolate* isolate, std::map<uint32_t, AudioUnit*>& result) const
{
    for (const auto& entry : units)
    {
        if (entry.second.IsEmpty())
            continue;

        // An entry already in result under the same id is overwritten, and others stay. The raw
        // pointers do not keep the units alive; the graph's handles do.
        if (auto* unit = dynamic_cast<AudioUnit*> (binding::unwrap<ObjectBase> (isolate, entry.second.Get (isolate))))
            if (const auto id = unit->getIdentifier())
                result[*id] = unit;
    }
}
} // namespace korvane::scripting::js
