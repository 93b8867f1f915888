// The audio thread never waits for the script engine in real time: while
// another thread holds the isolate lock (a long run, a job), what needs the
// script waits, in order, for the first block that finds the engine free.
// Offline, a block waits for the engine a bounded while.

#include "processors/korvane_ScriptSynthesiser.h"
#include "support/korvane_EngineHolder.h"
#include "support/korvane_Playback.h"

#include <gtest/gtest.h>

using korvane::ScriptSynthesiser;
using korvane::test::EngineHolder;
using korvane::test::LogLine;
using korvane::test::Playback;

namespace
{
// The script logs every message its global callbacks see; unit `u`, whose id
// it logs first, plays the patterns.
const char* const loggingScript = R"(
    const u = new korvane.AudioUnit("u");
    console.log(u.id);
    korvane.noteOn = (n) => console.log("on", n.key);
    korvane.noteOff = (n) => console.log("off", n.key);
    korvane.controllerMoved = (c) => console.log("cc", c.number, c.value);
)";

// Blocks as a real-time host renders them (offline, a block waits for the
// engine a while).
struct Session
{
    explicit Session (const std::string& more = {}) : playback (std::string (loggingScript) + more)
    {
        if (playback.isRunning())
            unit = playback.harness.takeTexts().at (0);
        playback.harness.getProcessor().setNonRealtime (false);
    }

    // "@SAMPLE UNIT HEX" for unit u.
    std::string line (int64_t sample, const std::string& hex) const { return "@" + std::to_string (sample) + " " + unit + " " + hex; }

    ScriptSynthesiser& synthesiser() { return playback.session->getScriptProcessor().getSynthesiser(); }

    Playback playback;
    std::string unit;
};
} // namespace

TEST (BusyEngine, HeldMessagesReachTheScriptInOrderOnceItIsFree)
{
    Session s;
    ASSERT_TRUE (s.playback.isRunning());

    // With the engine free every message is handled in its own block.
    s.playback.render (512, { "10:903c40" });
    EXPECT_EQ (s.playback.harness.takeTexts(), (std::vector<std::string> { "on 60" }));

    {
        EngineHolder holder (s.playback.harness.getContext());
        s.playback.render (512, { "517:903d40", "600:b00740", "900:803d00" });
        s.playback.render (512, { "1024:903e40" });
        s.playback.render (512);
        EXPECT_TRUE (holder.isHolding()); // the blocks did not wait for the engine
        EXPECT_EQ (s.synthesiser().getNumHeldEvents(), 4);
        EXPECT_TRUE (s.playback.harness.takeTexts().empty());
    }

    // The first free block: the held messages first, then its own.
    s.playback.render (512, { "2048:903f40", "2100:803f00" });
    EXPECT_EQ (s.playback.harness.takeTexts(),
               (std::vector<std::string> { "on 61", "cc 7 64", "off 61", "on 62", "on 63", "off 63" }));
    EXPECT_EQ (s.synthesiser().getNumHeldEvents(), 0);

    // Each was handled once.
    s.playback.render (2048);
    EXPECT_TRUE (s.playback.harness.takeTexts().empty());
}

TEST (BusyEngine, AHeldNoteStartsItsPatternAtTheStartOfTheFirstFreeBlock)
{
    Session s (R"(
        korvane.add(new korvane.Pattern({ run: (c) => new korvane.Step(new Map([[u, new korvane.Note(c.note.key + 12, 100)]]), 64, 64) }));
    )");
    ASSERT_TRUE (s.playback.isRunning());

    // With the engine free the pattern starts on the note's own sample.
    EXPECT_EQ (s.playback.render (512, { "10:903c64" }), (std::vector<std::string> { s.line (10, "904864") }));

    {
        EngineHolder holder (s.playback.harness.getContext());
        EXPECT_TRUE (s.playback.render (512, { "700:903d64" }).empty());
        EXPECT_TRUE (holder.isHolding());
    }

    EXPECT_EQ (s.playback.render (512, { "1031:903e64" }),
               (std::vector<std::string> { s.line (1024, "904964"), s.line (1031, "904a64") }));
    EXPECT_EQ (s.playback.harness.takeTexts(), (std::vector<std::string> { "on 60", "on 61", "on 62" }));
}

