#pragma once

#include "graph/korvane_AudioProcessorGraphBase.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvane::test
{
// What a test processor does. All signals are small dyadic numbers, so float and
// double rendering give exactly the same samples whatever the order of additions.
struct ProcessorSpec
{
    int ins = 1;
    int outs = 1;
    int latency = 0;           // reported, and applied to every audio output
    double gain = 1.0;         // a power of two
    double offset = 0.0;       // added to every output sample
    bool acceptsMidi = false;
    bool producesMidi = false; // passes incoming MIDI on (when accepted) and adds its own notes
    bool midiToAudio = false;  // adds the note numbers of incoming note-ons to output channel 0
    bool supportsDouble = true;
    bool writesIntoSpareChannel = false; // a processor without channels scribbles on the one it gets
    int seed = 0;              // picks the generated signal of a processor without inputs
    int midiPeriod = 11;       // its own notes come every midiPeriod samples
};

// The generated signal of a processor without inputs: integers in -8..8.
inline double generatedSample (int seed, int channel, std::int64_t time)
{
    return (double) ((time * 7 + seed * 13 + channel * 5) % 17) - 8.0;
}

// The value output channel c takes at a time before the processor's latency:
// its input c (or c modulo the inputs for output-only channels), plus every
// input-only channel, scaled; or the generated signal when it has no inputs.
inline double immediateSample (const ProcessorSpec& spec, int channel, std::int64_t time, const double* inputs, int noteSum)
{
    double value = 0.0;

    if (spec.ins == 0)
    {
        value = generatedSample (spec.seed, channel, time);
    }
    else
    {
        value = inputs[channel % spec.ins];

        for (int j = spec.outs; j < spec.ins; ++j)
            value += inputs[j];
    }

    value = value * spec.gain + spec.offset;

    if (spec.midiToAudio && channel == 0)
        value += noteSum;

    return value;
}

// Whether the processor adds a note of its own at that time, and which.
inline bool emitsNote (const ProcessorSpec& spec, std::int64_t time, int& note)
{
    if (! spec.producesMidi || (time + spec.seed) % spec.midiPeriod != 0)
        return false;

    note = (int) ((spec.seed * 3 + time / spec.midiPeriod) % 128);
    return true;
}

class TestProcessor : public juce::AudioProcessor
{
public:
    explicit TestProcessor (const ProcessorSpec& s)
        : juce::AudioProcessor (busesFor (s.ins, s.outs)), spec (s)
    {
        setLatencySamples (spec.latency);
    }

    ~TestProcessor() override
    {
        if (onDestroyed)
            onDestroyed();
    }

    std::function<void()> onDestroyed;

    const ProcessorSpec spec;

    int prepareCount = 0;
    int releaseCount = 0;
    int floatCalls = 0;
    int doubleCalls = 0;
    int maxBlockSize = 0;
    int lastPreparedBlockSize = -1;
    int lastNumChannels = -1;
    int lastInputEvents = 0;
    double maxAbsInput = 0.0; // over every input channel, since preparation

    const juce::String getName() const override { return "Test"; }

    void prepareToPlay (double, int blockSize) override
    {
        ++prepareCount;
        lastPreparedBlockSize = blockSize;
        time = 0;
        ringPosition = 0;
        ring.assign ((size_t) spec.outs * (size_t) spec.latency, 0.0);
        noteSums.assign ((size_t) juce::jmax (1, blockSize), 0);
        inputs.assign ((size_t) juce::jmax (1, spec.ins), 0.0);
        maxAbsInput = 0.0;
    }

    void releaseResources() override { ++releaseCount; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        ++floatCalls;
        process (buffer, midi);
    }

    void processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override
    {
        ++doubleCalls;
        process (buffer, midi);
    }

    bool supportsDoublePrecisionProcessing() const override { return spec.supportsDouble; }
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return spec.acceptsMidi; }
    bool producesMidi() const override { return spec.producesMidi; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    static BusesProperties busesFor (int ins, int outs)
    {
        BusesProperties buses;

        if (ins > 0)
            buses = buses.withInput ("In", juce::AudioChannelSet::canonicalChannelSet (ins), true);

        if (outs > 0)
            buses = buses.withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (outs), true);

        return buses;
    }

    template <typename FloatType>
    void process (juce::AudioBuffer<FloatType>& buffer, juce::MidiBuffer& midi)
    {
        const auto numSamples = buffer.getNumSamples();
        maxBlockSize = juce::jmax (maxBlockSize, numSamples);
        lastNumChannels = buffer.getNumChannels();
        lastInputEvents = midi.getNumEvents();

        if (noteSums.size() < (size_t) numSamples)
            noteSums.resize ((size_t) numSamples); // only for blocks longer than prepared: a fault the tests catch

        std::fill (noteSums.begin(), noteSums.begin() + numSamples, 0);

        if (spec.acceptsMidi)
            for (const auto metadata : midi)
                if (metadata.samplePosition < numSamples && metadata.getMessage().isNoteOn())
                    noteSums[(size_t) metadata.samplePosition] += metadata.getMessage().getNoteNumber();

        for (int t = 0; t < numSamples; ++t)
        {
            for (int j = 0; j < spec.ins; ++j)
            {
                inputs[(size_t) j] = (double) buffer.getSample (j, t);
                maxAbsInput = juce::jmax (maxAbsInput, std::abs (inputs[(size_t) j]));
            }

            for (int c = 0; c < spec.outs; ++c)
            {
                auto value = immediateSample (spec, c, time + t, inputs.data(), noteSums[(size_t) t]);

                if (spec.latency > 0)
                    std::swap (value, ring[(size_t) c * (size_t) spec.latency + (size_t) ringPosition]);

                buffer.setSample (c, t, (FloatType) value);
            }

            if (spec.latency > 0 && ++ringPosition == spec.latency)
                ringPosition = 0;
        }

        if (spec.writesIntoSpareChannel && spec.ins == 0 && spec.outs == 0)
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), (FloatType) 1, numSamples);

        if (spec.producesMidi)
        {
            if (! spec.acceptsMidi)
                midi.clear();

            for (int t = 0; t < numSamples; ++t)
            {
                int note = 0;

                if (emitsNote (spec, time + t, note))
                    midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), t);
            }
        }

        time += numSamples;
    }

    std::int64_t time = 0;
    std::vector<double> ring;
    int ringPosition = 0;
    std::vector<int> noteSums;
    std::vector<double> inputs;
};

using NodeID = AudioProcessorGraph::NodeID;
using IOProcessor = AudioProcessorGraph::AudioGraphIOProcessor;
constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;

// A test processor added to a graph; processor is null when the graph refused it.
struct AddedProcessor
{
    NodeID id = 0;
    TestProcessor* processor = nullptr;
};

inline AddedProcessor addTestProcessor (AudioProcessorGraphBase& graph, const ProcessorSpec& spec, NodeID id = 0)
{
    auto owned = std::make_unique<TestProcessor> (spec);
    auto* processor = owned.get();

    if (auto node = graph.addNode (std::move (owned), id))
        return { node->nodeID, processor };

    return {};
}

inline NodeID addIONode (AudioProcessorGraphBase& graph, IOProcessor::IODeviceType type, NodeID id = 0)
{
    auto node = graph.addNode (std::make_unique<IOProcessor> (type), id);
    return node != nullptr ? node->nodeID : 0;
}

inline bool connect (AudioProcessorGraph& graph, NodeID source, int sourceChannel, NodeID destination, int destinationChannel)
{
    return graph.addConnection ({ { source, sourceChannel }, { destination, destinationChannel } });
}
} // namespace korvane::test
