/*
 * Checks what the built render sequence computes and how it is made up: order of nodes, reuse of
 * buffers, delays, MIDI, precision and allocations. The broad check renders random graphs in
 * blocks of mixed sizes and compares every sample and note with renderReference, a slow evaluation
 * over the whole timeline. The smaller tests set up one situation each through TestGraph, in the
 * order add nodes, connect, prepare, and then count operations or render. A later edit needs a
 * buildRenderingSequence call before it shows. The last test passes whole graphs between threads
 * while audio runs.
 */
#include "graph/korvane_GraphRenderSequence.h"
#include "graph/korvane_ProcessorUnitGraph.h"

#include "korvane_GraphTestProcessor.h"
#include "support/korvane_AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

namespace korvane::test
{
namespace
{
using OpKind = GraphRenderSequence<float>::OpKind;

// Carries a time on the whole timeline, not within a block, so notes from different blocks can be
// compared. Velocity and MIDI channel are left out and do not affect equality.
struct Note
{
    std::int64_t time;
    int note;

    bool operator== (const Note& other) const { return time == other.time && note == other.note; }
    // Orders by time and then by note number, so sorting puts notes on the same sample into one
    // fixed order.
    bool operator< (const Note& other) const { return time != other.time ? time < other.time : note < other.note; }
};

// Event positions count from the start of their block, and blockStart moves them onto the
// timeline: position 3 in a block starting at 64 becomes 67. Each event is read as a note, so the
// buffer should hold nothing else.
std::vector<Note> notesIn (const juce::MidiBuffer& midi, std::int64_t blockStart)
{
    std::vector<Note> notes;

    for (const auto metadata : midi)
        notes.push_back ({ blockStart + metadata.samplePosition, metadata.getMessage().getNoteNumber() });

    return notes;
}

// Reads the single-precision sequence and uses it without a null check, so the graph must have
// been prepared first.
int countOps (const AudioProcessorGraph& graph, OpKind kind)
{
    int count = 0;

    for (auto* op : graph.getRenderSequenceFloat()->getOperations())
        if (op->kind == kind)
            ++count;

    return count;
}

// Keeps the process operations and skips copies, adds and delays. Input and output nodes are in
// the result too, since they have process operations of their own.
std::vector<NodeID> renderingOrder (const AudioProcessorGraph& graph)
{
    std::vector<NodeID> order;

    for (auto* op : graph.getRenderSequenceFloat()->getOperations())
        if (op->kind == OpKind::process)
            order.push_back (op->nodeID);

    return order;
}

ProcessorSpec passThrough (int latency = 0)
{
    ProcessorSpec s;
    s.latency = latency;
    return s;
}

// With no inputs, the output depends on the seed, channel and time, so sources with different
// seeds can be told apart.
ProcessorSpec generator (int seed, int outs = 1)
{
    ProcessorSpec s;
    s.ins = 0;
    s.outs = outs;
    s.seed = seed;
    return s;
}

// A graph with boundary nodes for the given channel counts, prepared later.
struct TestGraph
{
    // Sets the channel counts and block size but prepares nothing, which leaves room to add and
    // connect nodes before prepare().
    TestGraph (int ins, int outs, int blockSize) : blockSize (blockSize)
    {
        graph.setPlayConfigDetails (ins, outs, 44100.0, blockSize);
    }

    NodeID add (IOProcessor::IODeviceType type) { return addIONode (graph, type); }

    // Returns the processor for reading its counters and writes the node id, needed for
    // connecting, to id. The graph owns the processor.
    TestProcessor* add (const ProcessorSpec& spec, NodeID& id)
    {
        auto added = addTestProcessor (graph, spec);
        id = added.id;
        return added.processor;
    }

    void prepare() { graph.prepareToPlay (44100.0, blockSize); }

    // Renders a block whose channel c holds input (c, t); returns the output.
    template <typename Input>
    juce::AudioBuffer<float> render (int numChannels, int numSamples, Input&& input, juce::MidiBuffer& midi)
    {
        // The block may be shorter or longer than the prepared size. The graph overwrites both the
        // buffer and midi with its output, so a caller that passes the same midi again feeds the
        // last output back in.
        juce::AudioBuffer<float> buffer (numChannels, numSamples);

        for (int c = 0; c < numChannels; ++c)
            for (int t = 0; t < numSamples; ++t)
                buffer.setSample (c, t, (float) input (c, t));

        graph.processBlock (buffer, midi);
        return buffer;
    }

    AudioProcessorGraphBase graph;
    const int blockSize;
};

//==============================================================================
// A random acyclic graph: node 0 is the audio input, 1 the MIDI input, then the
// processors, then the audio output and the MIDI output. Links only run from a
// lower to a higher index, so index order is an order of evaluation.
struct RandomGraph
{
    // Ends are indices into this graph's own numbering, not NodeIDs; renderRandomGraphsAndCompare
    // maps them to ids. Both channels of a MIDI link are midiChannel.
    struct Link
    {
        int source, sourceChannel, destination, destinationChannel;
    };

    std::vector<ProcessorSpec> processors;
    std::vector<Link> links;

    // With 3 processors there are 7 nodes: inputs 0 and 1, processors 2 to 4, audio output 5 and
    // MIDI output 6.
    int numNodes() const { return (int) processors.size() + 4; }
    int audioOutput() const { return (int) processors.size() + 2; }
    int midiOutput() const { return (int) processors.size() + 3; }
    bool isProcessor (int i) const { return i >= 2 && i < audioOutput(); }
    // Valid for processor indices alone, as node 2 is processors[0]. The helpers below test
    // isProcessor before they call it.
    const ProcessorSpec& spec (int i) const { return processors[(size_t) i - 2]; }

