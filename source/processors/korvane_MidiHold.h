#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace korvane
{
// MIDI kept back from a part of the processing that cannot take it yet (a
// script being replaced), handed to it at the start of the first block it runs,
// in the order it came. The storage is reserved up front, so holding and
// handing over never allocate; beyond its bound the events are counted and
// dropped. Audio thread, except takeNumDropped.
class MidiHold
{
public:
    static constexpr int maxEvents = 4096;

    MidiHold();

    // Keeps every event of midi (at position 0, after those kept before).
    void hold (const juce::MidiBuffer& midi);

    bool isEmpty() const noexcept { return numHeld == 0; }

    // Fills `merged` with the events kept, at position 0, followed by those of
    // `midi`, and lets the kept ones go. `merged` is one of the caller's own
    // buffers, reserved with reserveForMerging.
    void release (const juce::MidiBuffer& midi, juce::MidiBuffer& merged);

    // Makes room in buffer for what release writes there beside a block's own events.
    static void reserveForMerging (juce::MidiBuffer& buffer);

    void clear() noexcept;

    // Events dropped since the last call. Any thread.
    int takeNumDropped() noexcept { return dropped.exchange (0); }

private:
    juce::MidiBuffer held;
    int numHeld = 0;
    std::atomic<int> dropped { 0 };
};
} // namespace korvane
