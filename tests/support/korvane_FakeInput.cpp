/*
 * Plays mouse and keyboard input into the X server through the XTest extension, over a connection
 * each object opens for itself and closes at its end. Each action queues its events in order and
 * then flushes, as Xlib may otherwise keep them in its buffer. The flush does not wait for the
 * server or for a window to handle them. Held buttons and keys stay down until the matching
 * release call.
 */
#include "support/korvane_FakeInput.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvane::test
{
// These are key symbols, not keycodes; the keycode is looked up at each event from the keyboard
// mapping.
const unsigned long FakeInput::control = XK_Control_L, FakeInput::shift = XK_Shift_L, FakeInput::escape = XK_Escape,
                    FakeInput::equal = XK_equal, FakeInput::minus = XK_minus, FakeInput::up = XK_Up, FakeInput::right = XK_Right,
                    FakeInput::enter = XK_Return, FakeInput::backspace = XK_BackSpace;

namespace
{
Display* x (void* display) { return static_cast<Display*> (display); }
} // namespace

FakeInput::FakeInput() : display (XOpenDisplay (nullptr)) {}

FakeInput::~FakeInput()
{
    if (display != nullptr)
        XCloseDisplay (x (display));
}

void FakeInput::click (juce::Point<int> position)
{
    // Screen -1 means the screen the pointer is on. The move comes first so that the button goes
    // down at the new position.
    XTestFakeMotionEvent (x (display), -1, position.x, position.y, 0);
    XTestFakeButtonEvent (x (display), 1, True, 0);
    XTestFakeButtonEvent (x (display), 1, False, 0);
    XFlush (x (display));
}

void FakeInput::move (juce::Point<int> position)
{
    XTestFakeMotionEvent (x (display), -1, position.x, position.y, 0);
    XFlush (x (display));
}

void FakeInput::holdButton (juce::Point<int> position)
{
    XTestFakeMotionEvent (x (display), -1, position.x, position.y, 0);
    XTestFakeButtonEvent (x (display), 1, True, 0);
    XFlush (x (display));
}

void FakeInput::releaseButton()
{
    XTestFakeButtonEvent (x (display), 1, False, 0);
    XFlush (x (display));
}

void FakeInput::press (unsigned long key, std::initializer_list<unsigned long> modifiers)
{
    auto* d = x (display);
    // Modifiers go down before the key and come up after it, so the key's press and release both
    // happen with them held.
    for (auto m : modifiers)
        XTestFakeKeyEvent (d, XKeysymToKeycode (d, m), True, 0);
    XTestFakeKeyEvent (d, XKeysymToKeycode (d, key), True, 0);
    XTestFakeKeyEvent (d, XKeysymToKeycode (d, key), False, 0);
    for (auto m : modifiers)
        XTestFakeKeyEvent (d, XKeysymToKeycode (d, m), False, 0);
    XFlush (d);
}

void FakeInput::holdKey (unsigned long key)
{
    auto* d = x (display);
    XTestFakeKeyEvent (d, XKeysymToKeycode (d, key), True, 0);
    XFlush (d);
}

void FakeInput::releaseKey (unsigned long key)
{
    auto* d = x (display);
    XTestFakeKeyEvent (d, XKeysymToKeycode (d, key), False, 0);
    XFlush (d);
}

bool FakeInput::repeatsHeldKeys() const
{
    XKeyboardState state {};
    XGetKeyboardControl (x (display), &state);
    return state.global_auto_repeat == AutoRepeatModeOn;
}

void FakeInput::type (const char* text)
{
    auto* d = x (display);
    for (auto* c = text; *c != 0; ++c)
    {
        // Printable ASCII characters are their own key symbols; those on a
        // key's second level ("(", capitals) are typed with Shift held.
        const auto symbol = *c == ' ' ? (KeySym) XK_space : (KeySym) (unsigned char) *c;
        const auto code = XKeysymToKeycode (d, symbol);
        // On a US layout "(" shares a key with "9": level 0 gives "9" and level 1 gives "(", so
        // Shift is needed. For "a" level 0 already matches.
        const bool shifted = code != 0 && XkbKeycodeToKeysym (d, code, 0, 0) != symbol && XkbKeycodeToKeysym (d, code, 0, 1) == symbol;
        if (shifted)
            press (symbol, { XK_Shift_L });
        else
            press (symbol);
    }
}
} // namespace korvane::test
