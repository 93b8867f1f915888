#pragma once

#include "graph/korvane_ProcessorUnit.h"
#include "processors/korvane_MidiBlockWriter.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace korvane
{
// The run's MIDI output unit: turns the script events addressed to it into
// plain MIDI on its MIDI output, one copy per chosen channel.
class MidiProcessorUnit : public ProcessorUnit
{
public:
    MidiProcessorUnit (std::uint32_t unitId, const juce::String& name);
    ~MidiProcessorUnit() override;

    // The output channels; entries outside 1..16 are ignored, an empty list
    // keeps each message's own channel. From any thread: the audio thread reads
    // the set as one atomic value, so a block sees the old set or the new one.
    void setChannels (const std::vector<int>& channels) noexcept;

    // The chosen channels, ascending.
    std::vector<int> getChannels() const;

    bool producesMidi() const override { return true; }
    void prepareToPlay (double, int) override {}
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override;

private:
    // Bit c - 1 set: channel c is chosen.
    std::atomic<std::uint16_t> channelMask { 0 };
    juce::MidiBuffer output;
    // The carried message of the event being turned into plain MIDI.
    std::vector<std::uint8_t> carried = std::vector<std::uint8_t> (16384);

    MidiBlockWriter pending { 4096, 16384 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiProcessorUnit)
};
} // namespace korvane