    // The two outputs of the audio input and the two inputs of the audio output match the 2 by 2
    // layout set in renderRandomGraphsAndCompare.
    int outputsOf (int i) const { return i == 0 ? 2 : isProcessor (i) ? spec (i).outs : 0; }
    int inputsOf (int i) const { return i == audioOutput() ? 2 : isProcessor (i) ? spec (i).ins : 0; }
    bool producesMidi (int i) const { return i == 1 || (isProcessor (i) && spec (i).producesMidi); }
    bool acceptsMidi (int i) const { return i == midiOutput() || (isProcessor (i) && spec (i).acceptsMidi); }
};

template <typename T>
const T& pick (std::mt19937& rng, std::initializer_list<T> values)
{
    // A repeated value is picked more often: in { 0, 1, 1, 2 } the 1 has half the chance. The list
    // must not be empty, and callers copy the result because the reference dies with the list at
    // the end of the calling expression.
    return values.begin()[rng() % values.size()];
}

// Draws everything from rng, so the same generator state gives the same graph. Adding or moving a
// draw changes all that follow it, and with them the graphs behind the seeds.
RandomGraph makeRandomGraph (std::mt19937& rng)
{
    RandomGraph g;
    const auto numProcessors = 3 + (int) (rng() % 10);

    for (int k = 0; k < numProcessors; ++k)
    {
        ProcessorSpec s;
        s.ins = pick (rng, { 0, 1, 1, 2, 2, 3 });
        s.outs = pick (rng, { 0, 1, 1, 2, 2 });
        // Four of the nine entries are 0. The 100 is larger than every block size used, so a delay
        // may have to reach back over several blocks.
        s.latency = pick (rng, { 0, 0, 0, 0, 1, 2, 5, 64, 100 });
        // Gains are powers of two, positive or negative, so multiplying by them adds no rounding.
        s.gain = pick (rng, { 1.0, -1.0, 0.5, 2.0 });
        s.acceptsMidi = rng() % 3 == 0;
        s.producesMidi = rng() % 3 == 0;

        // Without channels or MIDI no link could reach the processor, so it is made a MIDI
        // producer.
        if (s.ins == 0 && s.outs == 0 && ! s.acceptsMidi && ! s.producesMidi)
            s.producesMidi = true;

        // Turning notes into audio needs MIDI coming in and at least one output channel to write
        // to.
        s.midiToAudio = s.acceptsMidi && s.outs > 0 && rng() % 2 == 0;
        s.supportsDouble = rng() % 2 == 0;
        s.seed = k + 1;
        s.midiPeriod = pick (rng, { 5, 11, 23 });
        g.processors.push_back (s);
    }

    // Adds up to numSources links into one input. The same source and channel can be drawn twice;
    // the graph refuses the second one, which is why the caller records the accepted links.
    auto addSources = [&] (int destination, int channel, int numSources)
    {
        for (int n = 0; n < numSources; ++n)
        {
            std::vector<int> candidates;

            // Looking at lower indices alone keeps the graph free of cycles. For MIDI a node has
            // to produce MIDI, for audio it has to have an output.
            for (int j = 0; j < destination; ++j)
                if (channel == midiChannel ? g.producesMidi (j) : g.outputsOf (j) > 0)
                    candidates.push_back (j);

            if (candidates.empty())
                return;

            const auto source = candidates[rng() % candidates.size()];
            // The candidate was chosen for having outputs, so the modulo does not divide by zero.
            const auto sourceChannel = channel == midiChannel ? midiChannel : (int) (rng() % (unsigned) g.outputsOf (source));
            g.links.push_back ({ source, sourceChannel, destination, channel });
        }
    };

    // A draw of 0 leaves an input unconnected, which must then read as silence, and a draw of 2 or
    // 3 makes the graph mix.
    for (int i = 2; i < g.audioOutput(); ++i)
    {
        for (int c = 0; c < g.inputsOf (i); ++c)
            addSources (i, c, pick (rng, { 0, 1, 1, 1, 2, 3 }));

        if (g.acceptsMidi (i))
            addSources (i, midiChannel, pick (rng, { 0, 1, 1, 2 }));
    }

    for (int c = 0; c < 2; ++c)
        addSources (g.audioOutput(), c, pick (rng, { 0, 1, 1, 2, 3 }));

    addSources (g.midiOutput(), midiChannel, pick (rng, { 0, 1, 2 }));
    return g;
}

struct Rendering
{
    std::vector<std::vector<double>> audio; // two channels
    std::vector<Note> notes;
};

// Evaluates the graph node by node over the whole timeline, each signal in its own
// array, with the graph's alignment rule: every input of a node is delayed to the
// latest of its sources (MIDI sources count, MIDI itself is never delayed).
Rendering renderReference (const RandomGraph& g, const std::vector<RandomGraph::Link>& links,
                           const std::vector<std::vector<double>>& input, const std::vector<Note>& inputNotes)
{
    // Takes the length from the first channel, so input needs at least one, and the channels are
    // expected to be equally long.
    const auto length = (std::int64_t) input[0].size();
    const auto numNodes = g.numNodes();
    // Indexed by node, channel and sample. The arrays are kept for all nodes until the end, so no
    // signal is overwritten while a later node still needs it.
    std::vector<std::vector<std::vector<double>>> audio ((size_t) numNodes);
    std::vector<std::vector<Note>> notes ((size_t) numNodes);
    // Holds the total latency at each node's output, from the graph's inputs up to and including
    // the node itself.
    std::vector<int> delay ((size_t) numNodes, 0);
    Rendering result;

    // Links run from lower to higher indices, so the sources of node i are finished when it is
    // reached.
    for (int i = 0; i < numNodes; ++i)
    {
        int inputLatency = 0;

        // This has to be a pass of its own, because the shift for the first link may depend on the
        // last one. MIDI links count here even though their notes are not moved.
        for (auto& l : links)
            if (l.destination == i)
                inputLatency = std::max (inputLatency, delay[(size_t) l.source]);

        std::vector<std::vector<double>> in ((size_t) g.inputsOf (i), std::vector<double> ((size_t) length, 0.0));
        std::vector<Note> midiIn;

        for (auto& l : links)
        {
            if (l.destination != i)
                continue;

            if (l.destinationChannel == midiChannel)
            {
                auto& sourceNotes = notes[(size_t) l.source];
                midiIn.insert (midiIn.end(), sourceNotes.begin(), sourceNotes.end());
                continue;
            }

            // Cannot be negative, as inputLatency is the maximum over these sources. With sources
            // at 100 and 0, the first is shifted by 0 and the second by 100.
            const auto shift = inputLatency - delay[(size_t) l.source];
            auto& source = audio[(size_t) l.source][(size_t) l.sourceChannel];

            // Starting at shift leaves the samples before it at 0 and keeps the read index from
            // going below 0. Adding instead of assigning mixes several sources on one channel.
            for (std::int64_t t = shift; t < length; ++t)
                in[(size_t) l.destinationChannel][(size_t) t] += source[(size_t) (t - shift)];
        }

        // Final for input and output nodes; a processor adds its own latency once its output is
        // done.
        delay[(size_t) i] = inputLatency;

        if (i == 0)
        {
            audio[0] = input;
        }
        else if (i == 1)
        {
            notes[1] = inputNotes;
        }
        else if (i == g.audioOutput())
        {
            result.audio = in;
        }
        else if (i == g.midiOutput())
        {
            result.notes = midiIn;
        }
        else
        {
            const auto& s = g.spec (i);
            // Adds up the numbers of all notes on the same sample, so notes 60 and 64 at one time
            // count as 124 and their order makes no difference.
            std::vector<int> noteSums ((size_t) length, 0);

            if (s.acceptsMidi)
                for (auto& n : midiIn)
                    noteSums[(size_t) n.time] += n.note;

            auto& out = audio[(size_t) i];
            out.assign ((size_t) s.outs, std::vector<double> ((size_t) length, 0.0));
            // Has at least one element, so a processor without inputs still gets a pointer to a
            // real value.
            std::vector<double> inputsNow ((size_t) std::max (1, s.ins));

            // Stops where the delayed write would pass the end: for length 1500 and latency 100
            // the last t is 1399, written to sample 1499.
            for (std::int64_t t = 0; t + s.latency < length; ++t)
            {
                for (int j = 0; j < s.ins; ++j)
                    inputsNow[(size_t) j] = in[(size_t) j][(size_t) t];

                for (int c = 0; c < s.outs; ++c)
                    out[(size_t) c][(size_t) (t + s.latency)] = immediateSample (s, c, t, inputsNow.data(), noteSums[(size_t) t]);
            }

            if (s.producesMidi)
            {
                // Incoming notes pass through when the processor both accepts and produces MIDI.
                // Its own notes are added after them, at t itself, since latency moves audio but
                // not MIDI.
                if (s.acceptsMidi)
                    notes[(size_t) i] = midiIn;

                for (std::int64_t t = 0; t < length; ++t)
                {
                    int note = 0;

                    if (emitsNote (s, t, note))
                        notes[(size_t) i].push_back ({ t, note });
                }
            }

            delay[(size_t) i] += s.latency;
        }
    }

    // Events on one sample may arrive in another order from the graph, so both sides are sorted
    // before they are compared.
    std::sort (result.notes.begin(), result.notes.end());
    return result;
}

// Every value must be a multiple of 1/256 below 2^14 in size, so that float
// arithmetic in any order stays exact.
bool isExactlyRepresentable (const Rendering& r)
{
    // Values below 2^14 in steps of 2^-8 need 22 bits, which fits the 24 bits of a float. So 0.5
    // passes and 1/512 does not. Only the output channels are looked at, not the signals inside
    // the graph.
    for (auto& channel : r.audio)
        for (auto v : channel)
            if (std::abs (v) >= 16384.0 || v * 256.0 != std::floor (v * 256.0))
                return false;

    return true;
}

template <typename FloatType>
void renderRandomGraphsAndCompare()
{
    // Each seed fixes its case, and SCOPED_TRACE puts the seed into a failure message so that the
    // case can be run again.
    for (unsigned seed = 1; seed <= 30; ++seed)
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        std::mt19937 rng (seed);
        const auto g = makeRandomGraph (rng);
        const auto blockSize = pick (rng, { 8, 16, 64 });

        AudioProcessorGraphBase graph;
        graph.setPlayConfigDetails (2, 2, 44100.0, blockSize);

        // The precision is chosen before prepareToPlay, so the processors are prepared for the one
        // they will be called in.
        if (std::is_same_v<FloatType, double>)
            graph.setProcessingPrecision (juce::AudioProcessor::doublePrecision);

        // Nodes go in in a shuffled order, so the builder has to find the order.
        std::vector<int> insertion ((size_t) g.numNodes());
        std::iota (insertion.begin(), insertion.end(), 0);
        std::shuffle (insertion.begin(), insertion.end(), rng);
        // Both arrays are indexed by the random graph's numbering. In processors the entries for
        // input and output nodes stay null.
        std::vector<NodeID> ids ((size_t) g.numNodes(), 0);
        std::vector<TestProcessor*> processors ((size_t) g.numNodes(), nullptr);

        for (auto i : insertion)
        {
            if (i == 0)
                ids[0] = addIONode (graph, IOProcessor::audioInput);
            else if (i == 1)
                ids[1] = addIONode (graph, IOProcessor::midiInput);
            else if (i == g.audioOutput())
                ids[(size_t) i] = addIONode (graph, IOProcessor::audioOutput);
            else if (i == g.midiOutput())
                ids[(size_t) i] = addIONode (graph, IOProcessor::midiOutput);
            else
            {
                auto added = addTestProcessor (graph, g.spec (i));
                ids[(size_t) i] = added.id;
                processors[(size_t) i] = added.processor;
            }
        }

        // Links are connected in shuffled order, so the result must not depend on it. The
        // reference gets just the accepted ones, or a refused duplicate would be mixed twice
        // there.
        auto links = g.links;
        std::shuffle (links.begin(), links.end(), rng);
        std::vector<RandomGraph::Link> accepted;

        for (auto& l : links)
            if (connect (graph, ids[(size_t) l.source], l.sourceChannel, ids[(size_t) l.destination], l.destinationChannel))
                accepted.push_back (l);

        graph.prepareToPlay (44100.0, blockSize);

        // Long enough for the largest latencies to pass, with blocks shorter and
        // longer than prepared.
        std::vector<int> blockSizes { blockSize, 1, 17, 3 * blockSize + 10, 0 };
        auto length = std::accumulate (blockSizes.begin(), blockSizes.end(), (std::int64_t) 0);

        while (length < 1500)
        {
            // Gives 1 to twice the block size, so about half of these blocks have to be split.
            blockSizes.push_back (1 + (int) (rng() % (unsigned) (2 * blockSize)));
            length += blockSizes.back();
        }

        std::vector<std::vector<double>> input (2, std::vector<double> ((size_t) length));

        // Whole numbers from -6 to 6 that differ by channel and time, so swapped channels or a
        // shift by one sample show up. For seed 1 the first sample of channel 0 is 1 - 6 = -5.
        for (int c = 0; c < 2; ++c)
            for (std::int64_t t = 0; t < length; ++t)
                input[(size_t) c][(size_t) t] = (double) ((t * 3 + c * 11 + seed) % 13) - 6.0;

        std::vector<Note> inputNotes;
        Rendering rendered;
        rendered.audio.assign (2, std::vector<double> ((size_t) length, 0.0));
        std::int64_t start = 0;

        for (auto numSamples : blockSizes)
        {
            juce::AudioBuffer<FloatType> buffer (2, numSamples);
            juce::MidiBuffer midi;

            for (int c = 0; c < 2; ++c)
                for (int t = 0; t < numSamples; ++t)
                    buffer.setSample (c, t, (FloatType) input[(size_t) c][(size_t) (start + t)]);

            // An empty block gets no notes, since it has no valid position and the modulo would
            // divide by zero.
            for (int n = 0; numSamples > 0 && n < 2; ++n)
            {
                const auto position = (int) (rng() % (unsigned) numSamples);
                const auto note = (int) (rng() % 128);
                midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 90), position);
                // The event position is local to the block while the reference works on the
                // timeline, hence the added start.
                inputNotes.push_back ({ start + position, note });
            }

