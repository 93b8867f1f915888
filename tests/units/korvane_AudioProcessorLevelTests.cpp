/*
 * Checks how gain and pan settings become per-channel gains, and how process applies them to a
 * block. The setters store targets, and process ramps from the last gains to those targets, then
 * keeps the end point as the next block's start. State therefore carries from block to block, and
 * the order of setter and process calls decides each expected ramp. Input samples are all 1, so an
 * output sample is the gain that was applied to it.
 */
#include "graph/korvane_AudioProcessorLevel.h"

#include <gtest/gtest.h>

#include <cmath>

using korvane::AudioProcessorLevel;

namespace
{
// Taking the write pointer also drops the buffer's cleared flag, so process can't treat the block
// as silence.
juce::AudioBuffer<float> ones (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f, samples);
    return buffer;
}

// Sample i should be from + i * (to - from) / n, so the ramp starts exactly at from and never
// reaches to within the block. From 0.5 to 0 over 100 samples, sample 50 is 0.25. Equal ends check
// for a constant gain.
void expectRamp (const juce::AudioBuffer<float>& buffer, int channel, float from, float to)
{
    const auto n = buffer.getNumSamples();
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR (buffer.getSample (channel, i), from + (float) i * (to - from) / (float) n, 1e-6)
            << "channel " << channel << " sample " << i;
}
} // namespace

TEST (AudioProcessorLevel, DefaultsHalveBothChannels)
{
    // With gain 1 and pan 0 each side's target is 0.5, and the last gains start there too, so even
    // the first block is flat.
    AudioProcessorLevel level;
    auto buffer = ones (2, 64);
    level.process (buffer);
    expectRamp (buffer, 0, 0.5f, 0.5f);
    expectRamp (buffer, 1, 0.5f, 0.5f);
}

