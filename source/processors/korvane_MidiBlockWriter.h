#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace korvane
{
// Gathers one block's MIDI messages and adds them to a MidiBuffer in position
// order, messages at one position in the order they were gathered.
// juce::MidiBuffer finds an insertion point by walking from its start, so the
// messages go in from the last position to the first: each insertion then
// stops at once, however many messages the block holds. Storage is reserved up
// front; in steady state gathering and writing do not allocate.
class MidiBlockWriter
{
public:
    MidiBlockWriter (size_t reservedMessages, size_t reservedBytes);

    void clear() noexcept;
    void add (int position, const juce::uint8* data, int numBytes);
    void add (int position, const juce::MidiMessage& message) { add (position, message.getRawData(), message.getRawDataSize()); }

    // Adds everything gathered to out.
    void writeTo (juce::MidiBuffer& out);

private:
    struct Entry
    {
        int position;
        size_t offset;
        int numBytes;
    };
    std::vector<Entry> entries;
    std::vector<juce::uint8> bytes;
};
} // namespace korvane
