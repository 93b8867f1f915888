#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>

namespace streamingsampler
{
// One sample file of which only the first frames (the preload) stay in memory;
// the rest streams from disk into each playing voice's ring. The fields below
// are set by whoever builds the sound (before it is given to a synthesiser) and
// then only read. Positions are frames of the file; those a voice uses are
// relative to startSample.
class StreamingSamplerSound : public juce::SynthesiserSound
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<StreamingSamplerSound>;

    struct LFOSettings
    {
        int waveform = 0; // 0 sine, 1 square, 2 saw, 3 triangle, 4 random
        juce::String waveformName { "sine" };
        double delay = 0.0; // seconds
        double fade = 0.0;  // seconds over which the depth grows to full
        double rate = 0.0;  // Hz
        double depth = 0.0; // cents (pitch) or decibels (amplitude)

        bool isOn() const noexcept { return rate > 0.0 && depth > 0.0; }
    };

    static constexpr int defaultPreloadSize = 12000;

    // Samples no recording holds: not finite, or of a magnitude beyond this
    // (a float file can hold any value, and these overflow to infinity once
    // gains and mixing multiply them). Every read turns them into silence.
    static constexpr float maxSampleMagnitude = 65536.0f;

    StreamingSamplerSound (const juce::File& file, std::shared_ptr<juce::AudioFormatManager> formatManager);
    ~StreamingSamplerSound() override;

    // Opens the file, takes its length, channel count and rate and preloads up
    // to preloadSize frames of its first two channels from start. A missing,
    // unreadable, unknown or refused file (see SoundFileCheck) leaves the sound
    // without channels: it then never starts a voice.
    void load (int start);

    bool isLoaded() const noexcept { return numChannels > 0; }

    // Whether a voice playing the sound needs frames from disk beyond the
    // preload: a loop, or a file longer than what the preload holds of it.
    // Otherwise everything past the preload reads as silence.
    bool streamsBeyondPreload() const noexcept
    {
        const auto looped = loopEnabled && loopStart < loopEnd;
        return looped || (juce::int64) startSample + preloadedLength < (juce::int64) lengthInSamples;
    }

    // Why the last load refused the file, or empty (also when it merely found
    // no reader for it); SoundFileCheck::warningFor makes the console line.
    const juce::String& getLoadProblem() const noexcept { return loadProblem; }

    bool appliesToNote (int midiNoteNumber) override;
    bool appliesToChannel (int midiChannel) override;

    // Reads numFrames frames from startSample + position into destination
    // (from its first frame), following the loop when one is set; scratch has
    // at least numFrames frames and as many channels as destination. Frames
    // at or beyond lengthInSamples read as silence without asking the reader;
    // a mono file fills both channels.
    void readLoopedSection (juce::AudioFormatReader& reader, juce::int64 position, int numFrames,
                            juce::AudioBuffer<float>& destination, juce::AudioBuffer<float>& scratch) const;

    // Configures filter from one description ("type", "freq", "q", "gain");
    // false, with the filter unchanged, when the description is refused.
    static bool initialiseFilterFromXmlParams (const juce::XmlElement& element, juce::IIRFilter& filter, double sampleRate);

    // A reader for the file, or nullptr (no format, empty path, open or parse
    // failure, or a file SoundFileCheck refuses).
    std::unique_ptr<juce::AudioFormatReader> createReader() const;

    // The preloaded frame k (0 <= k < preloadedLength) of the left and right side.
    const float* getPreloadLeft() const noexcept  { return preloadLeft; }
    const float* getPreloadRight() const noexcept { return preloadRight; }

    const juce::File file;
    const std::shared_ptr<juce::AudioFormatManager> formatManager;

    int startSample = 0;
    int lengthInSamples = 0;
    int endSample = 0;
    int numChannels = 0;
    int preloadSize = defaultPreloadSize;
    juce::AudioFormat* format = nullptr;

    int lowChannel = 1, highChannel = 16;
    int lowKey = 0, highKey = 127;
    int rootKey = 63;
    int lowVelocity = 0, highVelocity = 127;
    int fineTune = 0;          // cents
    int keyTrack = 100;        // cents per semitone
    int velocityToPitch = 0;   // cents at full velocity
    int pitchBendUp = 200, pitchBendDown = 200; // cents

    double startDelay = 0.0;   // seconds
    double gainDecibels = 0.0;
    double pan = 0.0;          // -100 left .. 100 right
    double ampVelocityTracking = 100.0;   // percent
    double attackVelocityTracking = 0.0;  // seconds at full velocity
    double envelopeDelay = 0.0;
    double attack = 0.0, hold = 0.0, decay = 0.5;
    double sustain = 1.0;
    double release = 0.3;

    // Called once, on the thread that read them (the preload's or a sample
    // reader's), the first time a read turned damaged samples into silence.
    std::function<void()> onDamagedSamples;

    LFOSettings pitchLfo, ampLfo;
    juce::OwnedArray<juce::XmlElement> filterDescriptions;

    int loopStart = 0, loopEnd = 0;
    int crossfadeLength = 0;
    bool loopEnabled = false, crossfadeEnabled = false;

    juce::AudioBuffer<float> preloadBuffer;
    int preloadedLength = defaultPreloadSize;
    double sampleRate = 0.0;

private:
    void readFrames (juce::AudioFormatReader& reader, juce::int64 filePosition, int numFrames,
                     juce::AudioBuffer<float>& destination, int destinationOffset) const;
    void setPreloadPointers() noexcept;

    juce::String loadProblem;
    mutable std::atomic<bool> damagedSamplesReported { false };
    const float* preloadLeft = nullptr;
    const float* preloadRight = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StreamingSamplerSound)
};
} // namespace streamingsampler
