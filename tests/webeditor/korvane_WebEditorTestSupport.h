#pragma once

#include "editor/korvane_ProjectItemEditorComponent.h"
#include "editor/korvane_WebCodeEditorComponent.h"
#include "support/korvane_FakeInput.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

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
