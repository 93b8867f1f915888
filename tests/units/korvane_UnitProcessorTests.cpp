/*
 * Feeds blocks of MIDI to a MIDI output unit and to a sampler unit and checks what comes out as
 * messages or as sound. Both act on script events, which carry an ordinary message together with
 * the id of the unit it is meant for, and pass over events for other ids. The sampler tests share
 * a fixture whose unit and audio buffer last for the whole test, so voices, gain and pan carry
 * over from one render() to the next. The last test needs no unit: it checks where a sound's start
 * and end land in its file.
 */
#include "graph/korvane_MidiProcessorUnit.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "graph/korvane_RealTime.h"
#include "support/korvane_AllocationCounter.h"
#include "support/korvane_TestAudioFiles.h"

#include <gtest/gtest.h>

using namespace korvane;

namespace
{
// Close to the top of the 32-bit range, yet unitId + 1 does not wrap, so it still makes a
// different id for the events that must be ignored.
constexpr std::uint32_t unitId = 0xfffffff0u;

// A script event for a unit, with optional float values.
juce::MidiMessage event (std::uint32_t id, const juce::MidiMessage& carried,
                         const std::vector<std::pair<std::string, float>>& values = {})
{
    ScriptMidiMessage::Data data (id);
    for (const auto& [key, value] : values)
        data.set (key, value);
    return *ScriptMidiMessage::create (carried, data);
}

// Gives one line per message: its sample position, then its bytes in hex without spaces. A note-on
// for key 60 at velocity 100 on channel 1, placed at sample 7, reads as 7 903c64; the low digit of
// 90 is the channel minus one.
std::vector<std::string> describe (const juce::MidiBuffer& midi)
{
    std::vector<std::string> lines;
    for (const auto metadata : midi)
        lines.push_back (std::to_string (metadata.samplePosition) + " "
                         + juce::String::toHexString (metadata.data, metadata.numBytes, 0).toStdString());
    return lines;
}

// A one-second mono file of 0.5 everywhere, written once.
juce::File constantFile()
{
    // With all frames equal, a rendered sample shows the gains applied to 0.5 wherever playback
    // has got to, and the first non-zero sample marks the start of the note.
    static const auto file = test::makeTestAudioFile ("constant", test::TestAudioFormat::wav32Float, 44100, 1, 44100.0,
                                                      [] (int, int) { return 0.5f; });
    return file;
}

// Hands the sound to the unit's synthesiser, which keeps it by reference count; the returned
// pointer owns nothing. Zero attack and release leave no fade, so a note has its full level from
// its first sample.
SamplerProcessorUnit::Sound* addSound (SamplerProcessorUnit& unit, int lowKey = 0, int highKey = 127)
{
    auto* sound = new SamplerProcessorUnit::Sound (constantFile(), unit.formatManager);
    sound->lowKey = lowKey;
    sound->highKey = highKey;
    sound->attack = 0.0;
    sound->release = 0.0;
    sound->load (0);
    unit.getSynthesiser()->addSound (sound);
    return sound;
}

struct SamplerFixture : ::testing::Test
{
    SamplerFixture()
    {
        // prepareToPlay() does not by itself record the rate and block size in a
        // juce::AudioProcessor, so they are set first, as a host does.
        unit.setRateAndBufferSizeDetails (44100.0, 512);
        unit.prepareToPlay (44100.0, 512);
        audio.setSize (2, 512);
    }

    // Renders one block from messages at positions.
    void render (const std::vector<std::pair<int, juce::MidiMessage>>& messages, int numSamples = 512)
    {
        juce::MidiBuffer midi;
        for (const auto& [position, message] : messages)
            midi.addEvent (message, position);
        // At an unchanged size the buffer keeps the samples of the block before, so a test that
        // expects silence also depends on the unit clearing or overwriting them.
        audio.setSize (2, numSamples, false, false, true);
        unit.processBlock (audio, midi);
    }

    // Compares with exact zero, so even the faintest remainder counts as sound; -1 means that the
    // channel is silent throughout.
    int firstSounding (int channel = 0) const
    {
        for (int i = 0; i < audio.getNumSamples(); ++i)
            if (audio.getSample (channel, i) != 0.0f)
                return i;
        return -1;
    }

