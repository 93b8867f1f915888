/*
 * Checks the graph's four boundary nodes, the way audio and MIDI pass through them, and the table
 * that maps each boundary kind to its node. That table is kept apart from the graph's node list,
 * and several cases make the two disagree on purpose. Each case builds its own graph, so ids start
 * afresh: the boundary nodes take 1 to 4. Nodes and connections are added first, then the
 * rendering sequence is built, and only then is a block processed.
 */
#include "graph/korvane_ProcessorUnitGraph.h"

#include "korvane_GraphTestProcessor.h"

#include <gtest/gtest.h>

namespace korvane::test
{
namespace
{
using Type = IOProcessor::IODeviceType;

IOProcessor& ioProcessorOf (const AudioProcessorGraph::Node& node)
{
    // The node must hold an IOProcessor, since the result of the cast is dereferenced without a
    // check.
    return *dynamic_cast<IOProcessor*> (node.getProcessor());
}

// The processor id of the table's node of a kind, or 0 when the table has none.
NodeID tableEntry (const AudioProcessorGraphBase& graph, Type type)
{
    auto node = graph.getIONode (type);
    // An erased entry and one that holds null both give 0 here; only getIONodes().count tells them
    // apart.
    return node != nullptr ? node->nodeID : 0;
}
} // namespace

TEST (ProcessorUnitGraph, StartsWithFourBoundaryNodesAndIsPrepared)
{
    ProcessorUnitGraph graph (2, 2, 44100.0, 512);

    struct Expected
    {
        NodeID id;
        Type type;
        const char* name;
        int ins, outs;
        bool acceptsMidi, producesMidi;
    };

    // Rows are in node order, because the loop compares them with getNodes() by index. Channels
    // are counted from inside the graph: the audio input node has no inputs and 2 outputs, as it
    // feeds the graph's input to other nodes, and the audio output node is the reverse.
    const Expected expected[] = {
        { 1, IOProcessor::audioInput, "Audio Input", 0, 2, false, false },
        { 2, IOProcessor::audioOutput, "Audio Output", 2, 0, false, false },
        { 3, IOProcessor::midiInput, "Midi Input", 0, 0, false, true },
        { 4, IOProcessor::midiOutput, "Midi Output", 0, 0, true, false },
    };

    // An assertion, not an expectation: the loop below indexes four nodes and must not run with
    // fewer.
    ASSERT_EQ (graph.getNodes().size(), 4u);

    for (size_t i = 0; i < 4; ++i)
    {
        const auto& e = expected[i];
        SCOPED_TRACE (e.name);
        auto& node = *graph.getNodes()[i];
        auto& io = ioProcessorOf (node);

        EXPECT_EQ (node.nodeID, e.id);
        EXPECT_EQ (io.getType(), e.type);
        EXPECT_EQ (io.getName(), e.name);
        EXPECT_EQ (io.getTotalNumInputChannels(), e.ins);
        EXPECT_EQ (io.getTotalNumOutputChannels(), e.outs);
        EXPECT_EQ (io.acceptsMidi(), e.acceptsMidi);
        EXPECT_EQ (io.producesMidi(), e.producesMidi);
        EXPECT_EQ (io.getParentGraph(), &graph);
        EXPECT_EQ (tableEntry (graph, e.type), e.id);
    }

    EXPECT_TRUE (graph.getConnections().empty());
    EXPECT_EQ (graph.getTotalNumInputChannels(), 2);
    EXPECT_EQ (graph.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (graph.getSampleRate(), 44100.0);
    EXPECT_EQ (graph.getBlockSize(), 512);

    // Prepared: a block renders (silence) without building anything first.
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    // The sample and the note go in so that silence proves something: with no connections, the
    // graph has to overwrite the 1.0 with 0 and remove the event, not hand the buffers back
    // untouched.
    buffer.setSample (0, 0, 1.0f);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    graph.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 0), 0.0f);
    EXPECT_TRUE (midi.isEmpty());
}

TEST (ProcessorUnitGraph, ARenderedUnitReachesTheOutputsThroughTheBoundaryNodes)
{
    ProcessorUnitGraph graph (2, 2, 44100.0, 16);
    ProcessorSpec sampler;
    sampler.ins = 0;
    sampler.outs = 2;
    sampler.acceptsMidi = true;
    sampler.midiToAudio = true;
    const auto unit = addTestProcessor (graph, sampler, 4294967294u).id;
    ASSERT_TRUE (connect (graph, ProcessorUnitGraph::midiInputNodeID, midiChannel, unit, midiChannel));
    ASSERT_TRUE (connect (graph, unit, 0, ProcessorUnitGraph::audioOutputNodeID, 0));
    ASSERT_TRUE (connect (graph, unit, 1, ProcessorUnitGraph::audioOutputNodeID, 1));
    // A second source into the same output channel is summed.
    ASSERT_TRUE (connect (graph, ProcessorUnitGraph::audioInputNodeID, 1, ProcessorUnitGraph::audioOutputNodeID, 1));
    // The sampler and its connections came after construction, so the sequence is built again to
    // include them before the block is processed.
    graph.buildRenderingSequence();

    juce::AudioBuffer<float> buffer (2, 16);
    buffer.clear();
    // Only channel 1 carries input, so channel 0 shows the sampler alone and channel 1 shows the
    // sum.
    juce::FloatVectorOperations::fill (buffer.getWritePointer (1), 100.0f, 16);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    graph.processBlock (buffer, midi);

    for (int t = 0; t < 16; ++t)
    {
        // The note-on at frame 3 adds its key, 60, to channel 0 in that frame only. The 100 on
        // channel 1 is the input's fill and not the velocity, which is also 100: it is expected in
        // all 16 frames.
        EXPECT_EQ (buffer.getSample (0, t), generatedSample (0, 0, t) + (t == 3 ? 60 : 0)) << t;
        EXPECT_EQ (buffer.getSample (1, t), generatedSample (0, 1, t) + 100) << t;
    }

    EXPECT_TRUE (midi.isEmpty()); // nothing feeds the MIDI output node
}

