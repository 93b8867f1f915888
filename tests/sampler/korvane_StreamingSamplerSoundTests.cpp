/*
 * Checks what loading makes of a sample file: the header fields, the preloaded frames and, for
 * files that cannot be used, an unloaded sound that a voice refuses to play. Two helpers write raw
 * bytes into the test folder, so a test can hand the loader headers that disagree with their
 * content. Where a test plays a sound, it sets the voice's rate before starting the note and uses
 * a ManualLoader, which fills the ring when the test asks. Further tests cover looped reads with a
 * crossfade, filter descriptions, and key and channel ranges.
 */
#include "korvane_SamplerTestSupport.h"

#include <gtest/gtest.h>

#include <climits>

using namespace korvane::test;

namespace
{
// Replaces whatever an earlier run left under this name, so the file holds exactly the given
// bytes.
juce::File writeBytes (const juce::String& name, const juce::MemoryBlock& bytes)
{
    auto file = testAudioFolder().getChildFile (name);
    file.replaceWithData (bytes.getData(), bytes.getSize());
    return file;
}

// An 8-bit mono WAV whose data chunk claims dataBytes bytes but holds only a few.
juce::File wavClaiming (const juce::String& name, juce::uint32 dataBytes)
{
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    // The RIFF size matches the real file: 4 bytes of "WAVE", 24 of fmt chunk, 8 of data header
    // and 16 samples make 52. The data chunk's size alone is untrue.
    out.writeInt (36 + 16);
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1);      // PCM
    out.writeShort (1);      // mono
    out.writeInt (44100);
    out.writeInt (44100);
    out.writeShort (1);      // bytes per frame
    out.writeShort (8);
    out.write ("data", 4);
    // The cast keeps the bit pattern, so 0xffffffff is written as four ff bytes. At one byte per
    // frame, the bytes claimed are also the frames claimed.
    out.writeInt ((int) dataBytes);
    for (int i = 0; i < 16; ++i)
        out.writeByte ((char) (0x80 + i));
    return writeBytes (name, out.getMemoryBlock());
}

// Checks the refusal twice: in the fields the load left behind, and by starting a note, which must
// leave the voice idle.
void expectNotPlayable (const StreamingSamplerSound& sound)
{
    EXPECT_EQ (sound.numChannels, 0);
    EXPECT_FALSE (sound.isLoaded());

    ManualLoader loader;
    StreamingSamplerVoice voice (0, loader.manager);
    voice.setCurrentPlaybackSampleRate (44100.0);
    // startNote takes a non-const sound, hence the cast. 8192 is the centre of the 14-bit pitch
    // wheel, so no bend is involved.
    voice.startNote (60, 1.0f, const_cast<StreamingSamplerSound*> (&sound), 8192);
    EXPECT_FALSE (voice.isVoiceActive());
}
} // namespace

TEST (StreamingSamplerSound, DefaultsBeforeLoading)
{
    // The path is never loaded here, so these are the values the constructor sets.
    const StreamingSamplerSound sound (juce::File ("/nowhere/x.wav"), makeBasicFormatManager());
    EXPECT_NE (sound.format, nullptr);
    EXPECT_EQ (sound.preloadSize, 12000);
    // Before a load this equals preloadSize although no frame has been read. Loading cuts it to
    // what the file has, as with the 700-frame file in the next test.
    EXPECT_EQ (sound.preloadedLength, 12000);
    EXPECT_EQ (sound.preloadBuffer.getNumChannels(), 1);
    EXPECT_EQ (sound.rootKey, 63);
    EXPECT_EQ (sound.decay, 0.5);
    EXPECT_EQ (sound.release, 0.3);
    EXPECT_EQ (sound.pitchBendUp, 200);
    EXPECT_FALSE (sound.pitchLfo.isOn());
    EXPECT_EQ (sound.ampLfo.waveformName, "sine");
}

TEST (StreamingSamplerSound, LoadReadsTheHeaderAndPreloadsFromStart)
{
    const auto file = makeTestAudioFile ("load", TestAudioFormat::wav24, 30000, 2, 48000.0, frameIndexGenerator());
    const auto reference = readWholeFile (file);
    const auto sound = makeLoadedSound (file, makeBasicFormatManager(), 500);

    EXPECT_EQ (sound->startSample, 500);
    EXPECT_EQ (sound->lengthInSamples, 30000);
    EXPECT_EQ (sound->endSample, 30000);
    EXPECT_EQ (sound->numChannels, 2);
    EXPECT_EQ (sound->sampleRate, 48000.0);
    EXPECT_EQ (sound->preloadedLength, 12000);
    // Index k of the preload is file frame startSample + k, so the last one, 11999, is frame
    // 12499. The comparison is with the decoded file, so rounding to 24 bits on writing does not
    // matter.
    for (int k = 0; k < 12000; ++k)
    {
        ASSERT_EQ (sound->getPreloadLeft()[k], reference.getSample (0, 500 + k)) << k;
        ASSERT_EQ (sound->getPreloadRight()[k], reference.getSample (1, 500 + k)) << k;
    }

    const auto shortFile = makeTestAudioFile ("short", TestAudioFormat::wav16, 700, 1, 44100.0, frameIndexGenerator());
    const auto shortSound = makeLoadedSound (shortFile);
    EXPECT_EQ (shortSound->preloadedLength, 700);
    // Compares addresses, not samples: a mono sound hands out one channel for both sides.
    EXPECT_EQ (shortSound->getPreloadLeft(), shortSound->getPreloadRight());
}

