#include "support/korvane_VirtualDisplay.h"

#include <X11/Xlib.h>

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
    static const bool done = []
    {
        const char* names[] = { "KWM_WIN_DECORATION", "WM_CHANGE_STATE", "WM_DELETE_WINDOW", "WM_PROTOCOLS", "WM_STATE",
                                "WM_TAKE_FOCUS", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS",
                                "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN",
                                "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE",
                                "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WORKAREA", "_WIN_HINTS" };
        // Kept open: a virtual display resets, forgetting its atoms, when its
        // last client leaves.
        connection.display = XOpenDisplay (nullptr);
        if (connection.display != nullptr)
            for (auto* name : names)
                XInternAtom (connection.display, name, 0);
        return true;
    }();
    (void) done;
}
} // namespace korvane::test
