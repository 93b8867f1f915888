/*
 * Applies gain and pan to a block: setters store the gain and the pan factors, and process
 * multiplies the two and ramps each channel from the previous block's product.
 */
#include "graph/korvane_AudioProcessorLevel.h"

#include <cmath>

namespace korvane
{
namespace
{
void applyRamp (juce::AudioBuffer<float>& buffer, int channel, float from, float to) noexcept
{
    const auto numSamples = buffer.getNumSamples();

    if (from == to)
    {
        if (to == 1.0f)
            return;

        if (to == 0.0f)
            juce::FloatVectorOperations::clear (buffer.getWritePointer (channel), numSamples);
        else
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (channel), to, numSamples);

        return;
    }

    if (numSamples <= 0)
        return;

    auto* samples = buffer.getWritePointer (channel);
    // The ramp stops one step short of the target, where the next block begins: from 0 to 1 over 4
    // samples the factors are 0, 0.25, 0.5 and 0.75.
    const auto increment = (to - from) / (float) numSamples;

    for (int i = 0; i < numSamples; ++i)
        samples[i] *= from + (float) i * increment;
}
} // namespace

void AudioProcessorLevel::setGain (float linearGain) noexcept
{
    if (! std::isnan (linearGain))
        gain.store (juce::jlimit (0.0f, maxGain, linearGain));
}

void AudioProcessorLevel::setGainDecibels (float decibels) noexcept
{
    if (! std::isnan (decibels))
        setGain (decibels > -100.0f ? std::pow (10.0f, 0.05f * decibels) : 0.0f);
}

void AudioProcessorLevel::setPan (float newPan) noexcept
{
    if (std::isnan (newPan))
        return;

    // A pan of 0.5 gives c = 0.75, so left 0.25 and right 0.75.
    const auto c = 0.5f * newPan + 0.5f;
    leftGain.store (juce::jlimit (0.0f, 1.0f, 1.0f - c));
    rightGain.store (juce::jlimit (0.0f, 1.0f, c));
    pan.store (newPan);
}

void AudioProcessorLevel::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto g = gain.load();
    const auto targetLeft = g * leftGain.load();
    const auto targetRight = g * rightGain.load();

    if (! buffer.hasBeenCleared() && buffer.getNumChannels() > 0)
    {
        applyRamp (buffer, 0, lastLeftGain, targetLeft);

        if (buffer.getNumChannels() > 1)
            applyRamp (buffer, 1, lastRightGain, targetRight);
    }

    // Updated even when the buffer was skipped, so a later block does not ramp from an outdated
    // gain.
    lastLeftGain = targetLeft;
    lastRightGain = targetRight;
}
} // namespace korvane
