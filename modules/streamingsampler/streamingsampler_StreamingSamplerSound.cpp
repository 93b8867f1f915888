/*
 * Keeps the opening frames of a sample file in memory and reads further stretches on request,
 * following the sound's loop. load opens the file through SoundFileCheck, sets the length,
 * channels and rate, and fills the preload with readLoopedSection, the same method that serves
 * later reads. That method splits a request into pieces at the loop's borders and hands each to
 * readFrames, which silences damaged samples and whatever lies past the end. As the preload
 * already contains loop and crossfade, their fields and preloadSize must be set before load.
 */
#include "streamingsampler/streamingsampler_StreamingSamplerSound.h"

#include "streamingsampler/streamingsampler_SoundFileCheck.h"

#include <cmath>
#include <limits>

namespace streamingsampler
{
StreamingSamplerSound::StreamingSamplerSound (const juce::File& f, std::shared_ptr<juce::AudioFormatManager> manager)
    : file (f),
      formatManager (std::move (manager)),
      preloadBuffer (1, defaultPreloadSize)
{
    // The manager owns the format; holding the manager by shared pointer keeps this raw pointer
    // valid.
    if (formatManager != nullptr)
        format = formatManager->findFormatForFileExtension (file.getFileExtension());

    // Until load succeeds the preload is one silent channel of default size, so the pointers have
    // something to point at.
    preloadBuffer.clear();
    setPreloadPointers();
}

StreamingSamplerSound::~StreamingSamplerSound() = default;

std::unique_ptr<juce::AudioFormatReader> StreamingSamplerSound::createReader() const
{
    return SoundFileCheck::openReader (file, format).reader;
}

void StreamingSamplerSound::load (int start)
{
    startSample = start;
    // Cleared first because setSize below may move the memory they point into.
    preloadLeft = preloadRight = nullptr;

    auto opened = SoundFileCheck::openReader (file, format);
    loadProblem = opened.problem;

    if (auto& reader = opened.reader)
    {
        // A header may claim any length: keep it within what an int can index.
        lengthInSamples = (int) juce::jlimit ((juce::int64) 0, (juce::int64) std::numeric_limits<int>::max(),
                                              reader->lengthInSamples);
        endSample = lengthInSamples;
        numChannels = (int) reader->numChannels;
        sampleRate = reader->sampleRate;

        // Only the channels that are played are held: at most two.
        const auto n = juce::jmin (lengthInSamples, juce::jmax (0, preloadSize));
        const auto channels = juce::jmin (numChannels, 2);

        // The contents need no clearing after a resize, as readLoopedSection writes all n frames,
        // with silence where the file has none.
        if (preloadBuffer.getNumChannels() != channels || preloadBuffer.getNumSamples() != n)
            preloadBuffer.setSize (channels, n);

        juce::AudioBuffer<float> scratch (channels, n);
        readLoopedSection (*reader, 0, n, preloadBuffer, scratch);
        preloadedLength = n;
    }

    // Also runs when no reader was made, so the pointers do not stay null.
    setPreloadPointers();
}

void StreamingSamplerSound::setPreloadPointers() noexcept
{
    if (preloadBuffer.getNumChannels() < 1)
        return;

    preloadLeft = preloadBuffer.getReadPointer (0);
    // A mono preload serves both sides from the same memory.
    preloadRight = preloadBuffer.getNumChannels() > 1 ? preloadBuffer.getReadPointer (1) : preloadLeft;
}

bool StreamingSamplerSound::appliesToNote (int midiNoteNumber)
{
    return lowKey <= midiNoteNumber && midiNoteNumber <= highKey;
}

bool StreamingSamplerSound::appliesToChannel (int midiChannel)
{
    return lowChannel <= midiChannel && midiChannel <= highChannel;
}

void StreamingSamplerSound::readFrames (juce::AudioFormatReader& reader, juce::int64 filePosition, int numFrames,
                                        juce::AudioBuffer<float>& destination, int destinationOffset) const
{
    // Reading stops at the sound's end, whatever a reader opened later claims:
    // frames beyond it are silence.
    const auto inFile = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numFrames, (juce::int64) lengthInSamples - filePosition);

    // With a length of 1000, a request for 256 frames at 900 reads 100 and clears the other 156
    // below.
    if (inFile > 0)
    {
        reader.read (&destination, destinationOffset, inFile, filePosition, true, true);

        bool damaged = false;
        for (int ch = 0; ch < destination.getNumChannels(); ++ch)
        {
            auto* samples = destination.getWritePointer (ch, destinationOffset);
            for (int i = 0; i < inFile; ++i)
            {
                // Also true for NaN, which no comparison holds for.
                if (! (std::abs (samples[i]) <= maxSampleMagnitude))
                {
                    samples[i] = 0.0f;
                    damaged = true;
                }
            }
        }

        // The flag is touched only after damage was found, so good reads do not use up the one
        // report; the atomic exchange lets just one of several reading threads make it.
        if (damaged && ! damagedSamplesReported.exchange (true) && onDamagedSamples)
            onDamagedSamples();
    }

