#include "korvane_EditorTestSupport.h"

#include "editor/korvane_ConsoleComponent.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <tuple>

using namespace korvane;
using korvane::test::pumpUntil;
using korvane::test::ScriptHarness;

namespace
{
// The console's text with the time stamps of its lines taken out.
std::string withoutTimes (const juce::String& text)
{
    static const std::regex stamp (R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )");
    return std::regex_replace (text.toStdString(), stamp, "");
}

// A console on a processor's log, as the output panel keeps it.
struct AttachedConsole
{
    explicit AttachedConsole (PluginProcessor& p) : processor (p), console (p) { console.setSize (800, 400); }

    PluginProcessor& processor;
    ConsoleComponent console;
};

std::vector<int> tokenTypes (const juce::String& text)
{
    juce::CodeDocument document;
    document.replaceAllContent (text);
    ConsoleComponent::Tokeniser tokeniser;
    juce::CodeDocument::Iterator source (document);
    std::vector<int> types;
    while (! source.isEOF())
        types.push_back (tokeniser.readNextToken (source));
    return types;
}
} // namespace

TEST (Console, LinesOfEachLevelAreFormattedAtOnceOnTheMessageThread)
{
    ScriptHarness harness;
    AttachedConsole attached (harness.getProcessor());
    auto& logger = *harness.getProcessor().logger;

    logger.info ("hello");
    logger.warn ("careful");
    logger.error ("broken");
    logger.critical ("worse");
    logger.debug ("detail");

    EXPECT_EQ (withoutTimes (attached.console.getText()),
               "[info] hello\n[warning] careful\n[error] broken\n[critical] worse\n[debug] detail\n");
    EXPECT_TRUE (std::regex_match (attached.console.getText().upToFirstOccurrenceOf ("\n", false, false).toStdString(),
                                   std::regex (R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[info\] hello)")));
    EXPECT_EQ (attached.console.getLastLevel(), spdlog::level::debug);
}

TEST (Console, LinesFromOtherThreadsAppearOnceTheMessageThreadRuns)
{
    ScriptHarness harness;
    AttachedConsole attached (harness.getProcessor());

    std::thread ([&] { harness.getProcessor().logger->info ("from afar"); }).join();
    EXPECT_EQ (attached.console.getText(), "");
    ASSERT_TRUE (pumpUntil ([&] { return attached.console.getText().isNotEmpty(); }));
    EXPECT_EQ (withoutTimes (attached.console.getText()), "[info] from afar\n");
}

TEST (Console, TellsTheViewAroundItTheLevelOfTheNewestLine)
{
    struct View : juce::Component, ConsoleComponent::LogLevelTarget
    {
        void setLastLogLevel (spdlog::level::level_enum level) override { levels.push_back (level); }
        std::vector<spdlog::level::level_enum> levels;
    };

    PluginProcessor processor;
    View view;
    AttachedConsole attached (processor);
    view.addAndMakeVisible (attached.console);

    processor.logger->warn ("w");
    processor.soulLogger->error ("e");
    // An empty line counts for the level, though it shows nothing.
    processor.logger->info ("");
    EXPECT_EQ (view.levels, (std::vector<spdlog::level::level_enum> { spdlog::level::warn, spdlog::level::err, spdlog::level::info }));
    EXPECT_EQ (withoutTimes (attached.console.getText()), "[warning] w\n[error] e\n");
    processor.logger->debug ("d");
    EXPECT_EQ (view.levels.back(), spdlog::level::debug);
    view.removeChildComponent (&attached.console);
}

// A clear lands in order with the lines around it, whenever the message thread
// gets to them: what was logged before it goes, what was logged after it stays,
// and a script's line that the log pool writes only after the clear goes with
// it, since the script logged it before. The view around the console learns
// the level of what is left: none after a clear with nothing after it.
TEST (Console, AClearTakesTheLinesLoggedBeforeItAndLeavesTheOnesAfterIt)
{
    struct View : juce::Component, ConsoleComponent::LogLevelTarget
    {
        void setLastLogLevel (spdlog::level::level_enum level) override { levels.push_back (level); }
        std::vector<spdlog::level::level_enum> levels;
    };

    PluginProcessor processor;
    View view;
    AttachedConsole attached (processor);
    view.addAndMakeVisible (attached.console);
    auto& log = *processor.consoleLog;

    std::thread ([&] {
        processor.logger->info ("before");
        const auto generation = log.getGeneration();
        // As the audio thread does when the script changes.
        log.clear();
        processor.logger->warn ("after");
        const ConsoleLog::Stamp loggedBefore (generation);
        processor.logger->error ("late");
    }).join();
    EXPECT_EQ (attached.console.getText(), "");

    ASSERT_TRUE (pumpUntil ([&] { return attached.console.getText().isNotEmpty(); }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (withoutTimes (attached.console.getText()), "[warning] after\n");
    ASSERT_FALSE (view.levels.empty());
    EXPECT_EQ (view.levels.back(), spdlog::level::warn);

    std::thread ([&] { log.clear(); }).join();
    ASSERT_TRUE (pumpUntil ([&] { return attached.console.getText().isEmpty(); }));
    EXPECT_EQ (view.levels.back(), spdlog::level::off);
    view.removeChildComponent (&attached.console);
}

TEST (Console, ShowsTheScriptsLinesAndErrorReportsAsTheEngineFormatsThem)
{
    ScriptHarness harness;
    AttachedConsole attached (harness.getProcessor());

    EXPECT_TRUE (harness.runScript ("console.log('hello', 1 + 1);\n"));
    EXPECT_FALSE (harness.runScript ("let x = 1;\nlet y = ;\n"));
    EXPECT_FALSE (harness.runScript ("function f() {\n  throw new Error(\"boom\");\n}\nf();\n"));

    const std::string expected = "[info] hello 2\n"
                                 "[error] main.js:2:9 SyntaxError: Unexpected token ';'\n"
                                 "let y = ;\n"
                                 "        ^\n"
                                 "SyntaxError: Unexpected token ';'\n\n"
                                 "[error] main.js:2:9 Error: boom\n"
                                 "  throw new Error(\"boom\");\n"
                                 "        ^\n"
                                 "Error: boom\n"
                                 "    at f (main.js:2:9)\n"
                                 "    at main.js:4:1\n\n";
    ASSERT_TRUE (pumpUntil ([&] { return withoutTimes (attached.console.getText()).size() >= expected.size(); }));
    EXPECT_EQ (withoutTimes (attached.console.getText()), expected);
    EXPECT_EQ (attached.console.getLastLevel(), spdlog::level::err);
}

TEST (Console, TokeniserColoursOnlyTheThreeLevelTags)
{
    // The first token of each text.
    const std::vector<std::pair<const char*, int>> cases {
        { "[info] a", 1 },     { "[warning] a", 2 },          { "[error] a", 3 },
        { "[critical] a", 0 }, { "[debug] a", 0 },            { "[Info] a", 0 },
        { "[abcdefghijklmnopq] a", 0 }, { "[abcdefghijklmnop] a", 0 }, { "[1] a", 0 },
        { "  [error]", 3 },    { "x [error] y", 0 },
    };
    for (const auto& [text, type] : cases)
        EXPECT_EQ (tokenTypes (text).front(), type) << text;

    // A tag takes its closing bracket with it; later tags on the line count too.
    EXPECT_EQ (tokenTypes ("[warning]x"), (std::vector<int> { 2, 0 }));
    EXPECT_EQ (tokenTypes ("x [error] y"), (std::vector<int> { 0, 3, 0 }));

    ConsoleComponent::Tokeniser tokeniser;
    const auto scheme = tokeniser.getDefaultColourScheme();
    ASSERT_EQ (scheme.types.size(), 4);
    const std::vector<std::pair<const char*, juce::uint32>> colours {
        { "String", 0xffd4d4d4 }, { "Info", 0xffd4d4d4 }, { "Warning", 0xffffa500 }, { "Error", 0xffdc143c }
    };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (scheme.types[i].name, colours[(size_t) i].first);
        EXPECT_EQ (scheme.types[i].colour.getARGB(), colours[(size_t) i].second);
    }
}

TEST (Console, LevelTagsAreDrawnInTheirColours)
{
    ScriptHarness harness;
    AttachedConsole attached (harness.getProcessor());
    auto& console = attached.console;
    auto& logger = *harness.getProcessor().logger;

    logger.info ("i");
    logger.warn ("w");
    logger.error ("e");

    // Line n, from the character after "] [" to the one before "]".
    auto& editor = console.getEditor();
    const auto tagArea = [&] (int line, int length) {
        const juce::CodeDocument::Position start (editor.getDocument(), line, 16);
        auto area = editor.getCharacterBounds (start);
        area.setWidth (area.getWidth() * length);
        return area + editor.getPosition();
    };

    using korvane::test::areaContainsColour;
    // The editor colours its lines once it has tokenised them.
    ASSERT_TRUE (pumpUntil ([&] { return areaContainsColour (console, tagArea (1, 7), juce::Colours::orange); }));
    EXPECT_TRUE (areaContainsColour (console, tagArea (0, 4), juce::Colour (0xffd4d4d4)));
    EXPECT_FALSE (areaContainsColour (console, tagArea (1, 7), juce::Colours::crimson));
    EXPECT_TRUE (areaContainsColour (console, tagArea (2, 5), juce::Colours::crimson));
    EXPECT_FALSE (areaContainsColour (console, tagArea (2, 5), juce::Colours::orange));
    // The message text itself stays in the default colour.
    EXPECT_FALSE (areaContainsColour (console, tagArea (2, 5).translated (tagArea (2, 5).getWidth() + 20, 0), juce::Colours::crimson));
}

TEST (Console, TrashButtonEmptiesItAndLongTextStartsOver)
{
    ScriptHarness harness;
    AttachedConsole attached (harness.getProcessor());
    auto& console = attached.console;
    auto& logger = *harness.getProcessor().logger;

    // Lines of 100 characters with their stamp and tag: "[hh:mm:ss.mmm] [info] " is 22.
    const std::string filler (77, 'x');
    int shown = 0;
    for (int i = 0; i < 700; ++i)
    {
        logger.info ("{:06}{}", i, filler.substr (6));
        const auto length = console.getText().length();
        ASSERT_LE (length, ConsoleComponent::maxCharacters + 100);
        if (length == 100 && i > 0)
        {
            // The line that followed more than 65536 characters starts the text again.
            EXPECT_EQ (i, 656);
            EXPECT_TRUE (console.getText().contains (juce::String::formatted ("%06d", i)));
            ++shown;
        }
    }
    EXPECT_EQ (shown, 1);
    EXPECT_EQ (console.getMessages().size(), 700u);

    console.getTrashButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return console.getText().isEmpty(); }));
    EXPECT_TRUE (console.getMessages().empty());
}

