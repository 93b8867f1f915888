#include "processors/korvane_MidiBlockWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvane::MidiBlockWriter;

namespace
{
// "position:hex bytes" for each event, in buffer order.
std::vector<std::string> eventsOf (const juce::MidiBuffer& buffer)
{
    std::vector<std::string> events;
    for (const auto metadata : buffer)
    {
        auto text = std::to_string (metadata.samplePosition) + ":";
        for (int i = 0; i < metadata.numBytes; ++i)
            text += juce::String::toHexString (metadata.data[i]).paddedLeft ('0', 2).toStdString();
        events.push_back (text);
    }
    return events;
}

juce::MidiMessage note (int key) { return juce::MidiMessage::noteOn (1, key, (juce::uint8) 100); }

// A System Exclusive message of 300 bytes, longer than any short message.
juce::MidiMessage sysEx (juce::uint8 fill)
{
    std::vector<juce::uint8> payload (298, fill);
    return juce::MidiMessage::createSysExMessage (payload.data(), (int) payload.size());
}

struct Event
{
    int position;
    juce::MidiMessage message;
};

juce::MidiBuffer bufferOf (const std::vector<Event>& events)
{
    juce::MidiBuffer buffer;
    for (const auto& e : events)
        buffer.addEvent (e.message, e.position);
    return buffer;
}
} // namespace

// What the writer adds is what adding each message to the buffer in gathering
// order gives: position order, ties in gathering order, after what the buffer
// already holds at the same positions, and long messages whole.
TEST (MidiBlockWriter, WritesWhatAddingEachMessageGives)
{
    const std::vector<Event> gathered = { { 5, note (60) }, { 0, note (61) }, { 5, sysEx (0x11) }, { 3, note (62) },
                                          { 0, note (63) }, { 5, note (64) }, { 511, sysEx (0x22) } };
    const std::vector<std::vector<Event>> alreadyThere = {
        {},                                      // an empty buffer: the common case
        { { 0, note (40) }, { 0, note (41) } },  // before or at every gathered position
        { { 4, note (42) }, { 600, note (43) } } // between and after them: merged
    };

    MidiBlockWriter writer (2, 8);
    for (const auto& existing : alreadyThere)
    {
        SCOPED_TRACE (existing.size());
        auto written = bufferOf (existing);
        auto expected = bufferOf (existing);

        writer.clear();
        for (const auto& e : gathered)
        {
            writer.add (e.position, e.message);
            expected.addEvent (e.message, e.position);
        }
        writer.writeTo (written);

        EXPECT_EQ (eventsOf (written), eventsOf (expected));
        EXPECT_EQ (written.getNumEvents(), expected.getNumEvents());
        EXPECT_EQ (written.getLastEventTime(), expected.getLastEventTime());
    }
}

// appendEvents is addEvents: the same range, shift and place, in one pass or
// merged.
TEST (MidiBlockWriter, AppendEventsIsAddEvents)
{
    const auto source = bufferOf ({ { 0, note (60) }, { 0, sysEx (0x33) }, { 7, note (61) }, { 100, note (62) },
                                    { 100, note (63) }, { 400, note (64) } });

    struct Case
    {
        std::vector<Event> destination;
        int start, length, delta;
    };
    const Case cases[] = {
        { {}, 0, -1, 0 },                     // a whole copy
        { {}, 0, 512, 0 },
        { {}, 7, 100, -7 },                   // a chunk moved to its own start
        { {}, 100, 1, 0 },                    // one position
        { {}, 401, 100, 0 },                  // nothing in range
        { {}, 0, 300, 1000 },                 // moved later
        { { { 0, note (50) } }, 0, -1, 0 },   // behind what is there
        { { { 7, note (51) } }, 0, -1, 0 },   // interleaved: merged
        { { { 900, note (52) } }, 0, -1, 0 }, // all before what is there
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "start " << c.start << ", length " << c.length << ", delta " << c.delta << ", "
                                         << c.destination.size() << " there");
        auto appended = bufferOf (c.destination);
        auto expected = bufferOf (c.destination);
        MidiBlockWriter::appendEvents (appended, source, c.start, c.length, c.delta);
        expected.addEvents (source, c.start, c.length, c.delta);
        EXPECT_EQ (eventsOf (appended), eventsOf (expected));
    }
}
