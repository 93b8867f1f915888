/*
 * Plays sounds through a StreamingSamplerVoice and compares the output with the exact frames
 * expected. A note takes its first frames from the sound's preload and later ones from a ring that
 * a loader fills. Most files hold values computed from frame number and channel, so a lost,
 * repeated or shifted frame shows up as a wrong value. The fixture's loader works when a test
 * calls it, which makes underruns repeatable; two later tests use a running loader thread, in real
 * time and offline. Each test sets the playback rate before startNote, since the pitch ratio
 * depends on it. The broadest test runs a small model of the playback rules beside the voice.
 */
#include "korvane_SamplerTestSupport.h"

#include "graph/korvane_RealTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

using namespace korvane::test;

namespace
{
// Serves as both file rate and playback rate by default, so that note 63, the default root key,
// plays at a ratio of exactly 1.
constexpr double rate = 44100.0;

// Index 0 is the first sample of one render call, not the start of the note or of the file.
struct Output
{
    std::vector<float> left, right;
};

// Renders numSamples in blocks, calling beforeBlock (position, blockSize) first;
// each block as a real-time host calls it, unless the voice renders offline.
Output render (StreamingSamplerVoice& voice, int numSamples, int blockSize = 512,
               const std::function<void (int, int)>& beforeBlock = {}, bool inRealTime = true)
{
    Output out;
    juce::AudioBuffer<float> buffer (2, blockSize);

    for (int done = 0; done < numSamples; done += blockSize)
    {
        // The last block may be shorter: 1000 samples in blocks of 512 come as 512 and 488.
        const auto n = juce::jmin (blockSize, numSamples - done);
        // Runs outside the real-time call, so the callback may fill the ring, allocate or sleep.
        if (beforeBlock)
            beforeBlock (done, n);
        // The buffer is reused and the voice adds to it, so without this the previous block would
        // sound again.
        buffer.clear();
        if (inRealTime)
            korvane::callInRealTime ([&] { voice.renderNextBlock (buffer, 0, n); });
        else
            voice.renderNextBlock (buffer, 0, n);
        out.left.insert (out.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
        out.right.insert (out.right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + n);
    }

    return out;
}

// The voice is built from the loader's manager, so the loader must be declared first; it is then
// also destroyed last.
struct StreamingSamplerVoiceTest : ::testing::Test
{
    ManualLoader loader;
    StreamingSamplerVoice voice { 0, loader.manager };

    StreamingSamplerVoiceTest() { voice.setCurrentPlaybackSampleRate (rate); }

    // Renders with the ring filled before every block.
    Output play (int numSamples, int blockSize = 512)
    {
        // The fill runs on the test's own thread, so what the ring holds before a block does not
        // depend on timing.
        return render (voice, numSamples, blockSize, [this] (int, int) { loader.fill(); });
    }

    // The name carries every parameter, so files that differ in just one, such as 1000 frames at
    // 22050 Hz and at 44100 Hz, do not overwrite each other.
    static juce::File indexFile (int frames, TestAudioFormat format = TestAudioFormat::wav32Float, int channels = 2,
                                 double fileRate = rate)
    {
        return makeTestAudioFile ("index-" + juce::String (frames) + "-" + juce::String ((int) format) + "-"
                                      + juce::String (channels) + "-" + juce::String ((int) fileRate),
                                  format, frames, channels, fileRate, frameIndexGenerator());
    }

    // With every sample at 1.0 the output is the voice's gain itself. There are 64 frames, so at a
    // ratio of 1 a test has to stay within 64 samples; silence follows.
    static juce::File constantFile (double fileRate)
    {
        return makeTestAudioFile ("constant-" + juce::String ((int) fileRate), TestAudioFormat::wav32Float, 64, 1,
                                  fileRate, [] (int, int) { return 1.0f; });
    }
};

// Compares without tolerance. The output's index starts at 0 while the file's starts at
// firstFileFrame. A reference is read on channels 0 and 1, so it must have two.
void expectFrames (const Output& out, int count, int firstFileFrame = 0, const juce::AudioBuffer<float>* reference = nullptr)
{
    // Stops after five mismatches, since one slipped frame would otherwise report nearly all the
    // samples after it.
    int mismatches = 0;
    for (int t = 0; t < count && mismatches < 5; ++t)
    {
        const auto frame = firstFileFrame + t;
        // Integer formats round the generator's values, so for them the decoded file is the
        // measure.
        const auto expectedLeft = reference != nullptr ? reference->getSample (0, frame) : frameIndexValue (frame, 0);
        const auto expectedRight = reference != nullptr ? reference->getSample (1, frame) : frameIndexValue (frame, 1);
        if (out.left[(size_t) t] != expectedLeft || out.right[(size_t) t] != expectedRight)
        {
            ++mismatches;
            ADD_FAILURE() << "sample " << t << ": " << out.left[(size_t) t] << ", " << out.right[(size_t) t]
                          << " instead of " << expectedLeft << ", " << expectedRight;
        }
    }
}
} // namespace

TEST_F (StreamingSamplerVoiceTest, PlaysEveryFrameAcrossThePreloadToRingSeam)
{
    const auto sound = makeLoadedSound (indexFile (200000));
    ASSERT_EQ (sound->lengthInSamples, 200000);
    ASSERT_EQ (sound->preloadedLength, 12000);

    voice.startNote (63, 1.0f, sound.get(), 8192);
    ASSERT_TRUE (voice.isVoiceActive());
    EXPECT_EQ (voice.getPitchRatio(), 1.0);

    // The seam falls inside a block: 23 blocks cover 11776 frames, so the 24th takes 224 from the
    // preload and 288 from the ring.
    for (const auto blockSize : { 512 })
        expectFrames (play (200000, blockSize), 200000);
    // endSample equals the file's length here, and reaching it does not end the note.
    EXPECT_TRUE (voice.isVoiceActive());
}

TEST_F (StreamingSamplerVoiceTest, EveryFormatJuceWritesPlaysFrameExact)
{
    const TestAudioFormat exactFormats[] = { TestAudioFormat::wav16, TestAudioFormat::wav24, TestAudioFormat::wav32Float,
                                             TestAudioFormat::aiff16, TestAudioFormat::aiff24, TestAudioFormat::flac16,
                                             TestAudioFormat::flac24 };
    // At 30000 frames, 12000 come from the preload and 18000 are streamed, so every format is
    // decoded on both paths.
    for (const auto format : exactFormats)
    {
        SCOPED_TRACE ((int) format);
        const auto file = indexFile (30000, format);
        const auto reference = readWholeFile (file);
        ASSERT_EQ (reference.getNumSamples(), 30000);
        const auto sound = makeLoadedSound (file);
        ASSERT_EQ (sound->numChannels, 2);
        voice.startNote (63, 1.0f, sound.get(), 8192);
        expectFrames (play (30000, 1024), 30000, 0, &reference);
        // Without a tail-off the voice is free at once, ready for the next format's note.
        voice.stopNote (0.0f, false);
    }
}

// A float file can hold values no recording does: each plays as silence, in
// the preload and in what streams after it, and the sound reports the first
// read that found one, once.
TEST_F (StreamingSamplerVoiceTest, DamagedSamplesPlayAsSilenceAndAreReportedOnce)
{
    const auto inf = std::numeric_limits<float>::infinity();
    // The first five frames lie in the preload, and frame 20000 arrives through the ring. -65536.5
    // is just past the bound, and a float can hold it exactly.
    const std::map<int, float> damaged { { 10, std::numeric_limits<float>::quiet_NaN() }, { 20, inf }, { 30, -inf },
                                         { 40, 7.5e37f }, { 50, -65536.5f }, { 20000, std::numeric_limits<float>::quiet_NaN() } };
    const std::map<int, float> kept { { 60, 65536.0f }, { 70, -65536.0f } }; // at the bound: still samples
    const auto file = makeTestAudioFile ("damaged", TestAudioFormat::wav32Float, 30000, 2, rate, [&] (int frame, int channel) {
        // Damage goes into the left channel alone, so the right sample of the same frame must
        // still play: silence replaces single samples, not whole frames.
        if (const auto d = damaged.find (frame); d != damaged.end() && channel == 0)
            return d->second;
        if (const auto k = kept.find (frame); k != kept.end())
            return k->second;
        return frameIndexValue (frame, channel);
    });

    int reports = 0;
    // The callback has to be set before the file is read, because reading the preload is what
    // triggers the report.
    const auto sound = makeLoadedSound (file, makeBasicFormatManager(), 0,
                                        [&] (StreamingSamplerSound& s) { s.onDamagedSamples = [&reports] { ++reports; }; });
    ASSERT_TRUE (sound->isLoaded());
    EXPECT_EQ (reports, 1); // the preload found them

    voice.startNote (63, 1.0f, sound.get(), 8192);
    const auto out = play (30000);
    int mismatches = 0;
    for (int t = 0; t < 30000; ++t)
    {
        const auto k = kept.find (t);
        const auto expectedLeft = damaged.count (t) != 0 ? 0.0f : (k != kept.end() ? k->second : frameIndexValue (t, 0));
        const auto expectedRight = k != kept.end() ? k->second : frameIndexValue (t, 1);
        // NaN compares unequal to everything, so one that got through would count as a mismatch
        // too.
        mismatches += out.left[(size_t) t] != expectedLeft || out.right[(size_t) t] != expectedRight;
    }
    EXPECT_EQ (mismatches, 0);
    // Streaming has meanwhile read the damaged frame 20000 without a second report.
    EXPECT_EQ (reports, 1);
}

TEST_F (StreamingSamplerVoiceTest, OggVorbisPlaysCloseToItsSource)
{
    const auto file = makeTestAudioFile ("sine", TestAudioFormat::ogg, 30000, 2, rate,
                                         [] (int t, int) { return 0.5f * std::sin ((float) t * 0.01f); });
    const auto sound = makeLoadedSound (file);
    ASSERT_EQ (sound->numChannels, 2);
    // Vorbis is lossy, so the frame count has to be exact while the sample values need only be
    // close.
    ASSERT_EQ (sound->lengthInSamples, 30000);

    voice.startNote (63, 1.0f, sound.get(), 8192);
    const auto out = play (30000);

    auto worst = 0.0f;
    for (int t = 1000; t < 29000; ++t)
        worst = juce::jmax (worst, std::abs (out.left[(size_t) t] - 0.5f * std::sin ((float) t * 0.01f)));
    EXPECT_LT (worst, 0.02f);
}

TEST_F (StreamingSamplerVoiceTest, MonoFileFeedsBothSides)
{
    const auto file = indexFile (20000, TestAudioFormat::wav16, 1);
    const auto reference = readWholeFile (file);
    const auto sound = makeLoadedSound (file);
    ASSERT_EQ (sound->numChannels, 1);
    voice.startNote (63, 1.0f, sound.get(), 8192);

    const auto out = play (20000);
    for (int t = 0; t < 20000; ++t)
    {
        ASSERT_EQ (out.left[(size_t) t], reference.getSample (0, t)) << t;
        ASSERT_EQ (out.right[(size_t) t], reference.getSample (0, t)) << t;
    }
}

TEST_F (StreamingSamplerVoiceTest, OneChannelOutputSumsBothSides)
{
    const auto sound = makeLoadedSound (constantFile (rate));
    voice.startNote (63, 0.5f, sound.get(), 8192);

    juce::AudioBuffer<float> mono (1, 8);
    mono.clear();
    // Eight samples come from the preload, so the loader is not needed.
    voice.renderNextBlock (mono, 0, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (mono.getSample (0, i), 2.0f * 0.5f); // (left + right) x velocity gain 0.5
}

TEST_F (StreamingSamplerVoiceTest, PitchRatioFollowsNoteAndRatesAndSnapsNearOne)
{
    const auto sound = makeLoadedSound (indexFile (40000));

    // +12 semitones: two frames per sample, also from the ring.
    voice.startNote (75, 1.0f, sound.get(), 8192);
    EXPECT_EQ (voice.getPitchRatio(), 2.0);
    auto out = play (19000);
    // 19000 samples reach frame 37998. The preload ends at sample 6000, so most of this comes from
    // the ring.
    for (int t = 0; t < 19000; ++t)
        ASSERT_EQ (out.left[(size_t) t], frameIndexValue (2 * t, 0)) << t;
    voice.stopNote (0.0f, false);

    // A computed ratio of 1.0005 plays as exactly 1.
    voice.setCurrentPlaybackSampleRate (rate / 1.0005);
    // The ratio is file rate over playback rate, here 1.0005, and is taken as 1 so that frames
    // play unchanged instead of being interpolated.
    voice.startNote (63, 1.0f, sound.get(), 8192);
    EXPECT_EQ (voice.getPitchRatio(), 1.0);
    voice.stopNote (0.0f, false);

    // The file's rate counts: a 22050 Hz file at 44100 Hz plays at half speed.
    voice.setCurrentPlaybackSampleRate (rate);
    const auto slow = makeLoadedSound (indexFile (1000, TestAudioFormat::wav32Float, 2, 22050.0));
    voice.startNote (63, 1.0f, slow.get(), 8192);
    EXPECT_EQ (voice.getPitchRatio(), 0.5);
}

// Fractional ratios interpolate linearly between neighbouring frames, on both
// sides of the seam, and slow playback takes ring frames only once.
TEST_F (StreamingSamplerVoiceTest, FractionalRatiosInterpolate)
{
    const auto sound = makeLoadedSound (indexFile (40000));

    // One semitone up, an octave down and seven semitones up: ratios of about 1.059, exactly 0.5
    // and about 1.498.
    for (const auto note : { 64, 51, 70 })
    {
        SCOPED_TRACE (note);
        voice.startNote (note, 1.0f, sound.get(), 8192);
        const auto step = voice.getPitchRatio();
        const auto frames = (int) (30000 / step);
        const auto out = play (frames);

        // The position is summed step by step rather than computed as t * step, since the two
        // round differently and the comparison is exact.
        double position = 0.0;
        for (int t = 0; t < frames; ++t, position += step)
        {
            const auto k = (int) position;
            const auto fraction = position - k;
            auto expected = frameIndexValue (k, 0);
            // A position within 0.001 above a frame plays that frame as it is. At ratio 0.5,
            // sample 1 is at 0.5 and plays the mean of frames 0 and 1.
            if (fraction > 0.001)
                expected += (frameIndexValue (k + 1, 0) - expected) * (float) fraction;
            ASSERT_EQ (out.left[(size_t) t], expected) << t;
        }
        voice.stopNote (0.0f, false);
    }
}

TEST_F (StreamingSamplerVoiceTest, PitchWheelExtremes)
{
    const auto sound = makeLoadedSound (indexFile (1000));
    voice.startNote (63, 1.0f, sound.get(), 16383);
    EXPECT_DOUBLE_EQ (voice.getPitchBendRatio(), std::pow (2.0, 200.0 / 1200.0));

    voice.pitchWheelMoved (0);
    // Both directions divide by 8191, the number of steps above the centre. Below it there are
    // 8192, so the lowest position bends by about 200.02 cents, slightly more than the range.
    EXPECT_DOUBLE_EQ (voice.getPitchBendRatio(), std::pow (2.0, -200.0 * 8192.0 / 8191.0 / 1200.0));
    EXPECT_LT (voice.getPitchBendRatio(), std::pow (2.0, -200.0 / 1200.0));

    voice.pitchWheelMoved (8192);
    EXPECT_EQ (voice.getPitchBendRatio(), 1.0);

    voice.stopNote (0.0f, false);
    // The two ranges are independent. With the wheel fully up, pitchBendUp alone counts, and 1200
    // cents are an octave.
    const auto narrow = makeLoadedSound (indexFile (1000), makeBasicFormatManager(), 0,
                                         [] (auto& s) { s.pitchBendUp = 1200; s.pitchBendDown = 100; });
    voice.startNote (63, 1.0f, narrow.get(), 16383);
    EXPECT_DOUBLE_EQ (voice.getPitchBendRatio(), 2.0);
}

// At 1000 Hz every envelope time of 1 ms is one sample.
TEST_F (StreamingSamplerVoiceTest, EnvelopeStagesSampleBySample)
{
    // The file has the same rate, so the ratio stays 1 and each output sample is the envelope's
    // level.
    voice.setCurrentPlaybackSampleRate (1000.0);
    const auto sound = makeLoadedSound (constantFile (1000.0), makeBasicFormatManager(), 0, [] (auto& s)
    {
        s.startDelay = 0.001;
        s.envelopeDelay = 0.002;
        s.attack = 0.004;
        s.hold = 0.002;
        s.decay = 0.004;
        s.sustain = 0.5;
        s.release = 0.004;
    });

    voice.startNote (63, 1.0f, sound.get(), 8192);
    auto out = render (voice, 16, 16);
    // Attack starts at 0 and climbs by 1/4, reaching 1 on the first hold sample. Decay takes its
    // first step of (1 - 0.5) / 4 = 0.125 at once. All levels are exact in binary, so plain
    // equality works.
    const std::vector<float> expected { 0.0f,                            // start delay
                                        0.0f, 0.0f,                      // envelope delay
                                        0.0f, 0.25f, 0.5f, 0.75f,        // attack
                                        1.0f, 1.0f,                      // hold
                                        0.875f, 0.75f, 0.625f, 0.5f,     // decay
                                        0.5f, 0.5f, 0.5f };              // sustain
    EXPECT_EQ (out.left, expected);
    EXPECT_EQ (out.right, expected);

    // With a tail-off the voice stays active until its release has been rendered.
    voice.stopNote (0.0f, true);
    EXPECT_TRUE (voice.isVoiceActive());
    out = render (voice, 6, 6);
    // From the sustain level 0.5 over four samples the step is again 0.125. The voice ends within
    // this block and leaves the rest silent.
    EXPECT_EQ (out.left, (std::vector<float> { 0.375f, 0.25f, 0.125f, 0.0f, 0.0f, 0.0f }));
    EXPECT_FALSE (voice.isVoiceActive());
    EXPECT_EQ (voice.getPriority(), StreamingSamplerVoice::idlePriority);
}

TEST_F (StreamingSamplerVoiceTest, ReleaseTimeZeroStillReleasesOverOneFrame)
{
    const auto sound = makeLoadedSound (constantFile (rate));
    voice.startNote (63, 1.0f, sound.get(), 8192);
    render (voice, 4, 4);

    // A release of one frame drops the whole level in its first step, so even the first sample is
    // 0.
    voice.stopNote (0.0f, true);
    const auto out = render (voice, 3, 3);
    EXPECT_EQ (out.left, (std::vector<float> { 0.0f, 0.0f, 0.0f }));
    EXPECT_FALSE (voice.isVoiceActive());
}

TEST_F (StreamingSamplerVoiceTest, VelocityTrackingGainAndPan)
{
    struct Case { double tracking, gainDb, pan; float velocity, velocityGain, left, right; };
    // Negative tracking lowers the gain as velocity rises: -50 at velocity 0.5 gives 1 - 0.5 * 0.5
    // = 0.75. The velocity gain includes gainDecibels, so 20 dB turns 0.5 into 5, while -100 dB
    // counts as silence. A pan of 50 scales the left by 0.5 and the right by 1.5.
    const Case cases[] = {
        { 100.0, 0.0, 0.0, 0.5f, 0.5f, 0.5f, 0.5f },
        { 0.0, 0.0, 0.0, 0.3f, 1.0f, 1.0f, 1.0f },
        { -100.0, 0.0, 0.0, 1.0f, 0.0f, 0.0f, 0.0f },
        { -50.0, 0.0, 0.0, 0.5f, 0.75f, 0.75f, 0.75f },
        { 100.0, -100.0, 0.0, 1.0f, 0.0f, 0.0f, 0.0f },
        { 100.0, 20.0, 0.0, 0.5f, 5.0f, 5.0f, 5.0f },
        { 100.0, 0.0, 50.0, 1.0f, 1.0f, 0.5f, 1.5f },
        { 100.0, 0.0, -100.0, 1.0f, 1.0f, 2.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tracking);
        SCOPED_TRACE (c.pan);
        const auto sound = makeLoadedSound (constantFile (rate), makeBasicFormatManager(), 0, [&] (auto& s)
        {
            s.ampVelocityTracking = c.tracking;
            s.gainDecibels = c.gainDb;
            s.pan = c.pan;
        });
        voice.startNote (63, c.velocity, sound.get(), 8192);
        EXPECT_FLOAT_EQ (voice.getVelocityGain(), c.velocityGain);
        EXPECT_FLOAT_EQ (voice.getLeftGain(), c.left);
        EXPECT_FLOAT_EQ (voice.getRightGain(), c.right);

        // One sample is enough: it must show the gains from the very first frame, with no fade-in.
        const auto out = render (voice, 1, 1);
        EXPECT_FLOAT_EQ (out.left[0], c.left);
        EXPECT_FLOAT_EQ (out.right[0], c.right);
        voice.stopNote (0.0f, false);
    }
}

TEST_F (StreamingSamplerVoiceTest, VelocityOutsideTheRangeStartsNothing)
{
    const auto sound = makeLoadedSound (constantFile (rate), makeBasicFormatManager(), 0,
                                        [] (auto& s) { s.lowVelocity = 20; });
    // Velocity arrives as 0 to 1, while the sound's range uses MIDI steps, so this is 10 against a
    // lower bound of 20.
    voice.startNote (63, 10.0f / 127.0f, sound.get(), 8192);
    EXPECT_FALSE (voice.isVoiceActive());
    EXPECT_EQ (voice.getPriority(), StreamingSamplerVoice::idlePriority);
    // Rendering an idle voice is allowed and leaves the cleared buffer as it was.
    EXPECT_EQ (render (voice, 4, 4).left, std::vector<float> (4, 0.0f));

    // Exactly the lower bound, which belongs to the range.
    voice.startNote (63, 20.0f / 127.0f, sound.get(), 8192);
    EXPECT_TRUE (voice.isVoiceActive());
}

TEST_F (StreamingSamplerVoiceTest, StartAndEndSamplesBoundPlayback)
{
    const auto sound = makeLoadedSound (indexFile (20000), makeBasicFormatManager(), 1000);
    // Set after the load, because loading puts endSample at the file's length.
    sound->endSample = 5000;
    ASSERT_EQ (sound->lengthInSamples, 20000);

    voice.startNote (63, 1.0f, sound.get(), 8192);
    const auto out = play (5000, 256);
    // Output sample 0 is file frame 1000, and 5000 - 1000 leaves 4000 samples to hear.
    expectFrames (out, 4000, 1000);
    for (int t = 4000; t < 5000; ++t)
        ASSERT_EQ (out.left[(size_t) t], 0.0f) << t;
    // An endSample before the file's end stops the voice by itself, without stopNote.
    EXPECT_FALSE (voice.isVoiceActive());
}

TEST_F (StreamingSamplerVoiceTest, PlaysOnInSilencePastTheFilesEndUntilReleased)
{
    const auto sound = makeLoadedSound (indexFile (100));
    ASSERT_EQ (sound->preloadedLength, 100);

    voice.startNote (63, 1.0f, sound.get(), 8192);
    const auto out = play (20000);
    expectFrames (out, 100);
    for (int t = 100; t < 20000; ++t)
        ASSERT_EQ (out.left[(size_t) t], 0.0f) << t;
    EXPECT_TRUE (voice.isVoiceActive());
}

// Streaming memory is for what plays: a voice takes its ring, from its loader,
// only for a sound with frames beyond its preload (a longer file, or a loop).
// Past the end of a sound held whole in its preload it plays silence without
// asking its loader for anything.
TEST_F (StreamingSamplerVoiceTest, TakesItsRingOnlyForASoundThatStreams)
{
    EXPECT_FALSE (voice.hasRing());

    const auto whole = makeLoadedSound (indexFile (100));
    voice.startNote (63, 1.0f, whole.get(), 8192);
    // Idle from the start: the loader has nothing to do for this note. play still calls the loader
    // before every block, and no ring appears.
    EXPECT_EQ (voice.getPriority(), StreamingSamplerVoice::idlePriority);
    const auto held = play (20000);
    expectFrames (held, 100);
    EXPECT_EQ (voice.getPriority(), StreamingSamplerVoice::idlePriority);
    EXPECT_FALSE (voice.hasRing());

    // The file fits into the preload, but a loop goes on beyond it, so this sound has to stream.
    const auto looped = makeLoadedSound (indexFile (100), makeBasicFormatManager(), 0, [] (StreamingSamplerSound& s) {
        s.loopStart = 20;
        s.loopEnd = 100;
        s.loopEnabled = true;
    });
    const auto longer = makeLoadedSound (indexFile (40000));

    for (const auto& [name, sound] : { std::pair { "loop", looped }, std::pair { "longer file", longer } })
    {
        SCOPED_TRACE (name);
        // A new loader and voice for each sound, so that hasRing starts out false.
        ManualLoader ownLoader;
        StreamingSamplerVoice fresh (0, ownLoader.manager);
        fresh.setCurrentPlaybackSampleRate (rate);
        fresh.startNote (63, 1.0f, sound.get(), 8192);
        EXPECT_FALSE (fresh.hasRing()); // the audio thread allocates nothing
        // Not idle, so the loader will serve this voice, but not urgent while the whole preload is
        // still unplayed.
        EXPECT_EQ (fresh.getPriority(), 0);

        const auto out = render (fresh, 30000, 512, [&] (int, int) { ownLoader.fill(); });
        EXPECT_TRUE (fresh.hasRing());
        for (int t = 0; t < 30000; ++t)
        {
            // The loop is 80 frames long: sample 100 goes back to frame 20, 179 is frame 99, and
            // 180 is frame 20 again.
            const auto frame = sound->loopEnabled && t >= 100 ? 20 + (t - 100) % 80 : t;
            ASSERT_EQ (out.left[(size_t) t], frameIndexValue (frame, 0)) << t;
            ASSERT_EQ (out.right[(size_t) t], frameIndexValue (frame, 1)) << t;
        }
    }
}

TEST_F (StreamingSamplerVoiceTest, AnUnderrunPlaysSilenceAndResumesWithTheMissingFrame)
{
    const auto sound = makeLoadedSound (indexFile (40000));
    voice.startNote (63, 1.0f, sound.get(), 8192);

    // No refill until the preload is used up: 100 silent samples after it.
    const auto preloadOnly = render (voice, 12100, 100);
    expectFrames (preloadOnly, 12000);
    for (int t = 12000; t < 12100; ++t)
        ASSERT_EQ (preloadOnly.left[(size_t) t], 0.0f);

    loader.fill();
    const auto resumed = render (voice, 100, 100);
    // Playback picks up at frame 12000, not 12100: the gap delays the rest of the note by 100
    // samples instead of cutting frames out.
    expectFrames (resumed, 100, 12000);
}

// In real time, with its loader thread running: the note starts and every
// block renders as a real-time host calls them, and the voice wakes its
// sleeping loader and shares the ring with it without a lock the audio thread
// may not take. Each block comes once the ring holds what it needs, so every
// frame plays in its place.
TEST (StreamingSamplerVoiceRealTime, WakesItsLoaderAndPlaysEveryFrame)
{
    const auto file = makeTestAudioFile ("realtime-100000", TestAudioFormat::wav32Float, 100000, 2, rate, frameIndexGenerator());
    const auto sound = makeLoadedSound (file);
    ASSERT_TRUE (sound->isLoaded());

    StreamingSamplerVoice voice (0, std::make_shared<SampleLoaderThreadManager> (1));
    voice.setCurrentPlaybackSampleRate (rate);

    // Playing the note twice also covers a start on a voice that already has its ring and has
    // streamed before.
    for (const auto note : { 63, 63 })
    {
        // The loader sleeps between notes: the first block wakes it.
        juce::Thread::sleep (20);
        korvane::callInRealTime ([&] { voice.startNote (note, 1.0f, sound.get(), 8192); });

        int played = 0;
        // Rendering 99000 of the 100000 frames keeps every sample inside the file.
        const auto out = render (voice, 99000, 512, [&] (int position, int n) {
            // The preload covers the first 12000 frames.
            const auto needed = position + n - 12000;
            // Frames already played from the ring plus those in it now are all that was delivered.
            // The block at 11776 ends 288 frames past the preload, so it waits for 288.
            while (needed > 0 && played + voice.getNumBufferedFrames() < needed)
                juce::Thread::sleep (1);
            // Counts this block's frames as played, since it is rendered right after the callback.
            // At a ratio of 1, samples and frames are the same number.
            played = juce::jmax (0, position + n - 12000);
        });
        expectFrames (out, 99000);
        voice.stopNote (0.0f, false);
    }
}

// Offline, a voice waits for the frames it needs: rendered as fast as blocks
// come, over a reader slower than that, every frame plays in its place, at
// plain and at double speed.
TEST (StreamingSamplerVoiceOffline, WaitsForEveryFrameItNeeds)
{
    // Declared before the format and the sound, so that it outlives the readers that report to it.
    ReadObserver observer;
    observer.readDelayMicroseconds = 2000;
    auto formats = makeBasicFormatManager();
    // The format manager takes ownership of the format.
    formats->registerFormat (new ObservedWavFormat (observer), false);
    // The extension of its own leads the loader to the slowed-down format instead of the plain WAV
    // one.
    const auto file = testAudioFolder().getChildFile (juce::String ("offline") + ObservedWavFormat::extension);
    ASSERT_TRUE (writeTestAudioFile (file, TestAudioFormat::wav32Float, 120000, 2, rate, frameIndexGenerator()));
    const auto sound = makeLoadedSound (file, formats);
    ASSERT_TRUE (sound->isLoaded());

    StreamingSamplerVoice voice (0, std::make_shared<SampleLoaderThreadManager> (1));
    voice.setCurrentPlaybackSampleRate (rate);
    voice.setWaitsForReads (true);

    // Note 75 is an octave above the root, so it takes two frames per sample. Both notes stop at
    // frame 118000 of 120000.
    for (const auto [note, step] : { std::pair { 63, 1 }, std::pair { 75, 2 } })
    {
        SCOPED_TRACE (note);
        voice.startNote (note, 1.0f, sound.get(), 8192);
        const auto frames = 118000 / step;
        // The callback is empty, so nothing but the voice itself waits for the loader.
        const auto out = render (voice, frames, 512, {}, false);
        for (int t = 0; t < frames; ++t)
        {
            ASSERT_EQ (out.left[(size_t) t], frameIndexValue (step * t, 0)) << t;
            ASSERT_EQ (out.right[(size_t) t], frameIndexValue (step * t, 1)) << t;
        }
        voice.stopNote (0.0f, false);
    }
}

// Offline, nothing waits for a loader that does not run or a file the loader
// cannot open: those frames are silent, as in real time.
TEST (StreamingSamplerVoiceOffline, WaitsForNothingThatCannotCome)
{
    const auto file = makeTestAudioFile ("offline-gone", TestAudioFormat::wav32Float, 40000, 2, rate, frameIndexGenerator());
    const auto sound = makeLoadedSound (file);
    ManualLoader loader;
    StreamingSamplerVoice voice (0, loader.manager);
    voice.setCurrentPlaybackSampleRate (rate);
    voice.setWaitsForReads (true);
    voice.startNote (63, 1.0f, sound.get(), 8192);

    // This loader's thread has not been started, so the voice must return with silence; waiting
    // for it would hang the test.
    const auto idle = render (voice, 13000, 512, {}, false);
    expectFrames (idle, 12000);
    for (int t = 12000; t < 13000; ++t)
        ASSERT_EQ (idle.left[(size_t) t], 0.0f) << t;

    // The preload is already in memory and used up. Deleting the file before the thread starts
    // means that the loader cannot have opened it earlier.
    ASSERT_TRUE (file.deleteFile());
    loader.thread().startThread();
    const auto gone = render (voice, 20000, 512, {}, false);
    // None of the missing frames may hold up rendering, even though the loader is running now.
    for (int t = 0; t < 20000; ++t)
        ASSERT_EQ (gone.left[(size_t) t], 0.0f) << t;
    EXPECT_TRUE (voice.isVoiceActive());
    voice.stopNote (0.0f, false);
}

TEST_F (StreamingSamplerVoiceTest, FrameCacheAndRenderRequestsFollowTheRing)
{
    const auto sound = makeLoadedSound (indexFile (40000));
    voice.startNote (63, 1.0f, sound.get(), 8192);
    EXPECT_EQ (voice.getPriority(), 0);

    // free 16000, 12000 - 512 preload frames left
    render (voice, 512, 512);
    // The priority is the ring's free space less the preload still to play: 16000 - 11488 = 4512.
    // It rises as the preload runs out.
    EXPECT_EQ (voice.getPriority(), 16000 - (12000 - 512));

    loader.fill();
    EXPECT_EQ (voice.getNumBufferedFrames(), StreamingSamplerVoice::ringSize);
    // These samples still come from the preload, so the ring stays full and there is nothing to
    // ask for.
    render (voice, 512, 512);
    EXPECT_EQ (voice.getPriority(), StreamingSamplerVoice::idlePriority);
}

namespace
{
// Playback as it is defined sample by sample: the preload, then the ring as a
// queue of the file's following frames (a frame skipped over is taken from
// it, silence while it is empty, and the missing frame plays once it comes),
// the last two frames taken from it kept for reuse.
struct PlaybackModel
{
    // Also the file frame at which the queue starts.
    int preloaded;
    int fileChannels;
    juce::int64 queued = 0;  // delivered and not yet taken
    // Moves on only when a frame is taken or skipped, so after an underrun it falls behind the
    // position asked for.
    juce::int64 front;       // the file frame at the head of the queue
    // The index counts from the end of the preload, so it is the file frame minus preloaded.
    struct Cached { juce::int64 index; float left, right; };
    // Starting at -2 and -1 makes ring frame 0 look like the direct successor of the last one: no
    // match and nothing to skip.
    Cached cache[2] { { -2, 0.0f, 0.0f }, { -1, 0.0f, 0.0f } };

    PlaybackModel (int preloadedFrames, int channels) : preloaded (preloadedFrames), fileChannels (channels), front (preloadedFrames) {}

    // A mono file gives its one channel to both sides.
    float value (juce::int64 frame, int side) const { return frameIndexValue ((int) frame, fileChannels > 1 ? side : 0); }

    // Must be called with k in playback order, since taking a frame changes the queue. Frames in
    // the preload leave it untouched.
    void take (juce::int64 k, float& left, float& right)
    {
        if (k < preloaded)
        {
            left = value (k, 0);
            right = value (k, 1);
            return;
        }

        const auto r = k - preloaded;
        // Two entries are enough: at a ratio of 0.5, sample 1 needs frames 0 and 1, and sample 2
        // needs frame 1 again. A repeated frame must not be taken from the queue twice.
        for (const auto& c : { cache[1], cache[0] })
            if (c.index == r)
            {
                left = c.left;
                right = c.right;
                return;
            }

        // At a ratio of 2, going from index 0 to 2 skips one frame. Frames not yet delivered
        // cannot be skipped, so the number is limited to what is queued.
        const auto skipped = juce::jmin (queued, juce::jmax ((juce::int64) 0, r - cache[1].index - 1));
        front += skipped;
        queued -= skipped;

        if (queued > 0)
        {
            left = value (front, 0);
            right = value (front, 1);
            ++front;
            --queued;
        }
        else
        {
            // front stays where it is, so the missing frame plays as soon as it has been
            // delivered.
            left = right = 0.0f;
        }

        // Silence is remembered too: an index that played as silence stays silent when reused,
        // even if its frame has arrived since.
        cache[0] = cache[1];
        cache[1] = { r, left, right };
    }
};
} // namespace

// Whatever the ratio, the block length and the ring's fill (underruns in the
// middle of blocks included), mono or stereo, into one or two output channels,
// every sample is the one the sample-by-sample definition gives.
TEST_F (StreamingSamplerVoiceTest, PlaysWhatTheSampleBySampleDefinitionGives)
{
    struct Case
    {
        int note, blockSize, fileChannels, outputChannels;
    };
    // Ratios run from about 0.35 at note 45 to about 6.35 at note 95, in blocks as short as 37
    // samples and as long as 5000.
    const Case cases[] = {
        { 63, 512, 2, 2 }, { 64, 512, 2, 2 }, { 51, 512, 2, 2 }, { 75, 512, 2, 2 }, { 80, 512, 2, 2 }, { 95, 512, 2, 2 },
        { 64, 37, 2, 2 },  { 80, 37, 2, 2 },  { 45, 37, 2, 2 },  { 64, 5000, 2, 2 }, { 75, 5000, 2, 2 }, { 51, 5000, 2, 2 },
        { 70, 512, 1, 2 }, { 58, 300, 1, 2 }, { 70, 512, 2, 1 }, { 80, 1000, 1, 1 },
    };
    // Loader passes (4096 frames each at most) before each block, in turn.
    const int passes[] = { 2, 0, 1, 0, 0, 3, 1, 0 };

    const auto stereo = makeLoadedSound (indexFile (200000));
    const auto mono = makeLoadedSound (indexFile (200000, TestAudioFormat::wav32Float, 1));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "note " << c.note << ", blocks of " << c.blockSize << ", " << c.fileChannels
                                         << " file channels, " << c.outputChannels << " output channels");
        const auto& sound = c.fileChannels > 1 ? stereo : mono;
        voice.startNote (c.note, 1.0f, sound.get(), 8192);
        const auto step = voice.getPitchRatio();
        // Keeps the position below frame 190000, well inside the 200000 of the file.
        const auto numSamples = (int) juce::jmin (40000.0, 190000.0 / step);

        // The model begins with an empty queue, so startNote must also discard what the last note
        // left in the ring.
        PlaybackModel model (sound->preloadedLength, c.fileChannels);
        double position = 0.0;
        juce::AudioBuffer<float> buffer (c.outputChannels, c.blockSize);
        int block = 0;

        for (int done = 0; done < numSamples; done += c.blockSize, ++block)
        {
            // The model is given exactly what the loader delivered, so both underrun at the same
            // sample. With blocks of 5000 at note 64, five blocks need about 14486 ring frames,
            // but at most 12288 have come by then.
            for (int p = 0; p < passes[(size_t) block % std::size (passes)]; ++p)
                model.queued += loader.thread().runPass().framesDelivered;

            const auto n = juce::jmin (c.blockSize, numSamples - done);
            buffer.clear();
            voice.renderNextBlock (buffer, 0, n);

            for (int i = 0; i < n; ++i, position += step)
            {
                const auto k = (juce::int64) position;
                const auto fraction = position - (double) k;
                float left, right;
                model.take (k, left, right);
                // The next frame is taken from the queue only when it is needed for interpolation,
                // just as the voice must do.
                if (fraction > 0.001)
                {
                    float nextLeft, nextRight;
                    model.take (k + 1, nextLeft, nextRight);
                    left += (nextLeft - left) * (float) fraction;
                    right += (nextRight - right) * (float) fraction;
                }

                if (c.outputChannels > 1)
                {
                    ASSERT_EQ (buffer.getSample (0, i), left) << "sample " << done + i;
                    ASSERT_EQ (buffer.getSample (1, i), right) << "sample " << done + i;
                }
                else
                {
                    // One output channel carries the sum of both sides, not their mean; the
                    // factors of 1 leave it unchanged.
                    ASSERT_EQ (buffer.getSample (0, i), (left + right) * 1.0f * 1.0f) << "sample " << done + i;
                }
            }
        }

        // The ring has to end with as many frames as the model, so the voice took neither more nor
        // fewer than the rules allow.
        EXPECT_EQ (voice.getNumBufferedFrames(), (int) model.queued);
        voice.stopNote (0.0f, false);
    }
}

