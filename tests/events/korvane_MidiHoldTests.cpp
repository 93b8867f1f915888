#include "processors/korvane_MidiHold.h"
#include "support/korvane_AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>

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
// block's own; holding and handing over never allocate, what the bound leaves
// out is counted, and a long hold is handed over a share per block.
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

    // Full: the rest is dropped and counted. The hold goes out a share per
    // block, each block's own events kept after it, until the last share,
    // which the block's own events follow at their positions.
    std::vector<std::string> expected;
    for (const auto* buffer : { &first, &many })
        for (const auto metadata : *buffer)
            if (expected.size() < (size_t) MidiHold::maxEvents)
                expected.push_back ("@0 " + juce::String::toHexString (metadata.data, metadata.numBytes, 0).toStdString());

    std::vector<std::string> released;
    int blocks = 0;
    size_t largest = 0;
    {
        const korvane::test::AllocationCounter counter;
        hold.hold (first);
        hold.hold (many);
        allocations = counter.count();
    }
    do
    {
        {
            const korvane::test::AllocationCounter counter;
            hold.release (block, merged);
            allocations += counter.count();
        }
        ++blocks;
        largest = std::max (largest, (size_t) merged.getNumEvents());
        for (auto& line : describe (merged))
            released.push_back (std::move (line));
    } while (! hold.isEmpty());
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (hold.takeNumDropped(), 12);
    EXPECT_EQ (hold.takeNumDropped(), 0);
    EXPECT_LE (largest, (size_t) MidiHold::maxReleasedPerBlock + 2);

    for (int i = 1; i < blocks; ++i)
        for (const auto* line : { "@0 903e5a", "@0 803e00" })
            expected.push_back (line);
    expected.push_back ("@0 903e5a");
    expected.push_back ("@100 803e00");
    EXPECT_EQ (released, expected);
    EXPECT_GT (blocks, MidiHold::maxEvents / MidiHold::maxReleasedPerBlock);
}
