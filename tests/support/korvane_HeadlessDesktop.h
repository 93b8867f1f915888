#pragma once

#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace korvane::test
{
// Far above what any machine needs: it only ends a broken test.
constexpr int generousMs = 120000;

// Polls the condition until it holds; false when it never did in time.
bool waitFor (const std::function<bool()>& condition, int limitMs = generousMs);

// A process started with fork and exec, so that its exit status and its
// process id are the test's own; killed by that id when it is still running
// at the end.
class Process
{
public:
    // `quiet` sends its output to /dev/null; otherwise the output goes to the
    // files given, or stays the test's own. `environment` ("NAME=value") is
    // added to the test's own.
    explicit Process (const juce::StringArray& args, bool quiet = false, const juce::File& output = {},
                      const juce::File& errors = {}, const juce::StringArray& environment = {});
    ~Process();

    bool isRunning();
    // The exit code, or -1 when it ended by a signal or did not end in time.
    int waitForExit (int limitMs = generousMs);
    // Asks it to end with SIGTERM and waits.
    void stop();

    // The signal that ended it, 0 when it exited or still runs.
    int getTerminatingSignal() const;
    bool dumpedCore() const;

    pid_t pid = -1;
    std::optional<int> exitStatus;
};

// Runs a program to its end and gives its output.
juce::String runAndRead (const juce::StringArray& args);

// A JACK dummy server named after the test; the test's clients reach it
// through JACK_DEFAULT_SERVER, which this sets.
class JackServer
{
public:
    explicit JackServer (const juce::String& testName);
    ~JackServer();

    juce::String ports() const;

    juce::String name;
    std::unique_ptr<Process> server;
    bool running = false;
};

struct WindowInfo
{
    Window id = 0;
    juce::Rectangle<int> bounds;
};

// Talks to the virtual display as a user's desktop would.
class Desktop
{
public:
    Desktop();
    ~Desktop();

    // A shown top-level window of that title.
    std::optional<WindowInfo> findWindow (const juce::String& title);

    // The window once it is shown at the size the test expects (it is mapped
    // before the program has placed it); the last one seen when it never is.
    std::optional<WindowInfo> waitForWindow (const juce::String& title, juce::Point<int> minimumSize);

    // The window once it has exactly these bounds (it is shown at its default
    // size first, then placed); the last one seen when it never has.
    std::optional<WindowInfo> waitForWindowAt (const juce::String& title, juce::Rectangle<int> bounds);

    // A shown window of exactly that size anywhere below `parent`, with its
    // bounds relative to `parent`.
    std::optional<WindowInfo> findDescendant (Window parent, juce::Point<int> size);

    // What the close button of a window manager sends.
    void requestClose (Window window);

    // The window's pixels, 0xAARRGGBB, with opaque alpha.
    std::function<juce::uint32 (int, int)> capture (const WindowInfo& window);

    Display* display = nullptr;
};
} // namespace korvane::test
