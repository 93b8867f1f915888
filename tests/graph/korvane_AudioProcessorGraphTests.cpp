/*
 * Checks how the audio graph reacts to edits and settings: which connections it takes, how it
 * deals out ids, and when a removed node falls silent and is destroyed. An edit changes the node
 * and connection lists at once, while rendering goes on with the last built sequence until
 * buildRenderingSequence replaces it. The tests that render share Chain, which sends 1s through a
 * gain of 2, so one sample tells the state: 2 is processed, 1 bypassed and 0 silent. The other
 * tests leave their graph unprepared and look at lists, ids and return values.
 */
#include "korvane_GraphTestProcessor.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvane::test
{
namespace
{
using Connection = AudioProcessorGraph::Connection;

// Takes the source first and the destination second, each as node then channel. Passing
// midiChannel as a channel makes that end a MIDI end.
Connection link (NodeID source, int sourceChannel, NodeID destination, int destinationChannel)
{
    return { { source, sourceChannel }, { destination, destinationChannel } };
}

// Sets the channel counts and MIDI flags; gain, latency and the rest keep the defaults of
// ProcessorSpec.
ProcessorSpec spec (int ins, int outs, bool acceptsMidi = false, bool producesMidi = false)
{
    ProcessorSpec s;
    s.ins = ins;
    s.outs = outs;
    s.acceptsMidi = acceptsMidi;
    s.producesMidi = producesMidi;
    return s;
}

// audio input -> processor -> audio output, stereo graph of 8-sample blocks.
struct Chain
{
    // Nodes and connections go in before prepareToPlay, so render() works without a separate
    // build. The processor has been prepared once when this returns, which is the starting count
    // for the tests on preparing.
    Chain()
    {
        graph.setPlayConfigDetails (1, 1, 44100.0, 8);
        input = addIONode (graph, IOProcessor::audioInput);
        output = addIONode (graph, IOProcessor::audioOutput);
        ProcessorSpec doubler;
        doubler.gain = 2.0;
        processor = addTestProcessor (graph, doubler);
        connect (graph, input, 0, processor.id, 0);
        connect (graph, processor.id, 0, output, 0);
        graph.prepareToPlay (44100.0, 8);
    }

    // Renders a block of 1s and returns its first sample.
    float render()
    {
        juce::AudioBuffer<float> buffer (1, 8);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 1.0f, 8);
        juce::MidiBuffer midi;
        graph.processBlock (buffer, midi);
        return buffer.getSample (0, 0);
    }

    AudioProcessorGraphBase graph;
    NodeID input = 0, output = 0;
    // Holds a plain pointer to a processor that the graph owns, so it dangles once the graph has
    // destroyed that processor.
    AddedProcessor processor;
};
} // namespace

// The cases share one graph and run in table order, so each accepted connection is still there for
// the cases after it.
TEST (AudioProcessorGraph, ConnectionRulesRefuseWithoutChangingAnything)
{
    AudioProcessorGraphBase graph;
    const auto a = addTestProcessor (graph, spec (2, 2)).id;             // audio only
    const auto b = addTestProcessor (graph, spec (1, 1, true, true)).id; // audio and MIDI both ways
    const auto p = addTestProcessor (graph, spec (0, 0, false, true)).id; // produces MIDI, no channels
    const auto c = addTestProcessor (graph, spec (1, 0, true, false)).id; // accepts MIDI, input only
    // This connection must exist before the table runs: one case repeats it and expects a refusal,
    // and the last case closes a cycle with it.
    ASSERT_TRUE (graph.addConnection (link (a, 0, b, 0)));

    struct Case
    {
        const char* what;
        Connection connection;
        bool accepted;
    };

    // Channels count from 0, so with two outputs on a, channel 2 is the first one out of range.
    // The last case links b back to a while a already feeds b, which shows that cycles are
    // accepted.
    const Case cases[] = {
        { "missing source node", link (99, 0, b, 0), false },
        { "missing destination node", link (a, 0, 99, 0), false },
        { "audio to MIDI", link (a, 0, b, midiChannel), false },
        { "MIDI to audio", link (b, midiChannel, c, 0), false },
        { "node to itself", link (a, 0, a, 1), false },
        { "negative source channel", link (a, -1, b, 0), false },
        { "negative destination channel", link (a, 0, b, -1), false },
        { "source channel beyond outputs", link (a, 2, b, 0), false },
        { "source without outputs", link (p, 0, c, 0), false },
        { "destination channel beyond inputs", link (a, 0, b, 1), false },
        { "MIDI from a node that produces none", link (a, midiChannel, b, midiChannel), false },
        { "MIDI to a node that accepts none", link (b, midiChannel, a, midiChannel), false },
        { "the same connection again", link (a, 0, b, 0), false },
        { "audio", link (a, 1, c, 0), true },
        { "MIDI from a node without channels", link (p, midiChannel, b, midiChannel), true },
        { "MIDI", link (b, midiChannel, c, midiChannel), true },
        { "back into its source: a cycle", link (b, 0, a, 0), true },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.what);
        // The whole list is kept, not just its size, so a refused call that swapped or dropped a
        // connection would also fail the comparison.
        const auto before = graph.getConnections();

        EXPECT_EQ (graph.addConnection (testCase.connection), testCase.accepted);

        const auto after = graph.getConnections();

        if (testCase.accepted)
        {
            EXPECT_EQ (after.size(), before.size() + 1);
            EXPECT_TRUE (graph.hasConnection (testCase.connection));
        }
        else
        {
            EXPECT_EQ (after, before);
        }
    }
}

