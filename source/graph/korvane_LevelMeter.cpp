/*
 * Tracks a peak per channel that jumps up at once and falls by a fixed factor per sample.
 * setSampleRate derives that factor, updateLevels applies it across a block, and getLevel reads
 * the stored results.
 */
#include "graph/korvane_LevelMeter.h"

#include <cmath>

namespace korvane
{
float LevelMeter::decayForSampleRate (double rate, float base) noexcept
{
    constexpr double highestLinearRate = 96000.0;

    if (rate > highestLinearRate)
    {
        // Recurses only once, as 96000 is not above the limit. At 192 kHz the exponent is 0.5, so
        // two samples decay as much as one at 96 kHz.
        const auto decayAt96k = (double) decayForSampleRate (highestLinearRate, base);
        return (float) std::pow (decayAt96k, highestLinearRate / rate);
    }

    return (float) (rate / 44100.0 * 1.165e-5 + (double) base);
}

void LevelMeter::setSampleRate (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    decay = decayForSampleRate (newSampleRate, baseDecay);
}

void LevelMeter::updateLevels (const juce::AudioBuffer<float>& buffer) noexcept
{
    if (getReferenceCount() < 2)
        return;

    // Working on a plain copy means readers never see mid-block values, and each atomic is stored
    // once per block.
    std::array<float, maxChannels> working;

    for (int k = 0; k < maxChannels; ++k)
        working[(size_t) k] = levels[(size_t) k].load();

    const auto c = buffer.getNumChannels();
    const auto n = buffer.getNumSamples();

    if (c >= 1 && c < numChannels)
    {
        const auto* const* channels = buffer.getArrayOfReadPointers();

        for (int s = 0; s < n; ++s)
        {
            for (int k = 0; k < c; ++k)
            {
                const auto x = std::abs (channels[k][s]);
                auto& level = working[(size_t) k];

                // With level 0.5, a sample of 0.2 gives 0.5 * decay, not 0.2. At 1e-5 or below the
                // level snaps to zero, ending the exponential tail.
                if (x > level)
                    level = x;
                else if (level > 1e-5f)
                    level *= decay;
                else
                    level = 0.0f;
            }
        }
    }
    else
    {
        working.fill (0.0f);
    }

    for (int k = 0; k < maxChannels; ++k)
        levels[(size_t) k].store (working[(size_t) k]);
}

float LevelMeter::getLevel (int channel) const noexcept
{
    return juce::isPositiveAndBelow (channel, maxChannels) ? levels[(size_t) channel].load() : 0.0f;
}
} // namespace korvane