TEST (Console, SoulMessageIdsHideRepeatsAndRemoveTheirMessage)
{
    // The sink alone, as the SOUL processor's logger meets it.
    PluginProcessor processor;
    AttachedConsole attached (processor);
    auto& console = attached.console;
    auto& soul = *processor.soulLogger;

    soul.error ("patch.soul:3:1: error: nope{}12", ConsoleComponent::soulMessageIdTag);
    soul.error ("patch.soul:3:1: error: nope{}13", ConsoleComponent::soulMessageIdTag);
    processor.logger->info ("other");
    soul.error ("tagged{}7 in the middle", ConsoleComponent::soulMessageIdTag);

    const auto middle = std::string ("[error] tagged") + ConsoleComponent::soulMessageIdTag + "7 in the middle\n";
    EXPECT_EQ (withoutTimes (console.getText()), "[error] patch.soul:3:1: error: nope\n[info] other\n" + middle);
    ASSERT_EQ (console.getMessages().size(), 4u);
    EXPECT_EQ (console.getMessages()[0].id, 12);
    EXPECT_EQ (console.getMessages()[1].id, 13);
    EXPECT_EQ (console.getMessages()[1].text, "");
    EXPECT_EQ (console.getMessages()[3].id, -1);
    EXPECT_EQ (console.getLastLevel(), spdlog::level::err);

    // An id nobody carries only redraws.
    console.removeMessage (99);
    EXPECT_EQ (withoutTimes (console.getText()), "[error] patch.soul:3:1: error: nope\n[info] other\n" + middle);

    console.removeMessage (12);
    EXPECT_EQ (withoutTimes (console.getText()), "[info] other\n" + middle);
    EXPECT_EQ (console.getMessages().size(), 3u);

    // The text may show again once its message went.
    soul.error ("patch.soul:3:1: error: nope{}14", ConsoleComponent::soulMessageIdTag);
    EXPECT_EQ (withoutTimes (console.getText()), "[info] other\n" + middle + "[error] patch.soul:3:1: error: nope\n");

    // After a clear every text shows again.
    console.clearText();
    soul.error ("patch.soul:3:1: error: nope{}15", ConsoleComponent::soulMessageIdTag);
    EXPECT_EQ (withoutTimes (console.getText()), "[error] patch.soul:3:1: error: nope\n");
}

