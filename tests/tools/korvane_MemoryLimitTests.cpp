#include "script/korvane_Context.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
using korvane::scripting::js::Context;

// The address-space limit a host or container may set (`ulimit -v 6000000`).
constexpr rlim_t hostAddressLimit = (rlim_t) 6000000 * 1024;

struct Outcome
{
    bool exited = false; // false: ended by a signal
    int status = -1;     // exit code, or signal number
    std::string output;
    long peakResidentKb = 0;
};

// Runs korvane-run in a child process, optionally under an address-space
// limit, and collects its standard output, how it ended and its peak resident
// memory.
Outcome runRunner (const std::vector<std::string>& arguments, rlim_t addressLimit)
{
    std::vector<std::string> words { KORVANE_RUNNER };
    words.insert (words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);

    int pipeEnds[2];
    if (pipe (pipeEnds) != 0)
        return {};

    const auto pid = fork();
    if (pid == 0)
    {
        // Only async-signal-safe calls between fork and exec.
        dup2 (pipeEnds[1], STDOUT_FILENO);
        close (pipeEnds[0]);
        close (pipeEnds[1]);
        if (addressLimit != 0)
        {
            const rlimit limit { addressLimit, addressLimit };
            setrlimit (RLIMIT_AS, &limit);
        }
        execv (argv[0], argv.data());
        _exit (127);
    }

    close (pipeEnds[1]);
    Outcome outcome;
    char chunk[4096];
    for (ssize_t n; (n = read (pipeEnds[0], chunk, sizeof (chunk))) != 0;)
        if (n > 0)
            outcome.output.append (chunk, (size_t) n);
    close (pipeEnds[0]);

    int status = 0;
    rusage usage {};
    if (pid < 0 || wait4 (pid, &status, 0, &usage) != pid)
        return outcome;

    outcome.exited = WIFEXITED (status);
    outcome.status = outcome.exited ? WEXITSTATUS (status) : WTERMSIG (status);
    outcome.peakResidentKb = usage.ru_maxrss;
    return outcome;
}

juce::File write (const juce::String& name, const juce::String& content)
{
    auto dir = juce::File (korvane::test::testRoot().string()).getChildFile ("memory");
    dir.createDirectory();
    auto file = dir.getChildFile (name);
    file.replaceWithText (content);
    return file;
}

bool contains (const std::string& text, const std::string& piece) { return text.find (piece) != std::string::npos; }

const std::string outOfMemory = "[error] script stopped: out of memory (limit 1024 MB)";
const std::string bufferRefused = "RangeError: Array buffer allocation failed";

struct HostileCase
{
    std::string name;
    std::string body;
    std::string errorLine;
};

const std::vector<HostileCase> hostileCases {
    { "typed arrays", "const a = []; for (;;) a.push(new Float64Array(1 << 20));", bufferRefused },
    { "arrays of doubles", "const a = []; for (;;) a.push(new Array(1 << 16).fill(0.5));", outOfMemory },
    { "objects", "const a = []; for (let i = 0;; ++i) a.push({ i, name: 'n' + i, next: null });", outOfMemory },
    { "string doubling", "let s = 'korvane'; for (;;) s += s;", "RangeError: Invalid string length" },
    { "one 8 GB buffer", "new ArrayBuffer(8 * 1024 * 1024 * 1024);", bufferRefused },
};

enum class Where
{
    run,
    callback
};

struct Setting
{
    Where where;
    bool limited;
};

class MemoryLimits : public testing::TestWithParam<Setting>
{
};

std::string settingName (const testing::TestParamInfo<Setting>& info)
{
    return std::string (info.param.where == Where::run ? "Run" : "Callback")
         + (info.param.limited ? "UnderAddressLimit" : "Unlimited");
}
} // namespace

// Each hostile script ends with its error line and leaves the process alive, and
// a good script run afterwards succeeds. Prints each case's peak resident memory.
TEST_P (MemoryLimits, HostileScriptsEndWithAnErrorAndTheProcessGoesOn)
{
    const auto [where, limited] = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves terabytes of address space up front.
    if (limited)
        GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
    const auto addressLimit = limited ? hostAddressLimit : 0;

    const auto good = write ("good.js", "console.log('fine');\n");
    const auto idle = runRunner ({ good.getFullPathName().toStdString() }, addressLimit);
    ASSERT_TRUE (idle.exited && idle.status == 0) << idle.output;

    // What both limits together let the scripts hold, over the process's own needs.
    const auto boundKb = idle.peakResidentKb
                       + (long) ((Context::heapLimitBytes + Context::heapHeadroomBytes + Context::arrayBufferBudgetBytes) / 1024)
                       + 128 * 1024;

    for (const auto& hostile : hostileCases)
    {
        SCOPED_TRACE (hostile.name);
        const auto main = write ("main.js", where == Where::run
                                                ? hostile.body
                                                : "korvane.Settings.executionTimeout = 600000;\n"
                                                  "korvane.noteOn = () => { " + hostile.body + " };\n");

        std::vector<std::string> arguments;
        if (where == Where::callback)
            arguments = { "--render", "0.05", "--event", "0:903c64" };
        arguments.insert (arguments.end(), { "--again", good.getFullPathName().toStdString(), main.getFullPathName().toStdString() });

        const auto outcome = runRunner (arguments, addressLimit);
        std::printf ("peak resident memory, %s, %s: %ld MB\n", settingName ({ GetParam(), 0 }).c_str(),
                     hostile.name.c_str(), outcome.peakResidentKb / 1024);

        ASSERT_TRUE (outcome.exited) << "signal " << outcome.status << "\n" << outcome.output;
        EXPECT_EQ (outcome.status, 0) << outcome.output;
        EXPECT_TRUE (contains (outcome.output, "[info] fine\n")) << outcome.output;
        EXPECT_LT (outcome.peakResidentKb, boundKb);

        // A run has 3 s; on a slow machine that limit may stop it before memory
        // or the buffer budget runs out, which ends the run just as well.
        const auto stoppedByTime = where == Where::run && contains (outcome.output, "[warning] execution terminated");
        EXPECT_TRUE (contains (outcome.output, hostile.errorLine) || stoppedByTime) << outcome.output;
    }
}

INSTANTIATE_TEST_SUITE_P (Runner, MemoryLimits,
                          testing::Values (Setting { Where::run, false }, Setting { Where::callback, false },
                                           Setting { Where::run, true }, Setting { Where::callback, true }),
                          settingName);

// A run that fails for memory ends korvane-run with exit code 1, never a signal.
TEST (MemoryLimits, AFailedRunExitsWithOne)
{
    const auto main = write ("huge.js", "new ArrayBuffer(8 * 1024 * 1024 * 1024);\n");
#if defined(__SANITIZE_ADDRESS__)
    const rlim_t addressLimit = 0;
#else
    const auto addressLimit = hostAddressLimit;
#endif
    const auto outcome = runRunner ({ main.getFullPathName().toStdString() }, addressLimit);
    ASSERT_TRUE (outcome.exited) << "signal " << outcome.status;
    EXPECT_EQ (outcome.status, 1);
    EXPECT_TRUE (contains (outcome.output, bufferRefused)) << outcome.output;
}
