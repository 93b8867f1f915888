#include "script/korvane_BoundedFileReader.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>

using korvane::test::LogLine;
using korvane::test::ScriptHarness;

namespace
{
LogLine info (const std::string& text) { return { "info", text }; }
LogLine error (const std::string& text) { return { "error", text }; }
LogLine warning (const std::string& text) { return { "warning", text }; }
} // namespace

TEST (Context, ConsoleLogJoinsPiecesAndSkipsEmptyOnes)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (R"(
        console.log("a", 1, {}, function(){}, "", null);
        console.log();
        console.log("");
        console.log(undefined);
        console.log([1, 2]);
        console.log("", "");
        console.log("x", { toString() { throw new Error("no"); } }, "y");
    )"));

    // An argument whose conversion throws is left out, not the whole line.
    EXPECT_EQ (harness.takeLines(),
               (std::vector<LogLine> { info ("a 1 [object Object] function null"), info (""), info ("undefined"),
                                       info ("1,2"), info (""), info ("x y") }));
}

// One console line holds at most 16 KB: the rest is cut at a whole character
// and a note says so, however large the logged string (300 MB once took 50 s
// and 1.2 GB). Error reports are held to the same.
TEST (Context, LongConsoleLinesAreCutWithANote)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (R"(
        console.log("x".repeat(300 * 1024 * 1024));
        console.log("\u20ac".repeat(10000));
        console.log("y".repeat(16384));
        console.log("a".repeat(10000), "b".repeat(10000));
    )"));
    EXPECT_FALSE (harness.runScript ("throw 'z'.repeat(100000);"));

    const std::string note = " [cut: a console line holds at most 16 KB]";
    std::string euros;
    for (int i = 0; i < 16384 / 3; ++i)
        euros += "\xe2\x82\xac";
    EXPECT_EQ (harness.takeLines(),
               (std::vector<LogLine> { info (std::string (16384, 'x') + note), info (euros + note), info (std::string (16384, 'y')),
                                       info (std::string (10000, 'a') + " " + std::string (6383, 'b') + note),
                                       error (std::string (16384, 'z') + note) }));
}

TEST (Context, ConsoleHasOnlyLog)
{
    ScriptHarness harness;
    EXPECT_FALSE (harness.runScript ("console.warn('x');\n"));
    EXPECT_EQ (harness.takeLines(),
               (std::vector<LogLine> { error ("main.js:1:9 TypeError: console.warn is not a function\n"
                                              "console.warn('x');\n"
                                              "        ^\n"
                                              "TypeError: console.warn is not a function\n"
                                              "    at main.js:1:9\n") }));
}

TEST (Context, ErrorReportsOfFailedRuns)
{
    struct Case
    {
        std::string name;
        std::string mainScript;
        std::vector<std::pair<std::string, std::string>> otherFiles;
        std::string report;
    };

    const std::vector<Case> cases {
        { "syntax error", "let x = 1;\nlet y = ;\n", {},
          "main.js:2:9 SyntaxError: Unexpected token ';'\n"
          "let y = ;\n"
          "        ^\n"
          "SyntaxError: Unexpected token ';'\n" },
        { "import that cannot be resolved", "import { a } from \"./nope.js\";\n", {},
          "main.js:1:19 Error: The requested module './nope.js' does not exist\n"
          "import { a } from \"./nope.js\";\n"
          "                  ^^^^^^^^^^^\n"
          "Error: The requested module './nope.js' does not exist\n" },
        { "import of a folder", "import \"./lib\";\n", { { "lib/x.js", "" } },
          "main.js:1:8 Error: The requested module './lib' does not exist\n"
          "import \"./lib\";\n"
          "       ^^^^^^^\n"
          "Error: The requested module './lib' does not exist\n" },
        { "empty imported file", "import \"./empty.js\";\n", { { "empty.js", "" } },
          "main.js:1:8 Error: module resolve: './empty.js' korvane module error\n"
          "import \"./empty.js\";\n"
          "       ^^^^^^^^^^^^\n"
          "Error: module resolve: './empty.js' korvane module error\n" },
        { "top-level Error", "function f() {\n  throw new Error(\"boom\");\n}\nf();\n", {},
          "main.js:2:9 Error: boom\n"
          "  throw new Error(\"boom\");\n"
          "        ^\n"
          "Error: boom\n"
          "    at f (main.js:2:9)\n"
          "    at main.js:4:1\n" },
        { "thrown string", "throw \"just a string\";\n", {}, "just a string\n" },
        { "thrown number", "throw 42;\n", {}, "42\n" },
        { "failure inside an imported module", "import \"./lib.js\";\n", { { "lib.js", "// lib\nnull.x;\n" } },
          "lib.js:2:6 TypeError: Cannot read properties of null (reading 'x')\n"
          "null.x;\n"
          "     ^\n"
          "TypeError: Cannot read properties of null (reading 'x')\n"
          "    at lib.js:2:6\n" },
        { "syntax error inside an imported module", "import \"./lib.js\";\n", { { "lib.js", "export const a = ;\n" } },
          "lib.js:1:18 SyntaxError: Unexpected token ';'\n"
          "export const a = ;\n"
          "                 ^\n"
          "SyntaxError: Unexpected token ';'\n" },
        { "top-level await that never settles", "await new Promise(() => {});\n", {},
          "main.js: evaluation did not complete (a top-level await never settled)\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptHarness harness;
        for (const auto& [path, content] : c.otherFiles)
            harness.write (path, content);

        EXPECT_FALSE (harness.runScript (c.mainScript));
        EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { error (c.report) }));
    }
}

