#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>

namespace korvane
{
// Per-channel peak levels of a unit's (or the master) output, written by the
// audio thread and read by the meter displays. A display holds the meter through
// a reference-counted pointer; while nobody but its owner holds it,
// updateLevels() does no work.
class LevelMeter : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<LevelMeter>;

    static constexpr int maxChannels = 32;

    // 0x3F7FFDB5: the per-sample decay before the sample-rate correction.
    static constexpr float defaultBaseDecay = 0.999965f;

    // The decay factor for a sample rate: rate / 44100 * 1.165e-5 + baseDecay up
    // to 96 kHz; above that the 96 kHz decay per second spread over the rate's
    // samples, 0.99999034^(96000 / rate), since the linear rule reaches 1 near
    // 132 kHz and a silent level would never fall.
    static float decayForSampleRate (double sampleRate, float baseDecay = defaultBaseDecay) noexcept;

    // Called from prepareToPlay, never while updateLevels runs.
    void setSampleRate (double newSampleRate) noexcept;

    void updateLevels (const juce::AudioBuffer<float>& buffer) noexcept;

    float getLevel (int channel) const noexcept;

    int numChannels = maxChannels;
    std::array<std::atomic<float>, maxChannels> levels {};
    float baseDecay = defaultBaseDecay;
    float decay = defaultBaseDecay;
    double sampleRate = 0.0;
};
} // namespace korvane
