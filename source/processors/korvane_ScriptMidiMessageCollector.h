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
// Only the audio thread fills and drains it, within one block, so it takes no
// lock; reset comes while the host does not render (prepareToPlay). Storage is
// reserved up front; in steady state neither adding nor draining allocates.
class ScriptMidiMessageCollector
{
public:
    explicit ScriptMidiMessageCollector (int reservedBytes = 16384);

    // Stores the rate, empties the queue and stamps the callback time.
    void reset (double sampleRate);

    void addMessageToQueue (const juce::MidiMessage& message, int samplePositionInBlock);
    void addMessageToQueue (const juce::uint8* data, int numBytes, int samplePositionInBlock);

    // Adds every queued message to out at its position clamped into
    // 0 .. numSamples - 1, then empties the queue.
    void removeNextBlockOfMessages (juce::MidiBuffer& out, int numSamples);

    // Calls fn (position, data, numBytes) for every queued message in queue
    // order, its position clamped into 0 .. numSamples - 1, then empties the
    // queue; now is the caller's clock reading for this block.
    template <class Fn>
    void drain (int numSamples, double now, Fn&& fn)
    {
        lastCallbackTime = now;
        if (queue.isEmpty())
            return;

        const auto lastPosition = juce::jmax (0, numSamples - 1);
        for (const auto metadata : queue)
            fn (juce::jmin (metadata.samplePosition, lastPosition), metadata.data, metadata.numBytes);

        queue.clear();
    }

    double getSampleRate() const;
    double getLastCallbackTime() const;
    bool isEmpty() const;

private:
    juce::MidiBuffer queue;
    double lastCallbackTime = 0.0;
    double sampleRate = 44100.0;

    JUCE_DECLARE_NON_COPYABLE (ScriptMidiMessageCollector)
};
} // namespace korvane