// Channels 0 and 1 differ on purpose, so an entry with its two channels exchanged would not
// compare equal.
TEST (AudioProcessorGraph, StoresAConnectionOnBothNodesAndListsItOnce)
{
    AudioProcessorGraphBase graph;
    const auto a = addTestProcessor (graph, spec (1, 1)).id;
    const auto b = addTestProcessor (graph, spec (2, 2)).id;
    ASSERT_TRUE (connect (graph, a, 0, b, 1));

    auto* nodeA = graph.findNode (a);
    auto* nodeB = graph.findNode (b);
    // An entry names the other node, then the other node's channel, then the own channel. For a's
    // output 0 into b's input 1 that gives { b, 1, 0 } on a and { a, 0, 1 } on b.
    const std::vector<AudioProcessorGraph::Node::Connection> outputOfA { { nodeB, 1, 0 } };
    const std::vector<AudioProcessorGraph::Node::Connection> inputOfB { { nodeA, 0, 1 } };
    EXPECT_EQ (nodeA->getOutputs(), outputOfA);
    EXPECT_TRUE (nodeA->getInputs().empty());
    EXPECT_EQ (nodeB->getInputs(), inputOfB);
    EXPECT_EQ (graph.getConnections(), std::vector<Connection> { link (a, 0, b, 1) });

    // One removal has to clear the entries on both nodes; the node pointers stay valid because
    // only the connection goes.
    graph.removeConnection (link (a, 0, b, 1));
    EXPECT_TRUE (nodeA->getOutputs().empty());
    EXPECT_TRUE (nodeB->getInputs().empty());
    EXPECT_TRUE (graph.getConnections().empty());
}

TEST (AudioProcessorGraph, ListsConnectionsByUnsignedNodeId)
{
    AudioProcessorGraphBase graph;
    // As a signed 32-bit number 4294967294 is -2 and would sort before 5, so its place at the end
    // of the list shows an unsigned comparison.
    const auto high = addTestProcessor (graph, spec (1, 2), 4294967294u).id;
    const auto low = addTestProcessor (graph, spec (1, 2), 12289).id;
    const auto sink = addTestProcessor (graph, spec (2, 1), 5).id;
    ASSERT_TRUE (connect (graph, high, 0, sink, 0));
    ASSERT_TRUE (connect (graph, low, 1, sink, 1));
    ASSERT_TRUE (connect (graph, low, 0, sink, 0));
    ASSERT_TRUE (connect (graph, sink, 0, low, 0));

    // The list is ordered by source id and then by source channel, whatever the order of the
    // calls: 12289 was connected from channel 1 before channel 0, yet channel 0 comes first.
    const std::vector<Connection> expected { link (5, 0, 12289, 0), link (12289, 0, 5, 0), link (12289, 1, 5, 1),
                                             link (4294967294u, 0, 5, 0) };
    EXPECT_EQ (graph.getConnections(), expected);
}

