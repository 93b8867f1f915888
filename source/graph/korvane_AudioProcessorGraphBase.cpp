/*
 * Keeps a table of boundary nodes, indexed by kind, in step with the graph's node list by wrapping
 * the base class's adding and removing of nodes.
 */
#include "graph/korvane_AudioProcessorGraphBase.h"

#include <optional>

namespace korvane
{
AudioProcessorGraphBase::AudioProcessorGraphBase() = default;

AudioProcessorGraphBase::~AudioProcessorGraphBase()
{
    ioNodes.clear();
}

AudioProcessorGraph::Node::Ptr AudioProcessorGraphBase::addNode (std::unique_ptr<juce::AudioProcessor> processor, NodeID id)
{
    // Taken now: a refused processor is gone after the call.
    std::optional<IODeviceType> type;

    if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (processor.get()))
        type = io->getType();

    auto node = AudioProcessorGraph::addNode (std::move (processor), id);

    if (type.has_value())
        ioNodes[*type] = node;

    return node;
}

void AudioProcessorGraphBase::removeNode (NodeID id)
{
    auto* node = findNode (id);

    if (node == nullptr)
        return;

    // The kind is read while the node is still in the graph, before the base class takes it out of
    // the list.
    if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (node->getProcessor()))
        ioNodes.erase (io->getType());

    AudioProcessorGraph::removeNode (id);
}

AudioProcessorGraph::Node::Ptr AudioProcessorGraphBase::getIONode (IODeviceType type) const
{
    // Looks up with find, so asking for an absent kind inserts no entry.
    auto it = ioNodes.find (type);
    return it != ioNodes.end() ? it->second : Node::Ptr();
}
} // namespace korvane