TEST (StreamingSamplerSound, UnreadableFilesNeverPlay)
{
    const auto formats = makeBasicFormatManager();
    // The length is passed because the bytes contain zeros. The size field, 0x10, matches the 16
    // bytes after it, but no fmt or data chunk follows.
    const auto corrupt = writeBytes ("corrupt.wav", juce::MemoryBlock ("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24));
    const auto unknown = makeTestAudioFile ("unknown", TestAudioFormat::wav16, 100, 1, 44100.0, frameIndexGenerator())
                             .getSiblingFile ("unknown.xyz");
    // The content is a valid WAV, so the extension is the one thing that can make this case fail
    // to load.
    makeTestAudioFile ("unknown", TestAudioFormat::wav16, 100, 1, 44100.0, frameIndexGenerator()).copyFileTo (unknown);

    struct Case { const char* name; juce::File file; };
    for (const auto& c : { Case { "missing", testAudioFolder().getChildFile ("missing.wav") },
                           Case { "unknown extension", unknown },
                           Case { "corrupt header", corrupt },
                           Case { "empty path", juce::File() } })
    {
        SCOPED_TRACE (c.name);
        // A failed load still returns a sound, which is dereferenced next: the failure shows in
        // its state, not as a null pointer.
        const auto sound = makeLoadedSound (c.file, formats);
        expectNotPlayable (*sound);
    }
}

// Files of 0 and 1 frames, and headers claiming 2^31 frames or more, load and
// play without reading out of bounds (run under ASan) or negative sizes.
TEST (StreamingSamplerSound, DegenerateLengthsStayInBounds)
{
    // A file without frames, and headers claiming more frames than the file
    // holds, are refused; a single frame plays once, then silence.
    struct Case { const char* name; juce::File file; int length; float firstFrame; };
    // Both claiming files really hold 16 frames. 0x80000000 is 2147483648, one more than a signed
    // 32-bit int can hold, and a refused file reports length 0 rather than a negative or clipped
    // number.
    const Case cases[] = {
        { "0 frames", makeTestAudioFile ("zero", TestAudioFormat::wav32Float, 0, 2, 44100.0, frameIndexGenerator()), 0, 0.0f },
        { "1 frame", makeTestAudioFile ("one", TestAudioFormat::wav32Float, 1, 2, 44100.0, frameIndexGenerator()), 1,
          frameIndexValue (0, 0) },
        { "2^31 frames", wavClaiming ("claims-2-31.wav", 0x80000000u), 0, 0.0f },
        { "2^32 - 1 frames", wavClaiming ("claims-2-32.wav", 0xffffffffu), 0, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto sound = makeLoadedSound (c.file);
        EXPECT_EQ (sound->isLoaded(), c.length > 0);
        EXPECT_EQ (sound->getLoadProblem().isNotEmpty(), c.length == 0);
        EXPECT_EQ (sound->lengthInSamples, c.length);
        EXPECT_EQ (sound->endSample, c.length);
        if (sound->isLoaded())
        {
            EXPECT_EQ (sound->preloadedLength, juce::jmin (c.length, 12000));
            EXPECT_EQ (sound->preloadBuffer.getNumSamples(), juce::jmin (c.length, 12000));
        }

        ManualLoader loader;
        StreamingSamplerVoice voice (0, loader.manager);
        voice.setCurrentPlaybackSampleRate (44100.0);
        // Note 63 is the default root key and the file's rate equals the voice's, so one frame
        // fills one output sample.
        voice.startNote (63, 1.0f, sound.get(), 8192);
        ASSERT_EQ (voice.isVoiceActive(), c.length > 0);
        if (c.length == 0)
            continue;

        EXPECT_EQ (sound->preloadedLength, c.length);
        juce::AudioBuffer<float> out (2, 20000);
        // A new AudioBuffer has undefined content, and a JUCE voice adds to what is in the buffer.
        out.clear();
        loader.fill();
        voice.renderNextBlock (out, 0, 20000);
        EXPECT_EQ (out.getSample (0, 0), c.firstFrame);
        for (int t = 1; t < 20000; ++t)
            ASSERT_EQ (out.getSample (0, t), 0.0f) << t;
        // Running out of frames does not end the note; the voice stays active, in silence, until
        // it is stopped.
        EXPECT_TRUE (voice.isVoiceActive());
    }
}

TEST (StreamingSamplerSound, LoopedSectionsWrapAndCrossfade)
{
    // Each sample's value is its own frame number, so the output tells which frame was read.
    const auto file = makeTestAudioFile ("loop", TestAudioFormat::wav32Float, 1000, 1, 44100.0,
                                         [] (int t, int) { return (float) t; });
    const auto sound = makeLoadedSound (file, makeBasicFormatManager(), 0, [] (auto& s)
    {
        s.loopStart = 100;
        s.loopEnd = 200;
        s.loopEnabled = true;
    });
    auto reader = sound->createReader();
    ASSERT_NE (reader, nullptr);

    juce::AudioBuffer<float> out (1, 350), scratch (1, 350);
    sound->readLoopedSection (*reader, 0, 350, out, scratch);
    // loopEnd is exclusive: sample 199 is frame 199, sample 200 goes back to frame 100, and sample
    // 300 does so again.
    for (int t = 0; t < 350; ++t)
        ASSERT_EQ (out.getSample (0, t), (float) (t < 200 ? t : 100 + (t - 200) % 100)) << t;

    // A 10-frame crossfade: the body ends at 190 and its last 10 frames blend
    // from the loop end's frames into the 10 frames before the loop start.
    sound->crossfadeEnabled = true;
    sound->crossfadeLength = 10;
    sound->readLoopedSection (*reader, 0, 300, out, scratch);
    for (int t = 0; t < 190; ++t)
        ASSERT_EQ (out.getSample (0, t), (float) t) << t;
    // For o = 5 both gains are 0.5, so frames 195 and 95 give 145. The last step, o = 9, gives 199
    // * 0.1 + 99 * 0.9 = 109.
    for (int o = 0; o < 10; ++o)
    {
        const auto gainOut = 1.0f - (float) o / 10.0f;
        const auto gainIn = (float) o / 10.0f;
        EXPECT_NEAR (out.getSample (0, 190 + o), (float) (190 + o) * gainOut + (float) (90 + o) * gainIn, 1e-3) << o;
    }
    // The blend has already brought in frames 90 to 99, so the loop goes on at frame 100 without a
    // jump. Sample 279 is 79 frames later.
    EXPECT_EQ (out.getSample (0, 200), 100.0f);
    EXPECT_EQ (out.getSample (0, 279), 179.0f);
}

TEST (StreamingSamplerSound, FilterDescriptions)
{
    struct Case { const char* xml; bool accepted; };
    // Types match in either case. 20000 Hz is refused although half the sample rate is 22050 Hz, a
    // low shelf accepts 0 Hz, and a bandpass may leave out its frequency.
    const Case cases[] = {
        { "<f type='lowpass' freq='1000' gain='1'/>", true },
        { "<f type='LowPass' freq='1000' gain='1'/>", true },
        { "<f type='lowpass' freq='20000' gain='1'/>", false },
        { "<f type='lowpass' freq='1000'/>", false },          // no gain
        { "<f type='highpass' freq='0' gain='1'/>", false },
        { "<f type='hipass' freq='50' gain='1'/>", true },
        { "<f type='lowshelf' freq='0' q='2' gain='2'/>", true },
        { "<f type='hishelf' freq='8000' gain='0.5'/>", true },
        { "<f type='bandpass' gain='2'/>", true },
        { "<f type='notch' freq='100' gain='1'/>", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.xml);
        const auto element = juce::parseXML (c.xml);
        // Null here would mean that the table's XML does not parse, which is not the same as a
        // refused filter.
        ASSERT_NE (element, nullptr);
        juce::IIRFilter filter;
        EXPECT_EQ (StreamingSamplerSound::initialiseFilterFromXmlParams (*element, filter, 44100.0), c.accepted);
    }
}

TEST (StreamingSamplerSound, KeyAndChannelRanges)
{
    // Ranges work without a loaded file. Both ends belong to the key range: 40 and 50 apply, 39
    // and 51 do not.
    StreamingSamplerSound sound (juce::File(), makeBasicFormatManager());
    sound.lowKey = 40;
    sound.highKey = 50;
    sound.lowChannel = 2;
    sound.highChannel = 3;
    EXPECT_FALSE (sound.appliesToNote (39));
    EXPECT_TRUE (sound.appliesToNote (40));
    EXPECT_TRUE (sound.appliesToNote (50));
    EXPECT_FALSE (sound.appliesToNote (51));
    EXPECT_FALSE (sound.appliesToChannel (1));
    EXPECT_TRUE (sound.appliesToChannel (3));
}
