/*
 * Turns a graph's nodes and connections into a flat list of operations and runs that list once per
 * block. The builder orders the nodes so that, outside feedback loops, sources come before what
 * they feed. It then walks them in that order, assigning channels to shared buffers and appending
 * the copies, delays, mixes and process calls. Performing runs the list over those buffers without
 * consulting the connections again. Building comes first because it fixes the buffer counts, then
 * prepareBuffers allocates, and only then can perform run.
 */
#include "graph/korvane_GraphRenderSequence.h"
#include "processors/korvane_MidiBlockWriter.h"

#include <type_traits>
#include <unordered_map>

namespace korvane
{
using namespace juce;

namespace
{
constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;

template <typename FloatType, typename Function>
class LambdaOp final : public GraphRenderSequence<FloatType>::RenderingOp
{
public:
    using Base = typename GraphRenderSequence<FloatType>::RenderingOp;

    LambdaOp (typename GraphRenderSequence<FloatType>::OpKind kind, Function&& f)
        : Base (kind), function (std::move (f)) {}

    void perform (const typename GraphRenderSequence<FloatType>::Context& c) override { function (c); }

private:
    Function function;
};

// Delays one channel in place by a fixed number of samples. The ring holds delay + 1 samples,
// zeroed at first, and its two indices persist between blocks, so the delay runs on across block
// edges. With a delay of 2 the ring has 3 slots: writing starts at slot 2 and reading at 0, so the
// outputs are 0, 0, then the first input.
template <typename FloatType>
class DelayChannelOp final : public GraphRenderSequence<FloatType>::RenderingOp
{
public:
    DelayChannelOp (int channelIndex, int delaySamples)
        : GraphRenderSequence<FloatType>::RenderingOp (GraphRenderSequence<FloatType>::OpKind::delayChannel),
          ring ((size_t) delaySamples + 1, true),
          ringSize (delaySamples + 1),
          writeIndex (delaySamples),
          channel (channelIndex)
    {
    }

    void perform (const typename GraphRenderSequence<FloatType>::Context& c) override
    {
        auto* data = c.audioBuffers[channel];

        for (int i = 0; i < c.numSamples; ++i)
        {
            // Write before read: with a delay of 0 the ring has one slot and the sample read back
            // is the one just stored. The input must also be saved before data[i] is overwritten.
            ring[writeIndex] = data[i];
            data[i] = ring[readIndex];

            if (++readIndex >= ringSize)
                readIndex = 0;

            if (++writeIndex >= ringSize)
                writeIndex = 0;
        }
    }

private:
    HeapBlock<FloatType> ring;
    const int ringSize;
    int readIndex = 0, writeIndex;
    const int channel;
};

// Runs one node's processor on buffers picked from the shared pool. The processor works in place:
// its input channel i and output channel i are the same memory, so what the builder put in the
// inputs is replaced by the outputs.
template <typename FloatType>
class ProcessOp final : public GraphRenderSequence<FloatType>::RenderingOp
{
public:
    using Sequence = GraphRenderSequence<FloatType>;
    using Node = AudioProcessorGraph::Node;

    // The base class takes the id from n before node moves it, and processor is then read from
    // node, not from the emptied n. This relies on node being declared before processor, as
    // members initialise in declaration order.
    ProcessOp (Node::Ptr n, const std::vector<int>& channels, int totalChannels, int midiIndex, int scratchBlockSize)
        : Sequence::RenderingOp (Sequence::OpKind::process, n->nodeID),
          node (std::move (n)),
          processor (*node->getProcessor()),
          channelBuffers (channels),
          channelPointers ((size_t) totalChannels),
          numChannels (totalChannels),
          midiBufferIndex (midiIndex)
    {
        channelBuffers.resize ((size_t) totalChannels, 0);

        if (scratchBlockSize > 0)
            scratch.setSize (totalChannels, scratchBlockSize);
    }

