#include "processors/korvane_MidiBlockWriter.h"

#include <algorithm>

namespace korvane
{
MidiBlockWriter::MidiBlockWriter (size_t reservedMessages, size_t reservedBytes)
{
    entries.reserve (reservedMessages);
    bytes.reserve (reservedBytes);
}

void MidiBlockWriter::clear() noexcept
{
    entries.clear();
    bytes.clear();
}

void MidiBlockWriter::add (int position, const juce::uint8* data, int numBytes)
{
    entries.push_back ({ position, bytes.size(), numBytes });
    bytes.insert (bytes.end(), data, data + numBytes);
}

void MidiBlockWriter::writeTo (juce::MidiBuffer& out)
{
    // Gathering order breaks ties: it is the order of the bytes.
    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) {
        return a.position != b.position ? a.position < b.position : a.offset < b.offset;
    });

    for (auto groupEnd = entries.size(); groupEnd > 0;)
    {
        auto groupStart = groupEnd - 1;
        while (groupStart > 0 && entries[groupStart - 1].position == entries[groupEnd - 1].position)
            --groupStart;

        for (auto i = groupStart; i < groupEnd; ++i)
            out.addEvent (bytes.data() + entries[i].offset, entries[i].numBytes, entries[i].position);

        groupEnd = groupStart;
    }
}
} // namespace korvane
