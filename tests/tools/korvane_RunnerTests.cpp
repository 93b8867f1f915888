#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace
{
struct Result
{
    int exitCode;
    juce::String output;
};

// Runs korvane-run with the arguments (in the test's folder) and collects its
// standard output.
Result runRunner (const juce::StringArray& arguments)
{
    juce::StringArray command { KORVANE_RUNNER };
    command.addArray (arguments);

    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return { -1, {} };

    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    return { (int) process.getExitCode(), output };
}

juce::File folder()
{
    auto dir = juce::File (korvane::test::testRoot().string()).getChildFile ("runner");
    dir.createDirectory();
    return dir;
}

juce::File write (const juce::String& name, const juce::String& content)
{
    auto file = folder().getChildFile (name);
    file.replaceWithText (content);
    return file;
}
} // namespace

TEST (Runner, ExitCodesAndLogLines)
{
    const auto ok = write ("ok.js", "console.log('hello', 1);\n");
    const auto broken = write ("broken.js", "throw 'no';\n");

    const auto good = runRunner ({ ok.getFullPathName() });
    EXPECT_EQ (good.exitCode, 0);
    EXPECT_EQ (good.output, "[info] hello 1\n");

    const auto bad = runRunner ({ broken.getFullPathName() });
    EXPECT_EQ (bad.exitCode, 1);
    EXPECT_EQ (bad.output, "[error] no\n");

    EXPECT_EQ (runRunner ({}).exitCode, 2);
    EXPECT_EQ (runRunner ({ "--nonsense", ok.getFullPathName() }).exitCode, 2);
    EXPECT_EQ (runRunner ({ "--event", "0:90", ok.getFullPathName() }).exitCode, 2);
}

TEST (Runner, AgainKeepsImportedModules)
{
    write ("counter.js", "export const counter = { n: 0 };\n");
    const auto main = write ("main.js", "import { counter } from './counter.js';\nconsole.log(++counter.n);\n");
    const auto next = write ("next.js", "import { counter } from './counter.js';\nconsole.log('again', ++counter.n);\n");
    const auto fails = write ("fails.js", "throw 'late';\n");

    const auto result = runRunner ({ "--again", next.getFullPathName(), main.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output, "[info] 1\n[info] again 2\n");

    // The exit code is the last run's.
    write ("main.js", "console.log('first');\n");
    EXPECT_EQ (runRunner ({ "--again", fails.getFullPathName(), main.getFullPathName() }).exitCode, 1);
}

TEST (Runner, RenderPrintsTheOutputMidi)
{
    // The runner applies the product's limits; a loaded machine needs room.
    const auto main = write ("render.js", R"(
        korvane.Settings.executionTimeout = 1000;
        const u = new korvane.AudioUnit("u");
        u.id;
        korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[u, [new korvane.Note(60, 100), { gain: 0.5 }]]]), 4, 2) }));
    )");

    const auto result = runRunner ({ "--render", "0.3", "--bpm", "120", "--block", "100", "--event", "1000:903c64",
                                     main.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output, "@1000 4294967294 ff0100 gain=0.5\n@1000 4294967294 903c64\n"
                              "@12025 0 ff0100 gain=0.5\n@12025 4294967294 803c64\n");

    const auto broken = write ("render-broken.js", "throw 'no';\n");
    EXPECT_EQ (runRunner ({ "--render", "0.1", broken.getFullPathName() }).exitCode, 1);
}