// The main script and its imports are read only from regular files within
// 8 MB: a FIFO (whose read blocked the run, and then the processor's
// destruction) or a device fails the run with a line saying why, and the
// previous graph stays.
TEST (Context, ScriptsAndImportsAreReadOnlyFromRegularFilesWithinTheLimit)
{
    ScriptHarness harness;
    const auto folder = harness.getFolder();
    ASSERT_EQ (mkfifo (folder.getChildFile ("pipe.js").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_EQ (mkfifo (folder.getChildFile ("pipe.mjs").getFullPathName().toRawUTF8(), 0600), 0);
    {
        juce::FileOutputStream big (folder.getChildFile ("big.mjs"));
        ASSERT_TRUE (big.openedOk());
        ASSERT_TRUE (big.setPosition ((juce::int64) korvane::scripting::js::BoundedFileReader::scriptLimitBytes));
        ASSERT_TRUE (big.writeByte (' '));
    }
    ASSERT_TRUE (harness.runScript ("console.log('kept');\n"));
    harness.takeLines();

    EXPECT_FALSE (harness.run (folder.getChildFile ("pipe.js")));
    EXPECT_FALSE (harness.runScript ("import './pipe.mjs';\n"));
    EXPECT_FALSE (harness.runScript ("import '/dev/zero';\n"));
    EXPECT_FALSE (harness.runScript ("import './big.mjs';\n"));
    const auto lines = harness.takeLines();
    ASSERT_EQ (lines.size(), 4u);
    EXPECT_EQ (lines[0], error ("pipe.js: the main script is not a regular file\n"));
    EXPECT_EQ (lines[1].text.rfind ("main.js:1:8 Error: The requested module './pipe.mjs' is not a regular file\n", 0), 0u) << lines[1];
    EXPECT_EQ (lines[2].text.rfind ("main.js:1:8 Error: The requested module '/dev/zero' is not a regular file\n", 0), 0u) << lines[2];
    EXPECT_EQ (lines[3].text.rfind ("main.js:1:8 Error: The requested module './big.mjs' is larger than 8 MB\n", 0), 0u) << lines[3];

    // The last good run's graph plays on.
    EXPECT_NE (harness.getContext().currentGraph, nullptr);
}

TEST (Context, FailedRunKeepsTheCurrentGraph)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript ("korvane.noteOn = function() {};\n"));
    auto* graph = harness.getContext().currentGraph.get();
    ASSERT_NE (graph, nullptr);

    EXPECT_FALSE (harness.runScript ("korvane.noteOff = function() {};\nthrow new Error('no');\n"));
    EXPECT_EQ (harness.getContext().currentGraph.get(), graph);

    // However many runs fail in a row.
    EXPECT_FALSE (harness.runScript ("throw 1;\n"));
    EXPECT_EQ (harness.getContext().currentGraph.get(), graph);
    harness.takeLines();
}

TEST (Context, MissingOrEmptyScriptRunsAndLeavesAnEmptyGraph)
{
    ScriptHarness harness;
    harness.patternIds = { 1, 2, 3 };
    EXPECT_TRUE (harness.run (harness.getFolder().getChildFile ("missing.js")));
    EXPECT_TRUE (harness.patternIds.empty());
    EXPECT_NE (harness.getContext().currentGraph, nullptr);
    EXPECT_TRUE (harness.runScript (""));
    EXPECT_TRUE (harness.takeLines().empty());
}

