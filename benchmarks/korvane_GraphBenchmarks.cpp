#include "graph/korvane_AudioProcessorGraphBase.h"

#include <benchmark/benchmark.h>

#include <type_traits>

namespace
{

// A stereo gain that reports a latency (its delay is compensated by the graph).
class StereoGain final : public juce::AudioProcessor
{
public:
    explicit StereoGain (int latency)
        : juce::AudioProcessor (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo(), true)
                                                 .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
        setLatencySamples (latency);
    }

    const juce::String getName() const override { return "Gain"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        buffer.applyGain (0.5f);
    }

    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

// Our graph. Edits never rebuild; prepareToPlay builds once.
struct OurGraph
{
    using NodeID = korvane::AudioProcessorGraph::NodeID;
    using IOProcessor = korvane::AudioProcessorGraph::AudioGraphIOProcessor;
    static constexpr auto audioInput = IOProcessor::audioInput;
    static constexpr auto audioOutput = IOProcessor::audioOutput;

    NodeID add (std::unique_ptr<juce::AudioProcessor> processor) { return graph.addNode (std::move (processor))->nodeID; }
    void connect (NodeID source, NodeID destination, int channel) { graph.addConnection ({ { source, channel }, { destination, channel } }); }
    void prepare (int blockSize) { graph.prepareToPlay (44100.0, blockSize); }
    void rebuild() { graph.buildRenderingSequence(); }

    korvane::AudioProcessorGraphBase graph;
};

// JUCE's own graph, driven so that building a shape costs exactly one rebuild:
// every edit asks for an asynchronous update, which only posts a message that
// nothing here dispatches, and the last call, prepareToPlay, rebuilds at once
// because this thread is the message thread (the first to ask for the message
// manager). A rebuild without an edit is prepareToPlay again with the same
// settings: it prepares no node anew and builds the sequence once.
struct JuceGraph
{
    using NodeID = juce::AudioProcessorGraph::NodeID;
    using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    static constexpr auto audioInput = IOProcessor::audioInputNode;
    static constexpr auto audioOutput = IOProcessor::audioOutputNode;
    static constexpr auto async = juce::AudioProcessorGraph::UpdateKind::async;

    JuceGraph() { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); }

    NodeID add (std::unique_ptr<juce::AudioProcessor> processor) { return graph.addNode (std::move (processor), {}, async)->nodeID; }
    void connect (NodeID source, NodeID destination, int channel) { graph.addConnection ({ { source, channel }, { destination, channel } }, async); }
    void prepare (int blockSize) { graph.prepareToPlay (44100.0, blockSize); }
    void rebuild() { graph.prepareToPlay (44100.0, graph.getBlockSize()); }

    juce::AudioProcessorGraph graph;
};

template <class Graph>
struct StereoGraph
{
    using NodeID = typename Graph::NodeID;
    using IOProcessor = typename Graph::IOProcessor;

    explicit StereoGraph (int blockSize)
    {
        g.graph.setPlayConfigDetails (2, 2, 44100.0, blockSize);
        input = g.add (std::make_unique<IOProcessor> (Graph::audioInput));
        output = g.add (std::make_unique<IOProcessor> (Graph::audioOutput));
    }

    NodeID add (int latency = 0) { return g.add (std::make_unique<StereoGain> (latency)); }

    void connectStereo (NodeID source, NodeID destination)
    {
        for (int c = 0; c < 2; ++c)
            g.connect (source, destination, c);
    }

    NodeID addChain (NodeID from, int length, int latency)
    {
        for (int i = 0; i < length; ++i)
        {
            const auto next = add (latency);
            connectStereo (from, next);
            from = next;
        }

        return from;
    }

    Graph g;
    NodeID input {}, output {};
};

// The shapes. Each builds on an empty stereo graph and leaves it unprepared.

// audio input -> n processors in series -> audio output
template <class Graph>
struct Chain
{
    static void build (StereoGraph<Graph>& g, int numNodes) { g.connectStereo (g.addChain (g.input, numNodes, 0), g.output); }
};

// audio input -> n processors side by side -> all mixed into the audio output
template <class Graph>
struct Fan
{
    static void build (StereoGraph<Graph>& g, int numNodes)
    {
        for (int i = 0; i < numNodes; ++i)
        {
            const auto node = g.add();
            g.connectStereo (g.input, node);
            g.connectStereo (node, g.output);
        }
    }
};

// audio input -> two branches of n/2 processors, one of them latent, -> a mixer
// -> audio output: the immediate branch is delayed to meet the latent one.
template <class Graph>
struct Diamond
{
    static void build (StereoGraph<Graph>& g, int numNodes)
    {
        const auto branchLength = (numNodes - 1) / 2;
        const auto latent = g.addChain (g.input, branchLength, 7);
        const auto immediate = g.addChain (g.input, numNodes - 1 - branchLength, 0);
        const auto mixer = g.add();
        g.connectStereo (latent, mixer);
        g.connectStereo (immediate, mixer);
        g.connectStereo (mixer, g.output);
    }
};

