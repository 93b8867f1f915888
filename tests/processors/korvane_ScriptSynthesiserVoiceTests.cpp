/*
 * Starts patterns with a key, renders a fixed number of samples and checks the events and console
 * lines that their voices give, down to the exact sample. A script built by patternScript runs
 * inside a Playback, which is fed input as "sample:hex bytes" and returns output as text lines;
 * at() writes the expected lines in the same form. Each case makes its own Playback, so ids,
 * voices and logs start afresh and cases cannot affect one another. The last test calls the
 * synthesiser itself once Playback has started a voice, because it counts allocations during the
 * rendering alone.
 */
#include "processors/korvane_ScriptAudioProcessor.h"
#include "processors/korvane_ScriptSynthesiser.h"
#include "support/korvane_AllocationCounter.h"
#include "support/korvane_Playback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using korvane::RenderSession;
using korvane::test::LogLine;
using korvane::test::Playback;

namespace
{
// Units u and v get the first two ids after the run's MidiOut (4294967293,
// 4294967292); the pattern the next one. N(key) is a note of velocity 100.
std::string patternScript (const std::string& steps, const std::string& options = "")
{
    // Both strings are pasted in as source text. "options" lands inside the object literal before
    // "run", so it must end with a comma unless empty. "steps" follows an arrow, so it may be an
    // expression or a whole body in braces. Reading u.id and v.id before the pattern is made is
    // what gives the units their ids ahead of it; without those reads the constants U and V would
    // not match the output.
    return R"(
        const u = new korvane.AudioUnit("u");
        const v = new korvane.AudioUnit("v");
        u.id; v.id;
        const N = (key, velocity) => new korvane.Note(key, velocity === undefined ? 100 : velocity);
        const S = (map, duration, gate) => new korvane.Step(new Map(map), duration, gate);
        korvane.add(new korvane.Pattern({ )" + options + R"( run: () => )" + steps + R"( }));
    )";
}

// Ids count down, so v, whose id is read second, has the smaller one and its events come first
// within a sample.
constexpr const char* U = "4294967293";
constexpr const char* V = "4294967292";

std::string at (int64_t sample, const char* unit, const char* bytes)
{
    // Must match Playback's text exactly, since the tests compare whole strings: unit in decimal,
    // bytes in lowercase hex, one space between the parts.
    return "@" + std::to_string (sample) + " " + unit + " " + bytes;
}
} // namespace