    SamplerProcessorUnit unit { unitId, "Sampler" };
    juce::AudioBuffer<float> audio;
};
} // namespace

TEST (MidiProcessorUnit, TurnsItsEventsIntoPlainMidiOnItsChannels)
{
    // Channel 10 has the status byte 99, so the output tells a kept channel (99) from one
    // rewritten to channel 1 (90) or 3 (92).
    const auto noteOn10 = juce::MidiMessage::noteOn (10, 60, (juce::uint8) 100);
    const auto clock = juce::MidiMessage::midiClock();
    // Longer than a juce::MidiMessage holds without allocating.
    const juce::uint8 sysExData[] = { 0x7d, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17 };
    // This call adds the framing bytes f0 and f7, so the 18 data bytes make a message of 20.
    const auto sysEx = juce::MidiMessage::createSysExMessage (sysExData, (int) sizeof (sysExData));
    const std::string sysExHex = "f07d0102030405060708090a0b0c0d0e0f1011f7";

    struct Case
    {
        std::vector<int> channels;
        std::vector<std::pair<int, juce::MidiMessage>> input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases {
        // Channels 3 and 1 play in channel order, at the event's position.
        { { 3, 1 }, { { 7, event (unitId, noteOn10) } }, { "7 903c64", "7 923c64" } },
        // No channels: the message keeps its own.
        { {}, { { 7, event (unitId, noteOn10) } }, { "7 993c64" } },
        // Plain MIDI and events for other units never come out.
        { {}, { { 1, noteOn10 }, { 2, event (unitId + 1, noteOn10) } }, {} },
        { { 2 }, { { 1, noteOn10 }, { 2, event (0, noteOn10) } }, {} },
        // A system message is copied once per channel, unchanged.
        { { 1, 2 }, { { 5, event (unitId, clock) } }, { "5 f8", "5 f8" } },
        { { 1, 2 }, { { 5, event (unitId, sysEx) } }, { "5 " + sysExHex, "5 " + sysExHex } },
        { {}, { { 3, event (unitId, sysEx) }, { 4, event (unitId, noteOn10) } }, { "3 " + sysExHex, "4 993c64" } },
        // Channels outside 1..16 are ignored.
        { { 0, 17, 16 }, { { 0, event (unitId, noteOn10) } }, { "0 9f3c64" } },
    };

    for (const auto& c : cases)
    {
        // A new unit for each case, so that no channel list carries over.
        MidiProcessorUnit unit (unitId, "MidiOut");
        unit.setChannels (c.channels);
        juce::AudioBuffer<float> audio (0, 64);
        juce::MidiBuffer midi;
        // Reserved before counting starts, so the buffer already has room when one event becomes
        // several messages.
        midi.ensureSize (16384);
        for (const auto& [position, message] : c.input)
            midi.addEvent (message, position);

        // As a real-time host: the block allocates nothing.
        {
            test::AllocationCounter counter;
            callInRealTime ([&] { unit.processBlock (audio, midi); });
            EXPECT_EQ (counter.count(), 0u) << ::testing::PrintToString (c.channels);
        }
        EXPECT_EQ (describe (midi), c.expected) << ::testing::PrintToString (c.channels);
    }
}

TEST_F (SamplerFixture, NoteStartsAtItsOwnSample)
{
    addSound (unit);
    // Covers the first and last samples of the block and both sides of 32, the default minimum
    // subdivision of juce::Synthesiser.
    for (const auto position : { 0, 1, 31, 33, 511 })
    {
        render ({ { position, event (unitId, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127)) } });
        EXPECT_EQ (firstSounding(), position);
        EXPECT_FLOAT_EQ (audio.getSample (0, position), 0.25f); // 0.5, halved by the centre pan
        // The note must be over before the next position is tried: a voice still sounding would
        // make firstSounding() return 0.
        render ({ { 0, event (unitId, juce::MidiMessage::allNotesOff (1)) } });
        render ({});
    }
}

TEST_F (SamplerFixture, PlaysOnlyItsOwnEventsAndPlainMidiWhenConnected)
{
    addSound (unit);
    const auto noteOn = juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127);

    // The two positions differ so that a failure tells which message got through: 10 is the other
    // unit's event, 20 the plain note.
    render ({ { 10, event (unitId + 1, noteOn) }, { 20, noteOn } });
    EXPECT_EQ (firstSounding(), -1);

    unit.midiInputConnected = true;
    render ({ { 20, noteOn } });
    EXPECT_EQ (firstSounding(), 20);
}

