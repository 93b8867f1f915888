#include "graph/korvane_MidiProcessorUnit.h"

#include "processors/korvane_ScriptMidiMessage.h"

namespace korvane
{
MidiProcessorUnit::MidiProcessorUnit (std::uint32_t id, const juce::String& unitName) : ProcessorUnit (id, unitName)
{
    // Room for a dense block, so rendering does not grow the buffer.
    output.ensureSize (16384);
    pending.reserve (4096);
    pendingBytes.reserve (16384);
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
    pendingBytes.clear();

    const auto mask = channelMask.load();
    const auto add = [this] (const juce::MidiMessage& message, int position) {
        pending.push_back ({ position, pendingBytes.size(), message.getRawDataSize() });
        pendingBytes.insert (pendingBytes.end(), message.getRawData(), message.getRawData() + message.getRawDataSize());
    };

    for (const auto metadata : midi)
    {
        std::uint32_t sourceId = 0;
        if (! ScriptMidiMessage::getSourceId (metadata.data, metadata.numBytes, sourceId) || sourceId != unitId)
            continue;

        juce::MidiMessage message;
        if (! ScriptMidiMessage::getCarriedMessage (metadata.data, metadata.numBytes, message) || message.getRawDataSize() < 1)
            continue;

        if (mask == 0)
        {
            add (message, metadata.samplePosition);
            continue;
        }

        const auto isChannelMessage = message.getRawData()[0] <= 0xef;
        for (int channel = 1; channel <= 16; ++channel)
        {
            if ((mask & (1u << (channel - 1))) == 0)
                continue;
            if (isChannelMessage)
                message.setChannel (channel);
            add (message, metadata.samplePosition);
        }
    }

    // The input is in position order, so pending is too.
    for (auto groupEnd = pending.size(); groupEnd > 0;)
    {
        auto groupStart = groupEnd - 1;
        while (groupStart > 0 && pending[groupStart - 1].position == pending[groupEnd - 1].position)
            --groupStart;

        for (auto i = groupStart; i < groupEnd; ++i)
            output.addEvent (pendingBytes.data() + pending[i].offset, pending[i].numBytes, pending[i].position);

        groupEnd = groupStart;
    }

    // Plain MIDI in the block does not pass through this unit.
    midi.swapWith (output);
}
} // namespace korvane