            graph.processBlock (buffer, midi);

            for (int c = 0; c < 2; ++c)
                for (int t = 0; t < numSamples; ++t)
                    rendered.audio[(size_t) c][(size_t) (start + t)] = (double) buffer.getSample (c, t);

            // After processBlock midi holds the graph's output, not the notes put in above. The
            // offset is still this block's start, so start must not advance before this.
            for (auto& n : notesIn (midi, start))
                rendered.notes.push_back (n);

            start += numSamples;
        }

        std::sort (rendered.notes.begin(), rendered.notes.end());
        const auto expected = renderReference (g, accepted, input, inputNotes);
        // Comparing for exact equality makes sense only if rounding cannot occur, so this is
        // settled first. A failure here concerns the test's input, not the graph.
        ASSERT_TRUE (isExactlyRepresentable (expected));

        for (int c = 0; c < 2; ++c)
        {
            const auto& want = expected.audio[(size_t) c];
            const auto& got = rendered.audio[(size_t) c];
            // Reports the first difference per channel, which keeps a shifted signal from
            // producing a message for every sample.
            const auto mismatch = std::mismatch (want.begin(), want.end(), got.begin());

            if (mismatch.first != want.end())
                ADD_FAILURE() << "channel " << c << " differs first at sample " << (mismatch.first - want.begin())
                              << ": expected " << *mismatch.first << ", rendered " << *mismatch.second;
        }

