#include "processors/korvane_ScriptOSCProcessor.h"
#include "processors/korvane_ScriptSynthesiser.h"
#include "support/korvane_Playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <iterator>

using korvane::test::LogLine;
using korvane::test::Playback;

namespace
{
const char* const globalCallbacks = R"(
    const show = (name) => (m) => console.log(name, m.constructor.name, m.channel,
        m.key !== undefined ? m.key : m.number !== undefined ? m.number : "",
        m.velocity !== undefined ? m.velocity : m.value !== undefined ? m.value : m.amount !== undefined ? m.amount : m.pressure,
        m.on === undefined ? "" : m.on);
    korvane.noteOn = show("noteOn");
    korvane.noteOff = show("noteOff");
    korvane.controllerMoved = show("controllerMoved");
    korvane.pitchWheelMoved = show("pitchWheelMoved");
    korvane.aftertouchChanged = show("aftertouchChanged");
    korvane.channelPressureChanged = show("channelPressureChanged");
)";
} // namespace

TEST (ScriptSynthesiser, GlobalCallbacksSeeEveryMessageKind)
{
    Playback playback (globalCallbacks);
    ASSERT_TRUE (playback.isRunning());

    playback.render (1000, { "0:913c40", "10:913c00", "20:82407f", "30:b20040", "40:b3077f", "50:e17f7f", "60:a33c22",
                             "70:d455" });
    EXPECT_EQ (playback.harness.takeTexts(),
               (std::vector<std::string> {
                   "noteOn Note 2 60 64 true",          // 64/127 back to 64
                   "noteOff Note 2 60 0 false",         // a note-on of velocity 0
                   "noteOff Note 3 64 127 false",
                   "controllerMoved Controller 3 1 64", // controller 0 reaches scripts as 1
                   "controllerMoved Controller 4 7 127",
                   "pitchWheelMoved PitchBend 2 16383",
                   "aftertouchChanged AfterTouch 4 60 34",
                   "channelPressureChanged ChannelPressure 5 85" }));

    // Float velocities go through velocity * 127 rounded to even.
    auto& synthesiser = playback.session->getScriptProcessor().getSynthesiser();
    synthesiser.noteOn (1, 60, 0.5f);
    synthesiser.noteOn (1, 61, 1.0f);
    synthesiser.noteOn (1, 62, 0.0f);
    EXPECT_EQ (playback.harness.takeTexts(),
               (std::vector<std::string> { "noteOn Note 1 60 64 true", "noteOn Note 1 61 127 true", "noteOn Note 1 62 0 true" }));
}

TEST (ScriptSynthesiser, NoObjectsOfTheGraphInsideGlobalCallbacks)
{
    Playback playback (std::string (globalCallbacks) + R"(
        korvane.noteOn = () => {
            for (const make of [() => new korvane.Pattern(), () => new korvane.AudioUnit("x")])
                try { make(); } catch (e) { console.log(e.message); }
        };
    )");
    playback.render (10, { "0:903c40" });
    EXPECT_EQ (playback.harness.takeTexts(),
               (std::vector<std::string> { "Pattern objects cannot be created in this context...",
                                           "GraphNode objects cannot be created in this context..." }));
}

TEST (ScriptSynthesiser, PatternsStartByKeyAndVelocityRange)
{
    Playback playback (R"(
        const u = new korvane.AudioUnit("u");
        u.id;
        const play = (key) => () => new korvane.Step(new Map([[u, new korvane.Note(key, 100)]]), 4, 2);
        korvane.add(new korvane.Pattern({ keyRange: [50, 70], run: play(1) }));
        korvane.add(new korvane.Pattern({ keyRange: [60, 80], velocityRange: [0, 100], run: play(2) }));
        korvane.add(new korvane.Pattern({ keyRange: [60, 60], run: play(3) }));
    )");

    // Both ranges hold 65; 60 is in all three; velocity 110 leaves out the second.
    // Sounds go by pattern id (the last pattern added has the smallest), voices
    // in the order they were started.
    EXPECT_EQ (playback.render (3, { "0:904164", "1:903c64", "2:903d6e" }),
               (std::vector<std::string> { "@0 4294967293 900264", "@0 4294967293 900164", "@1 4294967293 900364",
                                           "@1 4294967293 900264", "@1 4294967293 900164", "@2 4294967293 900164" }));
}