TEST (Console, ThePendingQueueKeepsTheNewestLinesAndCountsTheRest)
{
    PluginProcessor processor;
    AttachedConsole attached (processor);

    // Nothing reaches the message thread until the logging thread is done.
    constexpr int numLines = 10000;
    std::thread ([&] {
        for (int i = 0; i < numLines; ++i)
            processor.logger->info ("line {}", i);
    }).join();
    ASSERT_TRUE (pumpUntil ([&] { return ! attached.console.getMessages().empty(); }));

    const auto& messages = attached.console.getMessages();
    ASSERT_EQ (messages.size(), ConsoleLog::maxMessages + 1);
    EXPECT_EQ (withoutTimes (messages.front().text),
               "[warning] " + std::to_string (numLines - ConsoleLog::maxMessages) + " console messages were dropped\n");
    EXPECT_EQ (messages[1].payload, "line " + juce::String (numLines - (int) ConsoleLog::maxMessages));
    EXPECT_EQ (messages.back().payload, "line " + juce::String (numLines - 1));
    EXPECT_TRUE (attached.console.getText().endsWith ("[info] line " + juce::String (numLines - 1) + "\n"));
}

TEST (Console, ItsMenuOffersCopyAndSelectAllOnly)
{
    PluginProcessor processor;
    AttachedConsole attached (processor);
    processor.logger->info ("hello");
    auto& editor = attached.console.getEditor();

    const auto items = [&] {
        juce::PopupMenu menu;
        editor.addPopupMenuItems (menu, nullptr);
        std::vector<std::tuple<int, juce::String, bool>> found;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            found.emplace_back (item.itemID, item.isSeparator ? juce::String ("-") : item.text, item.isEnabled);
        }
        return found;
    };

    using Items = std::vector<std::tuple<int, juce::String, bool>>;
    EXPECT_EQ (items(), (Items { { 0x1004, "Copy", false }, { 0, "-", true }, { 0x1006, "Select All", true } }));
    editor.selectAll();
    EXPECT_EQ (std::get<2> (items().front()), true);
}

