/*
 * Checks how the meter turns blocks of samples into one level per channel: a sample louder than
 * the level replaces it, and otherwise the level is multiplied by a decay factor until it falls to
 * a floor and becomes 0. The factor follows the sample rate, so tests that need a real decay call
 * setSampleRate() first. updateLevels() changes nothing while the meter has a single owner, so
 * tests that expect a change hold a second pointer named display.
 */
#include "graph/korvane_LevelMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using korvane::LevelMeter;

TEST (LevelMeter, DecayConstantsFollowTheSampleRate)
{
    LevelMeter::Ptr meter (new LevelMeter());
    EXPECT_EQ (meter->numChannels, 32);
    EXPECT_EQ (meter->sampleRate, 0.0);

    std::uint32_t bits;
    std::memcpy (&bits, &meter->baseDecay, sizeof (bits));
    // Compared by bits, since a tolerant check would also accept a neighbouring float. The value
    // is about 0.999965, and at 44100 Hz the rule adds 1.165e-5 to it, which gives about
    // 0.9999766.
    EXPECT_EQ (bits, 0x3f7ffdb5u);
    EXPECT_EQ (meter->decay, meter->baseDecay);

    struct Case { double rate; float decay; };
    for (const auto& c : { Case { 44100.0, 0.99997663f }, Case { 48000.0, 0.99997771f }, Case { 96000.0, 0.99999034f } })
    {
        SCOPED_TRACE (c.rate);
        meter->setSampleRate (c.rate);
        EXPECT_EQ (meter->sampleRate, c.rate);
        EXPECT_FLOAT_EQ (meter->decay, c.decay);
        EXPECT_EQ (meter->decay, (float) (c.rate / 44100.0 * 1.165e-5 + (double) meter->baseDecay));
    }
}

// The linear rule would reach 1 near 132 kHz: above 96 kHz the decay per second
// stays that of 96 kHz, and always below 1.
TEST (LevelMeter, HighRatesKeepTheNinetySixKilohertzDecayPerSecond)
{
    const auto perSecondAt96k = std::pow ((double) LevelMeter::decayForSampleRate (96000.0), 96000.0);

    for (const auto rate : { 132330.0, 176400.0, 192000.0, 384000.0 })
    {
        SCOPED_TRACE (rate);
        const auto decay = LevelMeter::decayForSampleRate (rate);
        EXPECT_LT (decay, 1.0f);
        // Just below 1 the rounding error of a float is at most about 3e-8, which over 384000
        // steps shifts the result by about 1.1 percent of 0.396, or 0.0045.
        EXPECT_NEAR (std::pow ((double) decay, rate), perSecondAt96k, 0.01); // float rounding of the factor
    }
}

TEST (LevelMeter, DoesNothingWhileOnlyItsOwnerHoldsIt)
{
    LevelMeter::Ptr meter (new LevelMeter());
    meter->levels[0] = 0.25f;

    juce::AudioBuffer<float> loud (2, 8);
    juce::FloatVectorOperations::fill (loud.getWritePointer (0), 1.0f, 8);
    meter->updateLevels (loud);
    EXPECT_EQ (meter->getLevel (0), 0.25f);
}

TEST (LevelMeter, PeakThenDecayToZeroWithADisplayAttached)
{
    LevelMeter::Ptr meter (new LevelMeter());
    LevelMeter::Ptr display = meter;
    meter->setSampleRate (44100.0);

    constexpr int n = 1000;
    juce::AudioBuffer<float> block (1, n);
    block.clear();
    block.setSample (0, 0, -1.0f);
    meter->updateLevels (block);

    auto expected = 1.0f;
    // Repeats the float products that the 999 quiet samples after the peak cause, so the
    // comparison can be exact; std::pow rounds differently and gets a tolerance.
    for (int k = 1; k < n; ++k)
        expected *= meter->decay;
    EXPECT_EQ (meter->getLevel (0), expected);
    EXPECT_NEAR (meter->getLevel (0), std::pow (0.99997663, n - 1), 1e-5);

    // Just above the floor it decays once more; at or below it, it drops to 0.
    meter->levels[0] = 1.1e-5f;
    juce::AudioBuffer<float> silence (1, 1);
    silence.clear();
    meter->updateLevels (silence);
    EXPECT_EQ (meter->getLevel (0), 1.1e-5f * meter->decay);
    meter->levels[0] = 1e-5f;
    meter->updateLevels (silence);
    EXPECT_EQ (meter->getLevel (0), 0.0f);
}

TEST (LevelMeter, ChannelCountsOutsideOneToThirtyOneClearEverything)
{
    LevelMeter::Ptr meter (new LevelMeter());
    LevelMeter::Ptr display = meter;
    meter->setSampleRate (48000.0);

    for (int k = 0; k < 32; ++k)
        meter->levels[(size_t) k] = 0.5f;

    // An equal sample does not renew the peak, so a steady level alternates
    // between the peak and one decay step below it.
    juce::AudioBuffer<float> one (1, 4);
    juce::FloatVectorOperations::fill (one.getWritePointer (0), 0.75f, 4);
    // From 0.5 the four samples of 0.75 give a peak, a decay, a peak and a decay, so the block
    // ends one step below 0.75.
    meter->updateLevels (one);
    EXPECT_EQ (meter->getLevel (0), 0.75f * meter->decay);
    EXPECT_EQ (meter->getLevel (1), 0.5f);
    EXPECT_EQ (meter->getLevel (31), 0.5f);

    for (const auto channels : { 32, 0 })
    {
        SCOPED_TRACE (channels);
        for (int k = 0; k < 32; ++k)
            meter->levels[(size_t) k] = 0.5f;
        juce::AudioBuffer<float> buffer (channels, 4);
        buffer.clear();
        meter->updateLevels (buffer);
        for (int k = 0; k < 32; ++k)
            EXPECT_EQ (meter->getLevel (k), 0.0f);
    }
}
