#include "graph/korvane_AudioProcessorGraphBase.h"

#include <benchmark/benchmark.h>

namespace
{
using korvane::AudioProcessorGraph;
using korvane::AudioProcessorGraphBase;
using IOProcessor = AudioProcessorGraph::AudioGraphIOProcessor;
using NodeID = AudioProcessorGraph::NodeID;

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

struct StereoGraph
{
    explicit StereoGraph (int blockSize)
    {
        graph.setPlayConfigDetails (2, 2, 44100.0, blockSize);
        input = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioInput))->nodeID;
        output = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioOutput))->nodeID;
    }

    NodeID add (int latency = 0)
    {
        return graph.addNode (std::make_unique<StereoGain> (latency))->nodeID;
    }

    void connectStereo (NodeID source, NodeID destination)
    {
        for (int c = 0; c < 2; ++c)
            graph.addConnection ({ { source, c }, { destination, c } });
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

    AudioProcessorGraphBase graph;
    NodeID input = 0, output = 0;
};

void render (benchmark::State& state, StereoGraph& g, int blockSize)
{
    g.graph.prepareToPlay (44100.0, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        // A fresh input each block, so no signal decays into denormals or grows without bound.
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.25f, blockSize);

        g.graph.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.SetItemsProcessed (state.iterations() * blockSize);
}

// audio input -> n processors in series -> audio output
void GraphRenderChain (benchmark::State& state)
{
    const auto numNodes = (int) state.range (0);
    const auto blockSize = (int) state.range (1);
    StereoGraph g (blockSize);
    g.connectStereo (g.addChain (g.input, numNodes, 0), g.output);
    render (state, g, blockSize);
}

// audio input -> n processors side by side -> all mixed into the audio output
void GraphRenderFan (benchmark::State& state)
{
    const auto numNodes = (int) state.range (0);
    const auto blockSize = (int) state.range (1);
    StereoGraph g (blockSize);

    for (int i = 0; i < numNodes; ++i)
    {
        const auto node = g.add();
        g.connectStereo (g.input, node);
        g.connectStereo (node, g.output);
    }

    render (state, g, blockSize);
}

// audio input -> two branches of n/2 processors, one of them latent, -> a mixer
// -> audio output: the immediate branch is delayed to meet the latent one.
void GraphRenderDiamond (benchmark::State& state)
{
    const auto numNodes = (int) state.range (0);
    const auto blockSize = (int) state.range (1);
    StereoGraph g (blockSize);
    const auto branchLength = (numNodes - 1) / 2;
    const auto latent = g.addChain (g.input, branchLength, 7);
    const auto immediate = g.addChain (g.input, numNodes - 1 - branchLength, 0);
    const auto mixer = g.add();
    g.connectStereo (latent, mixer);
    g.connectStereo (immediate, mixer);
    g.connectStereo (mixer, g.output);
    render (state, g, blockSize);
}

// Rebuilding the sequences of a prepared stereo chain of 24 processors, as a
// hand-over does on the audio thread.
void GraphBuildStereoChain24 (benchmark::State& state)
{
    StereoGraph g (512);
    g.connectStereo (g.addChain (g.input, 24, 0), g.output);
    g.graph.prepareToPlay (44100.0, 512);

    for (auto _ : state)
        g.graph.buildRenderingSequence();
}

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