// The log outlives every console: lines logged while none is open, on any
// thread, wait in it, and the next console shows them the moment it is made.
TEST (Console, LinesLoggedWhileNoConsoleIsOpenShowInTheNextOne)
{
    PluginProcessor processor;
    {
        AttachedConsole attached (processor);
        processor.logger->info ("before");
    }
    processor.logger->info ("after");
    std::thread ([&] { processor.soulLogger->info ("from afar"); }).join();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    AttachedConsole next (processor);
    EXPECT_EQ (withoutTimes (next.console.getText()), "[info] before\n[info] after\n[info] from afar\n");
}

// A script that logs 100 000 lines in one run while an audio thread renders:
// the logging thread never waits for the message thread, the blocks never wait
// for either, and the console loses the oldest lines it could not show in time,
// saying how many.
TEST (Console, AFloodOfLinesLeavesTheAudioThreadAloneAndDropsTheOldest)
{
    ScriptHarness harness;
    auto& processor = harness.getProcessor();
    AttachedConsole attached (processor);

    constexpr double sampleRate = 44100.0;
    constexpr int blockSize = 512;
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    std::atomic<bool> rendering { true };
    std::vector<double> blockMilliseconds;
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
        juce::MidiBuffer midi;
        auto due = juce::Time::getMillisecondCounterHiRes();
        while (rendering)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            {
                const juce::ScopedLock sl (processor.getCallbackLock());
                buffer.clear();
                midi.clear();
                processor.processBlock (buffer, midi);
            }
            blockMilliseconds.push_back (juce::Time::getMillisecondCounterHiRes() - start);

            due += 1000.0 * blockSize / sampleRate;
            const auto wait = due - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0)
                juce::Thread::sleep ((int) wait);
        }
    });

    constexpr int numLines = 100000;
    const auto flood = harness.write ("flood.js", "for (let i = 0; i < " + std::to_string (numLines) + "; ++i) console.log('line ' + i);\n");
    std::vector<uint32_t> patternIds;
    std::atomic<bool> done { false };
    harness.getContext().parse (flood, patternIds, true, [&] { done = true; });

    // The message thread keeps running while the script logs.
    int probes = 0;
    ASSERT_TRUE (pumpUntil ([&] {
        juce::MessageManager::callAsync ([&] { ++probes; });
        return done.load();
    }));
    ASSERT_TRUE (harness.getContext().waitUntilIdle (120000));
    ASSERT_TRUE (pumpUntil ([&] { return attached.console.getText().contains ("line " + juce::String (numLines - 1) + "\n"); }));
    rendering = false;
    audio.join();

    // Every line is shown or counted as dropped; the newest ones are shown.
    size_t shown = 0, dropped = 0;
    const std::regex droppedLine (R"(\[warning\] ([0-9]+) console messages were dropped\n)");
    for (const auto& message : attached.console.getMessages())
    {
        std::smatch match;
        const auto text = withoutTimes (message.text);
        if (std::regex_match (text, match, droppedLine))
            dropped += std::stoul (match[1].str());
        else if (message.payload.startsWith ("line "))
            ++shown;
    }
    RecordProperty ("shown", std::to_string (shown));
    RecordProperty ("dropped", std::to_string (dropped));
    EXPECT_EQ (shown + dropped, (size_t) numLines);
    EXPECT_GE (shown, ConsoleLog::maxMessages);
    EXPECT_GT (probes, 0);

    // No block came near the time it has: a block that waited for the console
    // would have taken as long as the flood.
    ASSERT_FALSE (blockMilliseconds.empty());
    const auto budget = 1000.0 * blockSize / sampleRate;
    const auto slowest = *std::max_element (blockMilliseconds.begin(), blockMilliseconds.end());
    RecordProperty ("slowestBlockMilliseconds", std::to_string (slowest));
    RecordProperty ("blocks", std::to_string (blockMilliseconds.size()));
    EXPECT_LT (slowest, budget * 20) << blockMilliseconds.size() << " blocks";
}
