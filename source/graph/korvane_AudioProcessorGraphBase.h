#pragma once

#include "graph/korvane_AudioProcessorGraph.h"

#include <map>
#include <memory>

namespace korvane
{
/** The processor graph the system instantiates: it also remembers the last boundary
    node of each kind added through addNode, so that owners can wire to them
    without searching. Like every edit, addNode and removeNode run on the one
    thread that edits the graph, and take no lock. */
class AudioProcessorGraphBase : public AudioProcessorGraph
{
public:
    using IODeviceType = AudioGraphIOProcessor::IODeviceType;

    AudioProcessorGraphBase();
    ~AudioProcessorGraphBase() override;

    /** Adds the processor as a node; the graph owns it from the call on. An id of 0
        lets the graph choose the next one (a refused call still uses it up). Refused,
        with an empty result, for no processor, the graph itself, a processor already
        in the graph or an id already in use; a refused processor is destroyed unless
        it is the graph or already in it. A boundary processor becomes the table's
        entry for its kind (a refusal leaves the entry empty). */
    Node::Ptr addNode (std::unique_ptr<juce::AudioProcessor> processor, NodeID id = 0);

    /** Removes the node; a boundary node also leaves the table. */
    void removeNode (NodeID id);

    /** The table's node of that kind, or none. */
    Node::Ptr getIONode (IODeviceType type) const;

    const std::map<IODeviceType, Node::Ptr>& getIONodes() const noexcept { return ioNodes; }

private:
    std::map<IODeviceType, Node::Ptr> ioNodes;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioProcessorGraphBase)
};
} // namespace korvane
