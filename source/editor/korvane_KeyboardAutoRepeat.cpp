// The framework's display connection, with the X headers it keeps to itself.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/korvane_KeyboardAutoRepeat.h"

#if JUCE_LINUX || JUCE_BSD
 #include <dlfcn.h>
#endif

namespace korvane
{
void KeyboardAutoRepeat::repeatAsPressesOnly()
{
   #if JUCE_LINUX || JUCE_BSD
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    static ::Display* done = nullptr;
    if (display == nullptr || display == done)
        return;

    // The framework opens libX11 at run time, privately: the symbol comes from
    // the library it loaded.
    using SetDetectableAutoRepeat = Bool (*) (::Display*, Bool, Bool*);
    auto* library = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr)
        return;

    if (auto* setDetectable = reinterpret_cast<SetDetectableAutoRepeat> (dlsym (library, "XkbSetDetectableAutoRepeat")))
    {
        juce::XWindowSystemUtilities::ScopedXLock xLock;
        Bool supported = False;
        setDetectable (display, True, &supported);
        done = display;
    }
    dlclose (library);
   #endif
}
} // namespace korvane
