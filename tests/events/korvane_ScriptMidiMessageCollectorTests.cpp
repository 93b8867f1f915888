/*
 * Checks a queue that takes MIDI messages with sample positions and hands them over when a block
 * is drained into a juce::MidiBuffer. The tests set a sample rate with reset(), queue notes, drain
 * a block and compare the result as pairs of position and signed note number. They pin down the
 * order of events on one sample, the clamping to the block, the clock reading kept by reset() and
 * drain(), and steady use without taking memory.
 */
#include "processors/korvane_ScriptMidiMessageCollector.h"

#include "graph/korvane_RealTime.h"
#include "support/korvane_AllocationCounter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using korvane::ScriptMidiMessageCollector;

namespace
{
// (position, note number; negative for a note-off) of every event in buffer order.
std::vector<std::pair<int, int>> eventsOf (const juce::MidiBuffer& buffer)
{
    std::vector<std::pair<int, int>> events;
    for (const auto metadata : buffer)
    {
        const auto m = metadata.getMessage();
        // The sign lets one integer tell a note-off from a note-on, which works because the tests
        // use no note 0.
        events.emplace_back (metadata.samplePosition, m.isNoteOff() ? -m.getNoteNumber() : m.getNoteNumber());
    }
    return events;
}

juce::MidiMessage on (int note)  { return juce::MidiMessage::noteOn (1, note, (juce::uint8) 100); }
juce::MidiMessage off (int note) { return juce::MidiMessage::noteOff (1, note); }
} // namespace

TEST (ScriptMidiMessageCollector, DrainPlacesMessagesAtTheirPositionsClampedIntoTheBlock)
{
    ScriptMidiMessageCollector collector;
    collector.reset (48000.0);
    EXPECT_EQ (collector.getSampleRate(), 48000.0);

    collector.addMessageToQueue (on (60), 5);
    collector.addMessageToQueue (on (61), 0);
    collector.addMessageToQueue (on (62), -3);    // before the block: first sample
    collector.addMessageToQueue (on (63), 700);   // past the block: last sample
    collector.addMessageToQueue (on (64), 127);

    juce::MidiBuffer out;
    out.addEvent (on (10), 5);                    // already in the block's MIDI
    collector.removeNextBlockOfMessages (out, 128);

    // Order is settled before the upper clamp: 63 was queued ahead of 64, yet 700 sorts behind 127
    // and both end at sample 127. The -3 counts as 0, so 62 stays behind 61.
    EXPECT_EQ (eventsOf (out), (std::vector<std::pair<int, int>> {
                                   { 0, 61 }, { 0, 62 }, { 5, 10 }, { 5, 60 }, { 127, 64 }, { 127, 63 } }));
    EXPECT_TRUE (collector.isEmpty());

    juce::MidiBuffer next;
    collector.removeNextBlockOfMessages (next, 128);
    EXPECT_TRUE (next.isEmpty());
}

TEST (ScriptMidiMessageCollector, SamePositionKeepsQueueOrderSoStopNoteOffsFollowReleasedEvents)
{
    ScriptMidiMessageCollector collector;
    collector.reset (44100.0);

    // The voice released a note-on at 40 and another at 50, then stops at 50.
    collector.addMessageToQueue (on (60), 40);
    collector.addMessageToQueue (on (62), 50);
    collector.addMessageToQueue (off (60), 50);
    // This off shares sample 50 with the note-on for 62, so swapping the two would leave the note
    // sounding.
    collector.addMessageToQueue (off (62), 50);

    juce::MidiBuffer out;
    collector.removeNextBlockOfMessages (out, 64);
    EXPECT_EQ (eventsOf (out), (std::vector<std::pair<int, int>> { { 40, 60 }, { 50, 62 }, { 50, -60 }, { 50, -62 } }));
}

TEST (ScriptMidiMessageCollector, ResetEmptiesTheQueueAndStampsTheTime)
{
    ScriptMidiMessageCollector collector;
    EXPECT_EQ (collector.getSampleRate(), 44100.0);
    EXPECT_EQ (collector.getLastCallbackTime(), 0.0);

    collector.addMessageToQueue (on (60), 1);
    const auto before = juce::Time::getMillisecondCounterHiRes();
    collector.reset (96000.0);
    EXPECT_GE (collector.getLastCallbackTime(), before);
    EXPECT_TRUE (collector.isEmpty());

    juce::MidiBuffer out;
    collector.removeNextBlockOfMessages (out, 32);
    EXPECT_TRUE (out.isEmpty());

    // Every drain stamps the caller's clock reading, also with nothing queued.
    const auto later = collector.getLastCallbackTime() + 1000.0;
    collector.drain (32, later, [] (int, const juce::uint8*, int) {});
    EXPECT_EQ (collector.getLastCallbackTime(), later);
}

// A voice fills its collector in real time and the synthesiser drains it in
// the same block: neither allocates nor locks.
TEST (ScriptMidiMessageCollector, SteadyStateAddAndDrainDoNotAllocate)
{
    ScriptMidiMessageCollector collector;
    collector.reset (44100.0);

    juce::MidiBuffer out;
    // Room for a block is made before counting starts, and clear() keeps it: 16 notes and 16
    // messages of 42 bytes stay far below 8192.
    out.ensureSize (8192);
    const auto note = on (60);
    // With F0 and F7 this is 42 bytes, more than a MidiMessage holds inline, so queueing a copy of
    // the object would allocate.
    const auto wrappedSized = juce::MidiMessage::createSysExMessage (std::vector<juce::uint8> (40, 1).data(), 40);

    korvane::test::AllocationCounter counter;
    for (int block = 0; block < 100; ++block)
    {
        korvane::callInRealTime ([&] {
            for (int i = 0; i < 16; ++i)
            {
                // From i = 10 (position 70) on, the positions also take the clamping path of the
                // 64-sample block.
                collector.addMessageToQueue (note, i * 7);
                collector.addMessageToQueue (wrappedSized, i * 7);
            }
            out.clear();
            collector.removeNextBlockOfMessages (out, 64);
        });
    }
    EXPECT_EQ (counter.count(), 0u);
}
