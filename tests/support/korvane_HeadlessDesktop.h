#pragma once

#include "support/korvane_FakeInput.h"
#include "support/korvane_TestProcesses.h"
#include "support/korvane_VirtualDisplay.h"

#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>

#include <functional>
#include <optional>

namespace korvane::test
{
using WindowInfo = TopLevelWindow;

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
    // The same, to the shown top-level window of that title as it is now: the
    // framework may give a shown window a new one, for example when it changes
    // its title bar.
    void requestClose (const juce::String& title);

    // The window's pixels, 0xAARRGGBB, with opaque alpha.
    std::function<juce::uint32 (int, int)> capture (const WindowInfo& window);

    // The text a program put on the clipboard, as a paste asks for it; none
    // when no program holds the clipboard or none answered in time.
    std::optional<juce::String> readClipboard (int limitMs = 5000);
    // Takes the clipboard from whoever holds it: it holds nothing until a
    // program copies again.
    void emptyClipboard();

    // The text a program shows where the point is, as a user copies it: a click
    // there, Ctrl+A, Ctrl+C and a paste. Empty when nothing was copied after a
    // few tries (an empty text copies nothing). A program may keep its claim on
    // the clipboard unsent for a while: each try waits for it.
    juce::String copyTextAt (FakeInput& input, juce::Point<int> screenPosition, int tries = 3, int limitMs = 5000);

    Display* display = nullptr;

private:
    Window requestor = 0;
    int pasteRequests = 0;
};
} // namespace korvane::test