// A fresh input each block, so no signal decays into denormals or grows without
// bound. Its values have few mantissa bits, so the graphs' sums are exact
// whatever order they add in.
void fillInput (juce::AudioBuffer<float>& buffer, int64_t start)
{
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, (float) ((start + i + c) % 16) / 16.0f + 0.25f);
}

// Renders the same shape on both graphs, long enough for any latency to pass,
// and compares every output sample.
template <template <class> class ShapeOf>
bool sameOutput (int numNodes, int blockSize)
{
    StereoGraph<OurGraph> ours (blockSize);
    StereoGraph<JuceGraph> theirs (blockSize);
    ShapeOf<OurGraph>::build (ours, numNodes);
    ShapeOf<JuceGraph>::build (theirs, numNodes);
    ours.g.prepare (blockSize);
    theirs.g.prepare (blockSize);

    juce::AudioBuffer<float> a (2, blockSize), b (2, blockSize);
    juce::MidiBuffer midiA, midiB;
    const auto blocks = 2 + (theirs.g.graph.getLatencySamples() + blockSize - 1) / blockSize;

    for (int block = 0; block < blocks; ++block)
    {
        fillInput (a, (int64_t) block * blockSize);
        fillInput (b, (int64_t) block * blockSize);
        ours.g.graph.processBlock (a, midiA);
        theirs.g.graph.processBlock (b, midiB);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                if (a.getSample (c, i) != b.getSample (c, i))
                    return false;
    }

    return true;
}

template <template <class> class ShapeOf, class Graph>
void render (benchmark::State& state)
{
    const auto numNodes = (int) state.range (0);
    const auto blockSize = (int) state.range (1);

    {
        StereoGraph<Graph> g (blockSize);
        ShapeOf<Graph>::build (g, numNodes);
        g.g.prepare (blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (auto _ : state)
        {
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.25f, blockSize);

            g.g.graph.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }
    }

    state.SetItemsProcessed (state.iterations() * blockSize);

    if (std::is_same_v<Graph, JuceGraph> && ! sameOutput<ShapeOf> (numNodes, blockSize))
        state.SkipWithError ("the two graphs render different samples");
}

void GraphRenderChain (benchmark::State& state) { render<Chain, OurGraph> (state); }
void GraphRenderFan (benchmark::State& state) { render<Fan, OurGraph> (state); }
void GraphRenderDiamond (benchmark::State& state) { render<Diamond, OurGraph> (state); }
void JuceGraphRenderChain (benchmark::State& state) { render<Chain, JuceGraph> (state); }
void JuceGraphRenderFan (benchmark::State& state) { render<Fan, JuceGraph> (state); }
void JuceGraphRenderDiamond (benchmark::State& state) { render<Diamond, JuceGraph> (state); }

// Rebuilding the sequences of a prepared stereo chain of 24 processors, as a
// hand-over does on the audio thread.
template <class Graph>
void buildChain24 (benchmark::State& state)
{
    {
        StereoGraph<Graph> g (512);
        Chain<Graph>::build (g, 24);
        g.g.prepare (512);

        for (auto _ : state)
            g.g.rebuild();
    }

    if (std::is_same_v<Graph, JuceGraph> && ! sameOutput<Chain> (24, 512))
        state.SkipWithError ("the two graphs render different samples");
}

void GraphBuildStereoChain24 (benchmark::State& state) { buildChain24<OurGraph> (state); }
void JuceGraphBuildStereoChain24 (benchmark::State& state) { buildChain24<JuceGraph> (state); }

void renderSizes (benchmark::internal::Benchmark* b)
{
    for (auto nodes : { 4, 16, 64 })
        for (auto blockSize : { 64, 512 })
            b->Args ({ nodes, blockSize });
}
} // namespace

BENCHMARK (GraphRenderChain)->Apply (renderSizes);
BENCHMARK (GraphRenderFan)->Apply (renderSizes);
BENCHMARK (GraphRenderDiamond)->Apply (renderSizes);
BENCHMARK (GraphBuildStereoChain24)->Unit (benchmark::kMicrosecond);
BENCHMARK (JuceGraphRenderChain)->Apply (renderSizes);
BENCHMARK (JuceGraphRenderFan)->Apply (renderSizes);
BENCHMARK (JuceGraphRenderDiamond)->Apply (renderSizes);
BENCHMARK (JuceGraphBuildStereoChain24)->Unit (benchmark::kMicrosecond);
