#include "support/korvane_VirtualDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
} // namespace korvane::test