    void perform (const typename Sequence::Context& c) override
    {
        processor.setPlayHead (c.playHead);

        // Channel pointers are looked up again for each block, because prepareBuffers may have
        // moved the storage since the last one. The pointer array itself was allocated in the
        // constructor.
        for (int i = 0; i < numChannels; ++i)
            channelPointers[i] = c.audioBuffers[channelBuffers[(size_t) i]];

        AudioBuffer<FloatType> buffer (channelPointers.get(), numChannels, c.numSamples);

        if (processor.isSuspended())
        {
            buffer.clear();
            return;
        }

        auto& midi = c.midiBuffers[midiBufferIndex];

        if constexpr (std::is_same_v<FloatType, double>)
        {
            if (processor.isUsingDoublePrecision())
            {
                callProcessor (buffer, midi);
            }
            else
            {
                // Single-precision processors get a converted copy and their result is converted
                // back. Passing true lets makeCopyOf reuse scratch's memory, which was sized in
                // the constructor for this.
                scratch.makeCopyOf (buffer, true);
                callProcessor (scratch, midi);
                buffer.makeCopyOf (scratch, true);
            }
        }
        else
        {
            callProcessor (buffer, midi);
        }
    }

private:
    template <typename SampleType>
    void callProcessor (AudioBuffer<SampleType>& buffer, MidiBuffer& midi)
    {
        if (isBypassed())
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);
    }

    bool isBypassed() const
    {
        if (auto* parameter = processor.getBypassParameter())
            return parameter->getValue() != 0.0f;

        return node->isBypassed();
    }

    const Node::Ptr node;
    AudioProcessor& processor;
    std::vector<int> channelBuffers;
    HeapBlock<FloatType*> channelPointers;
    AudioBuffer<float> scratch;
    const int numChannels;
    const int midiBufferIndex;
};

template <typename FloatType, typename Function>
void appendOp (OwnedArray<typename GraphRenderSequence<FloatType>::RenderingOp>& ops,
               typename GraphRenderSequence<FloatType>::OpKind kind, Function&& f)
{
    ops.add (new LambdaOp<FloatType, std::decay_t<Function>> (kind, std::forward<Function> (f)));
}
} // namespace

//==============================================================================
template <typename FloatType>
GraphRenderSequence<FloatType>::GraphRenderSequence() = default;

template <typename FloatType>
GraphRenderSequence<FloatType>::~GraphRenderSequence() = default;

// Renders one block in place. Graph output is gathered in separate buffers and copied over the
// caller's only after the last operation, because an input node may still have to read the
// caller's audio or MIDI after an output node has run.
template <typename FloatType>
void GraphRenderSequence<FloatType>::perform (AudioBuffer<FloatType>& buffer, MidiBuffer& midiMessages, AudioPlayHead* playHead)
{
    const auto numSamples = buffer.getNumSamples();
    const auto maxSamples = renderingBuffer.getNumSamples();

    if (numSamples > maxSamples)
    {
        // Prepared for no samples at all: no piece could make progress.
        if (maxSamples <= 0)
        {
            buffer.clear();
            midiMessages.clear();
            return;
        }

        performChunked (buffer, midiMessages, playHead, maxSamples);
        return;
    }

    currentAudioInputBuffer = &buffer;
    currentAudioOutputBuffer.setSize (jmax (1, buffer.getNumChannels()), numSamples, false, false, true);
    currentAudioOutputBuffer.clear();
    currentMidiInputBuffer = &midiMessages;
    currentMidiOutputBuffer.clear();

    {
        const Context context { renderingBuffer.getArrayOfWritePointers(), midiBuffers.data(), playHead, numSamples };

        for (auto* op : renderOps)
            op->perform (context);
    }

    for (int i = 0; i < buffer.getNumChannels(); ++i)
        buffer.copyFrom (i, 0, currentAudioOutputBuffer, i, 0, numSamples);

    midiMessages.clear();
    MidiBlockWriter::appendEvents (midiMessages, currentMidiOutputBuffer, 0, numSamples, 0);

    currentAudioInputBuffer = nullptr;
    currentMidiInputBuffer = nullptr;
}