TEST (ScriptSynthesiser, SameKeyTwiceGivesTwoVoicesAndOneNoteOffStopsBoth)
{
    Playback playback (R"(
        const u = new korvane.AudioUnit("u");
        korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[u, new korvane.Note(72, 90)]]), 16, 16) }));
        korvane.noteOff = () => console.log("released");
    )");

    const auto lines = playback.render (100, { "0:903c64", "10:903c64", "50:803c00" });
    EXPECT_EQ (lines, (std::vector<std::string> { "@0 4294967292 90485a", "@10 4294967292 90485a", "@50 4294967292 80485a",
                                                  "@50 4294967292 80485a" }));
    EXPECT_EQ (playback.harness.takeTexts(), (std::vector<std::string> { "released" }));
}

TEST (ScriptSynthesiser, OscEventsCarryTheIdOfTheirStoredMessage)
{
    Playback playback (R"(
        const u = new korvane.AudioUnit("u");
        u.id;
        korvane.add(new korvane.Pattern({ mutable: false,
            run: () => new korvane.Step(new Map([[u, new korvane.OSCMessage("/synth/freq", 440)]]), 1, 1) }));
    )");

    EXPECT_EQ (playback.render (5513, { "0:903c64" }),
               (std::vector<std::string> { "@0 4294967293 ff0100 OSCMessageIDKey=1", "@4961 0 ff0100 OSCMessageIDKey=1",
                                           "@5512 4294967293 ff0100 OSCMessageIDKey=2" }));

    // Every play of the step stores a new copy under a new id.
    auto* osc = playback.harness.getProcessor().getOSCProcessor();
    ASSERT_NE (osc, nullptr);
    auto first = osc->getOscMessage ({ 4294967293u, 1 });
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getAddressPattern().toString(), "/synth/freq");
    EXPECT_EQ ((*first)[0].getFloat32(), 440.0f);
    EXPECT_NE (osc->getOscMessage ({ 4294967293u, 2 }), nullptr);
}

// A block gives its callbacks a quarter of its length (11.6 ms blocks: 2.9 ms),
// however many there are: a hundred patterns whose "run" takes a millisecond or
// more each (each well within its own limit), all started by one key, call
// only the first few in a real-time block. What was cut is told in one
// warning, not a line per skipped callback. Offline, every one is called.
TEST (ScriptSynthesiser, ABlockStopsCallingOnceItsScriptTimeIsSpent)
{
    const std::string script = R"(
        korvane.Settings.executionTimeout = 1000;
        const m = korvane.graph.midiOut;
        const busy = () => { const start = Date.now(); while (Date.now() < start + 2) {} };
        for (let i = 0; i < 100; ++i)
            korvane.add(new korvane.Pattern({ run: () => {
                busy(); console.log("run");
                return new korvane.Step(new Map([[m, [new korvane.Note(60, 100)]]]), 1, 1);
            } }));
    )";
    const auto runs = [] (const std::vector<LogLine>& lines) {
        return std::count (lines.begin(), lines.end(), LogLine { "info", "run" });
    };

    {
        Playback realtime (script);
        ASSERT_TRUE (realtime.isRunning());
        // Not stretched as for tests about something else, and played live.
        realtime.harness.getContext().executionProcess->timeoutScale = 1.0;
        realtime.harness.getProcessor().setNonRealtime (false);

        realtime.render (512, { "0:903c64" });
        const auto first = runs (realtime.harness.takeLines());
        // Each call takes at least 1 ms, so a fourth could not begin; a slow
        // machine makes each call longer, and fewer fit.
        EXPECT_GE (first, 1);
        EXPECT_LE (first, 3);

        realtime.render (512 * 40);
        const auto later = realtime.harness.takeLines();
        std::vector<LogLine> warnings;
        std::copy_if (later.begin(), later.end(), std::back_inserter (warnings), [] (const LogLine& line) { return line.level != "info"; });
        ASSERT_EQ (warnings.size(), 1u) << ::testing::PrintToString (warnings);
        EXPECT_EQ (warnings[0].level, "warning");
        EXPECT_EQ (warnings[0].text, std::to_string (100 - first)
                                         + " script callbacks were skipped: the callbacks of a block may take 2.9 ms of its 11.6 ms");
        EXPECT_LE (runs (later), 3 * 40);
    }

    Playback offline (script);
    ASSERT_TRUE (offline.isRunning());
    offline.render (512, { "0:903c64" });
    EXPECT_EQ (runs (offline.harness.takeLines()), 100);
}