TEST (AudioProcessorLevel, PanRampsOverOneBlockThenHolds)
{
    AudioProcessorLevel level;
    level.setPan (1.0f);

    auto first = ones (2, 100);
    level.process (first);
    expectRamp (first, 0, 0.5f, 0.0f);
    expectRamp (first, 1, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ (first.getSample (1, 99), 0.995f); // one step short of the target

    // No setter runs in between, so this block starts at the targets the first one ramped towards
    // and stays there.
    auto second = ones (2, 100);
    level.process (second);
    expectRamp (second, 0, 0.0f, 0.0f);
    expectRamp (second, 1, 1.0f, 1.0f);
}

TEST (AudioProcessorLevel, SettersClampAsTheLawSays)
{
    // The expected left and right are the pan law alone, without the gain: (1 - pan) / 2 and (1 +
    // pan) / 2, with pan limited to -1..1. Pan -0.5 gives 0.75 and 0.25. The pan field keeps the
    // value as it was set, so 3 stays 3, while gain is stored already limited to 0..maxGain.
    struct Case { const char* name; std::function<void (AudioProcessorLevel&)> set; float gain, pan, left, right; };
    // Decibels convert as 10^(dB / 20), so -6 gives 0.50118723, but -100 must give exactly 0. The
    // NaN rows first set a value other than the default, so a reset to the default would show up
    // as a failure.
    const Case cases[] = {
        { "gain -3",    [] (auto& l) { l.setGain (-3.0f); },           0.0f, 0.0f, 0.5f, 0.5f },
        { "gain 2",     [] (auto& l) { l.setGain (2.0f); },            2.0f, 0.0f, 0.5f, 0.5f },
        { "dB -100",    [] (auto& l) { l.setGainDecibels (-100.0f); }, 0.0f, 0.0f, 0.5f, 0.5f },
        { "dB -6",      [] (auto& l) { l.setGainDecibels (-6.0f); },   0.50118723f, 0.0f, 0.5f, 0.5f },
        { "dB 0",       [] (auto& l) { l.setGainDecibels (0.0f); },    1.0f, 0.0f, 0.5f, 0.5f },
        { "pan -0.5",   [] (auto& l) { l.setPan (-0.5f); },            1.0f, -0.5f, 0.75f, 0.25f },
        { "pan 3",      [] (auto& l) { l.setPan (3.0f); },             1.0f, 3.0f, 0.0f, 1.0f },
        { "pan -3",     [] (auto& l) { l.setPan (-3.0f); },            1.0f, -3.0f, 1.0f, 0.0f },
        // No value makes the output infinite, and a NaN changes nothing.
        { "gain inf",   [] (auto& l) { l.setGain (INFINITY); },        AudioProcessorLevel::maxGain, 0.0f, 0.5f, 0.5f },
        { "gain 100",   [] (auto& l) { l.setGain (100.0f); },          AudioProcessorLevel::maxGain, 0.0f, 0.5f, 0.5f },
        { "gain -inf",  [] (auto& l) { l.setGain (-INFINITY); },       0.0f, 0.0f, 0.5f, 0.5f },
        { "gain NaN",   [] (auto& l) { l.setGain (2.0f); l.setGain (NAN); }, 2.0f, 0.0f, 0.5f, 0.5f },
        { "dB 1000",    [] (auto& l) { l.setGainDecibels (1000.0f); },  AudioProcessorLevel::maxGain, 0.0f, 0.5f, 0.5f },
        { "dB 24",      [] (auto& l) { l.setGainDecibels (24.0f); },    AudioProcessorLevel::maxGain, 0.0f, 0.5f, 0.5f },
        { "dB inf",     [] (auto& l) { l.setGainDecibels (INFINITY); }, AudioProcessorLevel::maxGain, 0.0f, 0.5f, 0.5f },
        { "dB -inf",    [] (auto& l) { l.setGainDecibels (-INFINITY); }, 0.0f, 0.0f, 0.5f, 0.5f },
        { "dB NaN",     [] (auto& l) { l.setGainDecibels (-6.0f); l.setGainDecibels (NAN); }, 0.50118723f, 0.0f, 0.5f, 0.5f },
        { "pan inf",    [] (auto& l) { l.setPan (INFINITY); },         1.0f, INFINITY, 0.0f, 1.0f },
        { "pan -inf",   [] (auto& l) { l.setPan (-INFINITY); },        1.0f, -INFINITY, 1.0f, 0.0f },
        { "pan NaN",    [] (auto& l) { l.setPan (-0.5f); l.setPan (NAN); }, 1.0f, -0.5f, 0.75f, 0.25f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AudioProcessorLevel level;
        c.set (level);
        // Gain is compared with a tolerance because the decibel conversion rounds; the pan results
        // are exact in binary.
        EXPECT_FLOAT_EQ (level.gain.load(), c.gain);
        EXPECT_EQ (level.pan.load(), c.pan);
        EXPECT_EQ (level.leftGain.load(), c.left);
        EXPECT_EQ (level.rightGain.load(), c.right);
    }
}

TEST (AudioProcessorLevel, ZeroGainClearsAndOtherGainsScale)
{
    AudioProcessorLevel level;
    level.setGain (0.0f);
    // Starting the last gains at the target removes the ramp; otherwise the block would fade from
    // 0.5 to 0.
    level.lastLeftGain = level.lastRightGain = 0.0f;

    auto cleared = ones (2, 16);
    level.process (cleared);
    expectRamp (cleared, 0, 0.0f, 0.0f);
    expectRamp (cleared, 1, 0.0f, 0.0f);

    level.setGain (4.0f);
    // The target is 4 * 0.5 = 2 per side, so starting there gives a flat block.
    level.lastLeftGain = level.lastRightGain = 2.0f;
    auto scaled = ones (2, 16);
    level.process (scaled);
    expectRamp (scaled, 0, 2.0f, 2.0f);
}

TEST (AudioProcessorLevel, ClearBufferIsLeftAloneButTheGainsMoveOn)
{
    AudioProcessorLevel level;
    level.setGain (2.0f);

    juce::AudioBuffer<float> silent (2, 32);
    silent.clear();
    level.process (silent);
    // The flag survives only if process takes no write pointer to the buffer.
    EXPECT_TRUE (silent.hasBeenCleared());
    // The last gain still moves from 0.5 to 2 * 0.5 = 1, so sound after silence starts at the
    // current level instead of ramping up to it.
    EXPECT_EQ (level.lastLeftGain, 1.0f);
    EXPECT_EQ (level.lastRightGain, 1.0f);
}

TEST (AudioProcessorLevel, OneChannelGetsTheLeftRampAndChannelsFromTwoAreUntouched)
{
    AudioProcessorLevel level;
    level.setPan (-1.0f);

    auto mono = ones (1, 50);
    level.process (mono);
    expectRamp (mono, 0, 0.5f, 1.0f);
    // The right gain reaches its target of 0 although the block had no right channel.
    EXPECT_EQ (level.lastRightGain, 0.0f);

    // Back at centre both targets are 0.5. The left side comes down from 1 and the right side up
    // from 0, the end points the mono block left behind.
    level.setPan (0.0f);
    auto four = ones (4, 50);
    level.process (four);
    expectRamp (four, 0, 1.0f, 0.5f);
    expectRamp (four, 1, 0.0f, 0.5f);
    expectRamp (four, 2, 1.0f, 1.0f);
    expectRamp (four, 3, 1.0f, 1.0f);
}
