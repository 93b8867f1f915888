// The gallery under examples/: each example rendered with korvane-run, as a
// user plays it, and checked for what it must do: the MIDI output's events at
// their positions, and sound where the notes are.

#include "support/korvane_SOULTestSupport.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_osc/juce_osc.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
struct Result
{
    int exitCode;
    juce::String output;
};

Result runRunner (const juce::StringArray& arguments)
{
    juce::StringArray command { KORVANE_RUNNER };
    command.addArray (arguments);
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return { -1, {} };
    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (120000);
    return { (int) process.getExitCode(), output };
}

// A copy of the example, with room for a loaded machine: the product's
// callback limit is 5 ms.
juce::File copyOf (const char* example)
{
    const auto folder = korvane::test::freshTestFolder (juce::String ("example-") + example);
    EXPECT_TRUE (juce::File (KORVANE_EXAMPLES).getChildFile (example).copyDirectoryTo (folder));
    const auto main = folder.getChildFile ("main.js");
    EXPECT_TRUE (main.replaceWithText ("korvane.Settings.executionTimeout = 1000;\n" + main.loadFileAsString()));
    return folder;
}

struct Event
{
    int position;
    juce::String unit; // an id, or "midi" for what the MIDI output sends
    juce::String hex;

    bool operator== (const Event& other) const { return position == other.position && unit == other.unit && hex == other.hex; }
};

std::ostream& operator<< (std::ostream& out, const Event& e)
{
    return out << "@" << e.position << " " << e.unit << " " << e.hex;
}

// The runner's "@SAMPLE UNIT HEX" lines for one unit ("midi": the MIDI output's
// messages), and the log lines.
std::vector<Event> eventsOf (const juce::String& output, const juce::String& unit)
{
    std::vector<Event> events;
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        const auto fields = juce::StringArray::fromTokens (line, " ", "");
        if (line.startsWithChar ('@') && fields.size() >= 3 && fields[1] == unit)
            events.push_back ({ fields[0].substring (1).getIntValue(), fields[1], fields[2] });
    }
    return events;
}

juce::StringArray logLines (const juce::String& output)
{
    juce::StringArray lines;
    for (const auto& line : juce::StringArray::fromLines (output))
        if (line.startsWithChar ('['))
            lines.add (line);
    return lines;
}

juce::String hexOf (int status, int key, int velocity)
{
    return juce::String::toHexString (status).paddedLeft ('0', 2) + juce::String::toHexString (key).paddedLeft ('0', 2)
         + juce::String::toHexString (velocity).paddedLeft ('0', 2);
}

// Samples per tick at the runner's defaults (44100 Hz, 120 bpm).
double tick (double clockMultiplier) { return 44100.0 * 60.0 / (120.0 * 4.0 * clockMultiplier); }

juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return audio;
}
} // namespace

// Every example opens as a project: its project file names its main script
// and its files, and each of them is there.
TEST (Examples, EachIsAProjectWithItsFiles)
{
    const juce::File examples (KORVANE_EXAMPLES);
    int count = 0;
    for (const auto& folder : examples.findChildFiles (juce::File::findDirectories, false))
    {
        const auto projects = folder.findChildFiles (juce::File::findFiles, false, "*.korvaneproj");
        ASSERT_EQ (projects.size(), 1) << folder.getFullPathName();
        const auto xml = juce::parseXML (projects[0]);
        ASSERT_NE (xml, nullptr) << projects[0].getFullPathName();
        int mains = 0;
        for (auto* group : xml->getChildIterator())
            for (auto* file : group->getChildIterator())
            {
                EXPECT_TRUE (folder.getChildFile (file->getStringAttribute ("path")).existsAsFile()) << file->toString();
                mains += file->getBoolAttribute ("main") ? 1 : 0;
            }
        EXPECT_EQ (mains, 1) << projects[0].getFullPathName();
        ++count;
    }
    EXPECT_GE (count, 8);
}

