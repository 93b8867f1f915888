#pragma once

#include "graph/korvane_AudioProcessorGraph.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace korvane
{
/** A graph turned into a flat list of operations over numbered audio and MIDI
    buffers, so that a block renders without looking at nodes or connections.
    Built once by buildRenderSequence and never changed afterwards.

    Nothing in `perform` allocates once the buffers are prepared, except MIDI
    buffers that must grow for a block with more events than they hold and
    processors with 32 channels or more (JUCE allocates channel lists for those). */
template <typename FloatType>
class GraphRenderSequence
{
public:
    using Node = AudioProcessorGraph::Node;

    struct Context
    {
        FloatType* const* audioBuffers;
        juce::MidiBuffer* midiBuffers;
        juce::AudioPlayHead* playHead;
        int numSamples;
    };

    enum class OpKind
    {
        clearChannel,
        copyChannel,
        addChannel,
        clearMidi,
        copyMidi,
        addMidi,
        delayChannel,
        process
    };

    struct RenderingOp
    {
        explicit RenderingOp (OpKind k, AudioProcessorGraph::NodeID id = 0) noexcept : kind (k), nodeID (id) {}
        virtual ~RenderingOp() = default;
        virtual void perform (const Context&) = 0;

        const OpKind kind;
        /** The rendered node, for process operations. */
        const AudioProcessorGraph::NodeID nodeID;
    };

    GraphRenderSequence();
    ~GraphRenderSequence();

    /** Renders one block; the buffers are both input and output. A block longer than
        the prepared size is rendered in pieces, and the caller's MIDI then holds the
        MIDI output of every piece at its position in the block. */
    void perform (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&, juce::AudioPlayHead*);

    /** Sizes every buffer for blocks of up to blockSize samples and callers with up to
        numCallerChannels channels. Called under the graph's callback lock. */
    void prepareBuffers (int blockSize, int numCallerChannels);

    /** Forgets the current inputs; with freeMemory, also shrinks every buffer. */
    void releaseBuffers (bool freeMemory);

    void addClearChannelOp (int index);
    void addCopyChannelOp (int sourceIndex, int destinationIndex);
    void addAddChannelOp (int sourceIndex, int destinationIndex);
    void addClearMidiBufferOp (int index);
    void addCopyMidiBufferOp (int sourceIndex, int destinationIndex);
    void addAddMidiBufferOp (int sourceIndex, int destinationIndex);
    void addDelayChannelOp (int index, int delaySamples);
    void addProcessOp (Node::Ptr, const std::vector<int>& channelBuffers, int totalChannels, int midiBufferIndex, int blockSize);

    const juce::OwnedArray<RenderingOp>& getOperations() const noexcept { return renderOps; }

    int numBuffersNeeded = 0;
    int numMidiBuffersNeeded = 0;

private:
    friend class AudioProcessorGraph::AudioGraphIOProcessor;

    void performChunked (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&, juce::AudioPlayHead*, int chunkSize);

    juce::AudioBuffer<FloatType> renderingBuffer;
    juce::AudioBuffer<FloatType> currentAudioOutputBuffer;
    const juce::AudioBuffer<FloatType>* currentAudioInputBuffer = nullptr;
    const juce::MidiBuffer* currentMidiInputBuffer = nullptr;
    juce::MidiBuffer currentMidiOutputBuffer;

    juce::Array<juce::MidiBuffer> midiBuffers;
    juce::MidiBuffer midiChunk;
    juce::MidiBuffer chunkedMidiOutput;

    juce::OwnedArray<RenderingOp> renderOps;

    JUCE_DECLARE_NON_COPYABLE (GraphRenderSequence)
};

/** Orders the graph's nodes, gives every node input and output a buffer and fills
    the empty sequence with the operations that render the graph; sets the graph's
    latency. Reads the graph's nodes and connections, which nobody may edit meanwhile. */
template <typename FloatType>
void buildRenderSequence (AudioProcessorGraph& graph, GraphRenderSequence<FloatType>& sequence);

extern template class GraphRenderSequence<float>;
extern template class GraphRenderSequence<double>;
} // namespace korvane