TEST_F (SamplerFixture, OverlappingNotesAndSoundsEachTakeAVoiceAndOneNoteOffEndsBoth)
{
    addSound (unit, 0, 127);
    addSound (unit, 60, 60);
    const auto noteOn = event (unitId, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127));
    const auto busy = [this] {
        int n = 0;
        for (int i = 0; i < unit.getSynthesiser()->getNumVoices(); ++i)
            n += unit.getSynthesiser()->getVoice (i)->isVoiceActive() ? 1 : 0;
        return n;
    };

    // Two sounds cover the key: two voices; the repeated note overlaps with two more.
    render ({ { 0, noteOn } });
    EXPECT_EQ (busy(), 2);
    // Each voice adds 0.25 (0.5 halved by the centre pan), so two voices give 0.5 and four give
    // 1.0.
    EXPECT_FLOAT_EQ (audio.getSample (0, 100), 0.5f);
    render ({ { 0, noteOn } });
    EXPECT_EQ (busy(), 4);
    EXPECT_FLOAT_EQ (audio.getSample (0, 100), 1.0f);

    // The framework's note-off stops every voice of that note (kept as it is).
    render ({ { 0, event (unitId, juce::MidiMessage::noteOff (1, 60)) } });
    // Silence is checked on the block after the note-off, once the voices have ended.
    render ({});
    EXPECT_EQ (busy(), 0);
    EXPECT_EQ (firstSounding(), -1);
}

TEST_F (SamplerFixture, EventValuesSetTheLevel)
{
    struct Case
    {
        std::vector<std::pair<std::string, float>> values;
        float gain, pan;
    };
    // When both gain values are present the decibels win: 0 dB is a factor of 1, so the 0.5 beside
    // it has no effect.
    const std::vector<Case> cases {
        { { { "gain", 0.5f }, { "gainDecibels", 0.0f } }, 1.0f, 0.0f },
        { { { "gain", 0.5f } }, 0.5f, 0.0f },
        { { { "pan", -1.0f } }, 1.0f, -1.0f },
        // Taken unclamped from an event.
        { { { "pan", 3.0f } }, 1.0f, 3.0f },
    };

    for (const auto& c : cases)
    {
        // The level stays on the unit between cases, and a case that sets one value expects the
        // other at its default.
        unit.level.setGain (1.0f);
        unit.level.setPan (0.0f);
        render ({ { 0, event (unitId, juce::MidiMessage::controllerEvent (1, 1, 1), c.values) } });
        EXPECT_FLOAT_EQ (unit.level.gain.load(), c.gain);
        EXPECT_FLOAT_EQ (unit.level.pan.load(), c.pan);
    }

    // Pan -1 moves the output left over the block of its event.
    addSound (unit);
    // The last case left the pan at 3 and the gain at 1, so only the pan needs resetting.
    unit.level.setPan (0.0f);
    // The note first plays a whole block at the centre, so the pan change in the next block starts
    // from 0.25 on both sides.
    render ({ { 0, event (unitId, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127)) } });
    render ({ { 0, event (unitId, juce::MidiMessage::controllerEvent (1, 1, 1), { { "pan", -1.0f } }) } });
    EXPECT_FLOAT_EQ (audio.getSample (1, 0), 0.25f);
    EXPECT_LT (audio.getSample (1, 256), 0.25f);
    EXPECT_GT (audio.getSample (0, 511), 0.49f);
    // One block later the move is complete: the left side has the full 0.5 and the right side
    // nothing.
    render ({});
    EXPECT_FLOAT_EQ (audio.getSample (0, 0), 0.5f);
    EXPECT_FLOAT_EQ (audio.getSample (1, 0), 0.0f);
}

