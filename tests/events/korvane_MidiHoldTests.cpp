#include "processors/korvane_MidiHold.h"
#include "support/korvane_AllocationCounter.h"

#include <gtest/gtest.h>

using korvane::MidiHold;

namespace
{
std::vector<std::string> describe (const juce::MidiBuffer& midi)
{
    std::vector<std::string> lines;
    for (const auto metadata : midi)
        lines.push_back ("@" + std::to_string (metadata.samplePosition) + " "
                         + juce::String::toHexString (metadata.data, metadata.numBytes, 0).toStdString());
    return lines;
}
} // namespace

// Held events come out first, at position 0 in the order they came, then the
// block's own; holding and handing over never allocate, and what the bound
// leaves out is counted.
TEST (MidiHold, HandsOverInOrderWithoutAllocatingAndCountsWhatItDrops)
{
    MidiHold hold;
    juce::MidiBuffer merged;
    MidiHold::reserveForMerging (merged);

    juce::MidiBuffer first, second, block;
    first.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 300);
    first.addEvent (juce::MidiMessage::controllerEvent (1, 1, 5), 400);
    second.addEvent (juce::MidiMessage::noteOff (1, 60), 10);
    block.addEvent (juce::MidiMessage::noteOn (1, 62, (juce::uint8) 90), 0);
    block.addEvent (juce::MidiMessage::noteOff (1, 62), 100);

    juce::MidiBuffer many;
    for (int i = 0; i < MidiHold::maxEvents + 10; ++i)
        many.addEvent (juce::MidiMessage::controllerEvent (1, 7, i % 128), i % 512);

    size_t allocations = 0;
    {
        const korvane::test::AllocationCounter counter;
        hold.hold (first);
        hold.hold (second);
        hold.release (block, merged);
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_TRUE (hold.isEmpty());
    EXPECT_EQ (describe (merged), (std::vector<std::string> { "@0 903c64", "@0 b00105", "@0 803c00", "@0 903e5a", "@100 803e00" }));

    // Full: the rest is dropped and counted.
    {
        const korvane::test::AllocationCounter counter;
        hold.hold (first);
        hold.hold (many);
        hold.release (block, merged);
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (merged.getNumEvents(), MidiHold::maxEvents + 2);
    EXPECT_EQ (hold.takeNumDropped(), 12);
    EXPECT_EQ (hold.takeNumDropped(), 0);
}
