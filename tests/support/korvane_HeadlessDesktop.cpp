/*
 * Finds windows on an X display, waits for them, closes them, reads their pixels and pastes from
 * them, all over the one connection that the constructor opens and the destructor closes. Lookups
 * start from a title, and the WindowInfo they give feeds the close, capture and descendant calls.
 * Requests that get no reply are flushed at once, since Xlib would otherwise keep them in its
 * buffer. Clipboard reads share a hidden window and a request counter that live as long as the
 * object.
 */
#include "support/korvane_HeadlessDesktop.h"

#include <X11/Xutil.h>

#include <memory>
#include <vector>

namespace korvane::test
{
// Xlib keeps one error handler for the whole process, and its default one ends the program. With
// this one in place a failed request shows only in what the call returns.
Desktop::Desktop()
{
    provideWindowManagerAtoms();
    // A window may go between listing it and asking about it.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    display = XOpenDisplay (nullptr);
}

Desktop::~Desktop()
{
    if (display != nullptr)
    {
        if (requestor != 0)
            XDestroyWindow (display, requestor);
        XCloseDisplay (display);
    }
}

namespace
{
// Copies the list so that Xlib's own can be freed before a caller recurses. A failed query, such
// as one for a window already gone, gives an empty list.
std::vector<Window> childrenOf (Display* display, Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree (display, window, &root, &parent, &children, &count) != 0)
        result.assign (children, children + count);
    if (children != nullptr)
        XFree (children);
    return result;
}
} // namespace

std::optional<WindowInfo> Desktop::findWindow (const juce::String& title)
{
    return findTopLevelWindow (display, title);
}

std::optional<WindowInfo> Desktop::waitForWindow (const juce::String& title, juce::Point<int> minimumSize)
{
    // Each poll overwrites `found`, so after a timeout it holds the last lookup, whatever its
    // size. A caller that depends on the size has to check it.
    std::optional<WindowInfo> found;
    waitFor ([&]
    {
        found = findWindow (title);
        return found && found->bounds.getWidth() >= minimumSize.x && found->bounds.getHeight() >= minimumSize.y;
    });
    return found;
}

std::optional<WindowInfo> Desktop::waitForWindowAt (const juce::String& title, juce::Rectangle<int> bounds)
{
    std::optional<WindowInfo> found;
    waitFor ([&]
    {
        found = findWindow (title);
        return found && found->bounds == bounds;
    });
    return found;
}

// Searches depth first and returns the first match. Offsets add up on the way back: a match at (5,
// 5) in a child that lies at (10, 20) is reported at (15, 25).
std::optional<WindowInfo> Desktop::findDescendant (Window parent, juce::Point<int> size)
{
    for (auto child : childrenOf (display, parent))
    {
        XWindowAttributes attributes {};
        // A window is viewable only when all its ancestors are mapped, so skipping an unviewable
        // child loses no shown window below it.
        if (! XGetWindowAttributes (display, child, &attributes) || attributes.map_state != IsViewable)
            continue;

        int x = 0, y = 0;
        Window ignored = 0;
        XTranslateCoordinates (display, child, parent, 0, 0, &x, &y, &ignored);
        if (attributes.width == size.x && attributes.height == size.y)
            return WindowInfo { child, { x, y, attributes.width, attributes.height } };

        if (auto found = findDescendant (child, size))
            return WindowInfo { found->id, found->bounds.translated (x, y) };
    }
    return std::nullopt;
}

// With an empty event mask the server delivers the event to the client that created the window. It
// is only a request: the window may still be there when this returns.
void Desktop::requestClose (Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", 0);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", 0);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (display, window, False, NoEventMask, &event);
    XFlush (display);
}

void Desktop::requestClose (const juce::String& title)
{
    if (auto window = findWindow (title))
        requestClose (window->id);
}