// The key goes down at sample 0 and is not released, so every note-off seen here comes from a
// step's gate and not from the player.
TEST (ScriptSynthesiserVoice, StepTiming)
{
    struct Case
    {
        std::string name;
        // A JavaScript expression that gives the list of steps, using the helpers N and S and the
        // units u and v.
        std::string steps;
        std::string options;
        double bpm;
        // One more than the sample of the last expected event, so that the render just includes
        // it: an event at 22050 needs 22051 samples.
        int64_t samples;
        std::vector<std::string> expected;
    };

    // A tick is 60 / (bpm * 4) * 44100 / clockMultiplier samples: 5512.5 at 120 bpm, 2450 at 90
    // bpm with multiplier 3. A gate shorter than the duration ends on its tick, so gate 2 gives 2
    // * 5512.5 = 11025. A gate as long as the step ends a tenth of a tick early, ahead of the next
    // note-on: 3.9 * 5512.5 = 21498.75, written as 21498, and 1.9 * 2450 = 4655. Positions add up
    // as fractions and are cut to a whole sample only when an event is written.
    const std::vector<Case> cases {
        { "duration 4, gate 4", "[S([[u, N(60)]], 4, 4)]", "", 120, 22051,
          { at (0, U, "903c64"), at (21498, U, "803c64"), at (22050, U, "903c64") } },
        { "duration 4, gate 2", "[S([[u, N(60)]], 4, 2)]", "", 120, 22051,
          { at (0, U, "903c64"), at (11025, U, "803c64"), at (22050, U, "903c64") } },
        // 5512.5 samples a step: the half sample is carried, never lost.
        { "duration 1, gate 1", "[S([[u, N(60)]], 1, 1), S([[u, N(62)]], 1, 1)]", "", 120, 11026,
          { at (0, U, "903c64"), at (4961, U, "803c64"), at (5512, U, "903e64"), at (10473, U, "803e64"),
            at (11025, U, "903c64") } },
        { "multiplier 32", "[S([[u, N(60)]], 4, 4)]", "clockMultiplier: 32,", 120, 1379,
          { at (0, U, "903c64"), at (671, U, "803c64"), at (689, U, "903c64"), at (1360, U, "803c64"),
            at (1378, U, "903c64") } },
        { "multiplier 0.03125", "[S([[u, N(60)]], 1, 1)]", "clockMultiplier: 0.03125,", 120, 176401,
          { at (0, U, "903c64"), at (158760, U, "803c64"), at (176400, U, "903c64") } },
        // 2450 samples a tick: 4656 is a whole sample, however the doubles round.
        { "a whole sample stays whole", "[S([[u, N(60)]], 2, 2)]", "clockMultiplier: 3,", 90, 4901,
          { at (0, U, "903c64"), at (4655, U, "803c64"), at (4900, U, "903c64") } },
        { "chord", "[S([[u, [N(60), N(64), N(67)]]], 4, 2)]", "", 120, 11026,
          { at (0, U, "903c64"), at (0, U, "904064"), at (0, U, "904364"), at (11025, U, "803c64"),
            at (11025, U, "804064"), at (11025, U, "804364") } },
        { "two units, the smaller id first", "[S([[u, N(62)], [v, N(60)]], 4, 2)]", "", 120, 11026,
          { at (0, V, "903c64"), at (0, U, "903e64"), at (11025, V, "803c64"), at (11025, U, "803e64") } },
        // The controller reaches its unit once; its second copy goes to no unit.
        { "controller beside a note", "[S([[u, [N(60), new korvane.Controller(7, 100)]]], 4, 2)]", "", 120, 11026,
          { at (0, U, "b00764"), at (0, U, "903c64"), at (11025, "0", "b00764"), at (11025, U, "803c64") } },
        // Rest steps at either end last their own duration; one in the middle
        // repeats the length of the step before it.
        { "rest steps at the start, middle and end",
          "[S([[u, N(70)]], 4, 0), S([[u, N(60)]], 1, 1), S([[u, N(70)]], 4, 0), S([[u, N(60)]], 1, 1), S([[u, N(70)]], 4, 0)]",
          "", 120, 82688,
          { at (22050, U, "903c64"), at (27011, U, "803c64"), at (33075, U, "903c64"), at (38036, U, "803c64"),
            at (82687, U, "903c64") } },
        { "rest step that addresses no unit", "[S([], 4, 0), S([[u, N(60)]], 1, 1)]", "", 120, 5515,
          { at (1, U, "903c64"), at (4962, U, "803c64"), at (5514, U, "903c64") } },
        { "events for no unit", "[S([[{}, N(60)]], 4, 2)]", "", 120, 11026,
          { at (0, "0", "903c64"), at (11025, "0", "803c64") } },
        { "generic message", "[S([[u, { gain: 0.5, label: 'x', on: true }]], 4, 2)]", "", 120, 11026,
          { "@0 4294967293 ff0100 gain=0.5 label=x", "@11025 0 ff0100 gain=0.5 label=x" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Playback playback (patternScript (c.steps, c.options), { 44100.0, 512, c.bpm });
        // A script that did not start would otherwise show up only as missing events. ASSERT
        // leaves the whole test, so the cases after a failing one do not run.
        ASSERT_TRUE (playback.isRunning());
        EXPECT_EQ (playback.render (c.samples, { "0:903c64" }), c.expected);
    }
}

TEST (ScriptSynthesiserVoice, OutputDoesNotDependOnTheBlockSize)
{
    // At 130 bpm with multiplier 3 a tick is about 1696.15 samples, so nearly every step begins
    // between two samples, where rounding that restarts with each block would show. The steps mix
    // a chord, a controller, a second unit, a rest and a generic message.
    const auto script = patternScript ("[S([[u, N(60)]], 1, 1), S([[u, [N(62), new korvane.Controller(1, 5)], [v, N(64)]]], 3, 2), "
                                       "S([[u, N(70)]], 2, 0), S([[v, { pan: -0.5 }]], 1, 1)]",
                                       "clockMultiplier: 3, keyRange: [0, 100],");
    // Keys overlap, are released in mid-step and are struck again, at samples that are mostly not
    // multiples of the block sizes. The last key, 64, is still down when the render ends.
    const std::vector<std::string> input { "0:903c64", "1000:903e50", "7001:803c00", "20000:b00140", "33333:903c10",
                                           "50000:803e00", "51234:803c00", "52000:904040" };

    // blockSize is a function and not a number so that the length can change from block to block
    // within one render.
    const auto renderWith = [&] (const std::function<int()>& blockSize) {
        Playback playback (script, { 44100.0, 512, 130.0 });
        return playback.render (70000, input, blockSize);
    };

    const auto reference = renderWith ([] { return 512; });
    // Guards the comparisons below: without it, renders that all came out empty would count as
    // equal.
    ASSERT_GT (reference.size(), 40u);

    for (const auto size : { 1, 64, 4096 })
        EXPECT_EQ (renderWith ([size] { return size; }), reference) << size;

    // The fixed seed repeats the same block lengths from run to run, so that a failure can be
    // reproduced. The lambda takes the generator by reference, so each call draws the next length.
    std::mt19937 random (1234);
    std::uniform_int_distribution<int> sizes (1, 2000);
    EXPECT_EQ (renderWith ([&] { return sizes (random); }), reference);
}

TEST (ScriptSynthesiserVoice, SixteenthsNeverDriftFromTheHost)
{
    // The three tempos give 5512.5, about 5088.46 and exactly 7350 samples a sixteenth: a half, an
    // uneven fraction and none.
    for (const auto bpm : { 120.0, 130.0, 90.0 })
    {
        SCOPED_TRACE (bpm);
        Playback playback (patternScript ("[S([[u, N(60)]], 1, 1)]", "mutable: false,"), { 44100.0, 512, bpm });
        ASSERT_TRUE (playback.isRunning());

        const auto samplesPerSixteenth = 60.0 / (bpm * 4.0) * 44100.0;
        // Ten minutes make a small error add up: at 120 bpm there are 4800 steps, and losing the
        // half sample in each would leave the last ones about 2400 samples early.
        const auto lines = playback.render ((int64_t) (600 * 44100), { "0:903c64" });

        int64_t n = 0;
        for (const auto& line : lines)
        {
            if (line.find (" 903c64") == std::string::npos)
                continue;
            // substr (1) drops the "@", and stoll stops at the space before the unit.
            const auto sample = std::stoll (line.substr (1));
            // Compared with n times the exact length, not with the step before, so that errors
            // cannot hide by being small from one step to the next. Less than one sample is what
            // cutting to a whole sample can cost.
            ASSERT_LT (std::abs ((double) sample - (double) n * samplesPerSixteenth), 1.0) << "step " << n;
            ++n;
        }
        // Step n begins at n * samplesPerSixteenth and counts if that is before the end, hence the
        // ceiling. It also catches steps missing from the end, which the loop above would not
        // notice.
        EXPECT_EQ (n, (int64_t) std::ceil (600 * 44100 / samplesPerSixteenth));
    }
}

TEST (ScriptSynthesiserVoice, CallbackOrderAndCounts)
{
    struct Case
    {
        std::string name;
        std::string options;
        // Script that runs after p is made and before it is added, for properties set on the
        // object and not through its options.
        std::string setup;
        std::vector<std::string> expected;
    };

    // Two steps of one sixteenth each (5512 and 5513 samples); the note is held
    // for four steps, then released with velocity 127.
    const std::string callbacks = R"(
        noteOn: (c) => console.log("noteOn", c.count, c.isNoteOn),
        run: (c) => { console.log("run", c.count, c.isNoteOn); return [S([[u, N(60)]], 1, 1), S([[u, N(61)]], 1, 1)]; },
        advanced: (c) => console.log("advanced", c.count),
        ended: (c) => console.log("ended", c.count),
        noteOff: (c) => console.log("noteOff", c.note.velocity),
    )";

    // "count" is the number of runs so far, and "run" prints it before its own call is counted. A
    // mutable pattern runs again at the start of each pass over its two steps, at samples 0, 11025
    // and 22050, so "advanced" goes 1, 2, 2, 3 over the four step ends. One that is not mutable
    // runs once and stays at 1. The one-shot case expects no "advanced" at all.
    const std::vector<Case> cases {
        { "mutable", "", "",
          { "noteOn 0 false", "run 0 true", "advanced 1", "run 1 false", "advanced 2", "ended 2", "advanced 2",
            "run 2 false", "advanced 3", "ended 3", "noteOff 127", "ended 3" } },
        { "not mutable", "mutable: false,", "",
          { "noteOn 0 false", "run 0 true", "advanced 1", "advanced 1", "advanced 1", "advanced 1", "noteOff 127",
            "ended 1" } },
        { "one-shot", "", "p.oneShot = true;", { "noteOn 0 false", "run 0 true", "noteOff 127", "ended 1" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Playback playback (R"(
            const u = new korvane.AudioUnit("u");
            const N = (key) => new korvane.Note(key, 100);
            const S = (map, duration, gate) => new korvane.Step(new Map(map), duration, gate);
            const p = new korvane.Pattern({ )" + c.options + callbacks + R"( });
            )" + c.setup + R"(
            korvane.add(p);
        )");
        ASSERT_TRUE (playback.isRunning());
        // Drops what the script logged while loading, so that only callbacks from the render are
        // compared.
        playback.harness.takeLines();

        // The release falls on sample 22050, where the fourth step ends (4 * 5512.5). The expected
        // lists therefore also fix the order within that sample: the step end is handled before
        // the note-off.
        playback.render (22051, { "0:903c64", "22050:803c7f" });
        EXPECT_EQ (playback.harness.takeTexts(), c.expected);
    }
}

TEST (ScriptSynthesiserVoice, ReversedAndOffsetStepOrder)
{
    // The list is reversed first and the offset then picks the starting step, wrapping round: 60
    // 62 64 reversed is 64 62 60, and offset 1 starts it at 62, giving 62 60 64. Offset -1 starts
    // at the last step, and offset 4 over three steps is the same as 1.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases {
        { "reversed: true, offset: 1,", { "903e64", "903c64", "904064" } },
        { "offset: -1,", { "904064", "903c64", "903e64" } },
        { "offset: 4,", { "903e64", "904064", "903c64" } },
        { "reversed: true,", { "904064", "903e64", "903c64" } },
    };

    for (const auto& [options, expected] : cases)
    {
        SCOPED_TRACE (options);
        Playback playback (patternScript ("[S([[u, N(60)]], 1, 1), S([[u, N(62)]], 1, 1), S([[u, N(64)]], 1, 1)]",
                                          "mutable: false, " + options));
        std::vector<std::string> noteOns;
        // The fourth step would begin at 16537.5, so 16537 samples hold exactly one pass of three
        // steps.
        for (const auto& line : playback.render (16537, { "0:903c64" }))
            if (line.find (" 90") != std::string::npos)
                noteOns.push_back (line.substr (line.rfind (' ') + 1));
        EXPECT_EQ (noteOns, expected);
    }
}

TEST (ScriptSynthesiserVoice, RunThatFailsOrGivesNothing)
{
    {
        SCOPED_TRACE ("no steps");
        // The comma expression logs and then gives an empty list. One "run" in 30000 samples,
        // longer than five sixteenths, shows that the voice does not keep asking for steps.
        Playback playback (patternScript ("(console.log('run'), [])"));
        EXPECT_TRUE (playback.render (30000, { "0:903c64" }).empty());
        EXPECT_EQ (playback.harness.takeTexts(), (std::vector<std::string> { "run" }));
    }
    {
        SCOPED_TRACE ("throws");
        Playback playback (patternScript ("{ throw 'no steps'; }"));
        EXPECT_TRUE (playback.render (30000, { "0:903c64" }).empty());
        const auto lines = playback.harness.takeLines();
        ASSERT_EQ (lines.size(), 1u);
        EXPECT_EQ (lines[0].level, "error");
    }
    {
        // A pattern whose "run" never returns is stopped at its deadline, once;
        // the other pattern plays on.
        SCOPED_TRACE ("loops forever");
        // Both patterns answer key 60 only. The appended script can add a second pattern because
        // patternScript's text ends with a complete statement.
        Playback playback (patternScript ("[S([[u, N(60)]], 4, 2)]", "keyRange: [60, 60],")
                           + "korvane.add(new korvane.Pattern({ keyRange: [60, 60], run() { while (true) {} } }));\n");
        EXPECT_EQ (playback.render (22051, { "0:903c64" }),
                   (std::vector<std::string> { at (0, U, "903c64"), at (11025, U, "803c64"), at (22050, U, "903c64") }));
        EXPECT_EQ (playback.harness.takeLines(), (std::vector<LogLine> { { "warning", "execution terminated" } }));
    }

    // Reading what "run" gave back, or turning what it threw into text, is
    // script code too: stopped at the same deadline, and the other pattern
    // plays on.
    struct Case
    {
        const char* name;
        // The body of the second pattern's "run", pasted between braces, so it needs its own
        // return or throw.
        const char* run;
        LogLine logged;
    };
    // In the getter that throws, element 0 is a good step for key 61, yet no 3d note is expected:
    // a list that fails part way is dropped whole, not played up to the bad element.
    const Case cases[] {
        { "an element getter that never returns",
          "const a = []; Object.defineProperty(a, 0, { get() { while (true) {} } }); return a;",
          { "warning", "execution terminated" } },
        { "an element getter that throws", "const a = [S([[u, N(61)]], 4, 2)]; Object.defineProperty(a, 1, { get() { throw 'bad'; } }); return a;",
          { "error", "bad" } },
        // Holes are read without any script code, where the engine's stop
        // does not reach.
        { "four billion holes", "const a = []; a.length = 4294967295; return a;", { "warning", "execution terminated" } },
        { "a thrown value whose text never ends", "throw { toString() { while (true) {} } };",
          { "error", "<string conversion failed>" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Playback playback (patternScript ("[S([[u, N(60)]], 4, 2)]", "keyRange: [60, 60],")
                           + "korvane.add(new korvane.Pattern({ keyRange: [60, 60], run() { " + c.run + " } }));\n");
        EXPECT_EQ (playback.render (22051, { "0:903c64" }),
                   (std::vector<std::string> { at (0, U, "903c64"), at (11025, U, "803c64"), at (22050, U, "903c64") }));
        const auto lines = playback.harness.takeLines();
        ASSERT_EQ (lines.size(), 1u);
        EXPECT_EQ (lines[0].level, c.logged.level);
        // Only part of the text is matched, as an error may carry more than the thrown value; the
        // level has to match exactly.
        EXPECT_NE (lines[0].text.find (c.logged.text), std::string::npos) << lines[0].text;
    }
}

TEST (ScriptSynthesiserVoice, ReleasingAChordMidStepLeavesNoHangingNote)
{
    // A short note whose note-off comes out early in the block, then a held
    // four-note chord released in the middle of its step, in that same block.
    const auto script = patternScript ("[S([[u, N(50)]], 1, 1), S([[u, [N(60), N(64), N(67), N(71)]]], 4, 4)]");

    // With 8192 the short note's end at 4961, the chord's start at 5512 and its release at 6000
    // all share one block; with 1 each has a block of its own.
    for (const auto blockSize : { 8192, 512, 1 })
    {
        SCOPED_TRACE (blockSize);
        Playback playback (script, { 44100.0, blockSize, 120.0 });
        const auto lines = playback.render (8192, { "0:903c64", "6000:803c00" });

        // Note-ons minus note-offs for each key. It may never drop below zero, which would be a
        // note-off before its note-on, and must end at zero.
        std::map<std::string, int> sounding;
        int noteOns = 0;
        for (const auto& line : lines)
        {
            const auto bytes = line.substr (line.rfind (' ') + 1);
            const auto key = bytes.substr (2, 2);
            if (bytes.rfind ("90", 0) == 0)
            {
                ++sounding[key];
                ++noteOns;
            }
            else if (bytes.rfind ("80", 0) == 0)
            {
                --sounding[key];
                EXPECT_GE (sounding[key], 0) << line;
            }
        }

        // One short note and four chord notes. The release at 6000 must also stop the pattern from
        // starting another step in the samples that are left.
        EXPECT_EQ (noteOns, 5);
        for (const auto& [key, count] : sounding)
            EXPECT_EQ (count, 0) << key;

        // The chord's note-offs come at the release.
        EXPECT_EQ (lines.back(), at (6000, U, "804764"));
    }
}

TEST (ScriptSynthesiserVoice, NoteOffReachesTheVoiceAfterTheKeyRangeChanged)
{
    // The noteOn callback moves the range away from key 60 while that key is down, so a release
    // looked up by the current range would miss the voice. The gate would not end before sample
    // 21498, so the note-off at 5000 can only come from the release.
    Playback playback (patternScript ("[S([[u, N(60)]], 4, 4)]", "keyRange: [60, 60], noteOn() { this.keyRange = [0, 0]; },"));
    EXPECT_EQ (playback.render (10000, { "0:903c64", "5000:803c00" }),
               (std::vector<std::string> { at (0, U, "903c64"), at (5000, U, "803c64") }));
}

TEST (ScriptSynthesiserVoice, ReplayedStepsAllocateNothing)
{
    // Notes, a chord, a controller and a generic message, replayed at multiplier
    // 32 (about three steps a block) once every step has played once.
    Playback playback (patternScript ("[S([[u, [N(60), N(64), new korvane.Controller(7, 1)]], [v, { gain: 0.5 }]], 1, 1), "
                                      "S([[u, N(62)]], 2, 1), S([[v, N(65)]], 1, 0), S([[u, N(67)]], 3, 2)]",
                                      "clockMultiplier: 32, mutable: false,"),
                       { 44100.0, 512, 120.0 });
    ASSERT_TRUE (playback.isRunning());
    // Starts the voice and warms it up: a tick is about 172 samples and a whole pass takes under
    // 1400, so 4096 samples play every step at least twice. The key stays down, and the voice goes
    // on in the loop below.
    ASSERT_FALSE (playback.render (4096, { "0:903c64" }).empty());

    auto& synthesiser = playback.session->getScriptProcessor().getSynthesiser();
    juce::AudioBuffer<float> buffer (2, 512);
    const juce::MidiBuffer in;
    juce::MidiBuffer out;
    // Reserved before counting starts. clear() in the loop keeps the storage, so the buffer's own
    // growth does not enter the count.
    out.ensureSize (1 << 16);

    int events = 0;
    // Made last, after the buffers, so that only the loop is counted. Playback::render is not used
    // here because the text lines it builds would allocate too.
    korvane::test::AllocationCounter counter;
    for (int block = 0; block < 200; ++block)
    {
        out.clear();
        synthesiser.renderNextBlock (buffer, in, out, 0, 512);
        events += out.getNumEvents();
    }
    EXPECT_EQ (counter.count(), 0u);
    // Shows that the steps really were replayed; a silent voice would also allocate nothing.
    EXPECT_GT (events, 500);
}
