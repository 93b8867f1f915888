/*
 * Collects messages as entries pointing into one shared byte array, sorts the entries by position
 * and appends them to a juce::MidiBuffer's raw storage. Both ways of appending fall back to the
 * buffer's own insertion when events would land before its last one.
 */
#include "processors/korvane_MidiBlockWriter.h"

#include <algorithm>
#include <limits>

namespace korvane
{
MidiBlockWriter::MidiBlockWriter (size_t reservedMessages, size_t reservedBytes)
{
    entries.reserve (reservedMessages);
    bytes.reserve (reservedBytes);
}

void MidiBlockWriter::clear() noexcept
{
    // Both vectors keep their capacity, so the next block reuses it.
    entries.clear();
    bytes.clear();
}

void MidiBlockWriter::add (int position, const juce::uint8* data, int numBytes)
{
    // A MidiBuffer event holds at most 65535 bytes and at least one.
    if (numBytes <= 0 || numBytes > (int) std::numeric_limits<juce::uint16>::max())
        return;

    // Stores an offset, since a pointer would dangle when bytes grows.
    entries.push_back ({ position, bytes.size(), numBytes });
    bytes.insert (bytes.end(), data, data + numBytes);
}

// Leaves the gathered messages in place: without a clear(), the next call writes them again.
void MidiBlockWriter::writeTo (juce::MidiBuffer& out)
{
    if (entries.empty())
        return;

    // Gathering order breaks ties: it is the order of the bytes.
    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) {
        return a.position != b.position ? a.position < b.position : a.offset < b.offset;
    });

    // Entries before what out already holds are merged in the buffer's own way.
    if (! out.isEmpty() && out.getLastEventTime() > entries.front().position)
    {
        for (const auto& entry : entries)
            out.addEvent (bytes.data() + entry.offset, entry.numBytes, entry.position);
        return;
    }

    // Six bytes of header per event: two 3-byte messages need 2 * 6 + 6 = 18. Growing once here
    // spares the loop repeated reallocation.
    out.data.ensureStorageAllocated (out.data.size() + (int) (entries.size() * 6 + bytes.size()));

    for (const auto& entry : entries)
        appendRaw (out, entry.position, bytes.data() + entry.offset, entry.numBytes);
}

void MidiBlockWriter::appendRaw (juce::MidiBuffer& out, int position, const juce::uint8* data, int numBytes)
{
    constexpr auto header = (int) (sizeof (juce::int32) + sizeof (juce::uint16));
    auto& storage = out.data;
    const auto end = storage.size();
    storage.insertMultiple (end, 0, header + numBytes);

    // Taken after the insertion, which may move the storage. Writes are unaligned because a 3-byte
    // message fills 9 bytes.
    auto* d = storage.begin() + end;
    juce::writeUnaligned<juce::int32> (d, position);
    juce::writeUnaligned<juce::uint16> (d + sizeof (juce::int32), (juce::uint16) numBytes);
    std::copy_n (data, numBytes, d + header);
}

// Source and destination must be different buffers, as appending can move the storage being
// iterated.
void MidiBlockWriter::appendEvents (juce::MidiBuffer& destination, const juce::MidiBuffer& source, int startSample, int numSamples,
                                    int sampleDeltaToAdd)
{
    const auto first = source.findNextSamplePosition (startSample);

    if (first == source.cend())
        return;

    // Compares shifted positions; an equal one may still be appended behind.
    if (! destination.isEmpty() && destination.getLastEventTime() > (*first).samplePosition + sampleDeltaToAdd)
    {
        destination.addEvents (source, startSample, numSamples, sampleDeltaToAdd);
        return;
    }

    for (auto i = first; i != source.cend(); ++i)
    {
        const auto metadata = *i;

        // A negative numSamples means no end. From 64 over 64 samples, an event at 127 is copied
        // and one at 128 stops the loop.
        if (numSamples >= 0 && metadata.samplePosition >= startSample + numSamples)
            break;

        appendRaw (destination, metadata.samplePosition + sampleDeltaToAdd, metadata.data, metadata.numBytes);
    }
}
} // namespace korvane