TEST_F (SamplerFixture, SilentWithoutSoundsOrOnceItsSynthesiserIsTaken)
{
    const auto noteOn = event (unitId, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127));
    render ({ { 0, noteOn } });
    EXPECT_EQ (firstSounding(), -1);
    EXPECT_EQ (unit.meter->getLevel (0), 0.0f);

    addSound (unit);
    // Ownership moves to the caller and the unit is left with a null synthesiser, so its next
    // block must render without one.
    auto taken = unit.takeSynthesiser();
    ASSERT_NE (taken, nullptr);
    EXPECT_EQ (unit.getSynthesiser(), nullptr);
    render ({ { 0, noteOn } });
    EXPECT_EQ (firstSounding(), -1);

    // The next unit plays with it, sounds included.
    SamplerProcessorUnit next (unitId, "Sampler");
    next.setRateAndBufferSizeDetails (44100.0, 512);
    next.prepareToPlay (44100.0, 512);
    // Given after prepareToPlay(), so a unit that is already prepared must be able to play with
    // it. The event reaches this unit too because it has the same id.
    next.setSynthesiser (std::move (taken));
    juce::MidiBuffer midi;
    midi.addEvent (noteOn, 3);
    next.processBlock (audio, midi);
    EXPECT_EQ (firstSounding(), 3);
}

// Start and end move to nearby quiet samples (|x| <= 0.001) of a file of 1000
// frames of 0.5 that is quiet at 100, 300, 700 and 900, and stay inside it.
TEST (SamplerSound, StartAndEndSnapToQuietSamplesInsideTheFile)
{
    static const auto file = test::makeTestAudioFile ("quiet-spots", test::TestAudioFormat::wav32Float, 1000, 1, 44100.0,
                                                      [] (int frame, int) {
                                                          return frame == 100 || frame == 300 || frame == 700 || frame == 900 ? 0.0f : 0.5f;
                                                      });
    const auto loud = test::makeTestAudioFile ("no-quiet-spots", test::TestAudioFormat::wav32Float, 1000, 1, 44100.0,
                                               [] (int, int) { return 0.5f; });
    const auto minimum16Bit = juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-input").getChildFile ("sampler-int16-minus32768.wav");
    const auto manager = test::makeBasicFormatManager();

    struct Case
    {
        const char* name;
        juce::File file;
        std::optional<std::int64_t> start, end;
        int expectedStart, expectedEnd;
    };
    // In the third case 700 lies 90 frames before 790 and 900 lies 110 after it, so the start
    // becomes 700. In the fourth, 300 is only 10 frames before 310, but there is no quiet frame
    // between 310 and 400, so both ends stay. An unset start means 0 and an unset end the length
    // of the file.
    const std::vector<Case> cases {
        { "neither: no search", file, {}, {}, 0, 1000 },
        { "start moves forward when nothing quiet lies closer before it", file, 120, 650, 300, 700 },
        { "the nearer quiet sample before the start wins", file, 790, 990, 700, 900 },
        { "a quiet sample only before the start is not taken", file, 310, 400, 310, 400 },
        { "end only, searched back from the end", file, {}, 800, 100, 700 },
        { "end beyond the file", file, 720, 5000, 700, 900 },
        { "end beyond the file, nothing quiet", loud, 100, 5000, 100, 1000 },
        { "start below the file", file, -50, 200, 100, 300 },
        { "zero-length span", file, 500, 500, 500, 500 },
        { "start past the end", file, 2000, {}, 1000, 1000 },
        { "no quiet passage keeps start and end", loud, 120, 650, 120, 650 },
        // Frame 0 holds -32768, which the framework's own level search negated
        // (undefined); it is the loudest sample, not a quiet one.
        { "the most negative 16-bit sample", minimum16Bit, 0, 1000, 1, 1000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SamplerProcessorUnit::Sound sound (c.file, manager);
        // The requested positions are the input and stay apart from startSample and endSample,
        // which receive the result.
        sound.requestedStartSample = c.start;
        sound.requestedEndSample = c.end;
        SamplerProcessorUnit::snapToQuietSample (sound);
        // No load() is called here, yet the sound must be loaded once its ends have been placed.
        EXPECT_TRUE (sound.isLoaded());
        EXPECT_EQ (sound.startSample, c.expectedStart);
        EXPECT_EQ (sound.endSample, c.expectedEnd);
        // The length is that of the whole file, not of the span between start and end.
        EXPECT_EQ (sound.lengthInSamples, c.file == minimum16Bit ? 2000 : 1000);
    }
}
