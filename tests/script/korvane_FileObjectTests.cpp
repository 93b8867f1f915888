/*
 * Runs small scripts against real files in the harness folder and checks how the File, Sound and
 * MidiFile script classes open, read, cache and refuse them. Each test starts from a fresh fixture
 * that writes sounds, text and MIDI data, then hands a table of script snippets and expected
 * outcomes to expectOutcomes. The snippets of one table share the objects its prelude makes, so
 * some depend on the state left by those before them. Several tests change or delete a file
 * between two scripts, to tell what is read again from what is remembered.
 */
#include "script/korvane_BoundedFileReader.h"
#include "streamingsampler/streamingsampler_SoundFileCheck.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using korvane::test::OutcomeCase;
using korvane::test::ScriptHarness;

namespace
{
// A script folder with sound files, a folder, a text file and MIDI files.
class FileObjects : public ::testing::Test
{
protected:
    // An ASSERT inside writeSound or writeSong leaves just that helper, so SetUp goes on to its
    // next line. GoogleTest still records the fatal failure and skips the test body, so no test
    // runs on half-written files.
    void SetUp() override
    {
        writeSound ("kick.wav", 44100);
        // The length is chosen not to divide evenly: 1000 / 3 is 333 with one frame left over,
        // which the Slices test relies on.
        writeSound ("short.wav", 1000);
        harness.write ("folder/inside.txt", "x");
        // The explicit "\n" keeps the bytes the same on disk as in the literal: 8 + 1 + 8 = 17
        // characters, the length a later test expects.
        path ("notes.txt").replaceWithText ("line one\nline two", false, false, "\n");
        harness.write ("three.bin", "abc");
        harness.write ("broken.mid", "not a MIDI file");
        writeSong();
    }

    // Writes a mono 16-bit file at 44100 Hz with a constant level. The tests look at frame counts,
    // settings and slice bounds, so the signal itself does not matter.
    void writeSound (const std::string& name, int frames)
    {
        ASSERT_TRUE (korvane::test::writeTestAudioFile (path (name), korvane::test::TestAudioFormat::wav16, frames, 1, 44100.0,
                                                        [] (int, int) { return 0.25f; }));
    }

    // Two tracks: note-on C3, a controller and a note-on of velocity 0 on
    // channel 1; a note-on and note-off on channel 10.
    void writeSong()
    {
        juce::MidiMessageSequence first, second;
        first.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        first.addEvent (juce::MidiMessage::controllerEvent (1, 7, 90), 10);
        // Built from raw bytes: status 0x90 is a note-on for channel 1. With velocity 0 it has to
        // come out of parse as an ended note, "1/60/0/false".
        first.addEvent (juce::MidiMessage (0x90, 60, 0), 20);
        // A tempo event, like the controller in the first track, is no note. parse has to leave
        // both out, so each track yields exactly two entries.
        second.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);
        second.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 127), 0);
        second.addEvent (juce::MidiMessage::noteOff (10, 36, (juce::uint8) 64), 30);

        juce::MidiFile song;
        song.setTicksPerQuarterNote (96);
        song.addTrack (first);
        song.addTrack (second);

        auto file = path ("song.mid");
        // FileOutputStream appends to a file that already exists, so any older song has to go
        // first or the new data would follow it.
        file.deleteFile();
        // The stream is a local, so leaving the function flushes and closes it before a script
        // opens the song.
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (song.writeTo (out));
    }

    juce::File path (const std::string& name) const { return harness.getFolder().getChildFile (name); }
    std::string fullPath (const std::string& name) const { return path (name).getFullPathName().toStdString(); }

    ScriptHarness harness;
};

// One fixture, a suite per class.
using File = FileObjects;
using Sound = FileObjects;
using MidiFile = FileObjects;

// Helpers that flatten objects to one comparable line. join turns undefined into nothing, so a
// Sound without sample bounds ends in ",,": the 1 is ampVelocityTracking, followed by an empty
// startSample and an empty endSample.
const char* const prelude = R"(
    const { File, Sound, MidiFile } = korvane;
    const settings = (s) => [s.attack, s.hold, s.decay, s.sustain, s.release, s.rootKey, s.lowKey, s.highKey,
                             s.lowVelocity, s.highVelocity, s.ampVelocityTracking, s.startSample, s.endSample].join();
    const slices = (list) => list.map((s) => [s.startSample, s.endSample, s.rootKey, s.lowKey, s.highKey].join("/")).join(" ");
    const notes = (list) => list.map((n) => [n.channel, n.key, n.velocity, n.on].join("/")).join(" ");
)";
} // namespace