TEST (StreamingSamplerVoiceLFO, TablesHoldTheirWaveformsAndAreBuiltOnce)
{
    const auto& tables = StreamingSamplerVoice::LFO::lookups();
    const auto& square = tables[1];
    // The counts add up to 2048 entries. The two halves are not equal: the positive one has one
    // entry more than 1024.
    EXPECT_EQ (std::count (square.begin(), square.end(), 1.0), 1025);
    EXPECT_EQ (std::count (square.begin(), square.end(), -1.0), 1023);

    EXPECT_EQ (tables[0][512], 1.0);
    EXPECT_EQ (tables[2][0], -1.0);
    EXPECT_EQ (tables[2][1024], 0.0);
    EXPECT_EQ (tables[3][0], -1.0);
    EXPECT_EQ (tables[3][1024], 1.0);
    EXPECT_EQ (tables[3][1536], 0.0);
    // The values of this table run from 0 to just below 1, whereas tables 1, 2 and 3 also reach
    // -1.
    for (const auto value : tables[4])
        ASSERT_TRUE (value >= 0.0 && value < 1.0);

    // The phase wraps at 2048, so 2049.5 reads halfway between entries 1 and 2.
    EXPECT_EQ (StreamingSamplerVoice::LFO::valueAt (tables[2], 2048.0 + 1.5), tables[2][1] + (tables[2][2] - tables[2][1]) * 0.5);

    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The elements are read after all threads have been joined.
    std::vector<const void*> seen (8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back ([&seen, i] { seen[i] = &StreamingSamplerVoice::LFO::lookups(); });
    for (auto& t : threads)
        t.join();
    for (const auto* p : seen)
        EXPECT_EQ (p, &tables);
}

TEST_F (StreamingSamplerVoiceTest, AmplitudeLfoScalesTheLevelInDecibels)
{
    const auto sound = makeLoadedSound (constantFile (rate), makeBasicFormatManager(), 0, [] (auto& s)
    {
        s.ampLfo.waveform = 1;               // square: +1 for the first half
        s.ampLfo.rate = rate / 2048.0 / 4.0; // phase advances 0.25 a sample
        s.ampLfo.depth = 6.0;
    });
    voice.startNote (63, 1.0f, sound.get(), 8192);
    const auto out = render (voice, 4, 4);
    // After four samples the phase has moved by no more than one table entry, so the square stays
    // at +1. A depth of 6 dB then gives a factor of about 1.995 on each sample.
    for (const auto value : out.left)
        EXPECT_FLOAT_EQ (value, std::pow (10.0f, 0.05f * 6.0f));
}