TEST (AudioProcessorGraph, HandsOutNodeIds)
{
    {
        SCOPED_TRACE ("a fresh graph counts from 1; a refused call still uses its id");
        AudioProcessorGraphBase graph;
        auto first = addTestProcessor (graph, spec (1, 1));
        EXPECT_EQ (first.id, 1u);
        EXPECT_EQ (addTestProcessor (graph, spec (1, 1)).id, 2u);

        // The same processor again is refused without being destroyed.
        bool destroyed = false;
        first.processor->onDestroyed = [&] { destroyed = true; };
        // This unique_ptr wraps a processor the graph already owns. The refusal has to let go of
        // it without deleting, or the graph's own node would be left with a dead processor.
        EXPECT_EQ (graph.addNode (std::unique_ptr<juce::AudioProcessor> (first.processor), 0), nullptr);
        EXPECT_FALSE (destroyed);
        // Ids 1 and 2 are in use and the refused call took 3, so the next node gets 4.
        EXPECT_EQ (addTestProcessor (graph, spec (1, 1)).id, 4u);

        // An id in use refuses the processor and destroys it.
        auto duplicate = std::make_unique<TestProcessor> (spec (1, 1));
        bool duplicateDestroyed = false;
        duplicate->onDestroyed = [&] { duplicateDestroyed = true; };
        EXPECT_EQ (graph.addNode (std::move (duplicate), 2), nullptr);
        EXPECT_TRUE (duplicateDestroyed);
        // The nodes are 1, 2 and 4; neither refused call left one behind.
        EXPECT_EQ (graph.getNodes().size(), 3u);
        // The callback refers to a local that goes out of scope before the graph does, so it must
        // be cleared before the graph destroys the processor.
        first.processor->onDestroyed = nullptr;
    }

    {
        SCOPED_TRACE ("ids given by the caller raise the count, never lower it");
        AudioProcessorGraphBase graph;
        addTestProcessor (graph, spec (1, 1), 10);
        addTestProcessor (graph, spec (1, 1), 5);
        // After 10 the count stands at 11, and the later id 5 does not pull it back.
        EXPECT_EQ (addTestProcessor (graph, spec (1, 1)).id, 11u);
    }

    {
        SCOPED_TRACE ("the last ids before wrap-around; 0 is never handed out");
        AudioProcessorGraphBase graph;
        addTestProcessor (graph, spec (1, 1), 4294967294u);
        EXPECT_EQ (addTestProcessor (graph, spec (1, 1)).id, 4294967295u);
        // After 4294967295 a 32-bit count wraps to 0. An id of 0 asks addNode to choose one, so 0
        // is skipped and 1 follows.
        EXPECT_EQ (addTestProcessor (graph, spec (1, 1)).id, 1u);
    }

    {
        SCOPED_TRACE ("no processor, or the graph itself, is refused");
        AudioProcessorGraphBase graph;
        EXPECT_EQ (graph.addNode (nullptr, 0), nullptr);
        // The graph lives on the stack, so the refusal must release this pointer rather than
        // delete it.
        EXPECT_EQ (graph.addNode (std::unique_ptr<juce::AudioProcessor> (&graph), 0), nullptr);
        EXPECT_TRUE (graph.getNodes().empty());
    }
}

TEST (AudioProcessorGraph, RemovingANodeDisconnectsItAndIgnoresUnknownIds)
{
    AudioProcessorGraphBase graph;
    const auto a = addTestProcessor (graph, spec (1, 1)).id;
    const auto b = addTestProcessor (graph, spec (1, 1)).id;
    const auto c = addTestProcessor (graph, spec (1, 1)).id;
    connect (graph, a, 0, b, 0);
    connect (graph, b, 0, c, 0);
    connect (graph, a, 0, c, 0);

    // None of these three calls names anything that exists: 99 is no node, and a feeds c but c
    // does not feed a. All three connections must survive.
    graph.removeNode (99);
    graph.disconnectNode (99);
    graph.removeConnection (link (c, 0, a, 0));
    EXPECT_EQ (graph.getConnections().size(), 3u);

    // Removing the middle node takes a to b and b to c with it. The direct connection from a to c
    // stays, and the counts below check it from both ends.
    graph.removeNode (b);
    EXPECT_EQ (graph.findNode (b), nullptr);
    EXPECT_EQ (graph.getConnections(), std::vector<Connection> { link (a, 0, c, 0) });
    EXPECT_EQ (graph.findNode (a)->getOutputs().size(), 1u);
    EXPECT_EQ (graph.findNode (c)->getInputs().size(), 1u);
}

