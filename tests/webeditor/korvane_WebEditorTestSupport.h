#pragma once

#include "editor/korvane_ProjectItemEditorComponent.h"
#include "editor/korvane_WebCodeEditorComponent.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <functional>

namespace korvane::test
{
// Runs the message loop until the condition holds; false when it never did.
// The limit is far above what any machine needs: it only ends a broken test.
inline bool runUntil (const std::function<bool()>& condition, int limitMs = 180000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
    return true;
}

// A window on the test's display that stands where the project view would.
class TestWindow : public juce::Component, public DocumentEditorHost
{
public:
    TestWindow()
    {
        setBounds (40, 40, 800, 600);
        addToDesktop (0);
        setVisible (true);
        toFront (true);
    }

    ~TestWindow() override { deleteAllChildren(); }

    void show (juce::Component* child)
    {
        addAndMakeVisible (child);
        child->setBounds (getLocalBounds());
    }

    void hideDocument (DocumentManager::Document* document) override { hidden.add (document); }
    void repaintProjectTree() override { ++treeRepaints; }
    void focusInputKeyboard() override { ++keyboardFocusRequests; }

    juce::Array<DocumentManager::Document*> hidden;
    int treeRepaints = 0, keyboardFocusRequests = 0;
};

// Keys and clicks as a user makes them, through the X server.
class FakeInput
{
public:
    FakeInput() : display (XOpenDisplay (nullptr)) {}
    ~FakeInput()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    void click (juce::Point<int> screenPosition)
    {
        XTestFakeMotionEvent (display, -1, screenPosition.x, screenPosition.y, 0);
        XTestFakeButtonEvent (display, 1, True, 0);
        XTestFakeButtonEvent (display, 1, False, 0);
        XFlush (display);
    }

    // One key with the modifier keys (X key symbols) held around it.
    void press (KeySym key, std::initializer_list<KeySym> modifiers = {})
    {
        for (auto m : modifiers)
            XTestFakeKeyEvent (display, XKeysymToKeycode (display, m), True, 0);
        XTestFakeKeyEvent (display, XKeysymToKeycode (display, key), True, 0);
        XTestFakeKeyEvent (display, XKeysymToKeycode (display, key), False, 0);
        for (auto m : modifiers)
            XTestFakeKeyEvent (display, XKeysymToKeycode (display, m), False, 0);
        XFlush (display);
    }

    // Lower-case letters, digits and spaces.
    void type (const char* text)
    {
        for (auto* c = text; *c != 0; ++c)
            press (*c == ' ' ? XK_space : (KeySym) (unsigned char) *c);
    }

    Display* display;
};

// Waits for the page of a shown web editor to load.
inline bool waitForPage (WebCodeEditorComponent& editor) { return runUntil ([&] { return editor.isPageLoaded(); }); }

// Evaluates in the page and waits for the result.
inline juce::String evaluate (WebCodeEditorComponent& editor, const juce::String& script)
{
    bool done = false;
    juce::String result;
    editor.evaluateJavaScript (script, [&] (bool, const juce::String& r) { result = r; done = true; });
    EXPECT_TRUE (runUntil ([&] { return done; })) << script;
    return result;
}
} // namespace korvane::test