TEST (Context, RunLimitTerminatesAnEndlessRun)
{
    ScriptHarness harness (ScriptHarness::Limits::product);
    ASSERT_TRUE (harness.runScript ("console.log('first');\n"));
    auto* graph = harness.getContext().currentGraph.get();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE (harness.runScript ("console.log('start');\nwhile (true) {}\n"));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // The limit counts from the start of the run job, so it never acts early;
    // a loaded machine may let it act late, but not by much.
    EXPECT_GE (elapsed, std::chrono::milliseconds (2900));
    EXPECT_LT (elapsed, std::chrono::seconds (60));
    EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { info ("first"), info ("start"), warning ("execution terminated") }));
    EXPECT_EQ (harness.getContext().currentGraph.get(), graph);

    // The termination belonged to that run only.
    EXPECT_TRUE (harness.runScript ("console.log('after');\n"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "after" }));
}

TEST (Context, RunLimitHoldsForARunThatWaitedForTheIsolateLock)
{
    ScriptHarness harness;
    auto& context = harness.getContext();
    context.timeoutThread->timeLimit = 50;
    const auto file = harness.write ("main.js", "while (true) {}\n");

    {
        // The limit passes while the run waits for the lock held here.
        korvane::scripting::js::Context::Scope scope (context);
        context.parse (file, harness.patternIds, true, {});
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
    }

    ASSERT_TRUE (context.waitUntilIdle (60000));
    EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { warning ("execution terminated") }));
}

// The run limit is armed for each run: a run is held to its own 3000 ms, not to
// a limit point an earlier run left behind, and a limit that passed stopped only
// the run it was armed for.
TEST (Context, RunLimitCountsForEachRunFromItsOwnStart)
{
    ScriptHarness harness (ScriptHarness::Limits::product);
    ASSERT_TRUE (harness.runScript ("console.log('quick');\n"));

    // Longer than the limit after the first run began.
    std::this_thread::sleep_for (std::chrono::milliseconds (3500));
    EXPECT_TRUE (harness.runScript ("const end = Date.now() + 500;\nwhile (Date.now() < end) {}\nconsole.log('half a second');\n"));

    EXPECT_FALSE (harness.runScript ("while (true) {}\n"));
    EXPECT_TRUE (harness.runScript ("const end = Date.now() + 500;\nwhile (Date.now() < end) {}\nconsole.log('after the stop');\n"));
    EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { info ("quick"), info ("half a second"), warning ("execution terminated"),
                                                            info ("after the stop") }));
}

TEST (Context, ImportsResolveAgainstTheMainScriptsFolder)
{
    ScriptHarness harness;
    harness.write ("lib/a.js", "import './b.js';\nimport '../shared/x.js';\nconsole.log('a');\n");
    harness.write ("b.js", "console.log('b beside main');\n");
    harness.write ("lib/b.js", "console.log('b beside a');\n");
    harness.write ("../shared/x.js", "console.log('x');\n");
    harness.write ("windows.js", "console.log('backslashes');\n");

    ASSERT_TRUE (harness.runScript ("import './lib/a.js';\nimport '.\\\\windows.js';\n"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "b beside main", "x", "a", "backslashes" }));
}