TEST_F (File, MissingFilesFoldersAndPaths)
{
    // Scripts pass relative names but the messages carry the full path. The cases also fix the
    // order of checks: a setting of the wrong type is reported before a bad or missing path, so {
    // rootKey: true } on a missing file gives the type error and { rootKey: 1 } the missing-file
    // error. A folder counts as missing, with or without surrounding spaces or a trailing slash.
    const auto missing = "Error:File at path '" + fullPath ("missing.wav") + "' does not exist.";
    const auto folder = "Error:File at path '" + fullPath ("folder") + "' does not exist.";
    const std::vector<OutcomeCase> cases {
        { "new File('missing.wav')", missing },
        { "new Sound('missing.wav')", missing },
        { "new MidiFile('missing.wav')", missing },
        { "new File(' folder ')", folder },
        { "new Sound('folder')", folder },
        { "new MidiFile('folder/')", folder },
        { "new File()", "Error:File path undefined." },
        { "new Sound(undefined, {})", "Error:File path undefined." },
        { "new MidiFile(5)", "Error:File path undefined." },
        { "new Sound(5, { attack: 'x' })", "string:expected Number, typeof=string" },
        { "new Sound('missing.wav', { rootKey: true })", "string:expected Number, typeof=boolean" },
        { "new Sound('missing.wav', { rootKey: 1 })", missing },
        { "return new File('notes.txt').loadFileAsString()", "ok:line one\nline two" },
        { "const b = new File('three.bin').loadFileAsData(); return [b.byteLength, ...new Uint8Array(b)].join()", "ok:3,97,98,99" },
        { "return new File('notes.txt').loadFileAsString(1)", "string:argument count does not match function definition" },
    };

    korvane::test::expectOutcomes (harness, prelude, cases);
}

// Only regular files are read, within the limit: a device or FIFO (which
// blocked the reading thread, or grew to gigabytes) and a file beyond 64 MB
// are refused with an error the script can catch.
TEST_F (File, OnlyRegularFilesWithinTheLimitAreRead)
{
    // Nothing writes to this pipe, so code that simply opened it for reading would block and hang
    // the test.
    ASSERT_EQ (mkfifo (path ("pipe").getFullPathName().toRawUTF8(), 0600), 0);
    {
        juce::FileOutputStream big (path ("big.bin"));
        ASSERT_TRUE (big.openedOk());
        // Seeking to the limit and writing one byte gives a size of limit + 1, the smallest that
        // has to be refused, without writing the data before it. The enclosing block closes the
        // stream before the scripts look at the size.
        ASSERT_TRUE (big.setPosition ((juce::int64) korvane::scripting::js::BoundedFileReader::dataLimitBytes));
        ASSERT_TRUE (big.writeByte (1)); // one byte beyond the limit, the rest a hole
    }

    // File and MidiFile word the refusal differently, so this helper serves the File cases and the
    // MidiFile messages are spelled out.
    const auto notRegular = [] (const std::string& file) { return "Error:File at path '" + file + "' is not a regular file."; };
    const std::vector<OutcomeCase> cases {
        { "return new File('/dev/zero').loadFileAsString()", notRegular ("/dev/zero") },
        { "return new File('/dev/zero').loadFileAsData()", notRegular ("/dev/zero") },
        { "return new File('pipe').loadFileAsString()", notRegular (fullPath ("pipe")) },
        { "return new File('big.bin').loadFileAsData()", "Error:File at path '" + fullPath ("big.bin") + "' is larger than 64 MB." },
        { "return new MidiFile('pipe').numTracks", "Error:The file '" + fullPath ("pipe") + "' is not a regular file." },
        { "return new MidiFile('/dev/zero').parse(0).length", "Error:The file '/dev/zero' is not a regular file." },
        { "return new File('notes.txt').loadFileAsString().length", "ok:17" },
    };
    korvane::test::expectOutcomes (harness, prelude, cases);
}

// The object lives on globalThis so that later scripts reach the same one. Its file has to exist
// when it is constructed, but a load after the file has gone gives an empty string or an empty
// ArrayBuffer instead of throwing.
TEST_F (File, ReadsAgainOnEveryLoad)
{
    ASSERT_TRUE (harness.runScript ("globalThis.text = new korvane.File('notes.txt');\n"));
    path ("notes.txt").replaceWithText ("changed");
    korvane::test::expectOutcomes (harness, "", { { "return text.loadFileAsString()", "ok:changed" } });

    path ("notes.txt").deleteFile();
    korvane::test::expectOutcomes (harness, "", {
        { "return '[' + text.loadFileAsString() + ']'", "ok:[]" },
        { "const b = text.loadFileAsData(); return b instanceof ArrayBuffer && b.byteLength", "ok:0" },
    });
}

