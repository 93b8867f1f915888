#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace korvane
{
// Gain and pan of a unit's output (or the master output). Writers on any thread
// store atomically; process() runs on the audio thread and ramps from the gains
// of the previous block to the new ones over one block, on channels 0 and 1
// only. Linear pan law: left = clamp (0.5 - pan / 2, 0, 1), right = clamp (0.5 + pan / 2, 0, 1).
struct AudioProcessorLevel
{
    std::atomic<float> gain { 1.0f };
    std::atomic<float> pan { 0.0f };
    std::atomic<float> leftGain { 0.5f };
    std::atomic<float> rightGain { 0.5f };

    // The linear gain never goes above +24 dB, so no value a script sends (in
    // a setter or carried by an event) can take the output to infinity.
    static constexpr float maxGain = 15.848932f;

    // Audio thread only.
    float lastLeftGain = 0.5f;
    float lastRightGain = 0.5f;

    // Every setter leaves the level as it was for a NaN.

    // Stores linearGain limited to 0..maxGain.
    void setGain (float linearGain) noexcept;

    // 10^(0.05 d) above -100 dB (at most maxGain), else 0.
    void setGainDecibels (float decibels) noexcept;

    // Takes the pan as given (script units clamp it to -1..1 first; a pan that
    // arrives in a script event is stored unclamped, its factors are clamped).
    void setPan (float newPan) noexcept;

    // Requires at least one channel.
    void process (juce::AudioBuffer<float>& buffer) noexcept;
};
} // namespace korvane
