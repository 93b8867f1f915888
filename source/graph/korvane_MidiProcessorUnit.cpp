#include "graph/korvane_MidiProcessorUnit.h"

#include "processors/korvane_ScriptMidiMessage.h"

namespace korvane
{
MidiProcessorUnit::MidiProcessorUnit (std::uint32_t id, const juce::String& unitName) : ProcessorUnit (id, unitName)
{
    // Room for a dense block, so rendering does not grow the buffer.
    output.ensureSize (16384);
}

MidiProcessorUnit::~MidiProcessorUnit() = default;

void MidiProcessorUnit::setChannels (const std::vector<int>& channels) noexcept
{
    std::uint16_t mask = 0;
    for (auto channel : channels)
        if (channel >= 1 && channel <= 16)
            mask = (std::uint16_t) (mask | (1u << (channel - 1)));
    channelMask.store (mask);
}

std::vector<int> MidiProcessorUnit::getChannels() const
{
    std::vector<int> channels;
    const auto mask = channelMask.load();
    for (int channel = 1; channel <= 16; ++channel)
        if ((mask & (1u << (channel - 1))) != 0)
            channels.push_back (channel);
    return channels;
}

void MidiProcessorUnit::processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    audio.clear();
    output.clear();
    pending.clear();

    const auto mask = channelMask.load();

    ScriptMidiMessage::forEachFor (midi, unitId, [&] (const ScriptMidiMessage::Event& event) {
        // Decoded into the unit's own room: a message longer than a
        // juce::MidiMessage holds inline (a SysEx) would allocate.
        auto size = ScriptMidiMessage::getCarriedBytes (event.data, event.numBytes, carried.data(), carried.size());
        if (size < 1)
            return;

        auto* bytes = carried.data();
        juce::MidiMessage large;
        if ((size_t) size > carried.size())
        {
            // Beyond the room set aside for a whole block: rare enough to allocate.
            ScriptMidiMessage::getCarriedMessage (event.data, event.numBytes, large);
            bytes = const_cast<std::uint8_t*> (large.getRawData());
            size = large.getRawDataSize();
        }

        if (mask == 0)
        {
            pending.add (event.samplePosition, bytes, size);
            return;
        }

        // Channel messages get the chosen channel in their status byte.
        const auto status = bytes[0];
        const auto isChannelMessage = status <= 0xef;
        for (int channel = 1; channel <= 16; ++channel)
        {
            if ((mask & (1u << (channel - 1))) == 0)
                continue;
            if (isChannelMessage)
                bytes[0] = (std::uint8_t) ((status & 0xf0) | (channel - 1));
            pending.add (event.samplePosition, bytes, size);
        }
    });

    // Plain MIDI in the block does not pass through this unit.
    pending.writeTo (output);
    midi.swapWith (output);
}
} // namespace korvane