// Settings are limited one by one: rootKey 200 becomes 127, attack -1 becomes 0 and
// ampVelocityTracking 3 becomes 1, while sustain 2, startSample -5 and endSample 1e12 stay as
// given. An undefined setting keeps its default. Reading lengthInSamples also sets endSample, so
// the 1000 assigned before it turns into 44100.
TEST_F (Sound, SettingsAndLength)
{
    const std::vector<OutcomeCase> cases {
        { "return s.file === kick", "ok:true" },
        { "return settings(s)", "ok:0,0,0,1,0.01,60,0,127,0,127,1,," },
        { "return settings(new Sound('kick.wav', { attack: -1, rootKey: 200, ampVelocityTracking: 3, sustain: 2, "
          "lowVelocity: -4, startSample: -5, endSample: 1e12, decay: undefined }))",
          "ok:0,0,0,2,0.01,127,0,127,0,127,1,-5,1000000000000" },
        { "s.release = -3; s.highKey = -3; s.ampVelocityTracking = -2; return [s.release, s.highKey, s.ampVelocityTracking].join()",
          "ok:0,0,-1" },
        { "s.rootKey = 'C3'", "string:expected Number, typeof=string" },
        { "s.endSample = 1000; const before = s.endSample; return [before, s.lengthInSamples, s.endSample].join()",
          "ok:1000,44100,44100" },
        { "return new Sound('notes.txt').lengthInSamples", "ok:0" },
        { "return new Sound('notes.txt').slice(4).length", "ok:0" },
        { "return new Sound('kick.wav').id", "ok" },
    };

    korvane::test::expectOutcomes (harness, std::string (prelude) + "globalThis.s = new Sound('kick.wav'); const kick = '"
                                                + fullPath ("kick.wav") + "';",
                                   cases);

    // The length is cached: a later read does not open the file again.
    path ("kick.wav").deleteFile();
    // Unlike the length, file is looked up when asked for, so it reads as undefined once the file
    // has gone.
    korvane::test::expectOutcomes (harness, "", { { "return s.lengthInSamples + ' ' + s.file", "ok:44100 undefined" } });
}

// The requested count is held to 1..128 and sets the slice size, length / count rounded down;
// slices then follow until a start reaches the length. For 1000 frames and 3 slices the size is
// 333, and a fourth slice starts at 999 and ends at 1332, past the file. For 500 slices of 44100
// frames the size is 44100 / 128 = 344, and since 128 * 344 = 44032 a 129th slice follows. Root
// keys count up from the sound's own and wrap after 127 to 0. A count that is no number gives an
// empty list.
TEST_F (Sound, Slices)
{
    const std::vector<OutcomeCase> cases {
        { "return slices(s.slice(4))", "ok:0/11025/60/60/60 11025/22050/61/61/61 22050/33075/62/62/62 33075/44100/63/63/63" },
        { "return slices(s.slice(0))", "ok:0/44100/60/60/60" },
        { "return slices(s.slice(-3))", "ok:0/44100/60/60/60" },
        { "return slices(short.slice(3))", "ok:0/333/60/60/60 333/666/61/61/61 666/999/62/62/62 999/1332/63/63/63" },
        { "return slices(short.slice(1e9)).split(' ').length", "ok:143" },
        { "const list = s.slice(500); return [list.length, list[0].endSample, list[127].rootKey, list[128].rootKey, "
          "list[128].startSample].join()",
          "ok:129,344,59,60,44032" },
        { "return slices(high.slice(4))", "ok:0/11025/126/126/126 11025/22050/127/127/127 22050/33075/0/0/0 33075/44100/1/1/1" },
        { "const p = high.slice(2)[1]; return [p.attack, p.sustain, p.lowVelocity, p.highVelocity, p.ampVelocityTracking, "
          "p.file === high.file].join()",
          "ok:0.5,0.25,10,20,-0.5,true" },
        { "return [high.startSample, high.rootKey].join()", "ok:,126" },
        { "return s.slice('4').length + s.slice().length", "ok:0" },
        { "const list = s.slice(2); list[0].rootKey = 1; return s.slice(2)[0].rootKey + ' ' + (list[0] !== list[1])", "ok:60 true" },
    };

    korvane::test::expectOutcomes (harness, std::string (prelude) + R"(
        const s = new Sound('kick.wav');
        const short = new Sound('short.wav');
        const high = new Sound('kick.wav', { rootKey: 126, attack: 0.5, sustain: 0.25, lowVelocity: 10, highVelocity: 20,
                                             ampVelocityTracking: -0.5 });
    )",
                                   cases);
}

