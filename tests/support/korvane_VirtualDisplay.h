#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <sys/types.h>

// Xlib's display, named without <X11/Xlib.h>, whose names clash with JUCE's.
struct _XDisplay;

namespace korvane::test
{
// A virtual display has no window manager, so the window-manager atoms that
// the framework looks up (without making them) when it moves, shows or
// decorates a window do not exist there, and the requests that name them fail.
// This makes them once and keeps a connection open, so they last.
void provideWindowManagerAtoms();

// Makes those atoms on a connection of the caller's (they last while it is open).
void internWindowManagerAtoms (_XDisplay* display);

struct TopLevelWindow
{
    unsigned long id = 0;
    juce::Rectangle<int> bounds;
};

// The shown top-level window with this title (read as the UTF-8 text the
// framework writes), if there is one.
std::optional<TopLevelWindow> findTopLevelWindow (_XDisplay* display, const juce::String& title);

// Xvfb on a display number the server picks itself, for programs that run
// outside scripts/with-display.sh (the benchmarks, a test program started by hand). It ends
// with this object, or with the program however that ends.
class PrivateDisplay
{
public:
    PrivateDisplay();
    ~PrivateDisplay();

    // Empty when no server could be started.
    const juce::String& getName() const noexcept { return name; }
    pid_t getPid() const noexcept { return pid; }

private:
    pid_t pid = 0;
    juce::String name;

    JUCE_DECLARE_NON_COPYABLE (PrivateDisplay)
};
} // namespace korvane::test