TEST (Context, BuiltInModuleNamesAndAFileOfTheSameName)
{
    ScriptHarness harness;
    harness.write ("korvane.mjs", "export const fromFile = 'file';\n");
    ASSERT_TRUE (harness.runScript (R"(
        import * as a from "korvane";
        import * as b from "korvane.js";
        import * as c from "korvane.MJS";
        import { fromFile } from "./korvane.mjs";
        console.log(a === b, b === c, typeof a.Graph, typeof a.add, fromFile);
    )"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "true true function function file" }));

    EXPECT_FALSE (harness.runScript ("import 'korvane/korvane';\n"));
    harness.takeLines();
}

// The built-in module stays cached from run to run (edits do not clear the
// cache), yet every run, and every module of the cache, sees that run's members
// through it: its graph above all, which a script reaches as k.graph.
TEST (Context, BuiltInModuleExportsEachRunsOwnMembers)
{
    ScriptHarness harness;
    harness.write ("lib.js", "import * as k from 'korvane';\nexport const graphNow = () => k.graph;\n");
    const auto script = [] (int edit, const char* more = "") {
        return "import * as k from 'korvane';\n"
               "import { graph, add, Pattern } from 'korvane.js';\n"
               "import { graphNow } from './lib.js';\n"
               "const out = k.graph.midiOut;\n"
               "k.add(new k.Pattern({}));\n"
               "globalThis.seen = () => console.log(k.graph === korvane.graph, graph === korvane.graph);\n"
               "console.log(" + std::to_string (edit) + ", k.graph === korvane.graph, graph === korvane.graph, graphNow() === korvane.graph,\n"
               "            out === korvane.graph.midiOut, add === korvane.add, Pattern === korvane.Pattern);\n"
               + more;
    };

    std::vector<std::string> expected;
    for (int edit = 1; edit <= 5; ++edit)
    {
        SCOPED_TRACE (edit);
        // A failed run in between changes nothing for the runs after it.
        if (edit == 3)
            EXPECT_FALSE (harness.runScript (script (edit, "throw 'broken';\n"), false));
        else
            EXPECT_TRUE (harness.runScript (script (edit), edit == 1));
        EXPECT_EQ (harness.patternIds.size(), 1u);

        expected.push_back (std::to_string (edit) + " true true true true true true");
        if (edit == 3)
            expected.push_back ("broken\n");
        EXPECT_EQ (harness.takeTexts(), expected);
        expected.clear();

        // A callback after the run sees the graph that is now current.
        if (edit != 3)
        {
            EXPECT_TRUE (harness.callGlobal ("seen"));
            EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "true true" }));
        }
    }
}

TEST (Context, ModuleCacheKeepsStateUntilARunClearsIt)
{
    ScriptHarness harness;
    harness.write ("counter.js", "export const counter = { n: 0 };\nconsole.log('evaluated');\n");
    const auto main = "import { counter } from './counter.js';\ncounter.n++;\nconsole.log(counter.n);\n";

    ASSERT_TRUE (harness.runScript (main, true));
    ASSERT_TRUE (harness.runScript (main, false));
    ASSERT_TRUE (harness.runScript (main, false));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "evaluated", "1", "2", "3" }));

    ASSERT_TRUE (harness.runScript (main, true));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "evaluated", "1" }));
}

TEST (Context, ModuleThatThrewStaysCachedAndFailing)
{
    ScriptHarness harness;
    harness.write ("bad.js", "console.log('bad evaluated');\nthrow 'bad';\n");
    EXPECT_FALSE (harness.runScript ("import './bad.js';\n", true));
    EXPECT_FALSE (harness.runScript ("import './bad.js';\n", false));
    EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { info ("bad evaluated"), error ("bad\n"), error ("bad\n") }));

    EXPECT_FALSE (harness.runScript ("import './bad.js';\n", true));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "bad evaluated", "bad\n" }));
}

TEST (Context, ModuleWhoseEvaluationWasTerminatedIsImportedAgain)
{
    ScriptHarness harness (ScriptHarness::Limits::product);
    harness.write ("slow.js", "if (! globalThis.seen) { globalThis.seen = true; while (true) {} }\nconsole.log('slow done');\n");
    EXPECT_FALSE (harness.runScript ("import './slow.js';\n", true));
    EXPECT_TRUE (harness.runScript ("import './slow.js';\nconsole.log('main');\n", false));
    EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { warning ("execution terminated"), info ("slow done"), info ("main") }));
}

TEST (Context, DynamicImportIsRefused)
{
    ScriptHarness harness;
    harness.write ("x.js", "console.log('loaded');\n");
    ASSERT_TRUE (harness.runScript ("try { import('./x.js'); } catch (e) { console.log(e.message); }\n"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "Dynamic import is not supported." }));
}

