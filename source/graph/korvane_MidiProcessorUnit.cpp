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
        juce::MidiMessage message;
        if (! ScriptMidiMessage::getCarriedMessage (event.data, event.numBytes, message) || message.getRawDataSize() < 1)
            return;

        if (mask == 0)
        {
            pending.add (event.samplePosition, message);
            return;
        }

        const auto isChannelMessage = message.getRawData()[0] <= 0xef;
        for (int channel = 1; channel <= 16; ++channel)
        {
            if ((mask & (1u << (channel - 1))) == 0)
                continue;
            if (isChannelMessage)
                message.setChannel (channel);
            pending.add (event.samplePosition, message);
        }
    });

    // Plain MIDI in the block does not pass through this unit.
    pending.writeTo (output);
    midi.swapWith (output);
}
} // namespace korvane