// Damaged and hostile sound files read as no sound, each with one warning line
// naming the file and the reason however often the script asks.
TEST_F (Sound, RefusedFilesReadAsNoSoundWithOneWarning)
{
    const auto folder = juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-sound-files");
    const auto files = folder.findChildFiles (juce::File::findFiles, false, "*.wav;*.aiff;*.flac");
    // Guards against a missing or incomplete fixture folder, with which the loop below would check
    // little or nothing and still pass.
    ASSERT_EQ (files.size(), 11);

    std::string script = "const { Sound } = korvane;\n";
    std::vector<korvane::test::LogLine> expected;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    // Script and expected log grow in the same loop, so both follow the order of files. Each file
    // gets its own braces in the script, which lets every block declare s and first again.
    for (const auto& file : files)
    {
        const auto name = file.getFileName().toStdString();
        script += "{ const s = new Sound('" + file.getFullPathName().toStdString() + "'); const first = s.lengthInSamples; "
                  "console.log('" + name + " ' + first + ' ' + s.slice(4).length + ' ' + s.lengthInSamples + ' ' + s.endSample); }\n";
        // The reason comes from the checker itself, so the test pins down that the warning is
        // logged once and in place, not its wording.
        const auto problem = streamingsampler::SoundFileCheck::findProblem (file, formats.findFormatForFileExtension (file.getFileExtension()));
        ASSERT_TRUE (problem.isNotEmpty()) << name;
        // The warning comes before the info line because the script first reads lengthInSamples
        // ahead of its console.log. The second length read and the slice call must add no further
        // warning.
        expected.push_back ({ "warning", streamingsampler::SoundFileCheck::warningFor (file, problem).toStdString() });
        expected.push_back ({ "info", name + " 0 0 0 undefined" });
    }

    ASSERT_TRUE (harness.runScript (script));
    EXPECT_EQ (harness.takeLines(), expected);
}

// parse cuts a fraction off, so 1.9 means track 1, and takes the string '1' as track 0. The
// unreadable file can be constructed, since its content is read on first demand: the first
// numTracks throws, and later calls see a file of 0 tracks. The cases on b therefore have to stay
// in this order.
TEST_F (MidiFile, TracksAndNotes)
{
    const std::vector<OutcomeCase> cases {
        { "return m.file()", "ok:song.mid" },
        { "return m.numTracks", "ok:2" },
        { "return notes(m.parse(0))", "ok:1/60/100/true 1/60/0/false" },
        { "return notes(m.parse('1'))", "ok:1/60/100/true 1/60/0/false" },
        { "return notes(m.parse(1))", "ok:10/36/127/true 10/36/64/false" },
        { "return notes(m.parse(1.9))", "ok:10/36/127/true 10/36/64/false" },
        { "m.parse(5)", "Error:Track index 5 is out-of-range." },
        { "m.parse(-1)", "Error:Track index -1 is out-of-range." },
        { "return m.parse(0)[0].id", "ok" },
        { "return b.file()", "ok:broken.mid" },
        { "return b.numTracks", "Error:The file '" + fullPath ("broken.mid") + "' cannot be read." },
        { "return b.numTracks", "ok:0" },
        { "b.parse(0)", "Error:Track index 0 is out-of-range." },
    };

    korvane::test::expectOutcomes (harness, std::string (prelude) + "const m = new MidiFile('song.mid'); const b = new MidiFile('broken.mid');",
                                   cases);

    // The file is read once: its later removal changes nothing but "file".
    ASSERT_TRUE (harness.runScript ("globalThis.song = new korvane.MidiFile('song.mid');\nsong.numTracks;\n"));
    // The script above asked for numTracks so that the song is already read at this point; without
    // that, parse would have no file left to read.
    path ("song.mid").deleteFile();
    korvane::test::expectOutcomes (harness, prelude, {
        { "return notes(song.parse(1))", "ok:10/36/127/true 10/36/64/false" },
        { "return song.file()", "ok" },
    });
}
