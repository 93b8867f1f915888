#pragma once

#include "graph/korvane_ReleaseQueue.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvane
{
template <typename FloatType>
class GraphRenderSequence;

/** An audio processor that hosts other processors as nodes, joins their audio
    channels and MIDI streams by connections and renders them block by block through
    a rendering sequence computed in advance.

    Editing never rebuilds the sequence: the current sequence keeps rendering the
    graph as it was (removed nodes included, added nodes not yet) until whoever
    edited calls `buildRenderingSequence`. A graph is edited and built from one
    thread at a time; edits take no lock.

    What a build or a `prepareToPlay` lets go of (the previous sequences and the
    nodes removed since the last build) is destroyed at once when the call is made
    off the rendering thread. On the rendering thread it goes to the graph's release
    queue instead, drained by the next build made elsewhere, by a message-thread
    timer, by `drainReleaseQueue` and by the graph's destructor. The rendering thread
    is the thread that last called `processBlock`, and any thread that holds a
    `ScopedRenderingThread`.

    Nodes are added through AudioProcessorGraphBase::addNode.
*/
class AudioProcessorGraph : public juce::AudioProcessor,
                            public juce::ChangeBroadcaster,
                            private juce::AsyncUpdater
{
public:
    /** Node identifier, compared and sorted as an unsigned number. 0 names no node:
        given to addNode it asks the graph to choose the next id. */
    using NodeID = std::uint32_t;

    /** The channel index that stands for a node's MIDI stream. */
    static constexpr int midiChannelIndex = 0x1000;

    /** A node id and a channel index (an audio channel counted from 0, or
        midiChannelIndex). */
    struct NodeAndChannel
    {
        NodeID nodeID = 0;
        int channelIndex = 0;

        bool isMIDI() const noexcept { return channelIndex == midiChannelIndex; }

        bool operator== (const NodeAndChannel& other) const noexcept
        {
            return nodeID == other.nodeID && channelIndex == other.channelIndex;
        }

        bool operator!= (const NodeAndChannel& other) const noexcept { return ! operator== (other); }

        struct Hash
        {
            size_t operator() (const NodeAndChannel& value) const noexcept
            {
                return std::hash<std::uint64_t>() (((std::uint64_t) value.nodeID << 32) | (std::uint32_t) value.channelIndex);
            }
        };
    };

    /** An audio output channel joined to an audio input channel, or a MIDI output to
        a MIDI input. Ordered by source node id, destination node id (both unsigned),
        source channel, destination channel. */
    struct Connection
    {
        Connection() = default;
        Connection (NodeAndChannel sourceToUse, NodeAndChannel destinationToUse) noexcept
            : source (sourceToUse), destination (destinationToUse) {}

        bool operator== (const Connection& other) const noexcept
        {
            return source == other.source && destination == other.destination;
        }

        bool operator!= (const Connection& other) const noexcept { return ! operator== (other); }

        bool operator< (const Connection& other) const noexcept
        {
            if (source.nodeID != other.source.nodeID)
                return source.nodeID < other.source.nodeID;

            if (destination.nodeID != other.destination.nodeID)
                return destination.nodeID < other.destination.nodeID;

            if (source.channelIndex != other.source.channelIndex)
                return source.channelIndex < other.source.channelIndex;

            return destination.channelIndex < other.destination.channelIndex;
        }

        NodeAndChannel source, destination;
    };

    /** A processor in the graph, owned by the node. Rendering sequences hold node
        references, so a removed node lives (and its processor with it) until no
        sequence renders it and every other holder has let go. */
    class Node final : public juce::ReferenceCountedObject
    {
    public:
        using Ptr = juce::ReferenceCountedObjectPtr<Node>;

        /** One end of a connection as the node stores it. */
        struct Connection
        {
            Node* otherNode = nullptr;
            int otherChannel = 0;
            int thisChannel = 0;

            bool operator== (const Connection& other) const noexcept
            {
                return otherNode == other.otherNode && otherChannel == other.otherChannel && thisChannel == other.thisChannel;
            }
        };

        const NodeID nodeID;

        juce::AudioProcessor* getProcessor() const noexcept { return processor.get(); }

        /** Entries whose other node is a source of this node, in the order made. */
        const std::vector<Connection>& getInputs() const noexcept { return inputs; }
        /** Entries whose other node is a destination of this node, in the order made. */
        const std::vector<Connection>& getOutputs() const noexcept { return outputs; }

        /** Whether the graph has prepared the processor and not released it since. */
        bool isPrepared() const noexcept { return prepared.load(); }

        /** Used when the processor offers no bypass parameter of its own. */
        bool isBypassed() const noexcept { return bypassed.load(); }
        void setBypassed (bool shouldBeBypassed) noexcept { bypassed.store (shouldBeBypassed); }

        ~Node() override;

    private:
        friend class AudioProcessorGraph;

        Node (NodeID, std::unique_ptr<juce::AudioProcessor>) noexcept;

        std::unique_ptr<juce::AudioProcessor> processor;
        std::vector<Connection> inputs, outputs;
        std::atomic<bool> prepared { false }, bypassed { false };

        JUCE_DECLARE_NON_COPYABLE (Node)
    };

    /** While alive, marks the calling thread as a rendering thread: builds and
        sequence drops made on it hand what they let go of to the release queue.
        The graph holds one while it renders and while it builds on a rendering
        thread (so nested graphs prepared by that build count too). Hold one for the
        whole audio callback when the graph is edited and built there before it
        renders, so that the first block on a new audio thread counts as well. */
    class ScopedRenderingThread
    {
    public:
        ScopedRenderingThread() noexcept;
        ~ScopedRenderingThread();

        ScopedRenderingThread (const ScopedRenderingThread&) = delete;
        ScopedRenderingThread& operator= (const ScopedRenderingThread&) = delete;
    };

    class AudioGraphIOProcessor;

    using RenderSequenceFloat = GraphRenderSequence<float>;
    using RenderSequenceDouble = GraphRenderSequence<double>;

    AudioProcessorGraph();
    ~AudioProcessorGraph() override;

    //==============================================================================
    // Editing: none of these rebuilds the rendering sequence.

    /** The first node in list order with that id, or none. */
    Node* findNode (NodeID) const noexcept;

    /** The nodes in the order they were added. */
    const std::vector<Node::Ptr>& getNodes() const noexcept { return nodes; }

    bool hasConnection (const Connection&) const noexcept;

    /** Adds the connection when both nodes exist, the channels are both MIDI or
        both audio, the nodes differ, no channel is negative, the source has that
        output (or produces MIDI), the destination has that input (or accepts MIDI),
        and the connection is new. Cycles are accepted. */
    bool addConnection (const Connection&);

    void removeConnection (const Connection&);

    /** Removes every connection of the node. */
    void disconnectNode (NodeID);

    /** Disconnects the node and removes it from the node list. Its processor is
        destroyed no earlier than the next build (see the class description). */
    void removeNode (NodeID);

    /** Removes every node (under the callback lock). */
    void clear();

    /** Every connection, sorted, without duplicates. */
    std::vector<Connection> getConnections() const;

    //==============================================================================
    /** Builds new single- and double-precision sequences from the current nodes and
        connections, prepares the nodes not yet prepared and swaps the sequences in.
        Allocates on the calling thread. */
    void buildRenderingSequence();

    /** buildRenderingSequence, then marks the graph prepared. */
    void handleAsyncUpdate() override;

    //==============================================================================
    /** Where the graph keeps what it must not destroy on the rendering thread.
        Owners push their own objects here from the audio thread instead of letting
        them go there: a dropped pending unit graph, and their own reference to a
        node they removed (the queue may already have released the sequence's
        reference, so dropping it on the audio thread could destroy the node there). */
    ReleaseQueue& getReleaseQueue() noexcept { return releaseQueue; }

    /** Destroys what the release queue holds. Never call it on the audio thread. */
    void drainReleaseQueue() { releaseQueue.drain(); }

    /** Whether the calling thread counts as this graph's rendering thread. */
    bool isCalledOnRenderingThread() const noexcept;

    /** The current sequences, for inspection on the thread that builds the graph. */
    const RenderSequenceFloat* getRenderSequenceFloat() const noexcept { return renderSequenceFloat.get(); }
    const RenderSequenceDouble* getRenderSequenceDouble() const noexcept { return renderSequenceDouble.get(); }

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
    bool supportsDoublePrecisionProcessing() const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    void reset() override;
    void setNonRealtime (bool isNonRealtime) noexcept override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;

protected:
    /** Adds a node (see AudioProcessorGraphBase::addNode for the rules); empty when
        refused. A refused processor is destroyed, except when it is this graph or
        already held by one of its nodes: then it is left alone. */
    Node::Ptr addNode (std::unique_ptr<juce::AudioProcessor> processor, NodeID);

private:
    friend class AudioGraphIOProcessor;

    template <typename FloatType>
    void processBlockWith (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&,
                           std::unique_ptr<GraphRenderSequence<FloatType>>&);

    void prepareNode (Node&);

    /** Destroys them here, or queues them when called on the rendering thread. */
    void letGoOf (std::unique_ptr<RenderSequenceFloat>, std::unique_ptr<RenderSequenceDouble>, bool onRenderingThread);

    int getNumChannelsForBuffers() const noexcept;

    std::vector<Node::Ptr> nodes;
    std::vector<Node::Ptr> removedNodes;
    NodeID lastNodeID = 0;

    std::unique_ptr<RenderSequenceFloat> renderSequenceFloat;
    std::unique_ptr<RenderSequenceDouble> renderSequenceDouble;

    std::atomic<int> isPrepared { 0 };
    std::atomic<juce::Thread::ThreadID> renderingThread { nullptr };

    // Guards the sequences while one renders: held for the few instructions of
    // a swap elsewhere, only tried in a real-time block (the callback lock is a
    // mutex, which the audio thread must not take).
    juce::SpinLock sequenceLock;

    ReleaseQueue releaseQueue;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioProcessorGraph)
};