TEST (BusyEngine, AStepEndWaitsForTheEngineAndThePatternGoesOnFromThere)
{
    // Three steps of one tick each (5512.5 samples at 120 bpm), played once.
    const std::string pattern = R"(
        const step = (key) => new korvane.Step(new Map([[u, new korvane.Note(key, 100)]]), 1, 1);
        korvane.add(new korvane.Pattern({ mutable: false, run: () => [step(70), step(71), step(72)] }));
    )";

    const auto noteOns = [] (const std::vector<std::string>& lines) {
        std::vector<std::pair<int64_t, std::string>> ons;
        for (const auto& line : lines)
            if (line.find (" 90") != std::string::npos)
                ons.emplace_back (std::stoll (line.substr (1)), line.substr (line.rfind (' ') + 1));
        return ons;
    };

    Session free (pattern);
    ASSERT_TRUE (free.playback.isRunning());
    const auto freeOns = noteOns (free.playback.render (16384, { "0:903c64" }));
    ASSERT_GE (freeOns.size(), 3u);
    ASSERT_EQ (freeOns[1].first, 5512);

    // The engine is busy from block 10 (5120) to block 12 (6144): the second
    // step, due at 5512, starts at 6144, and the third a step later.
    Session busy (pattern);
    ASSERT_TRUE (busy.playback.isRunning());
    auto lines = busy.playback.render (5120, { "0:903c64" });
    {
        EngineHolder holder (busy.playback.harness.getContext());
        for (const auto& line : busy.playback.render (1024))
            lines.push_back (line);
        EXPECT_TRUE (holder.isHolding());
    }
    for (const auto& line : busy.playback.render (16384 - 6144))
        lines.push_back (line);

    const auto ons = noteOns (lines);
    ASSERT_EQ (ons.size(), freeOns.size());
    EXPECT_EQ (ons[0], freeOns[0]);
    EXPECT_EQ (ons[1], (std::pair<int64_t, std::string> { 6144, "904764" }));
    for (size_t i = 2; i < ons.size(); ++i)
    {
        EXPECT_EQ (ons[i].second, freeOns[i].second);
        EXPECT_EQ (ons[i].first - ons[i - 1].first, freeOns[i].first - freeOns[i - 1].first);
    }
}

TEST (BusyEngine, BeyondTheBoundHeldMessagesAreDroppedCountedAndReported)
{
    Session s;
    ASSERT_TRUE (s.playback.isRunning());

    const int beyond = 10;
    {
        EngineHolder holder (s.playback.harness.getContext());
        for (int sent = 0; sent < ScriptSynthesiser::maxHeldEvents + beyond;)
        {
            std::vector<std::string> block;
            for (int i = 0; i < 512 && sent < ScriptSynthesiser::maxHeldEvents + beyond; ++i, ++sent)
            {
                char hex[16];
                std::snprintf (hex, sizeof (hex), "b001%02x", sent % 128);
                block.push_back (std::to_string (s.playback.session->getPosition() + i) + ":" + hex);
            }
            s.playback.render (512, block);
        }
        EXPECT_TRUE (holder.isHolding());
        EXPECT_EQ (s.synthesiser().getNumHeldEvents(), ScriptSynthesiser::maxHeldEvents);
        EXPECT_EQ (s.synthesiser().getNumDroppedEvents(), (std::uint64_t) beyond);
    }

    // The report, then the held messages, the first ones that came, a share
    // in each block.
    std::vector<LogLine> lines;
    for (int block = 0; block == 0 || s.synthesiser().getNumHeldEvents() > 0; ++block)
    {
        ASSERT_LT (block, ScriptSynthesiser::maxHeldEvents);
        s.playback.render (512);
        const auto blockLines = s.playback.harness.takeLines();
        EXPECT_LE (blockLines.size(), (size_t) korvane::MidiHold::maxReleasedPerBlock + 1);
        lines.insert (lines.end(), blockLines.begin(), blockLines.end());
    }
    ASSERT_EQ (lines.size(), (size_t) ScriptSynthesiser::maxHeldEvents + 1);
    EXPECT_EQ (lines.front(), (LogLine { "warning", "10 MIDI events that arrived while the script engine was busy were dropped" }));
    for (int i = 0; i < ScriptSynthesiser::maxHeldEvents; ++i)
        ASSERT_EQ (lines[(size_t) i + 1].text, "cc 1 " + std::to_string (i % 128)) << i;
    EXPECT_EQ (s.synthesiser().getNumDroppedEvents(), 0u);
}