        EXPECT_EQ (rendered.notes, expected.notes);

        for (int i = 2; i < g.audioOutput(); ++i)
        {
            auto& p = *processors[(size_t) i];
            // Holds for long blocks too, which have to reach the processors in pieces no larger
            // than the prepared size.
            EXPECT_LE (p.maxBlockSize, blockSize);

            // In a double-precision graph, processors that support it must be called in double and
            // the others in float, and none in both. In a float graph each is called in float.
            const bool expectsDouble = std::is_same_v<FloatType, double> && g.spec (i).supportsDouble;
            EXPECT_EQ (p.doubleCalls > 0, expectsDouble);
            EXPECT_EQ (p.floatCalls > 0, ! expectsDouble);
        }
    }
}
} // namespace

//==============================================================================
TEST (GraphRenderSequence, MatchesAReferenceRendererOnRandomGraphsInSinglePrecision)
{
    renderRandomGraphsAndCompare<float>();
}

// About half the processors here support single precision only, so signals also cross between the
// two precisions inside one graph.
TEST (GraphRenderSequence, MatchesAReferenceRendererOnRandomGraphsInDoublePrecision)
{
    renderRandomGraphsAndCompare<double>();
}

TEST (GraphRenderSequence, OrdersNodesByWhatTheyFeed)
{
    // The unit is added last but has to render between the MIDI input it reads and the audio
    // output it feeds. The MIDI output has no connection and still comes last.
    TestGraph t (2, 2, 16);
    const auto audioIn = t.add (IOProcessor::audioInput);
    const auto audioOut = t.add (IOProcessor::audioOutput);
    const auto midiIn = t.add (IOProcessor::midiInput);
    const auto midiOut = t.add (IOProcessor::midiOutput);
    ProcessorSpec unitSpec = generator (1);
    unitSpec.acceptsMidi = true;
    NodeID unit = 0;
    t.add (unitSpec, unit);
    ASSERT_TRUE (connect (t.graph, midiIn, midiChannel, unit, midiChannel));
    ASSERT_TRUE (connect (t.graph, unit, 0, audioOut, 0));
    t.prepare();

    EXPECT_EQ (renderingOrder (t.graph), (std::vector<NodeID> { audioIn, midiIn, unit, audioOut, midiOut }));
}

TEST (GraphRenderSequence, ReusesBuffersInsteadOfCopying)
{
    {
        SCOPED_TRACE ("a chain renders in place");
        TestGraph t (1, 1, 16);
        const auto in = t.add (IOProcessor::audioInput);
        const auto out = t.add (IOProcessor::audioOutput);
        NodeID p = 0;
        t.add (passThrough(), p);
        connect (t.graph, in, 0, p, 0);
        connect (t.graph, p, 0, out, 0);
        t.prepare();
        // Each signal has one reader, so the processor can overwrite the channel it reads and hand
        // it on.
        EXPECT_EQ (countOps (t.graph, OpKind::copyChannel), 0);
    }

    {
        SCOPED_TRACE ("a source read by two processors is copied for the first only");
        TestGraph t (0, 2, 16);
        const auto out = t.add (IOProcessor::audioOutput);
        NodeID source = 0, first = 0, second = 0;
        t.add (generator (1), source);
        t.add (passThrough(), first);
        t.add (passThrough(), second);
        connect (t.graph, source, 0, first, 0);
        connect (t.graph, source, 0, second, 0);
        connect (t.graph, first, 0, out, 0);
        connect (t.graph, second, 0, out, 1);
        t.prepare();
        // The first reader works on a copy because it would overwrite a signal the second still
        // needs. The second is the last reader and takes the channel itself.
        EXPECT_EQ (countOps (t.graph, OpKind::copyChannel), 1);
    }

    {
        SCOPED_TRACE ("two sources read once are mixed with one add; read again, into a copy");
        TestGraph t (0, 2, 16);
        const auto out = t.add (IOProcessor::audioOutput);
        NodeID a = 0, b = 0, mixer = 0;
        t.add (generator (1), a);
        t.add (generator (2), b);
        t.add (passThrough(), mixer);
        connect (t.graph, a, 0, mixer, 0);
        connect (t.graph, b, 0, mixer, 0);
        connect (t.graph, mixer, 0, out, 0);
        t.prepare();
        EXPECT_EQ (countOps (t.graph, OpKind::copyChannel), 0);
        // Nothing else reads a or b, so one can be added straight into the other's channel.
        EXPECT_EQ (countOps (t.graph, OpKind::addChannel), 1);

        NodeID later = 0;
        t.add (passThrough(), later);
        connect (t.graph, a, 0, later, 0);
        connect (t.graph, b, 0, later, 0);
        connect (t.graph, later, 0, out, 1);
        // The graph is already prepared, so a build is enough to take in the new processor. The
        // first mix must now leave both sources intact and starts from a copy; the second can
        // overwrite. That makes one copy and two adds.
        t.graph.buildRenderingSequence();
        EXPECT_EQ (countOps (t.graph, OpKind::copyChannel), 1);
        EXPECT_EQ (countOps (t.graph, OpKind::addChannel), 2);
    }
}