    if (inFile < numFrames)
        for (int ch = 0; ch < destination.getNumChannels(); ++ch)
            destination.clear (ch, destinationOffset + inFile, numFrames - inFile);
}

void StreamingSamplerSound::readLoopedSection (juce::AudioFormatReader& reader, juce::int64 position, int numFrames,
                                               juce::AudioBuffer<float>& destination,
                                               juce::AudioBuffer<float>& scratch) const
{
    if (numFrames < 1)
        return;

    const auto first = (juce::int64) startSample + position;

    // An empty or reversed loop plays straight through, which also keeps loopLength below positive
    // for the modulo.
    if (! loopEnabled || loopStart >= loopEnd)
    {
        readFrames (reader, first, numFrames, destination, 0);
        return;
    }

    const auto loopLength = (juce::int64) loopEnd - loopStart;
    const auto fade = crossfadeEnabled ? (juce::int64) juce::jmax (0, crossfadeLength) : (juce::int64) 0;
    int written = 0;

    // Each branch yields a t of at least 1, so written reaches numFrames.
    while (written < numFrames)
    {
        const auto p = first + written;
        const auto left = (juce::int64) (numFrames - written);
        // Distance from the start of the first crossfade, negative before it. With loop 1000 to
        // 5000 and fade 100, frame 4950 gives 50 and mixes file frames 4950 and 950; frame 5000
        // gives 100 and reads 1000, just after the fade.
        auto o = p + fade - loopEnd;
        int t;

        if (o < 0)
        {
            t = (int) juce::jmin (-o, left);
            readFrames (reader, p, t, destination, written);
        }
        else
        {
            o %= loopLength;

            // Not entered when fade is 0, so the divisions below cannot divide by zero.
            if (o < fade)
            {
                t = (int) juce::jmin (left, fade - o);
                // The gains follow from the place in the fade, so a fade split between two calls
                // continues smoothly: at 50 of 100 with 25 frames left, the old side falls from
                // 0.5 to 0.25.
                const auto from = (float) o / (float) fade;
                const auto to = (float) (o + t) / (float) fade;

                readFrames (reader, loopEnd - fade + o, t, destination, written);
                readFrames (reader, loopStart - fade + o, t, scratch, 0);

                for (int ch = 0; ch < destination.getNumChannels(); ++ch)
                {
                    destination.applyGainRamp (ch, written, t, 1.0f - from, 1.0f - to);
                    scratch.applyGainRamp (ch, 0, t, from, to);
                    destination.addFrom (ch, written, scratch, ch, 0, t);
                }
            }
            else
            {
                t = (int) juce::jmin (left, loopLength - o);
                readFrames (reader, loopStart - fade + o, t, destination, written);
            }
        }

        written += t;
    }
}

bool StreamingSamplerSound::initialiseFilterFromXmlParams (const juce::XmlElement& element, juce::IIRFilter& filter,
                                                           double rate)
{
    const auto type = element.getStringAttribute ("type");
    const auto freq = element.getDoubleAttribute ("freq", 0.0);
    const auto q = juce::jmax (0.001, element.getDoubleAttribute ("q", 0.001));
    const auto gain = element.getDoubleAttribute ("gain", 0.0);

    // Refuses a missing or NaN gain as well, even for the pass types, which do not use the gain.
    if (! (gain > 0.0))
        return false;

    const auto shelfFreq = juce::jmax (freq, 2.0);
    juce::IIRCoefficients coefficients;

    // Low types at 20 kHz or above and high types at 0 Hz or below fall through to the refusal.
    // "bandpass" makes a peak filter, which applies the gain around freq and lets the rest
    // through.
    if (type.equalsIgnoreCase ("lowshelf") && freq < 20000.0)
        coefficients = juce::IIRCoefficients::makeLowShelf (rate, shelfFreq, q, (float) gain);
    else if (type.equalsIgnoreCase ("lowpass") && freq < 20000.0)
        coefficients = juce::IIRCoefficients::makeLowPass (rate, freq);
    else if ((type.equalsIgnoreCase ("highshelf") || type.equalsIgnoreCase ("hishelf")) && freq > 0.0)
        coefficients = juce::IIRCoefficients::makeHighShelf (rate, shelfFreq, q, (float) gain);
    else if ((type.equalsIgnoreCase ("highpass") || type.equalsIgnoreCase ("hipass")) && freq > 0.0)
        coefficients = juce::IIRCoefficients::makeHighPass (rate, freq);
    else if (type.equalsIgnoreCase ("bandpass"))
        coefficients = juce::IIRCoefficients::makePeakFilter (rate, shelfFreq, q, (float) gain);
    else
        return false;

    // Reached only with coefficients chosen, so every refusal leaves the filter as it was.
    filter.setCoefficients (coefficients);
    return true;
}
} // namespace streamingsampler