// At the product's own script budget (the tests stretch it otherwise): a key
// pressed and let go in every block while a run holds the engine for 2 s
// reaches the script once the engine is free, each note-on and note-off once,
// in order, and no callback is skipped for the backlog.
TEST (BusyEngine, AKeyInEveryBlockOfALongHoldReachesTheScriptAtTheProductsBudget)
{
    Session s;
    ASSERT_TRUE (s.playback.isRunning());
    s.playback.harness.getContext().executionProcess->timeoutScale = 1.0;

    const int blocks = 172; // 2 s of 512 samples at 44.1 kHz
    std::vector<std::string> expected;
    {
        EngineHolder holder (s.playback.harness.getContext());
        for (int block = 0; block < blocks; ++block)
        {
            const auto key = 36 + block % 60;
            const auto at = s.playback.session->getPosition();
            char on[16], off[16];
            std::snprintf (on, sizeof (on), "90%02x40", key);
            std::snprintf (off, sizeof (off), "80%02x00", key);
            s.playback.render (512, { std::to_string (at + 100) + ":" + on, std::to_string (at + 300) + ":" + off });
            expected.push_back ("on " + std::to_string (key));
            expected.push_back ("off " + std::to_string (key));
        }
        EXPECT_TRUE (holder.isHolding());
        EXPECT_EQ (s.synthesiser().getNumHeldEvents(), 2 * blocks);
    }

    std::vector<LogLine> lines;
    for (int block = 0; block < 4 || s.synthesiser().getNumHeldEvents() > 0; ++block)
    {
        ASSERT_LT (block, 4 * blocks) << "the held messages were never handed over";
        s.playback.render (512);
        const auto blockLines = s.playback.harness.takeLines();
        // A share a block, not the whole backlog at once.
        EXPECT_LE (blockLines.size(), (size_t) korvane::MidiHold::maxReleasedPerBlock) << block;
        lines.insert (lines.end(), blockLines.begin(), blockLines.end());
    }

    std::vector<std::string> texts;
    for (const auto& line : lines)
    {
        EXPECT_NE (line.level, "warning") << line.text;
        texts.push_back (line.text);
    }
    EXPECT_EQ (texts, expected);
}

// Offline, a block waits for an engine another thread lets go of soon: the
// messages reach the script in their own block, as they would with the engine
// free, and not in a later one; an engine held past the bound is done without.
TEST (BusyEngine, AnOfflineBlockWaitsForTheEngineABoundedWhile)
{
    Session s;
    ASSERT_TRUE (s.playback.isRunning());
    s.playback.harness.getProcessor().setNonRealtime (true);

    {
        EngineHolder holder (s.playback.harness.getContext(), std::chrono::milliseconds (200));
        s.playback.render (512, { "10:903c40", "20:803c00" });
        EXPECT_FALSE (holder.isHolding()) << "the block did not wait for the engine";
    }
    EXPECT_EQ (s.synthesiser().getNumHeldEvents(), 0);
    EXPECT_EQ (s.playback.harness.takeTexts(), (std::vector<std::string> { "on 60", "off 60" }));

    {
        EngineHolder holder (s.playback.harness.getContext());
        s.playback.render (512, { "522:903d40" });
        EXPECT_TRUE (holder.isHolding());
        EXPECT_EQ (s.synthesiser().getNumHeldEvents(), 1);
    }
    s.playback.render (512);
    EXPECT_EQ (s.playback.harness.takeTexts(), (std::vector<std::string> { "on 61" }));
}