// Sixteen swung sixteenths on the kit, kick, snare and hat at their velocities,
// sent to the sampler and the MIDI output at the same positions; the kit
// sounds where its notes are and nowhere else.
TEST (Examples, DrumsPlayTheirSwungPatternOnTheKit)
{
    const auto folder = copyOf ("drums");
    const auto wav = folder.getChildFile ("out.wav");
    const auto result = runRunner ({ "--render", "2.1", "--event", "0:903c64", "--event", "88192:803c00", "--wav", wav.getFullPathName(),
                                     "--project", folder.getChildFile ("Drums.korvaneproj").getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (logLines (result.output), juce::StringArray ("[info] Drums ready: hold a key"));

    const char* lanes[] = { "x.......x.o.....", "....x.......x..o", "x.o.x.o.x.o.x.oo" };
    const int keys[] = { 36, 38, 42 };
    const auto t = tick (4);
    std::vector<Event> expected;
    std::vector<std::pair<int, int>> sounding;
    int ticks = 0;
    for (int step = 0; step < 16; ++step)
    {
        const auto on = (int) std::floor (ticks * t);
        const auto off = on + (int) std::floor (2 * t);
        bool any = false;
        for (int lane = 0; lane < 3; ++lane)
            if (lanes[lane][step] != '.')
            {
                const auto velocity = lanes[lane][step] == 'x' ? 120 : 60;
                expected.push_back ({ on, "midi", hexOf (0x90, keys[lane], velocity) });
                expected.push_back ({ off, "midi", hexOf (0x80, keys[lane], velocity) });
                any = true;
            }
        if (any)
            sounding.push_back ({ on, off });
        ticks += step % 2 == 0 ? 5 : 3;
    }
    std::stable_sort (expected.begin(), expected.end(), [] (auto& a, auto& b) { return a.position < b.position; });
    EXPECT_EQ (eventsOf (result.output, "midi"), expected);

    // The kit (the next id after the MIDI output's) gets the same notes, and an
    // empty event where nothing plays.
    std::vector<Event> kitNotes;
    for (auto& e : eventsOf (result.output, "4294967293"))
        if (e.hex.startsWith ("9") || e.hex.startsWith ("8"))
            kitNotes.push_back ({ e.position, "midi", e.hex });
    EXPECT_EQ (kitNotes, expected);

    const auto audio = readWav (wav);
    ASSERT_EQ (audio.getNumSamples(), 92610);
    constexpr int release = 441;
    const auto heard = [&] (int i) {
        for (auto [on, off] : sounding)
            if (i >= on && i <= off + release)
                return true;
        return false;
    };
    for (int i = 0; i < audio.getNumSamples(); ++i)
        if (! heard (i))
            ASSERT_EQ (audio.getSample (0, i), 0.0f) << "sample " << i;
    for (auto [on, off] : sounding)
        EXPECT_GT (audio.getMagnitude (0, on, 400), 0.05f) << "the step at " << on;
}

// A MIDI effect: each key becomes its chord on the MIDI output, major for a
// loud key and minor for a soft one, from the key's note-on to its note-off.
TEST (Examples, HarmoniserAnswersEachKeyWithItsChord)
{
    const auto folder = copyOf ("harmoniser");
    const auto result = runRunner ({ "--render", "1", "--event", "1000:903c64", "--event", "20000:803c00", "--event", "25000:903e30",
                                     "--event", "30000:803e00", folder.getChildFile ("main.js").getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (logLines (result.output),
               juce::StringArray ({ "[info] chord on 60", "[info] chord off 60", "[info] chord on 62", "[info] chord off 62" }));

    std::vector<Event> expected;
    for (auto [on, off, key, velocity, third] : std::vector<std::tuple<int, int, int, int, int>> { { 1000, 20000, 60, 0x64, 4 },
                                                                                                  { 25000, 30000, 62, 0x30, 3 } })
    {
        for (auto interval : { 0, third, 7 })
            expected.push_back ({ on, "midi", hexOf (0x90, key + interval, velocity) });
        for (auto interval : { 0, third, 7 })
            expected.push_back ({ off, "midi", hexOf (0x80, key + interval, velocity) });
    }
    EXPECT_EQ (eventsOf (result.output, "midi"), expected);

    // Without keys it plays nothing.
    const auto silent = runRunner ({ "--render", "1", folder.getChildFile ("main.js").getFullPathName() });
    EXPECT_EQ (silent.exitCode, 0);
    EXPECT_TRUE (eventsOf (silent.output, "midi").empty()) << silent.output;
}

// Chance and a scale: every note falls on the eighth-note grid, from the
// scale on the key held, and the bars differ while the time does not.
TEST (Examples, GenerativeNotesStayOnTheGridAndInTheScale)
{
    const auto folder = copyOf ("generative");
    const auto result = runRunner ({ "--render", "8", "--event", "0:903e64", "--project",
                                     folder.getChildFile ("Generative.korvaneproj").getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    const auto eighth = 2 * tick (1);
    const std::set<int> scale { 0, 3, 5, 7, 10, 12, 15 };
    std::set<int> slots, keys;
    std::vector<juce::String> bars (4);
    const auto events = eventsOf (result.output, "midi");
    for (size_t i = 0; i < events.size(); ++i)
    {
        const auto& e = events[i];
        const auto key = e.hex.substring (2, 4).getHexValue32();
        const auto slot = (int) std::lround (e.position / eighth);
        if (e.hex.startsWith ("90"))
        {
            // On the grid, exactly; its note-off an eighth's tick later.
            EXPECT_EQ (e.position, (int) std::floor (slot * eighth)) << e;
            ASSERT_LT (i + 1, events.size());
            EXPECT_EQ (events[i + 1], (Event { e.position + (int) std::floor (tick (1)), "midi", "80" + e.hex.substring (2) }));
            EXPECT_EQ (scale.count (key - 62), 1u) << e;
            slots.insert (slot);
            keys.insert (key);
            if (slot / 8 < 4)
                bars[(size_t) (slot / 8)] << slot % 8 << ":" << key << " ";
        }
    }
    // Some eighths play and some rest; more than one key; the bars differ.
    EXPECT_GT (slots.size(), 8u);
    EXPECT_LT (slots.size(), 30u);
    EXPECT_GT (keys.size(), 2u);
    EXPECT_NE (bars[0], bars[1]);
    EXPECT_NE (bars[1], bars[2]);

    // The same seed plays the same notes at every run.
    EXPECT_EQ (runRunner ({ "--render", "8", "--event", "0:903e64", folder.getChildFile ("main.js").getFullPathName() }).output,
               result.output);
}

// OSC in and out: a message "/korvane/key" picks the key the pattern plays,
// and every note played goes out as "/korvane/note" with its key.
TEST (Examples, OSCMessagesBecomeNotesAndNotesBecomeMessages)
{
    const auto folder = copyOf ("osc");
    juce::DatagramSocket notesOut;
    ASSERT_TRUE (notesOut.bindToPort (0, "127.0.0.1"));
    int keysIn = 0;
    {
        juce::DatagramSocket probe;
        probe.bindToPort (0, "127.0.0.1");
        keysIn = probe.getBoundPort();
    }
    const auto main = folder.getChildFile ("main.js");
    ASSERT_TRUE (main.replaceWithText (main.loadFileAsString()
                                           .replace ("const inPort = 9000;", "const inPort = " + juce::String (keysIn) + ";")
                                           .replace ("const outPort = 9001;", "const outPort = " + juce::String (notesOut.getBoundPort()) + ";")));

    // The key comes again and again, from before the script listens until the
    // render is over: a loaded machine may take its time to open the port.
    std::atomic<bool> sending { true };
    std::thread sender ([&] {
        juce::OSCSender osc;
        if (! osc.connect ("127.0.0.1", keysIn))
            return;
        while (sending)
        {
            osc.send ("/korvane/key", 67);
            juce::Thread::sleep (2);
        }
    });
    const auto result = runRunner ({ "--render", "30", "--event", "0:903c64", main.getFullPathName() });
    sending = false;
    sender.join();
    ASSERT_EQ (result.exitCode, 0) << result.output;

    // A note every eighth, on the key held until the first message came and
    // on the key it chose from then on.
    std::vector<int> played;
    const auto eighth = 2 * tick (1);
    for (const auto& e : eventsOf (result.output, "midi"))
        if (e.hex.startsWith ("90"))
        {
            EXPECT_EQ (e.position, (int) std::floor ((int) played.size() * eighth)) << e;
            played.push_back (e.hex.substring (2, 4).getHexValue32());
        }
    ASSERT_EQ (played.size(), 120u);
    const auto firstChosen = std::find (played.begin(), played.end(), 67);
    ASSERT_NE (firstChosen, played.end()) << "no OSC message reached the script";
    EXPECT_TRUE (std::all_of (played.begin(), firstChosen, [] (int k) { return k == 60; }));
    EXPECT_TRUE (std::all_of (firstChosen, played.end(), [] (int k) { return k == 67; }));

    // Each note also went out as "/korvane/note" key velocity (floats).
    std::vector<int> sent;
    char packet[256];
    while (notesOut.waitUntilReady (true, 1000) == 1)
    {
        const auto size = notesOut.read (packet, sizeof (packet), false);
        const std::string address ("/korvane/note\0\0\0,ff\0", 20);
        ASSERT_EQ (size, 28);
        ASSERT_EQ (std::string (packet, 20), address);
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits = (bits << 8) | (uint8_t) packet[20 + i];
        float key;
        std::memcpy (&key, &bits, sizeof (key));
        sent.push_back ((int) key);
    }
    EXPECT_EQ (sent, played);
}

// The notes of melody.mid, one an eighth, from the key held.
TEST (Examples, MidiFilePlaysTheFilesMelodyFromTheKeyHeld)
{
    const auto folder = copyOf ("midi-file");
    const auto wav = folder.getChildFile ("out.wav");
    const auto result = runRunner ({ "--render", "2.1", "--event", "0:903e64", "--wav", wav.getFullPathName(),
                                     folder.getChildFile ("main.js").getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (logLines (result.output), juce::StringArray ("[info] melody.mid: 8 notes"));

    const int melody[] = { 60, 62, 64, 65, 67, 65, 64, 62 };
    std::vector<Event> expected;
    for (int i = 0; i < 9; ++i) // the melody, and again from its start
    {
        const auto on = (int) std::floor (i * 2 * tick (1));
        const auto key = melody[i % 8] + 2;
        expected.push_back ({ on, "midi", hexOf (0x90, key, 0x64) });
        if (i < 8)
            expected.push_back ({ on + (int) std::floor (tick (1)), "midi", hexOf (0x80, key, 0x64) });
    }
    EXPECT_EQ (eventsOf (result.output, "midi"), expected);

    const auto audio = readWav (wav);
    for (int i = 0; i < 8; ++i)
    {
        const auto on = (int) std::floor (i * 2 * tick (1));
        EXPECT_GT (audio.getMagnitude (0, on, 1000), 0.1f) << "note " << i;
        // Silent between the end of one note's release and the next.
        EXPECT_EQ (audio.getMagnitude (0, on + (int) tick (1) + 500, 4000), 0.0f) << "after note " << i;
    }
}

// Without a SOUL patch loader library the example says so and plays nothing;
// with one (the tests' stand-in, whose instrument sounds at the velocity of
// the note it holds) the patch plays the arpeggio: sound exactly where the notes are.
TEST (Examples, SOULPatchPlaysWithALoaderAndSaysSoWithoutOne)
{
    const auto folder = copyOf ("soul");
    const auto wav = folder.getChildFile ("out.wav");
    const juce::StringArray arguments { "--render", "1", "--event", "0:903c64", "--wav", wav.getFullPathName(),
                                        folder.getChildFile ("main.js").getFullPathName() };
    {
        const korvane::test::ScopedLoader none ({});
        const auto without = runRunner (arguments);
        ASSERT_EQ (without.exitCode, 0) << without.output;
        EXPECT_EQ (without.output,
                   "[info] This example needs a SOUL patch loader library (SOUL_PatchLoader.so): Can't find the SOUL patch DLL!\n");
        const auto silence = readWav (wav);
        EXPECT_EQ (silence.getMagnitude (0, silence.getNumSamples()), 0.0f);
    }

    // The stand-in compiles its own small language, not SOUL.
    ASSERT_TRUE (folder.getChildFile ("synth.soul").replaceWithText ("instrument\n"));
    const korvane::test::ScopedLoader loader (korvane::test::testLoader());
    const auto with = runRunner (arguments);
    ASSERT_EQ (with.exitCode, 0) << with.output;
    EXPECT_EQ (logLines (with.output), juce::StringArray ("[info] SOUL patch ready: Sine"));

    std::vector<std::pair<int, int>> held;
    const int arpeggio[] = { 0, 7, 12, 7 };
    for (int i = 0; i < 4; ++i)
    {
        const auto on = (int) std::floor (i * 2 * tick (1));
        held.push_back ({ on, on + (int) std::floor (tick (1)) });
        EXPECT_NE (std::find (eventsOf (with.output, "4294967293").begin(), eventsOf (with.output, "4294967293").end(),
                              (Event { on, "4294967293", hexOf (0x90, 60 + arpeggio[i], 0x64) })),
                   eventsOf (with.output, "4294967293").end())
            << "note " << i;
    }
    // The note's velocity, the unit's -6 dB, its centre pan and the master's.
    const auto level = (float) (100.0 / 127.0 * std::pow (10.0, -6.0 / 20.0) * 0.25);
    const auto audio = readWav (wav);
    ASSERT_EQ (audio.getNumSamples(), 44100);
    for (int i = 0; i < 44100; ++i)
    {
        const bool sounding = std::any_of (held.begin(), held.end(), [i] (auto h) { return i >= h.first && i < h.second; });
        ASSERT_NEAR (audio.getSample (0, i), sounding ? level : 0.0f, 1.0e-6f) << "sample " << i;
    }
}

// The live-editing walk-through: each edit, copied over the main script while
// it plays, takes over; each key pressed afterwards plays what that edit says.
TEST (Examples, LiveEditingPlaysEachEditInTurn)
{
    const auto folder = copyOf ("live-editing");
    const auto file = [&] (const char* name) { return folder.getChildFile (name).getFullPathName(); };
    // A key a second, at 0, 2, 4, 6 and 8 s, each held for 0.9 s; an edit at 1, 3, 5 and 7 s.
    juce::StringArray arguments { "--render", "9" };
    for (int i = 0; i < 5; ++i)
    {
        arguments.addArray ({ "--event", juce::String (i * 88200) + ":903c64", "--event", juce::String (i * 88200 + 39690) + ":803c00" });
        if (i < 4)
            arguments.addArray ({ "--edit", juce::String (i * 88200 + 44100) + ":" + file (("edit-" + std::to_string (i + 1) + ".js").c_str()) });
    }
    arguments.add (file ("main.js"));
    const auto result = runRunner (arguments);
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (logLines (result.output),
               juce::StringArray ({ "[info] live: one note a beat", "[info] live: the fifth joins", "[info] live: eighth notes",
                                    "[info] live: an arpeggio", "[info] live: reversed, quieter, to the left" }));

    // What each version plays while its key is held (0.9 s): the keys of each
    // step and the step's length in ticks.
    struct Version
    {
        std::vector<std::vector<int>> steps;
        int ticks;
    };
    const std::vector<Version> versions { { { { 0 } }, 4 },
                                          { { { 0, 7 } }, 4 },
                                          { { { 0, 7 } }, 2 },
                                          { { { 0 }, { 7 }, { 12 }, { 7 } }, 2 },
                                          { { { 7 }, { 12 }, { 7 }, { 0 } }, 2 } };
    std::vector<Event> expected;
    for (size_t v = 0; v < versions.size(); ++v)
    {
        const auto start = (int) v * 88200;
        for (int step = 0;; ++step)
        {
            const auto on = start + (int) std::floor (step * versions[v].ticks * tick (1));
            if (on >= start + 39690)
                break;
            for (auto interval : versions[v].steps[(size_t) step % versions[v].steps.size()])
                expected.push_back ({ on, "midi", hexOf (0x90, 60 + interval, 0x64) });
        }
    }
    std::vector<Event> noteOns;
    for (const auto& e : eventsOf (result.output, "midi"))
        if (e.hex.startsWith ("90"))
            noteOns.push_back (e);
    EXPECT_EQ (noteOns, expected);

    // The runner gave the main script its own text back.
    EXPECT_TRUE (folder.getChildFile ("main.js").loadFileAsString().contains ("live: one note a beat"));
}
