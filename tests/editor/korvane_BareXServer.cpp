#include <dlfcn.h>
#include <initializer_list>

namespace
{
// The virtual display of the tests runs no window manager, so nobody has
// named the window manager's atoms yet; the framework takes them only when
// they exist, then sets and reads window properties with atom 0 for every
// window it puts on the desktop, and the X server ends the program. Naming
// them before the framework opens the display keeps it going. The connection
// stays open: the server forgets its atoms when its last client leaves.
struct NameWindowManagerAtom
{
    NameWindowManagerAtom()
    {
        auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (x11 == nullptr)
            return;

        using OpenDisplay = void* (*) (const char*);
        using InternAtom = unsigned long (*) (void*, const char*, int);
        auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
        auto internAtom = reinterpret_cast<InternAtom> (dlsym (x11, "XInternAtom"));

        if (openDisplay != nullptr && internAtom != nullptr)
            if ((display = openDisplay (nullptr)) != nullptr)
                for (auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                                    "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
                    internAtom (display, name, 0);
    }

    void* display = nullptr;
};

const NameWindowManagerAtom nameWindowManagerAtom;
} // namespace