TEST (GraphRenderSequence, AlignsALatentSourceWithAnImmediateOne)
{
    TestGraph t (1, 1, 64);
    const auto in = t.add (IOProcessor::audioInput);
    const auto out = t.add (IOProcessor::audioOutput);
    NodeID slow = 0, fast = 0, mixer = 0;
    t.add (passThrough (100), slow);
    t.add (passThrough (0), fast);
    t.add (passThrough (3), mixer);
    connect (t.graph, in, 0, slow, 0);
    connect (t.graph, in, 0, fast, 0);
    connect (t.graph, slow, 0, mixer, 0);
    connect (t.graph, fast, 0, mixer, 0);
    connect (t.graph, mixer, 0, out, 0);
    t.prepare();

    // Just the fast path needs a delay, of 100 samples, to meet the slow one. The mixer's own 3
    // are added once, which gives 103.
    EXPECT_EQ (countOps (t.graph, OpKind::delayChannel), 1);
    EXPECT_EQ (t.graph.getLatencySamples(), 103);

    std::vector<float> output;
    juce::MidiBuffer midi;

    for (int block = 0; block < 4; ++block)
    {
        // A single 1 at sample 5 of the first block; the later blocks feed silence, so what they
        // put out comes from the delays.
        auto buffer = t.render (1, 64, [&] (int, int s) { return block == 0 && s == 5 ? 1.0 : 0.0; }, midi);

        for (int s = 0; s < 64; ++s)
            output.push_back (buffer.getSample (0, s));
    }

    // The impulse arrives at 5 + 103 = 108, in the second block. Both paths meet there as one 2;
    // misaligned paths would give two separate 1s.
    for (int s = 0; s < (int) output.size(); ++s)
        EXPECT_EQ (output[(size_t) s], s == 108 ? 2.0f : 0.0f) << s;
}

TEST (GraphRenderSequence, DelaysAcrossBlocks)
{
    TestGraph t (2, 2, 4);
    const auto in = t.add (IOProcessor::audioInput);
    const auto out = t.add (IOProcessor::audioOutput);
    NodeID immediate = 0, late = 0, mixer = 0;
    t.add (passThrough (0), immediate);
    t.add (passThrough (2), late);
    ProcessorSpec stereo;
    stereo.ins = stereo.outs = 2;
    t.add (stereo, mixer);
    connect (t.graph, in, 0, immediate, 0);
    // This path carries silence, but its latency of 2 still counts, so the mixer's other input has
    // to be delayed by 2.
    connect (t.graph, in, 1, late, 0);
    connect (t.graph, immediate, 0, mixer, 0);
    connect (t.graph, late, 0, mixer, 1);
    connect (t.graph, mixer, 0, out, 0);
    t.prepare();

    juce::MidiBuffer midi;
    auto first = t.render (2, 4, [] (int c, int s) { return c == 0 ? s + 1 : 0; }, midi);
    auto second = t.render (2, 4, [] (int c, int s) { return c == 0 ? s + 5 : 0; }, midi);

    // The channel carries 1 to 4 and then 5 to 8. Two samples late, the blocks read 0, 0, 1, 2 and
    // 3, 4, 5, 6, so the 3 and 4 must be kept from one block to the next.
    for (int s = 0; s < 4; ++s)
    {
        EXPECT_EQ (first.getSample (0, s), (float) std::max (0, s - 1)) << s;
        EXPECT_EQ (second.getSample (0, s), (float) (s + 3)) << s;
    }
}

TEST (GraphRenderSequence, DelaysAChannelForOneReaderWithoutDelayingItForTheNext)
{
    // The source reaches the mixer's input-only channel directly and its other input
    // through a latency; it is also read, undelayed by that, by the audio output.
    TestGraph t (0, 2, 16);
    const auto out = t.add (IOProcessor::audioOutput);
    NodeID source = 0, late = 0, mixer = 0;
    t.add (generator (1), source);
    t.add (passThrough (10), late);
    ProcessorSpec sideInput;
    // With two inputs and one output, channel 1 is an input without an output of its own, and the
    // mixer adds it to its output.
    sideInput.ins = 2;
    t.add (sideInput, mixer);
    connect (t.graph, source, 0, late, 0);
    connect (t.graph, late, 0, mixer, 0);
    connect (t.graph, source, 0, mixer, 1);
    connect (t.graph, mixer, 0, out, 0);
    connect (t.graph, source, 0, out, 1);
    t.prepare();

    juce::MidiBuffer midi;

    for (int block = 0; block < 4; ++block)
    {
        auto buffer = t.render (2, 16, [] (int, int) { return 0.0; }, midi);

        for (int s = 0; s < 16; ++s)
        {
            // Everything arrives 10 samples late: the mixer's inputs are aligned to its
            // latent one, and the output to the mixer.
            const auto time = block * 16 + s - 10;
            // The first 10 samples are silent, and sample 10 carries the source's time 0. If the
            // delay for the mixer changed the shared channel, the direct output would be delayed
            // twice and arrive 20 samples late.
            const auto expected = time < 0 ? 0.0 : generatedSample (1, 0, time);
            // The mixer adds the latent and the direct copy of the same signal, so agreement at
            // exactly twice the value shows that they are aligned.
            EXPECT_EQ (buffer.getSample (0, s), 2 * expected) << block << ":" << s;
            EXPECT_EQ (buffer.getSample (1, s), expected) << block << ":" << s;
        }
    }
}

TEST (GraphRenderSequence, TakesItsLatencyFromTheLastNodeWithoutAudioOutputs)
{
    TestGraph t (1, 1, 16);
    const auto in = t.add (IOProcessor::audioInput);
    const auto out = t.add (IOProcessor::audioOutput);
    NodeID slow = 0;
    t.add (passThrough (100), slow);
    connect (t.graph, in, 0, slow, 0);
    connect (t.graph, slow, 0, out, 0);
    t.prepare();
    EXPECT_EQ (t.graph.getLatencySamples(), 100);

    // An unconnected MIDI output renders last and decides.
    const auto midiOut = t.add (IOProcessor::midiOutput);
    t.graph.buildRenderingSequence();
    // The audio output still arrives 100 samples late. The value follows the last such node in
    // rendering order, not the largest latency in the graph.
    EXPECT_EQ (t.graph.getLatencySamples(), 0);

    ProcessorSpec latentMidi;
    latentMidi.ins = latentMidi.outs = 0;
    latentMidi.producesMidi = true;
    latentMidi.latency = 7;
    NodeID midiSource = 0;
    t.add (latentMidi, midiSource);
    // The MIDI output now has a source with a latency of 7, and as it still renders last, the
    // graph reports 7.
    connect (t.graph, midiSource, midiChannel, midiOut, midiChannel);
    t.graph.buildRenderingSequence();
    EXPECT_EQ (t.graph.getLatencySamples(), 7);
}