//==============================================================================
/** A graph's boundary with its caller: copies the caller's audio or MIDI into the
    graph, or collects what the graph sends back, while the parent renders. */
class AudioProcessorGraph::AudioGraphIOProcessor final : public juce::AudioPluginInstance
{
public:
    enum IODeviceType
    {
        audioInput = 0,
        audioOutput = 1,
        midiInput = 2,
        midiOutput = 3
    };

    explicit AudioGraphIOProcessor (IODeviceType);
    ~AudioGraphIOProcessor() override;

    IODeviceType getType() const noexcept { return type; }
    AudioProcessorGraph* getParentGraph() const noexcept { return graph; }

    /** Records the graph and takes its channel configuration: an audio input has
        the graph's inputs as outputs, an audio output the graph's outputs as inputs. */
    void setParentGraph (AudioProcessorGraph*);

    const juce::String getName() const override;
    void prepareToPlay (double, int) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
    bool supportsDoublePrecisionProcessing() const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    void fillInPluginDescription (juce::PluginDescription&) const override;

private:
    friend class AudioProcessorGraph;

    template <typename FloatType>
    void process (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&, GraphRenderSequence<FloatType>*);

    const IODeviceType type;
    AudioProcessorGraph* graph = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioGraphIOProcessor)
};
} // namespace korvane

namespace std
{
template <>
struct hash<korvane::AudioProcessorGraph::NodeAndChannel>
{
    size_t operator() (const korvane::AudioProcessorGraph::NodeAndChannel& value) const noexcept
    {
        return korvane::AudioProcessorGraph::NodeAndChannel::Hash() (value);
    }
};
} // namespace std