TEST (AudioProcessorGraphBase, KeepsTheLastBoundaryNodeOfEachKind)
{
    {
        SCOPED_TRACE ("an id in use refuses and destroys the processor; removing first replaces the node");
        ProcessorUnitGraph graph (2, 2, 44100.0, 512);
        bool destroyed = false;
        auto unit = std::make_unique<TestProcessor> (ProcessorSpec {});
        unit->onDestroyed = [&] { destroyed = true; };
        // Id 2 is the audio output's. The processor is moved into the call, so after a refusal the
        // callback's flag is what shows that it was destroyed.
        EXPECT_EQ (graph.addNode (std::move (unit), 2), nullptr);
        EXPECT_TRUE (destroyed);

        const auto first = addTestProcessor (graph, ProcessorSpec {}, 4294967294u);
        ASSERT_NE (first.processor, nullptr);
        graph.removeNode (first.id);
        const auto second = addTestProcessor (graph, ProcessorSpec {}, 4294967294u);
        ASSERT_NE (second.processor, nullptr);
        EXPECT_EQ (graph.findNode (4294967294u)->getProcessor(), second.processor);
    }

    {
        SCOPED_TRACE ("a second audio output takes over the table entry");
        ProcessorUnitGraph graph (2, 2, 44100.0, 512);
        // No id is given, so the node gets 5, the next after the four in use. The table has one
        // entry a kind: audio output now leads to 5, while node 2 stays in the graph.
        const auto second = addIONode (graph, IOProcessor::audioOutput);
        EXPECT_EQ (second, 5u);
        EXPECT_EQ (tableEntry (graph, IOProcessor::audioOutput), 5u);
        EXPECT_NE (graph.findNode (2), nullptr);
    }

    {
        SCOPED_TRACE ("removal through the base erases the entry");
        ProcessorUnitGraph graph (2, 2, 44100.0, 512);
        graph.removeNode (3);
        EXPECT_EQ (graph.getIONode (IOProcessor::midiInput), nullptr);
        EXPECT_EQ (graph.getIONodes().count (IOProcessor::midiInput), 0u);
    }

    {
        SCOPED_TRACE ("removal through the graph's own removal leaves a stale entry that keeps the node");
        ProcessorUnitGraph graph (2, 2, 44100.0, 512);
        // The qualified name picks AudioProcessorGraph's own removal, which does not touch the
        // table. Rebuilding and draining before the checks lets go of pending releases, so that
        // the node's survival is down to the table's reference.
        graph.AudioProcessorGraph::removeNode (3);
        graph.buildRenderingSequence();
        graph.drainReleaseQueue();
        EXPECT_EQ (graph.findNode (3), nullptr);
        auto stale = graph.getIONode (IOProcessor::midiInput);
        ASSERT_NE (stale, nullptr);
        EXPECT_EQ (stale->nodeID, 3u);
        EXPECT_EQ (stale->getProcessor()->getName(), "Midi Input");
    }

    {
        SCOPED_TRACE ("a refused boundary processor empties its kind's entry");
        ProcessorUnitGraph graph (2, 2, 44100.0, 512);
        // Id 1 is taken, so the add returns 0. The kind's entry is still there but holds null,
        // hence a count of 1, and node 4 remains in the graph without an entry.
        EXPECT_EQ (addIONode (graph, IOProcessor::midiOutput, 1), 0u);
        EXPECT_EQ (graph.getIONode (IOProcessor::midiOutput), nullptr);
        EXPECT_EQ (graph.getIONodes().count (IOProcessor::midiOutput), 1u);
        EXPECT_NE (graph.findNode (4), nullptr);
    }
}

TEST (AudioProcessorGraphBase, BoundaryProcessorsDescribeThemselves)
{
    // Inputs and outputs differ, so the 3 expected below can only be the graph's output count,
    // which the audio output node takes as its inputs.
    ProcessorUnitGraph graph (2, 3, 44100.0, 512);
    juce::PluginDescription description;
    ioProcessorOf (*graph.findNode (2)).fillInPluginDescription (description);

    EXPECT_EQ (description.name, "Audio Output");
    EXPECT_EQ (description.category, "I/O devices");
    EXPECT_EQ (description.pluginFormatName, "Internal");
    EXPECT_EQ (description.manufacturerName, "JUCE");
    EXPECT_EQ (description.uniqueId, juce::String ("Audio Output").hashCode());
    EXPECT_EQ (description.numInputChannels, 3);
    EXPECT_EQ (description.numOutputChannels, 0);
    EXPECT_FALSE (description.isInstrument);
}
} // namespace korvane::test