// Splits a block longer than the prepared size into pieces perform can take. With 1000 samples and
// a limit of 512 the pieces start at 0 and 512 and hold 512 and 488 samples. An event at 600
// enters the second piece at 88, and an event leaving there at 88 is put back at 600.
template <typename FloatType>
void GraphRenderSequence<FloatType>::performChunked (AudioBuffer<FloatType>& buffer, MidiBuffer& midiMessages,
                                                     AudioPlayHead* playHead, int maxChunk)
{
    const auto numSamples = buffer.getNumSamples();
    chunkedMidiOutput.clear();

    for (int start = 0; start < numSamples; start += maxChunk)
    {
        const auto length = jmin (maxChunk, numSamples - start);
        AudioBuffer<FloatType> chunk (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, length);

        midiChunk.clear();
        MidiBlockWriter::appendEvents (midiChunk, midiMessages, start, length, -start);

        // midiChunk goes in with the piece's input events and comes back with its output events.
        // No piece is longer than the limit, so this call does not split again.
        perform (chunk, midiChunk, playHead);

        MidiBlockWriter::appendEvents (chunkedMidiOutput, midiChunk, 0, length, start);
    }

    // The caller's events were read piece by piece above; only now is the buffer
    // free to take the output.
    midiMessages.clear();
    MidiBlockWriter::appendEvents (midiMessages, chunkedMidiOutput, 0, -1, 0);
    chunkedMidiOutput.clear();
}

// Allocates what perform uses, for the buffer counts the builder stored, so it has to follow
// buildRenderSequence. Clearing matters: the builder treats channel 0 as silence and adds no
// operation to clear it.
template <typename FloatType>
void GraphRenderSequence<FloatType>::prepareBuffers (int blockSize, int numCallerChannels)
{
    blockSize = jmax (0, blockSize);

    renderingBuffer.setSize (numBuffersNeeded + 1, blockSize);
    renderingBuffer.clear();
    currentAudioOutputBuffer.setSize (jmax (numBuffersNeeded + 1, numCallerChannels), blockSize);
    currentAudioOutputBuffer.clear();

    currentAudioInputBuffer = nullptr;
    currentMidiInputBuffer = nullptr;
    currentMidiOutputBuffer.clear();

    midiBuffers.clearQuick();
    midiBuffers.resize (numMidiBuffersNeeded);

    constexpr int defaultMidiBufferSize = 512;
    midiChunk.ensureSize (defaultMidiBufferSize);
    chunkedMidiOutput.ensureSize (defaultMidiBufferSize);
    currentMidiOutputBuffer.ensureSize (defaultMidiBufferSize);

    for (auto& m : midiBuffers)
        m.ensureSize (defaultMidiBufferSize);
}

// Forgets the caller's buffers and pending MIDI output, and gives the memory back only on request.
// After that prepareBuffers must run before the next perform, since the operations index channels
// and MIDI buffers that are gone.
template <typename FloatType>
void GraphRenderSequence<FloatType>::releaseBuffers (bool freeMemory)
{
    currentAudioInputBuffer = nullptr;
    currentMidiInputBuffer = nullptr;
    currentMidiOutputBuffer.clear();

    if (freeMemory)
    {
        renderingBuffer.setSize (1, 1);
        currentAudioOutputBuffer.setSize (1, 1);
        midiBuffers.clear();
    }
}