TEST (ScriptSynthesiser, PedalsHoldNotesUntilTheyAreLetGoAtTheirOwnSample)
{
    // Sustain (64) holds a released key until the pedal goes up; sostenuto (66)
    // holds the keys down when it went down; a pedal on another channel holds
    // nothing here.
    struct Case
    {
        std::vector<std::string> events;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { { "0:903c64", "10:b04040", "20:803c00", "30:b04000" }, { "@0 4294967292 90485a", "@30 4294967292 80485a" } },
        { { "0:903c64", "10:b04240", "20:803c00", "37:b04200" }, { "@0 4294967292 90485a", "@37 4294967292 80485a" } },
        { { "0:903c64", "10:b14040", "20:803c00", "30:b14000" }, { "@0 4294967292 90485a", "@20 4294967292 80485a" } },
        { { "0:b04040", "5:903c64", "20:803c00", "41:b04000" }, { "@5 4294967292 90485a", "@41 4294967292 80485a" } },
    };
    for (const auto& c : cases)
    {
        Playback playback (R"(
            const u = new korvane.AudioUnit("u");
            korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[u, new korvane.Note(72, 90)]]), 16, 16) }));
        )");
        ASSERT_TRUE (playback.isRunning());
        EXPECT_EQ (playback.render (100, c.events), c.expected) << c.events[1];
    }
}

TEST (ScriptSynthesiser, ABlockNeverWaitsForTheFrameworksSynthesiserLock)
{
    Playback playback (R"(
        const u = new korvane.AudioUnit("u");
        korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[u, new korvane.Note(72, 90)]]), 16, 16) }));
        korvane.controllerMoved = () => {};
        korvane.pitchWheelMoved = () => {};
    )");
    ASSERT_TRUE (playback.isRunning());

    // Another thread holds the lock that the framework's synthesiser takes in
    // every method; the blocks play through it, with every message in place.
    auto& synthesiser = playback.session->getScriptProcessor().getSynthesiser();
    std::atomic<bool> locked { false }, rendered { false };
    juce::WaitableEvent letGo;
    std::thread holder ([&] {
        const juce::ScopedLock sl (synthesiser.getFrameworkLock());
        locked = true;
        letGo.wait (-1);
    });
    while (! locked)
        std::this_thread::yield();

    std::vector<std::string> lines;
    std::thread player ([&] {
        lines = playback.render (100, { "0:903c64", "3:e07f7f", "10:b04040", "20:803c00", "30:b04000", "40:b07b00" });
        rendered = true;
    });

    // A block takes well under a millisecond: what is not done in a minute is
    // waiting for the lock.
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
    while (! rendered && juce::Time::getMillisecondCounter() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_TRUE (rendered.load());
    letGo.signal();
    holder.join();
    player.join();
    EXPECT_EQ (lines, (std::vector<std::string> { "@0 4294967292 90485a", "@30 4294967292 80485a" }));
}
