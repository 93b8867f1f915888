/*
 * Buffers MIDI by sample position within a block until removeNextBlockOfMessages passes it on.
 * Both add overloads end in one insertion into the sorted queue, and removal uses drain with a
 * lambda that writes to the caller's buffer.
 */
#include "processors/korvane_ScriptMidiMessageCollector.h"

namespace korvane
{
ScriptMidiMessageCollector::ScriptMidiMessageCollector (int reservedBytes)
{
    // A negative size would turn into a huge one in the cast, so it is raised to 0 first.
    queue.ensureSize ((size_t) juce::jmax (0, reservedBytes));
}

void ScriptMidiMessageCollector::reset (double newSampleRate)
{
    sampleRate = newSampleRate;
    queue.clear();
    lastCallbackTime = juce::Time::getMillisecondCounterHiRes();
}

void ScriptMidiMessageCollector::addMessageToQueue (const juce::MidiMessage& message, int samplePositionInBlock)
{
    addMessageToQueue (message.getRawData(), message.getRawDataSize(), samplePositionInBlock);
}

void ScriptMidiMessageCollector::addMessageToQueue (const juce::uint8* data, int numBytes, int samplePositionInBlock)
{
    // Only the lower bound is applied here, as the block length is known only to drain: in a block
    // of 64, position -3 is stored as 0, while 70 stays 70 and comes out at 63.
    queue.addEvent (data, numBytes, juce::jmax (0, samplePositionInBlock));
}

void ScriptMidiMessageCollector::removeNextBlockOfMessages (juce::MidiBuffer& out, int numSamples)
{
    // The queue is ordered by position and clamping keeps that order, so
    // messages sharing a position stay in queue order.
    drain (numSamples, juce::Time::getMillisecondCounterHiRes(),
           [&out] (int position, const juce::uint8* data, int numBytes) { out.addEvent (data, numBytes, position); });
}

double ScriptMidiMessageCollector::getSampleRate() const
{
    return sampleRate;
}

double ScriptMidiMessageCollector::getLastCallbackTime() const
{
    return lastCallbackTime;
}

bool ScriptMidiMessageCollector::isEmpty() const
{
    return queue.isEmpty();
}
} // namespace korvane