TEST (AudioProcessorGraph, ARemovedNodeRendersUntilTheNextBuildAndIsDestroyedOffTheRenderingThread)
{
    {
        SCOPED_TRACE ("built on the rendering thread: destroyed by the drain");
        Chain chain;
        bool destroyed = false;
        // The flag is a local that dies before the chain, so the processor has to be destroyed
        // within this scope, as the test expects.
        chain.processor.processor->onDestroyed = [&] { destroyed = true; };
        EXPECT_EQ (chain.render(), 2.0f);

        chain.graph.removeNode (chain.processor.id);
        EXPECT_EQ (chain.render(), 2.0f);
        EXPECT_FALSE (destroyed);

        chain.graph.buildRenderingSequence();
        // The build has dropped the node from the sequence, but rendering runs on this same
        // thread, so destruction waits for the drain.
        EXPECT_FALSE (destroyed);
        EXPECT_EQ (chain.render(), 0.0f);

        chain.graph.drainReleaseQueue();
        EXPECT_TRUE (destroyed);
    }

    {
        SCOPED_TRACE ("built on another thread: destroyed by the build");
        Chain chain;
        bool destroyed = false;
        chain.processor.processor->onDestroyed = [&] { destroyed = true; };
        chain.render();

        chain.graph.removeNode (chain.processor.id);
        // Joining at once keeps build and render from overlapping and makes the plain bool fit to
        // read on the next line.
        std::thread ([&] { chain.graph.buildRenderingSequence(); }).join();
        EXPECT_TRUE (destroyed);
        EXPECT_EQ (chain.render(), 0.0f);
    }
}

TEST (AudioProcessorGraph, ClearingKeepsRenderingTheOldSequenceUntilTheNextBuild)
{
    Chain chain;
    // Clearing takes the input and output nodes too, yet the block still comes out doubled because
    // the old sequence keeps what it needs.
    chain.graph.clear();
    EXPECT_TRUE (chain.graph.getNodes().empty());
    EXPECT_EQ (chain.render(), 2.0f);

    chain.graph.buildRenderingSequence();
    EXPECT_EQ (chain.render(), 0.0f);
}

TEST (AudioProcessorGraph, PreparesNodesAgainAfterARelease)
{
    Chain chain;
    auto* processor = chain.processor.processor;
    chain.render();
    EXPECT_EQ (processor->prepareCount, 1);

    chain.graph.releaseResources();
    EXPECT_EQ (processor->releaseCount, 1);

    // No prepareToPlay is called after the release; rendering itself has to bring the nodes back,
    // which the second prepare and the doubled sample show.
    EXPECT_EQ (chain.render(), 2.0f);
    EXPECT_EQ (processor->prepareCount, 2);
}

TEST (AudioProcessorGraph, PreparesNodesAgainOnlyWhenTheSettingsChange)
{
    Chain chain;
    auto* processor = chain.processor.processor;

    // Repeating the settings used by Chain leaves the count at 1. The block size and the sample
    // rate are then changed one at a time, so each is shown to cause a prepare by itself.
    chain.graph.prepareToPlay (44100.0, 8);
    EXPECT_EQ (processor->prepareCount, 1);

    chain.graph.prepareToPlay (44100.0, 16);
    EXPECT_EQ (processor->prepareCount, 2);
    EXPECT_EQ (processor->lastPreparedBlockSize, 16);

    chain.graph.prepareToPlay (48000.0, 16);
    EXPECT_EQ (processor->prepareCount, 3);
}

TEST (AudioProcessorGraph, BypassesAndSuspendsProcessors)
{
    Chain chain;
    auto* node = chain.graph.findNode (chain.processor.id);

    // Both switches take effect in the next block without a new build. A bypassed processor passes
    // its input on as 1, a suspended one gives silence.
    node->setBypassed (true);
    EXPECT_EQ (chain.render(), 1.0f);

    // The bypass is lifted first, so the 0 below comes from the suspension alone.
    node->setBypassed (false);
    chain.processor.processor->suspendProcessing (true);
    EXPECT_EQ (chain.render(), 0.0f);

    chain.processor.processor->suspendProcessing (false);
    EXPECT_EQ (chain.render(), 2.0f);
}

TEST (AudioProcessorGraph, HasNoStateAndFixedAnswers)
{
    AudioProcessorGraphBase graph;
    juce::MemoryBlock state;
    graph.getStateInformation (state);

    EXPECT_EQ (graph.getName(), "Audio Graph");
    EXPECT_EQ (state.getSize(), 0u);
    EXPECT_TRUE (graph.supportsDoublePrecisionProcessing());
    EXPECT_TRUE (graph.acceptsMidi());
    EXPECT_TRUE (graph.producesMidi());
    EXPECT_FALSE (graph.hasEditor());
    EXPECT_EQ (graph.getNumPrograms(), 0);
}
} // namespace korvane::test
