#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace korvane
{
// The queue that one pattern voice fills while it renders a block and that the
// synthesiser drains into the block's MIDI right after. Every message carries
// the sample index within the current block at which it was released; the
// drain puts it there (clamped into the block), so events land exactly where
// the voice released them whatever the block size. Messages at the same
// position come out in the order they were queued, so a voice that stops
// queues its note-offs at the stop's own position after what it already
// released, and a note-on never falls behind its note-off.
//
// Every operation takes the collector's own lock (recursive, priority
// inheriting). Storage is reserved up front; in steady state neither adding
// nor draining allocates.
class ScriptMidiMessageCollector
{
public:
    explicit ScriptMidiMessageCollector (int reservedBytes = 16384);

    // Stores the rate, empties the queue and stamps the callback time.
    void reset (double sampleRate);

    void addMessageToQueue (const juce::MidiMessage& message, int samplePositionInBlock);

    // Adds every queued message to out at its position clamped into
    // 0 .. numSamples - 1, then empties the queue.
    void removeNextBlockOfMessages (juce::MidiBuffer& out, int numSamples);

    double getSampleRate() const;
    double getLastCallbackTime() const;
    bool isEmpty() const;

private:
    juce::CriticalSection lock;
    juce::MidiBuffer queue;
    double lastCallbackTime = 0.0;
    double sampleRate = 44100.0;

    JUCE_DECLARE_NON_COPYABLE (ScriptMidiMessageCollector)
};
} // namespace korvane
