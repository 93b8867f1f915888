#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace korvane::test
{
// Long enough for anything a loaded machine does; it only ends a broken wait.
constexpr int generousMs = 120000;

// Checks the condition every 20 ms until it holds; false when it never did.
bool waitFor (const std::function<bool()>& condition, int limitMs = generousMs);

// A process started with fork and exec, so that its exit status and its
// process id are the caller's own; killed by that id when it goes.
class Process
{
public:
    // quiet: its output goes to /dev/null. environment: "NAME=value" entries
    // the child gets on top of ours. output: a file that gets its output
    // instead; errors: a file of its own for the error output (else with output).
    explicit Process (const juce::StringArray& args, bool quiet = false, const juce::StringArray& environment = {},
                      const juce::File& output = {}, const juce::File& errors = {});
    ~Process();

    bool isRunning();

    // The exit code, or -1 when it ended by a signal or did not end in time.
    int waitForExit (int limitMs = generousMs);

    // Asks it to end (SIGTERM) and waits for it.
    void stop();

    // The signal that ended it, 0 when it exited or still runs.
    int getTerminatingSignal() const;
    bool dumpedCore() const;

    pid_t pid = -1;
    std::optional<int> exitStatus;
};

// Runs a program to its end and gives what it wrote.
juce::String runAndRead (const juce::StringArray& args);

// A JACK dummy server of its own name (with this process's id in it), at
// 44100 Hz and 512 samples; JACK_DEFAULT_SERVER names it from then on.
// serverOptions go to jackd before the driver's.
class JackServer
{
public:
    explicit JackServer (const juce::String& purpose, const juce::StringArray& serverOptions = {});
    ~JackServer();

    // What jack_lsp lists.
    juce::String ports() const;

    juce::String name;
    std::unique_ptr<Process> server;
    bool running = false;
};

// Processor time in seconds of a process and its living descendants, with the
// children they have already waited for.
double cpuSecondsOfProcessTree (pid_t root);
} // namespace korvane::test