// The operations capture buffer indices, not addresses, and resolve them through the context when
// they run. That lets a sequence be built before its buffers exist and lets them be reallocated
// later.
template <typename FloatType>
void GraphRenderSequence<FloatType>::addClearChannelOp (int index)
{
    appendOp<FloatType> (renderOps, OpKind::clearChannel, [=] (const Context& c)
    {
        FloatVectorOperations::clear (c.audioBuffers[index], c.numSamples);
    });
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::addCopyChannelOp (int sourceIndex, int destinationIndex)
{
    appendOp<FloatType> (renderOps, OpKind::copyChannel, [=] (const Context& c)
    {
        FloatVectorOperations::copy (c.audioBuffers[destinationIndex], c.audioBuffers[sourceIndex], c.numSamples);
    });
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::addAddChannelOp (int sourceIndex, int destinationIndex)
{
    appendOp<FloatType> (renderOps, OpKind::addChannel, [=] (const Context& c)
    {
        FloatVectorOperations::add (c.audioBuffers[destinationIndex], c.audioBuffers[sourceIndex], c.numSamples);
    });
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::addClearMidiBufferOp (int index)
{
    appendOp<FloatType> (renderOps, OpKind::clearMidi, [=] (const Context& c)
    {
        c.midiBuffers[index].clear();
    });
}

// Equal indices must do nothing, as clearing the destination first would lose the events to be
// copied.
template <typename FloatType>
void GraphRenderSequence<FloatType>::addCopyMidiBufferOp (int sourceIndex, int destinationIndex)
{
    appendOp<FloatType> (renderOps, OpKind::copyMidi, [=] (const Context& c)
    {
        // Clear and add rather than assign: assignment allocates a new event store.
        if (sourceIndex != destinationIndex)
        {
            auto& destination = c.midiBuffers[destinationIndex];
            destination.clear();
            MidiBlockWriter::appendEvents (destination, c.midiBuffers[sourceIndex], 0, -1, 0);
        }
    });
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::addAddMidiBufferOp (int sourceIndex, int destinationIndex)
{
    appendOp<FloatType> (renderOps, OpKind::addMidi, [=] (const Context& c)
    {
        MidiBlockWriter::appendEvents (c.midiBuffers[destinationIndex], c.midiBuffers[sourceIndex], 0, c.numSamples, 0);
    });
}

// The delay line belongs to the operation, so a newly built sequence starts with silence in it.
template <typename FloatType>
void GraphRenderSequence<FloatType>::addDelayChannelOp (int index, int delaySamples)
{
    renderOps.add (new DelayChannelOp<FloatType> (index, delaySamples));
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::addProcessOp (Node::Ptr node, const std::vector<int>& channelBuffers,
                                                   int totalChannels, int midiBufferIndex, int scratchBlockSize)
{
    renderOps.add (new ProcessOp<FloatType> (std::move (node), channelBuffers, totalChannels, midiBufferIndex, scratchBlockSize));
}

template class GraphRenderSequence<float>;
template class GraphRenderSequence<double>;

//==============================================================================
namespace
{
using NodeID = AudioProcessorGraph::NodeID;
using NodeAndChannel = AudioProcessorGraph::NodeAndChannel;
using Node = AudioProcessorGraph::Node;

// Generates a sequence's operations by simulating the render: it tracks which output each buffer
// would hold at each point, so that buffers can be shared and reused. All work happens in the
// constructor, and the tracking is discarded afterwards.
template <typename FloatType>
class RenderSequenceBuilder
{
public:
    RenderSequenceBuilder (AudioProcessorGraph& g, GraphRenderSequence<FloatType>& s)
        : graph (g), sequence (s)
    {
        indexConnections();
        createOrderedNodeList();

        // Entry 0 of both tables is reserved before any node is handled, which is what makes
        // silentBufferIndex valid and lets getFreeBuffer start its search at 1.
        audioBuffers.push_back (AssignedBuffer::silent());
        midiBuffers.push_back (AssignedBuffer::silent());

        for (size_t i = 0; i < orderedNodes.size(); ++i)
        {
            createRenderingOpsForNode (*orderedNodes[i], (int) i);
            markAnyUnusedBuffersAsFree (audioBuffers, (int) i);
            markAnyUnusedBuffersAsFree (midiBuffers, (int) i);
        }

        graph.setLatencySamples (totalLatency);

        sequence.numBuffersNeeded = (int) audioBuffers.size();
        sequence.numMidiBuffersNeeded = (int) midiBuffers.size();
    }

private:
    // What a pool buffer holds at the current point of the simulation: either a node's output,
    // named by its id and channel, or one of three marker ids. The markers rely on no real node
    // carrying these ids. An in-use buffer counts as assigned but has no destinations, so the pass
    // that follows the node frees it.
    struct AssignedBuffer
    {
        static constexpr NodeID silentID = 0x7ffffffe;
        static constexpr NodeID freeID = 0x7fffffff;
        static constexpr NodeID inUseID = 0x7ffffffd;

        NodeAndChannel channel;

        static AssignedBuffer silent() { return { { silentID, 0 } }; }
        static AssignedBuffer inUse() { return { { inUseID, 0 } }; }

        bool isAssigned() const noexcept { return channel.nodeID != silentID && channel.nodeID != freeID; }
        bool isFree() const noexcept { return channel.nodeID == freeID; }
        void setFree() noexcept { channel = { freeID, 0 }; }
    };

    static constexpr int silentBufferIndex = 0;

    using ChannelMap = std::unordered_map<NodeAndChannel, std::vector<NodeAndChannel>>;

    AudioProcessorGraph& graph;
    GraphRenderSequence<FloatType>& sequence;

    std::vector<Node*> orderedNodes;
    std::unordered_map<NodeID, int> renderingIndexOf;
    std::vector<AssignedBuffer> audioBuffers, midiBuffers;
    // Latency accumulated up to each node's output. Filled in rendering order, so a node not yet
    // handled reads as 0 through getNodeDelay.
    std::unordered_map<NodeID, int> delays;
    int totalLatency = 0;

    ChannelMap sourcesOf, destinationsOf;
    const std::vector<NodeAndChannel> noChannels;

    //==============================================================================
    void indexConnections()
    {
        // getConnections is sorted by source node id, so each list below keeps the
        // order the rules rely on.
        for (auto& c : graph.getConnections())
        {
            sourcesOf[c.destination].push_back (c.source);
            destinationsOf[c.source].push_back (c.destination);
        }
    }

    const std::vector<NodeAndChannel>& getSourcesForChannel (const Node& node, int channel) const
    {
        auto it = sourcesOf.find ({ node.nodeID, channel });
        return it != sourcesOf.end() ? it->second : noChannels;
    }

    // Each node goes just before the first already-ordered node it feeds, directly
    // or through others. What feeds each node is found once, by a walk over the
    // input entries that visits every node at most once: a walk that does not
    // remember where it has been costs exponential time on deep chains.
    void createOrderedNodeList()
    {
        const auto& nodes = graph.getNodes();
        const auto numNodes = nodes.size();

        std::unordered_map<const Node*, size_t> listIndex;
        listIndex.reserve (numNodes);

        for (size_t i = 0; i < numNodes; ++i)
            listIndex[nodes[i].get()] = i;

        std::vector<std::vector<bool>> feeds (numNodes, std::vector<bool> (numNodes, false)); // feeds[destination][source]
        std::vector<const Node*> stack;

        for (size_t d = 0; d < numNodes; ++d)
        {
            auto& upstream = feeds[d];
            stack.assign (1, nodes[d].get());

            while (! stack.empty())
            {
                auto* current = stack.back();
                stack.pop_back();

                for (auto& input : current->getInputs())
                {
                    auto it = listIndex.find (input.otherNode);

                    if (it != listIndex.end() && ! upstream[it->second])
                    {
                        // The flag is set before the node is pushed, so the walk ends even in a
                        // cycle, where a node can also be marked as feeding itself.
                        upstream[it->second] = true;
                        stack.push_back (input.otherNode);
                    }
                }
            }
        }

        std::vector<size_t> order;
        order.reserve (numNodes);

        // Outside cycles, inserting before the first node that n feeds keeps sources ahead:
        // whatever feeds n also feeds that node through n, so it already stands earlier. With
        // nodes listed as C, A, B and connections A to B to C, the order grows from C to A, C and
        // then A, B, C. In a cycle of A and B, listed in that order, B goes before A and gets
        // silence from it.
        for (size_t n = 0; n < numNodes; ++n)
        {
            auto position = order.begin();

            while (position != order.end() && ! feeds[*position][n])
                ++position;

            order.insert (position, n);
        }

        for (auto index : order)
        {
            renderingIndexOf[nodes[index]->nodeID] = (int) orderedNodes.size();
            orderedNodes.push_back (nodes[index].get());
        }
    }

    //==============================================================================
    int getNodeDelay (NodeID id) const
    {
        auto it = delays.find (id);
        return it != delays.end() ? it->second : 0;
    }

    // The slowest source sets the time to which all the audio inputs of the node are aligned. MIDI
    // connections count towards the maximum as well.
    int getInputLatencyForNode (const Node& node) const
    {
        int maxLatency = 0;

        for (auto& input : node.getInputs())
            maxLatency = jmax (maxLatency, getNodeDelay (input.otherNode->nodeID));

        return maxLatency;
    }

    // The buffer returned is still marked free. The caller has to label it before asking for
    // another, or it gets the same index again.
    static int getFreeBuffer (std::vector<AssignedBuffer>& buffers)
    {
        for (size_t i = 1; i < buffers.size(); ++i)
            if (buffers[i].isFree())
                return (int) i;

        buffers.push_back ({ { AssignedBuffer::freeID, 0 } });
        return (int) buffers.size() - 1;
    }

    int getBufferContaining (NodeAndChannel output) const noexcept
    {
        const auto& buffers = output.isMIDI() ? midiBuffers : audioBuffers;

        for (size_t i = 0; i < buffers.size(); ++i)
            if (buffers[i].channel == output)
                return (int) i;

        return -1;
    }

    // Tells whether a buffer must be left intact while one input of the current node is being set
    // up. Readers at later nodes count, and so do other inputs of the current node. If one output
    // feeds inputs 0 and 1 of the same node, then while input 0 is assigned input 1 still needs
    // the original, so input 0 works on a copy.
    bool isBufferNeededLater (int renderingIndex, int inputChannelToIgnore, NodeAndChannel output) const
    {
        auto it = destinationsOf.find (output);

        if (it == destinationsOf.end())
            return false;

        for (auto& destination : it->second)
        {
            auto position = renderingIndexOf.find (destination.nodeID);

            // A reader that comes earlier in the order has had its turn, so it no longer holds the
            // buffer.
            if (position == renderingIndexOf.end() || position->second < renderingIndex)
                continue;

            const bool isLater = position->second > renderingIndex;

            if (output.isMIDI())
            {
                if (isLater || inputChannelToIgnore != midiChannel)
                    return true;
            }
            else
            {
                auto* processor = orderedNodes[(size_t) position->second]->getProcessor();

                // Connections to input channels the processor does not have now are not read by
                // createRenderingOpsForNode, so they do not hold a buffer.
                if (destination.channelIndex < processor->getTotalNumInputChannels()
                    && (isLater || destination.channelIndex != inputChannelToIgnore))
                    return true;
            }
        }

        return false;
    }

    void markAnyUnusedBuffersAsFree (std::vector<AssignedBuffer>& buffers, int renderingIndex)
    {
        // Passing -1 ignores no input, so an output read by the current node still counts as
        // needed and its buffer is released after the next node at the earliest.
        for (auto& b : buffers)
            if (b.isAssigned() && ! isBufferNeededLater (renderingIndex, -1, b.channel))
                b.setFree();
    }

    //==============================================================================
    void createRenderingOpsForNode (Node& node, int renderingIndex)
    {
        auto& processor = *node.getProcessor();
        const auto numIns = processor.getTotalNumInputChannels();
        const auto numOuts = processor.getTotalNumOutputChannels();
        const auto totalChannels = jmax (1, numIns, numOuts);
        const auto maxLatency = getInputLatencyForNode (node);

        std::vector<int> channelBuffers;
        channelBuffers.reserve ((size_t) totalChannels);

        // Inputs below numOuts are processed in place, so their buffer is relabelled as this
        // node's output at once. With 2 inputs and 4 outputs, channels 0 and 1 share the input
        // buffers and 2 and 3 get fresh ones below. Inputs beyond numOuts keep the label their
        // buffer already has.
        for (int inputChannel = 0; inputChannel < numIns; ++inputChannel)
        {
            const auto index = findBufferForInputAudioChannel (node, inputChannel, renderingIndex, maxLatency);
            channelBuffers.push_back (index);

            if (inputChannel < numOuts)
                audioBuffers[(size_t) index].channel = { node.nodeID, inputChannel };
        }

        for (int outputChannel = numIns; outputChannel < numOuts; ++outputChannel)
        {
            const auto index = getFreeBuffer (audioBuffers);
            channelBuffers.push_back (index);
            audioBuffers[(size_t) index].channel = { node.nodeID, outputChannel };
        }

        // A processor without channels still gets one, but a private one: whatever it
        // writes there must not reach the silent buffer that unfed inputs read.
        if (numIns == 0 && numOuts == 0)
        {
            const auto index = getFreeBuffer (audioBuffers);
            channelBuffers.push_back (index);
            audioBuffers[(size_t) index] = AssignedBuffer::inUse();
        }

        const auto midiBufferIndex = findBufferForInputMidiChannel (node, renderingIndex);

        // MIDI also runs in place. Only a processor that produces MIDI takes over the label;
        // otherwise the buffer keeps the one it had.
        if (processor.producesMidi())
            midiBuffers[(size_t) midiBufferIndex].channel = { node.nodeID, midiChannel };

        // Inputs arriving at 64 and 0 samples are both aligned to 64, and a processor with 32 of
        // its own then delivers at 96.
        delays[node.nodeID] = maxLatency + processor.getLatencySamples();

        if (numOuts == 0)
            totalLatency = maxLatency;

        // Added last, after the copies, delays and mixes that fill its inputs, because operations
        // run in the order they were added.
        sequence.addProcessOp (&node, channelBuffers, totalChannels, midiBufferIndex, getScratchBlockSize (processor));
    }

    int getScratchBlockSize (const AudioProcessor& processor) const
    {
        // The double-precision sequence hands processors that work in single
        // precision a copy of their channels; the copy is sized here, not per block.
        if constexpr (std::is_same_v<FloatType, double>)
            if (! (processor.supportsDoublePrecisionProcessing() && graph.isUsingDoublePrecision()))
                return jmax (1, graph.getBlockSize());

        return 0;
    }

    // Returns a buffer holding this input's signal aligned to maxLatency, appending the operations
    // that produce it. A source's own buffer is reused where possible, and copied where another
    // reader would see the change.
    int findBufferForInputAudioChannel (Node& node, int inputChannel, int renderingIndex, int maxLatency)
    {
        const auto numOuts = node.getProcessor()->getTotalNumOutputChannels();
        const auto& sources = getSourcesForChannel (node, inputChannel);

        if (sources.empty())
            return getSilentInput (inputChannel, numOuts);

        if (sources.size() == 1)
        {
            const auto source = sources.front();
            auto bufferIndex = getBufferContaining (source);

            // The source renders later (a feedback loop): this block it is silence.
            if (bufferIndex < 0)
                return getSilentInput (inputChannel, numOuts);

            const auto sourceDelay = getNodeDelay (source.nodeID);
            const bool needsDelay = sourceDelay < maxLatency;

            // Writing over the source (in place, or by delaying it) needs a copy when a
            // later reader still wants the original.
            if ((inputChannel < numOuts || needsDelay) && isBufferNeededLater (renderingIndex, inputChannel, source))
            {
                const auto copyIndex = getFreeBuffer (audioBuffers);
                sequence.addCopyChannelOp (bufferIndex, copyIndex);
                // Without this mark a later channel of the same node could be given the copy: an
                // input beyond the outputs is not labelled by the caller.
                audioBuffers[(size_t) copyIndex] = AssignedBuffer::inUse();
                bufferIndex = copyIndex;
            }

            if (needsDelay)
                sequence.addDelayChannelOp (bufferIndex, maxLatency - sourceDelay);

            return bufferIndex;
        }

        // Several sources: mix into the buffer of one that nobody reads later, if any.
        size_t inPlaceSource = 0;
        int bufferIndex = findSourceToMixInto (sources, renderingIndex, inputChannel, inPlaceSource);

        if (bufferIndex >= 0)
        {
            delayIfBehind (bufferIndex, sources[inPlaceSource], maxLatency);
        }
        else
        {
            bufferIndex = getFreeBuffer (audioBuffers);
            audioBuffers[(size_t) bufferIndex] = AssignedBuffer::inUse();
            // Position 0 is skipped in the loop below because this branch deals with it: its
            // signal is copied in, or, if it has not rendered yet, the buffer is cleared so that
            // the sum starts from zero.
            inPlaceSource = 0;

            const auto firstBuffer = getBufferContaining (sources.front());

            if (firstBuffer >= 0)
            {
                sequence.addCopyChannelOp (firstBuffer, bufferIndex);
                delayIfBehind (bufferIndex, sources.front(), maxLatency);
            }
            else
            {
                sequence.addClearChannelOp (bufferIndex);
            }
        }

        for (size_t i = 0; i < sources.size(); ++i)
        {
            if (i == inPlaceSource)
                continue;

            const auto& source = sources[i];
            auto sourceBuffer = getBufferContaining (source);

            if (sourceBuffer < 0)
                continue;

            const auto sourceDelay = getNodeDelay (source.nodeID);

            if (sourceDelay < maxLatency)
            {
                if (isBufferNeededLater (renderingIndex, inputChannel, source))
                {
                    // This copy can stay marked free: it is delayed and mixed in right away, so a
                    // following source may reuse it.
                    const auto copyIndex = getFreeBuffer (audioBuffers);
                    sequence.addCopyChannelOp (sourceBuffer, copyIndex);
                    sourceBuffer = copyIndex;
                }

                sequence.addDelayChannelOp (sourceBuffer, maxLatency - sourceDelay);
            }

            sequence.addAddChannelOp (sourceBuffer, bufferIndex);
        }

        return bufferIndex;
    }

    // The buffer of the first source that a buffer holds and nothing reads after this
    // input: the other sources can be mixed into it in place. -1 when there is none.
    int findSourceToMixInto (const std::vector<NodeAndChannel>& sources, int renderingIndex,
                             int inputChannel, size_t& sourcePosition) const
    {
        for (size_t i = 0; i < sources.size(); ++i)
        {
            const auto sourceBuffer = getBufferContaining (sources[i]);

            if (sourceBuffer >= 0 && ! isBufferNeededLater (renderingIndex, inputChannel, sources[i]))
            {
                sourcePosition = i;
                return sourceBuffer;
            }
        }

        return -1;
    }

    // An input that nothing feeds this block. A channel the processor only reads uses
    // the shared silent buffer; one it also writes (in place, as its output) gets a
    // cleared buffer of its own, so the silent buffer stays silent.
    int getSilentInput (int inputChannel, int numOuts)
    {
        if (inputChannel >= numOuts)
            return silentBufferIndex;

        // Returned still marked free, which is enough here: this path is taken only for channels
        // that are also outputs, and createRenderingOpsForNode labels those right after the call.
        const auto index = getFreeBuffer (audioBuffers);
        sequence.addClearChannelOp (index);
        return index;
    }

    void delayIfBehind (int bufferIndex, NodeAndChannel source, int maxLatency)
    {
        const auto sourceDelay = getNodeDelay (source.nodeID);

        if (sourceDelay < maxLatency)
            sequence.addDelayChannelOp (bufferIndex, maxLatency - sourceDelay);
    }

    // Follows the audio rules for reuse, copying and mixing, but adds no delays: events keep their
    // positions in the block whatever the node's input latency is. Each path takes at most one new
    // buffer and no other MIDI buffer is requested for the node, so none has to be marked in use.
    int findBufferForInputMidiChannel (Node& node, int renderingIndex)
    {
        auto& processor = *node.getProcessor();
        const auto& sources = getSourcesForChannel (node, midiChannel);

        if (sources.empty())
        {
            const auto index = getFreeBuffer (midiBuffers);

            // A free buffer may still hold events of an earlier node. They matter only to a
            // processor that reads MIDI or passes its buffer on, so others skip the clearing.
            if (processor.acceptsMidi() || processor.producesMidi())
                sequence.addClearMidiBufferOp (index);

            return index;
        }

        if (sources.size() == 1)
        {
            const auto source = sources.front();
            auto index = getBufferContaining (source);

            if (index < 0)
            {
                // The source renders later (a feedback loop): no events this block,
                // rather than whatever an earlier node left in a free buffer.
                index = getFreeBuffer (midiBuffers);
                sequence.addClearMidiBufferOp (index);
            }
            else if (isBufferNeededLater (renderingIndex, midiChannel, source))
            {
                // The processor is handed a buffer it can change, so a later reader needs the
                // original untouched.
                const auto copyIndex = getFreeBuffer (midiBuffers);
                sequence.addCopyMidiBufferOp (index, copyIndex);
                index = copyIndex;
            }

            return index;
        }

        size_t inPlaceSource = 0;
        int index = findSourceToMixInto (sources, renderingIndex, midiChannel, inPlaceSource);

        if (index < 0)
        {
            index = getFreeBuffer (midiBuffers);
            inPlaceSource = 0;

            const auto firstBuffer = getBufferContaining (sources.front());

            if (firstBuffer >= 0)
                sequence.addCopyMidiBufferOp (firstBuffer, index);
            else
                sequence.addClearMidiBufferOp (index);
        }

        for (size_t i = 0; i < sources.size(); ++i)
        {
            if (i == inPlaceSource)
                continue;

            const auto sourceBuffer = getBufferContaining (sources[i]);

            // A source without a buffer renders later in a loop and adds nothing this block.
            if (sourceBuffer >= 0)
                sequence.addAddMidiBufferOp (sourceBuffer, index);
        }

        return index;
    }
};
} // namespace

// The builder's constructor does everything, so the local object is not used further. Operations
// are appended without clearing earlier ones, which calls for an empty sequence, and
// prepareBuffers has to follow before the sequence is performed.
template <typename FloatType>
void buildRenderSequence (AudioProcessorGraph& graph, GraphRenderSequence<FloatType>& sequence)
{
    RenderSequenceBuilder<FloatType> builder (graph, sequence);
}

template void buildRenderSequence<float> (AudioProcessorGraph&, GraphRenderSequence<float>&);
template void buildRenderSequence<double> (AudioProcessorGraph&, GraphRenderSequence<double>&);
} // namespace korvane