TEST (Context, CallbackIsStoppedAtItsDeadlineAndTheNextOneRuns)
{
    ScriptHarness harness (ScriptHarness::Limits::product);
    // A limit far above the default keeps a busy test machine from stopping "ok".
    ASSERT_TRUE (harness.runScript (R"(
        korvane.Settings.executionTimeout = 1000;
        globalThis.spin = function() { while (true) {} };
        globalThis.ok = function() { console.log("ok"); };
        globalThis.fail = function() { throw new Error("failed"); };
    )"));

    EXPECT_FALSE (harness.callGlobal ("spin"));
    EXPECT_TRUE (harness.callGlobal ("ok"));
    EXPECT_FALSE (harness.callGlobal ("spin"));
    EXPECT_TRUE (harness.callGlobal ("ok"));
    EXPECT_FALSE (harness.callGlobal ("fail"));

    EXPECT_EQ (harness.takeLines(),
               (std::vector<LogLine> { warning ("execution terminated"), info ("ok"), warning ("execution terminated"),
                                       info ("ok"),
                                       error ("main.js:5:40 Error: failed\n"
                                              "        globalThis.fail = function() { throw new Error(\"failed\"); };\n"
                                              "                                       ^\n"
                                              "Error: failed\n"
                                              // Compiled with its module, an anonymous function
                                              // has no name inferred from its assignment.
                                              "    at main.js:5:46\n") }));
}

// A function's first call does not compile it inside the callback's deadline:
// the run compiled the whole module. The callback's body is large enough that
// compiling it takes many times the default 5 ms limit; running it (its branch
// not taken) takes microseconds.
TEST (Context, FirstCallbackAfterARunPaysNoCompilation)
{
    ScriptHarness harness;
    // The product's callback limit; only the run's limit stays relaxed.
    harness.getContext().executionProcess->timeoutScale = 1.0;

    std::string bulk;
    for (int i = 0; i < 40000; ++i)
        bulk += "        y = y * 3 + " + std::to_string (i) + " % 7;\n";
    for (int edit = 0; edit < 2; ++edit)
    {
        SCOPED_TRACE (edit);
        ASSERT_TRUE (harness.runScript ("globalThis.big = function (x = 0) {\n    let y = x;\n    if (x > 1000) {\n" + bulk
                                            + "    }\n    console.log('called', " + std::to_string (edit) + ");\n};\n",
                                        false));
        EXPECT_EQ (harness.getContext().executionProcess->timeout.load(), 5.0);
        EXPECT_TRUE (harness.callGlobal ("big"));
        EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { info ("called " + std::to_string (edit)) }));
    }
}

// With no callback for a while the watcher stops polling, so an idle program
// costs nothing; the next callback wakes it and is still held to its deadline.
TEST (Context, CallbackAfterAQuietSpellIsStillStoppedAtItsDeadline)
{
    ScriptHarness harness (ScriptHarness::Limits::product);
    ASSERT_TRUE (harness.runScript (R"(
        korvane.Settings.executionTimeout = 1000;
        globalThis.spin = function() { while (true) {} };
        globalThis.ok = function() { console.log("ok"); };
    )"));
    auto& process = *harness.getContext().executionProcess;

    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round);
        const auto end = juce::Time::getMillisecondCounter() + 120000;
        while (! process.watcherSleeping.load() && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (10);
        ASSERT_TRUE (process.watcherSleeping.load()) << "the watcher never went to sleep";

        EXPECT_FALSE (harness.callGlobal ("spin"));
        EXPECT_TRUE (harness.callGlobal ("ok"));
    }
    EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { warning ("execution terminated"), info ("ok"),
                                                            warning ("execution terminated"), info ("ok") }));
}

TEST (Context, ExecutionTimeoutSetting)
{
    struct Case
    {
        const char* assignment;
        double timeout;
    };

    // Each row runs after the previous one in the same engine, so a run that
    // assigns nothing keeps the last value.
    const Case cases[] {
        { "", 5 },
        { "korvane.Settings.executionTimeout = 20;", 20 },
        { "", 20 },
        { "korvane.Settings.executionTimeout = '30';", 5 },
        { "korvane.Settings.executionTimeout = 0;", 0 },
        { "korvane.Settings.executionTimeout = -1;", -1 },
        { "korvane.Settings.executionTimeout = NaN;", 5 },
        { "korvane.Settings.executionTimeout = Infinity;", 5 },
        { "korvane.Settings.executionTimeout = 7.5;", 7.5 },
    };

    ScriptHarness harness (ScriptHarness::Limits::product);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.assignment);
        ASSERT_TRUE (harness.runScript (c.assignment));
        EXPECT_EQ (harness.getContext().executionProcess->timeout.load(), c.timeout);
    }

    // With a limit of 0 or below, a callback still running at the watcher's next
    // poll is stopped.
    ASSERT_TRUE (harness.runScript ("korvane.Settings.executionTimeout = 0;\nglobalThis.spin = () => { while (true) {} };\n"));
    EXPECT_FALSE (harness.callGlobal ("spin"));
}

TEST (Context, LatchIsFalseAtTheStartOfEveryRun)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript ("console.log(korvane.Settings.latch);\nkorvane.Settings.latch = true;\n"));
    ASSERT_TRUE (harness.runScript ("console.log(korvane.Settings.latch);\n"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "false", "false" }));
}