TEST (GraphRenderSequence, InputsThatNothingFeedsStaySilentBesideFeedbackLoops)
{
    TestGraph t (1, 1, 32);
    const auto out = t.add (IOProcessor::audioOutput);

    // An audio loop whose processors add 1 to what they read.
    ProcessorSpec addOne;
    addOne.offset = 1.0;
    NodeID a = 0, b = 0;
    t.add (addOne, a);
    t.add (addOne, b);
    // Nothing outside the loop feeds it, so its output depends entirely on what its first
    // processor reads from the one not yet rendered.
    ASSERT_TRUE (connect (t.graph, a, 0, b, 0));
    ASSERT_TRUE (connect (t.graph, b, 0, a, 0));

    // A processor whose input-only channel 1 is unconnected mixes it into its output.
    // It reads b, so a's output is read only inside the loop.
    ProcessorSpec withSideInput;
    withSideInput.ins = 2;
    NodeID mixer = 0;
    t.add (withSideInput, mixer);
    connect (t.graph, b, 0, mixer, 0);
    connect (t.graph, mixer, 0, out, 0);

    // A processor without channels that scribbles on the channel it gets, rendered
    // just before an input-only probe.
    ProcessorSpec scribbler;
    scribbler.ins = scribbler.outs = 0;
    scribbler.producesMidi = true;
    scribbler.writesIntoSpareChannel = true;
    // The probe has an input that nothing feeds and no output. Its MIDI input serves to tie its
    // place in the order to the scribbler.
    ProcessorSpec probeSpec;
    probeSpec.outs = 0;
    probeSpec.acceptsMidi = true;
    NodeID scribblerId = 0, probeId = 0;
    t.add (scribbler, scribblerId);
    auto* probe = t.add (probeSpec, probeId);
    connect (t.graph, scribblerId, midiChannel, probeId, midiChannel);

    // A MIDI loop: its first processor must not read events left from earlier blocks.
    ProcessorSpec midiThrough;
    midiThrough.ins = midiThrough.outs = 0;
    midiThrough.acceptsMidi = midiThrough.producesMidi = true;
    // An event every 3 samples puts notes into each 32-sample block, so leftovers would be there
    // to be noticed.
    midiThrough.midiPeriod = 3;
    NodeID x = 0, y = 0;
    auto* xProcessor = t.add (midiThrough, x);
    auto* yProcessor = t.add (midiThrough, y);
    ASSERT_TRUE (connect (t.graph, x, midiChannel, y, midiChannel));
    ASSERT_TRUE (connect (t.graph, y, midiChannel, x, midiChannel));
    t.prepare();

    const auto order = renderingOrder (t.graph);
    auto positionOf = [&] (NodeID id) { return std::find (order.begin(), order.end(), id) - order.begin(); };
    // The checks below rest on this order: b must render before a, and the scribbler before the
    // probe. If the builder's order changes, the test stops here rather than passing without
    // testing anything.
    ASSERT_LT (positionOf (b), positionOf (a));
    ASSERT_LT (positionOf (scribblerId), positionOf (probeId));
    // Which of the two renders first is left to the builder, so it is looked up instead of
    // assumed.
    auto* firstOfMidiLoop = positionOf (x) < positionOf (y) ? xProcessor : yProcessor;

    juce::MidiBuffer midi;

    // If b read a's channel from the block before, its value would climb 1, 3, 5 and so on. It has
    // to stay at 1 through all 50 blocks.
    for (int block = 0; block < 50; ++block)
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        auto buffer = t.render (1, 32, [] (int, int) { return 0.0; }, midi);

        // b reads silence from a, which renders later, and gives 1.
        for (int s = 0; s < 32; ++s)
            ASSERT_EQ (buffer.getSample (0, s), 1.0f);

        ASSERT_EQ (firstOfMidiLoop->lastInputEvents, 0);
    }

    // A maximum over all blocks, so a single sample left by the scribbler in any of them would
    // show.
    EXPECT_EQ (probe->maxAbsInput, 0.0);
}

TEST (GraphRenderSequence, KeepsTheMidiOfEveryPieceOfALongBlock)
{
    TestGraph t (0, 0, 16);
    const auto midiIn = t.add (IOProcessor::midiInput);
    const auto midiOut = t.add (IOProcessor::midiOutput);
    ProcessorSpec through;
    through.ins = through.outs = 0;
    through.acceptsMidi = through.producesMidi = true;
    through.midiPeriod = 5;
    NodeID p = 0;
    auto* processor = t.add (through, p);
    connect (t.graph, midiIn, midiChannel, p, midiChannel);
    connect (t.graph, p, midiChannel, midiOut, midiChannel);
    t.prepare();

    // 58 samples at a prepared size of 16 give pieces of 16, 16, 16 and 10, which accounts for the
    // four calls expected below.
    const int length = 3 * 16 + 10;
    // A buffer without channels, there just to tell the graph the block length.
    juce::AudioBuffer<float> buffer (0, length);
    juce::MidiBuffer midi;
    std::vector<Note> expected;

    // One event for each piece, the last on the final sample, 57. Positions have to be counted
    // from the piece for the processor and from the whole block again in the output.
    for (int position : { 3, 20, 40, 57 })
    {
        midi.addEvent (juce::MidiMessage::noteOn (1, 100 + position % 20, (juce::uint8) 90), position);
        expected.push_back ({ position, 100 + position % 20 });
    }

    // The processor's own notes fall on 0, 5, up to 55. The regular spacing across pieces shows
    // that its time runs on from one piece to the next. At 20 and 40 they share a sample with an
    // input note.
    for (int position = 0; position < length; position += 5)
    {
        int note = 0;
        ASSERT_TRUE (emitsNote (through, position, note));
        expected.push_back ({ position, note });
    }

    t.graph.processBlock (buffer, midi);

    auto rendered = notesIn (midi, 0);
    std::sort (rendered.begin(), rendered.end());
    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (rendered, expected);
    EXPECT_EQ (processor->floatCalls, 4);
    EXPECT_EQ (processor->maxBlockSize, 16);
}

