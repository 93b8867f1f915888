#include "processors/korvane_MidiHold.h"

namespace korvane
{
namespace
{
// A plain message is a few bytes, plus the buffer's own 6 bytes of position
// and size for each.
constexpr size_t heldBytes = MidiHold::maxEvents * 16;
} // namespace

MidiHold::MidiHold()
{
    held.ensureSize (heldBytes);
}

void MidiHold::hold (const juce::MidiBuffer& midi)
{
    for (const auto metadata : midi)
    {
        if (numHeld < maxEvents && held.data.size() + metadata.numBytes + 6 <= (int) heldBytes)
        {
            held.addEvent (metadata.data, metadata.numBytes, 0);
            ++numHeld;
        }
        else
        {
            dropped.fetch_add (1);
        }
    }
}

void MidiHold::release (const juce::MidiBuffer& midi, juce::MidiBuffer& merged)
{
    merged.clear();
    merged.addEvents (held, 0, -1, 0);
    merged.addEvents (midi, 0, -1, 0);
    clear();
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
