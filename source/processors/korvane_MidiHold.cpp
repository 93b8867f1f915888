#include "processors/korvane_MidiHold.h"

#include <cstring>

namespace korvane
{
namespace
{
// A plain message is a few bytes, plus the header.
constexpr size_t heldBytes = MidiHold::maxEvents * 16;

} // namespace

// A juce::MidiBuffer event: its position, its size, then its bytes.
size_t MidiHold::eventBytesAt (const juce::uint8* event) noexcept
{
    juce::uint16 size = 0;
    std::memcpy (&size, event + sizeof (juce::int32), sizeof (size));
    return headerBytes + size;
}

MidiHold::MidiHold()
{
    held.reserve (heldBytes);
}

void MidiHold::hold (const juce::MidiBuffer& midi)
{
    for (const auto metadata : midi)
        hold (metadata.data, metadata.numBytes);
}

void MidiHold::hold (const juce::MidiBuffer& midi, int startSample, int numSamples)
{
    for (const auto metadata : midi)
        if (metadata.samplePosition >= startSample && metadata.samplePosition < startSample + numSamples)
            hold (metadata.data, metadata.numBytes);
}

void MidiHold::hold (const juce::uint8* data, int numBytes)
{
    // Appended as it stands, at position 0: inserting each into a sorted
    // buffer would look through every event kept so far.
    const auto bytes = headerBytes + (size_t) numBytes;
    if (numHeld < maxEvents && held.size() + bytes <= heldBytes)
    {
        const juce::int32 position = 0;
        const auto size = (juce::uint16) numBytes;
        const auto start = held.size();
        held.resize (start + bytes);
        std::memcpy (held.data() + start, &position, sizeof (position));
        std::memcpy (held.data() + start + sizeof (position), &size, sizeof (size));
        std::memcpy (held.data() + start + headerBytes, data, (size_t) numBytes);
        ++numHeld;
    }
    else
    {
        dropped.fetch_add (1);
    }
}

void MidiHold::release (const juce::MidiBuffer& midi, juce::MidiBuffer& merged)
{
    size_t bytes = 0;
    int count = 0;
    while (count < numHeld && count < maxReleasedPerBlock)
    {
        bytes += eventBytesAt (held.data() + bytes);
        ++count;
    }

    merged.clear();
    merged.data.addArray (held.data(), (int) bytes);
    held.erase (held.begin(), held.begin() + (std::ptrdiff_t) bytes);
    numHeld -= count;

    // Both are in position order, and every kept event is at position 0.
    if (numHeld == 0)
        merged.data.addArray (midi.data.begin(), midi.data.size());
    else
        hold (midi);
}

void MidiHold::reserveForMerging (juce::MidiBuffer& buffer)
{
    buffer.ensureSize (heldBytes * 2);
}

void MidiHold::clear() noexcept
{
    held.clear();
    numHeld = 0;
}
} // namespace korvane