TEST (GraphRenderSequence, RendersSilenceWhenPreparedForNoSamples)
{
    // With a prepared size of 0 a block cannot be split into pieces that get anywhere, so the
    // graph has to give silence instead of rendering.
    TestGraph t (1, 1, 0);
    const auto in = t.add (IOProcessor::audioInput);
    const auto out = t.add (IOProcessor::audioOutput);
    const auto midiIn = t.add (IOProcessor::midiInput);
    const auto midiOut = t.add (IOProcessor::midiOutput);
    NodeID p = 0;
    auto* processor = t.add (passThrough(), p);
    connect (t.graph, in, 0, p, 0);
    connect (t.graph, p, 0, out, 0);
    connect (t.graph, midiIn, midiChannel, midiOut, midiChannel);
    t.prepare();

    juce::MidiBuffer midi;
    // The MIDI input is wired straight to the MIDI output, so the event would come through if the
    // block were rendered.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), 2);
    auto buffer = t.render (1, 8, [] (int, int) { return 1.0; }, midi);

    EXPECT_EQ (buffer.getMagnitude (0, 0, 8), 0.0f);
    EXPECT_TRUE (midi.isEmpty());
    EXPECT_EQ (processor->floatCalls, 0);
}

TEST (GraphRenderSequence, WithoutOutputNodesReturnsSilenceAndNoMidi)
{
    TestGraph t (1, 1, 16);
    const auto in = t.add (IOProcessor::audioInput);
    t.add (IOProcessor::midiInput);
    NodeID p = 0;
    t.add (passThrough(), p);
    connect (t.graph, in, 0, p, 0);
    t.prepare();

    juce::MidiBuffer midi;
    // The block goes in with 1s and a note. Since the buffers serve as input and output, the graph
    // has to clear both or the input would come back as its output.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), 2);
    auto buffer = t.render (1, 16, [] (int, int) { return 1.0; }, midi);

    EXPECT_EQ (buffer.getMagnitude (0, 0, 16), 0.0f);
    EXPECT_TRUE (midi.isEmpty());
}

TEST (GraphRenderSequence, CallsEachProcessorInThePrecisionItWasPreparedFor)
{
    TestGraph t (1, 1, 16);
    t.graph.setProcessingPrecision (juce::AudioProcessor::doublePrecision);
    const auto in = t.add (IOProcessor::audioInput);
    const auto out = t.add (IOProcessor::audioOutput);
    ProcessorSpec doubler;
    doubler.gain = 2.0;
    ProcessorSpec singleOnly = doubler;
    singleOnly.supportsDouble = false;
    NodeID d = 0, s = 0;
    auto* doubleProcessor = t.add (doubler, d);
    auto* singleProcessor = t.add (singleOnly, s);
    // The double-capable processor feeds the single-only one, so the signal changes precision in
    // mid-chain and changes back for the output.
    connect (t.graph, in, 0, d, 0);
    connect (t.graph, d, 0, s, 0);
    connect (t.graph, s, 0, out, 0);
    t.prepare();

    juce::AudioBuffer<double> buffer (1, 16);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.25, 16);
    juce::MidiBuffer midi;
    t.graph.processBlock (buffer, midi);

    // Two gains of 2 turn 0.25 into 1, a value exact in both precisions.
    EXPECT_EQ (buffer.getSample (0, 15), 1.0);
    EXPECT_EQ (doubleProcessor->doubleCalls, 1);
    EXPECT_EQ (singleProcessor->floatCalls, 1);
    EXPECT_EQ (singleProcessor->doubleCalls, 0);

    // The single-precision sequence calls a processor set to double precision in single precision.
    auto single = t.render (1, 16, [] (int, int) { return 0.25; }, midi);
    // The same graph also renders a float buffer, without being prepared again. The double count
    // must stay at 1.
    EXPECT_EQ (single.getSample (0, 15), 1.0f);
    EXPECT_EQ (doubleProcessor->floatCalls, 1);
    EXPECT_EQ (doubleProcessor->doubleCalls, 1);
}

TEST (GraphRenderSequence, DoesNotAllocateAfterTheFirstBlock)
{
    TestGraph t (2, 2, 128);
    const auto in = t.add (IOProcessor::audioInput);
    const auto out = t.add (IOProcessor::audioOutput);
    const auto midiIn = t.add (IOProcessor::midiInput);
    const auto midiOut = t.add (IOProcessor::midiOutput);

    // 60 processors: a stereo chain with latencies, fans into and out of it, and
    // MIDI producers feeding instruments.
    std::vector<NodeID> chain { in };
    NodeID id = 0;

    for (int i = 0; i < 20; ++i)
    {
        ProcessorSpec stereo;
        stereo.ins = stereo.outs = 2;
        // Processors 0, 5, 10 and 15 have a latency of 3, so the signals leaving the chain early
        // need delays to line up at the output.
        stereo.latency = i % 5 == 0 ? 3 : 0;
        t.add (stereo, id);
        connect (t.graph, chain.back(), 0, id, 0);
        connect (t.graph, chain.back(), 1, id, 1);
        chain.push_back (id);
    }

    for (int i = 0; i < 20; ++i)
    {
        t.add (passThrough (i % 7 == 0 ? 5 : 0), id);
        // Each mono processor taps its own stereo processor, from the left and right channel in
        // turn, and all of them meet again at the audio output.
        connect (t.graph, chain[(size_t) (1 + i)], i % 2, id, 0);
        connect (t.graph, id, 0, out, i % 2);
    }

    for (int i = 0; i < 10; ++i)
    {
        ProcessorSpec producer;
        producer.ins = producer.outs = 0;
        producer.acceptsMidi = producer.producesMidi = true;
        producer.seed = i;
        producer.midiPeriod = 64;
        NodeID producerId = 0, instrumentId = 0;
        t.add (producer, producerId);
        connect (t.graph, midiIn, midiChannel, producerId, midiChannel);
        connect (t.graph, producerId, midiChannel, midiOut, midiChannel);

        ProcessorSpec instrument = generator (i, 2);
        instrument.acceptsMidi = instrument.midiToAudio = true;
        t.add (instrument, instrumentId);
        connect (t.graph, producerId, midiChannel, instrumentId, midiChannel);
        connect (t.graph, instrumentId, 0, out, 0);
        // Feeds the fifth stereo processor as well, so MIDI, instruments and chain depend on each
        // other in the order of rendering.
        connect (t.graph, instrumentId, 1, chain[5], 1);
    }

    connect (t.graph, chain.back(), 0, out, 0);
    connect (t.graph, chain.back(), 1, out, 1);
    // 4 input and output nodes, 20 stereo and 20 mono processors, 10 producers and 10 instruments.
    ASSERT_EQ (t.graph.getNodes().size(), 64u);
    t.prepare();

    juce::AudioBuffer<float> buffer (2, 3 * 128 + 10);
    juce::MidiBuffer midi;
    // Reserves space up front, so adding and collecting events in this buffer does not count as an
    // allocation later.
    midi.ensureSize (8192);

    auto renderBlock = [&] (int numSamples)
    {
        // Refers to the memory of the large buffer instead of owning any, so a new block size does
        // not allocate samples.
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, numSamples);
        block.clear();
        midi.clear();

        if (numSamples > 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), numSamples / 2);

        t.graph.processBlock (block, midi);
    };

    renderBlock (128);

    // Created after the setup and the first block, which is allowed to allocate.
    AllocationCounter allocations;

    // Goes through seven sizes in turn, among them an empty block and 394 samples, which is longer
    // than prepared. Memory that grows with the block size would show here.
    for (int i = 0; i < 200; ++i)
        renderBlock (std::initializer_list<int> { 1, 17, 64, 128, 3 * 128 + 10, 0, 100 }.begin()[i % 7]);

    EXPECT_EQ (allocations.count(), 0u);
}

