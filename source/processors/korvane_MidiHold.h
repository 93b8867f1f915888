#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

namespace korvane
{
// MIDI kept back from a part of the processing that cannot take it yet (a
// script being replaced), handed to it from the first block it runs, in the
// order it came. The storage is reserved up front, so holding and handing over
// never allocate; beyond its bound the events are counted and dropped. Audio
// thread, except takeNumDropped.
class MidiHold
{
public:
    static constexpr int maxEvents = 4096;

    // The most held events one block hands over. A key played all through a
    // slow script change leaves a few hundred; at once, their callbacks would
    // cost that block more than its time, and past the block's script budget
    // they would be skipped. The rest follow in the next blocks.
    static constexpr int maxReleasedPerBlock = 64;

    MidiHold();

    // Keeps every event of midi (at position 0, after those kept before).
    void hold (const juce::MidiBuffer& midi);

    // Keeps one message (at position 0, after those kept before).
    void hold (const juce::uint8* data, int numBytes);

    // Keeps the events of midi from startSample on, numSamples of them.
    void hold (const juce::MidiBuffer& midi, int startSample, int numSamples);

    int getNumHeld() const noexcept { return numHeld; }

    bool isEmpty() const noexcept { return numHeld == 0; }

    // Fills `merged` with the first maxReleasedPerBlock events kept, at
    // position 0, and lets them go. When no event is left kept, the events of
    // `midi` follow at their own positions; otherwise they are kept after the
    // rest. `merged` is one of the caller's own buffers, reserved with
    // reserveForMerging.
    void release (const juce::MidiBuffer& midi, juce::MidiBuffer& merged);

    // Hands the kept events, the first first, to handle (data, numBytes), up to
    // maxReleasedPerBlock of them and while wantsMore() (asked before each but
    // the first, so that every block hands one on), and lets them go. What
    // handle holds meanwhile goes after the rest.
    template <typename Handle, typename WantsMore>
    void handOver (Handle&& handle, WantsMore&& wantsMore);

    // Makes room in buffer for what release writes there beside a block's own events.
    static void reserveForMerging (juce::MidiBuffer& buffer);

    void clear() noexcept;

    // Events dropped since the last call. Any thread.
    int takeNumDropped() noexcept { return dropped.exchange (0); }

private:
    // The events as a juce::MidiBuffer lays them out (position, size, bytes),
    // in a vector that keeps its capacity when the front is taken away.
    std::vector<juce::uint8> held;
    int numHeld = 0;
    std::atomic<int> dropped { 0 };

    static size_t eventBytesAt (const juce::uint8* event) noexcept;
    static constexpr size_t headerBytes = sizeof (juce::int32) + sizeof (juce::uint16);
};

template <typename Handle, typename WantsMore>
void MidiHold::handOver (Handle&& handle, WantsMore&& wantsMore)
{
    // Taken from the front by an offset, let go by one erase at the end.
    size_t offset = 0;
    const auto count = numHeld;
    int handed = 0;
    while (handed < count && handed < maxReleasedPerBlock && (handed == 0 || wantsMore()))
    {
        const auto* event = held.data() + offset;
        const auto bytes = eventBytesAt (event);
        // What handle holds may grow the vector's contents, never move them:
        // its capacity is reserved up front.
        handle (event + headerBytes, (int) (bytes - headerBytes));
        offset += bytes;
        ++handed;
    }
    held.erase (held.begin(), held.begin() + (std::ptrdiff_t) offset);
    numHeld -= handed;
}
} // namespace korvane
