/*
 * Prepares and inspects an X display for window tests. One part creates window-manager atoms and
 * holds a connection so they last; another searches the root's children for a window by title; the
 * third forks Xvfb, blocks until the server reports its number through a pipe, and ends it with
 * the object.
 */
#include "support/korvane_VirtualDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::test
{
void provideWindowManagerAtoms()
{
    // Closed when the program ends.
    struct Connection
    {
        ~Connection()
        {
            if (display != nullptr)
                XCloseDisplay (display);
        }
        Display* display = nullptr;
    };
    static Connection connection;
    // Runs once per program: without a display, done still becomes true and later calls do not try
    // again.
    static const bool done = []
    {
        // Kept open: a virtual display resets, forgetting its atoms, when its
        // last client leaves.
        connection.display = XOpenDisplay (nullptr);
        if (connection.display != nullptr)
            internWindowManagerAtoms (connection.display);
        return true;
    }();
    (void) done;
}

void internWindowManagerAtoms (Display* display)
{
    const char* names[] = { "KWM_WIN_DECORATION", "WM_CHANGE_STATE", "WM_DELETE_WINDOW", "WM_PROTOCOLS", "WM_STATE",
                            "WM_TAKE_FOCUS", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS",
                            "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN",
                            "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE",
                            "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WORKAREA", "_WIN_HINTS" };
    // The last argument, only_if_exists, is 0, so a missing atom is created.
    for (auto* name : names)
        XInternAtom (display, name, 0);
}

std::optional<TopLevelWindow> findTopLevelWindow (Display* display, const juce::String& title)
{
    Window root = DefaultRootWindow (display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::optional<TopLevelWindow> found;
    if (XQueryTree (display, root, &root, &parent, &children, &count) == 0)
        return found;

    // Only direct children of the root are looked at, from the bottom of the stack up, so of two
    // shown windows with one title the lower wins.
    for (unsigned int i = 0; i < count && ! found; ++i)
    {
        // The framework writes the title as UTF-8 text, which XFetchName does not read.
        XTextProperty property {};
        XWindowAttributes attributes {};
        if (XGetWMName (display, children[i], &property) && property.value != nullptr)
        {
            const juce::String name (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (property.value)));
            if (name == title && XGetWindowAttributes (display, children[i], &attributes) && attributes.map_state == IsViewable)
                found = TopLevelWindow { children[i], { attributes.x, attributes.y, attributes.width, attributes.height } };
            XFree (property.value);
        }
    }
    if (children != nullptr)
        XFree (children);
    return found;
}

PrivateDisplay::PrivateDisplay()
{
    int fds[2];
    if (pipe (fds) != 0)
        return;

    // The server writes its number into the pipe it inherits once it takes connections.
    const auto fd = std::to_string (fds[1]);
    pid = fork();
    if (pid == 0)
    {
        // The signal comes when the forking thread ends, not just the process, so create this
        // object on a thread that outlives its use.
        prctl (PR_SET_PDEATHSIG, SIGTERM);
        close (fds[0]);
        execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", (char*) nullptr);
        _exit (127);
    }
    // While the parent held a write end, read would not see the end of the pipe, and a server that
    // died early would leave the loop waiting forever.
    close (fds[1]);

    std::string number;
    char c = 0;
    for (;;)
    {
        const auto got = pid > 0 ? read (fds[0], &c, 1) : 0;
        if (got < 0 && errno == EINTR)
            continue;
        // The number ends at the newline: 99 and a newline give the name :99. After a failed fork
        // got is 0, so the loop ends at once and the name stays empty.
        if (got <= 0 || c == '\n')
            break;
        number.push_back (c);
    }
    close (fds[0]);

    if (! number.empty())
        name = ":" + juce::String (number);
}

PrivateDisplay::~PrivateDisplay()
{
    if (pid > 0)
    {
        kill (pid, SIGTERM);
        while (waitpid (pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
}
} // namespace korvane::test