TEST (Context, ASecondParseTerminatesTheRunningRun)
{
    ScriptHarness harness;
    auto& context = harness.getContext();
    auto file = harness.write ("main.js", "console.log('looping');\nwhile (true) {}\n");

    std::atomic<int> done { 0 };
    context.parse (file, harness.patternIds, true, [&done] { ++done; });

    // Wait until the first run executes, then edit and parse again.
    for (int i = 0; i < 10000 && harness.takeLines (false).empty(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    file.replaceWithText ("console.log('second');\n");
    const auto start = std::chrono::steady_clock::now();
    context.parse (file, harness.patternIds, false, [&done] { ++done; });
    ASSERT_TRUE (context.waitUntilIdle (120000));

    // Far below the 60 s run limit this harness gives: the parse, not the
    // limit, ended the first run.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (30));
    EXPECT_EQ (done.load(), 1);
    EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { warning ("execution terminated"), info ("second") }));
}

TEST (Context, DestroyedWithARunInFlight)
{
    auto harness = std::make_unique<ScriptHarness>();
    auto file = harness->write ("main.js", "const keep = [];\nwhile (true) { keep.push({}); if (keep.length > 1000) keep.length = 0; }\n");
    harness->getContext().parse (file, harness->patternIds, true, {});
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    // Destruction stops the run instead of waiting for its limit (60 s in this
    // harness), however slow the machine.
    const auto start = std::chrono::steady_clock::now();
    harness.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (30));
}

TEST (Context, TwoProcessorsRunScriptsIndependently)
{
    ScriptHarness first, second;
    ASSERT_TRUE (first.runScript ("globalThis.which = 'first';\nkorvane.Settings.executionTimeout = 11;\nconsole.log(which);\n"));
    ASSERT_TRUE (second.runScript ("console.log(typeof globalThis.which, korvane.Settings.executionTimeout);\n"));

    EXPECT_EQ (first.takeTexts(), (std::vector<std::string> { "first" }));
    EXPECT_EQ (second.takeTexts(), (std::vector<std::string> { "undefined 5" }));
    EXPECT_NE (first.getContext().isolate, second.getContext().isolate);
}

TEST (Context, ResolveFile)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (""));
    auto& context = harness.getContext();
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto folder = harness.getFolder();

    const std::vector<std::pair<juce::String, juce::File>> cases {
        { "", juce::File() },
        { "sounds\\kick.wav", folder.getChildFile ("sounds/kick.wav") },
        { "kick.wav", folder.getChildFile ("kick.wav") },
        { "../up.wav", folder.getParentDirectory().getChildFile ("up.wav") },
        { "~/kick.wav", home.getChildFile ("kick.wav") },
        { "~a.wav", home.getChildFile ("a.wav") },
        { "~~/a.wav", home.getChildFile ("a.wav") },
        { "/abs/path.wav", juce::File ("/abs/path.wav") },
        { "/abs\\win.wav", juce::File ("/abs/win.wav") },
    };

    for (const auto& [path, expected] : cases)
        EXPECT_EQ (context.resolveFile (path).getFullPathName(), expected.getFullPathName()) << path;
}

// A newer parse stops the run at whatever moment it is in. Stopped the moment
// its evaluation begins, before the engine has taken up the main module, the
// stop once aborted the whole process; every such run now ends as stopped.
TEST (Context, StressARunStoppedAsItsEvaluationBeginsEndsAsStopped)
{
    ScriptHarness harness;
    auto& context = harness.getContext();
    auto file = harness.write ("main.js", "while (true) {}\n");

    constexpr int runs = 300;
    uint32_t last = 0;
    for (int i = 0; i < runs; ++i)
    {
        // Each parse stops the run before it, which began evaluating just now.
        context.parse (file, harness.patternIds, false, {});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (120);
        auto run = context.getEvaluatingRun();
        for (; run == 0 || run == last; run = context.getEvaluatingRun())
            ASSERT_LT (std::chrono::steady_clock::now(), end) << "run " << i << " never began its evaluation";
        last = run;
    }
    file.replaceWithText ("console.log('last');\n");
    context.parse (file, harness.patternIds, false, {});
    ASSERT_TRUE (context.waitUntilIdle (120000));

    std::vector<LogLine> expected (runs, warning ("execution terminated"));
    expected.push_back (info ("last"));
    EXPECT_EQ (harness.takeLines(), expected);
}
