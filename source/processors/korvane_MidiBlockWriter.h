#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace korvane
{
// Gathers one block's MIDI messages and adds them to a MidiBuffer in position
// order, messages at one position in the order they were gathered.
// juce::MidiBuffer places each event it is given by walking from its start and
// then moves everything behind it, so adding a block's messages one by one
// costs the square of their number; the writer sorts them once and appends
// them to the buffer's storage in one pass. Storage is reserved up front; in
// steady state gathering and writing do not allocate.
class MidiBlockWriter
{
public:
    MidiBlockWriter (size_t reservedMessages, size_t reservedBytes);

    void clear() noexcept;
    void add (int position, const juce::uint8* data, int numBytes);
    void add (int position, const juce::MidiMessage& message) { add (position, message.getRawData(), message.getRawDataSize()); }

    // Adds everything gathered to out, after what out holds at the same
    // positions.
    void writeTo (juce::MidiBuffer& out);

    // destination.addEvents (source, startSample, numSamples, sampleDeltaToAdd),
    // in one pass when the events go behind what destination holds (copying
    // into an empty buffer, above all); a real merge is left to the buffer.
    static void appendEvents (juce::MidiBuffer& destination, const juce::MidiBuffer& source, int startSample, int numSamples,
                              int sampleDeltaToAdd);

private:
    // Appends one event to the buffer's storage in the layout its iterator
    // reads: the position (int32), the size (uint16), the bytes. The caller
    // keeps positions in order and gives whole messages (from a MidiBuffer or
    // a MidiMessage).
    static void appendRaw (juce::MidiBuffer& out, int position, const juce::uint8* data, int numBytes);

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