// Takes the picture once; the returned function reads that copy, however the window changes later.
// The shared pointer keeps the image alive for every copy of the function, and its deleter runs
// even for a null image, hence the check in it.
std::function<juce::uint32 (int, int)> Desktop::capture (const WindowInfo& window)
{
    auto* image = XGetImage (display, window.id, 0, 0, (unsigned) window.bounds.getWidth(),
                             (unsigned) window.bounds.getHeight(), AllPlanes, ZPixmap);
    auto shared = std::shared_ptr<XImage> (image, [] (XImage* i) { if (i != nullptr) XDestroyImage (i); });
    return [shared] (int x, int y) -> juce::uint32
    {
        // 0 has no alpha, so a point outside the image differs from a captured black pixel,
        // 0xff000000.
        if (shared == nullptr || x < 0 || y < 0 || x >= shared->width || y >= shared->height)
            return 0;
        return 0xff000000u | (juce::uint32) (XGetPixel (shared.get(), x, y) & 0xffffff);
    };
}
void Desktop::emptyClipboard()
{
    XSetSelectionOwner (display, XInternAtom (display, "CLIPBOARD", False), None, CurrentTime);
    XFlush (display);
}

std::optional<juce::String> Desktop::readClipboard (int limitMs)
{
    if (display == nullptr)
        return {};

    // The answer comes to a window of the asker's own.
    if (requestor == 0)
        requestor = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);

    // Each request names a property of its own: an owner that answers an
    // earlier request only after it timed out must not be taken for the
    // answer to this one (it carries what the owner held then, and its
    // notice came first, so every later read went one answer behind).
    const auto clipboard = XInternAtom (display, "CLIPBOARD", False);
    const auto utf8 = XInternAtom (display, "UTF8_STRING", False);
    const auto property = XInternAtom (display, ("KORVANE_TEST_PASTE_" + juce::String (++pasteRequests)).toRawUTF8(), False);
    XConvertSelection (display, clipboard, utf8, property, requestor, CurrentTime);
    XFlush (display);

    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
    while (juce::Time::getMillisecondCounter() < end)
    {
        XEvent event {};
        // This check does not block and leaves events of other types or windows in the queue, so
        // the loop can keep to its time limit.
        if (! XCheckTypedWindowEvent (display, requestor, SelectionNotify, &event))
        {
            juce::Thread::sleep (5);
            continue;
        }

        // A refusal names no property: whichever request it answers, this
        // one is tried again.
        if (event.xselection.property == None)
            return std::nullopt;
        if (event.xselection.property != property)
        {
            // The late answer's property is deleted unread, and the wait goes on within the same
            // limit.
            XDeleteProperty (display, requestor, event.xselection.property);
            continue;
        }

        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<juce::String> text;
        // The length counts 32-bit units, so up to 64 MiB is read, and True deletes the property
        // once it is read to its end. With format 8, `items` is the number of bytes; an answer in
        // another format gives no text.
        if (XGetWindowProperty (display, requestor, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after,
                                &data) == Success && data != nullptr && format == 8)
            text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) items);
        if (data != nullptr)
            XFree (data);
        return text;
    }
    return std::nullopt;
}
juce::String Desktop::copyTextAt (FakeInput& input, juce::Point<int> screenPosition, int tries, int limitMs)
{
    for (int attempt = 0; attempt < tries; ++attempt)
    {
        // Emptied before each try, so that a text found afterwards is not one left from before.
        emptyClipboard();
        input.click (screenPosition);
        input.press ('a', { FakeInput::control });
        input.press ('c', { FakeInput::control });

        // The program copies once it has taken the keys, and sends its claim
        // on the clipboard when it next talks to the server: a small move of
        // the pointer gives it something to answer.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
        for (int step = 0;; ++step)
        {
            // A refused read returns early and is repeated until `end`. The time is checked only
            // after a read, so each try reads at least once, and a read begun just before `end`
            // can add nearly another `limitMs`: about 10 s a try with the defaults.
            if (auto text = readClipboard (limitMs))
                return *text;
            if (juce::Time::getMillisecondCounter() >= end)
                break;
            // The offset alternates between 0 and 1 pixel, because a pointer sent to the same
            // place twice would not move.
            input.move (screenPosition + juce::Point<int> (step % 2, 0));
            juce::Thread::sleep (20);
        }
    }
    return {};
}
} // namespace korvane::test