TEST (AudioProcessorGraph, UnitGraphHandOverStress)
{
    // The plug-in core's hand-over: a job thread builds unit graphs, the audio
    // thread swaps each into the outer graph between blocks, and another thread
    // drains the release queue. No processor may die on the audio thread.
    constexpr int blockSize = 64;
    // Holds the id of no thread until the audio thread stores its own, so comparisons before that
    // are false. These flags are declared before the graphs whose callbacks use them and so
    // outlive them.
    std::atomic<std::thread::id> audioThread {};
    std::atomic<bool> destroyedOnAudioThread { false };

    AudioProcessorGraphBase outer;
    outer.setPlayConfigDetails (0, 2, 44100.0, blockSize);
    const auto outerOutput = addIONode (outer, IOProcessor::audioOutput, 12290);
    outer.prepareToPlay (44100.0, blockSize);

    std::atomic<bool> stop { false };
    std::atomic<int> handOvers { 0 };
    // Guards pending, a slot for one finished graph that the job thread fills and the audio thread
    // empties.
    std::mutex pendingLock;
    std::unique_ptr<ProcessorUnitGraph> pending;

    std::thread job ([&]
    {
        for (int seed = 0; ! stop.load(); ++seed)
        {
            auto unitGraph = std::make_unique<ProcessorUnitGraph> (0, 2, 44100.0, blockSize);

            for (int i = 0; i < 3; ++i)
            {
                // Counts down from 4294967294 to 4294967292, so the ids in each unit graph are
                // chosen by the caller rather than handed out.
                auto unit = addTestProcessor (*unitGraph, generator (seed + i, 2), 4294967294u - (NodeID) i);
                unit.processor->onDestroyed = [&] {
                    if (std::this_thread::get_id() == audioThread.load())
                        destroyedOnAudioThread = true;
                };
                connect (*unitGraph, unit.id, 0, ProcessorUnitGraph::audioOutputNodeID, 0);
                connect (*unitGraph, unit.id, 1, ProcessorUnitGraph::audioOutputNodeID, 1);
            }

            // Building here, before the graph is handed over, keeps that work off the audio
            // thread.
            unitGraph->buildRenderingSequence();

            {
                const std::lock_guard<std::mutex> lock (pendingLock);
                // If the last graph was not picked up yet, this assignment destroys it, on the job
                // thread.
                pending = std::move (unitGraph);
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    std::thread drainer ([&]
    {
        while (! stop.load())
        {
            outer.drainReleaseQueue();
            std::this_thread::yield();
        }
    });

    std::thread audio ([&]
    {
        // Set before the first graph is taken, so the destruction callbacks can recognise this
        // thread from then on.
        audioThread = std::this_thread::get_id();
        AudioProcessorGraph::Node::Ptr current;
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        // Runs until both 3000 blocks and 20 hand-overs are reached, so a slow job thread extends
        // the test rather than failing it.
        for (int block = 0; block < 3000 || handOvers.load() < 20; ++block)
        {
            // Covers the edits and the build as well as processBlock, so that what they let go of
            // is treated as released while rendering. It is declared before next and therefore
            // outlives it within a round.
            const AudioProcessorGraph::ScopedRenderingThread renderingThread;
            std::unique_ptr<ProcessorUnitGraph> next;

            // The audio thread does not wait for the lock. If the job thread holds it, this block
            // renders the current graph and a later one tries again.
            if (pendingLock.try_lock())
            {
                next = std::move (pending);
                pendingLock.unlock();
            }

            if (next != nullptr)
            {
                // The channels are read now because next is empty once it has been moved into the
                // outer graph.
                auto* unitOutput = next->getIONode (IOProcessor::audioOutput).get();
                std::vector<int> outputChannels;

                // Three units feed two channels, so the list has six entries with 0 and 1 three
                // times each. The outer graph refuses the repeats, which leaves one connection for
                // each channel.
                for (auto& c : next->getConnections())
                    if (c.destination.nodeID == unitOutput->nodeID)
                        outputChannels.push_back (c.destination.channelIndex);

                if (current != nullptr)
                    outer.disconnectNode (current->nodeID);

                // An id of 0 lets the outer graph choose. The old node is still in it at this
                // point, without connections.
                auto node = outer.addNode (std::move (next), 0);

                for (auto channel : outputChannels)
                    connect (outer, node->nodeID, channel, outerOutput, channel);

                if (current != nullptr)
                {
                    // The node leaves the graph, but current still refers to it, so its processor
                    // can be released on the next line.
                    outer.removeNode (current->nodeID);
                    current->getProcessor()->releaseResources();
                    // Moves this reference into the queue instead of dropping it here, so the
                    // final release can happen on the draining thread.
                    outer.getReleaseQueue().push (std::move (current));
                }

                // Comes before the next processBlock, so the new graph is heard in this same block
                // and the old one is no longer called.
                outer.buildRenderingSequence();
                current = node;
                ++handOvers;
            }

            buffer.clear();
            outer.processBlock (buffer, midi);
        }

        // Gives up the thread's last reference through the queue too, rather than letting it end
        // with the lambda on the audio thread.
        outer.getReleaseQueue().push (std::move (current));
    });

    // The audio thread is joined first because it ends by itself and needs the job thread for its
    // hand-overs. The other two loop until stop is set.
    audio.join();
    stop = true;
    job.join();
    drainer.join();
    // Empties what was queued after the drainer's last round, on the test's own thread.
    outer.drainReleaseQueue();

    EXPECT_GE (handOvers.load(), 20);
    EXPECT_FALSE (destroyedOnAudioThread.load());
}
} // namespace korvane::test
