/*
 * Drives the output panel through the message loop and reads back component state, bounds and
 * painted pixels. The tests cover the tabs, the layout and the two stacked keyboards, where the
 * input keyboard takes keys and clicks and the output keyboard lies over it showing what the
 * script plays. Notes travel from a key press through the processor's keyboard state into a
 * rendered block, and the script's answer returns through the output keyboard state to the
 * overlay. Much of the panel's reaction arrives as messages, so the tests pump the loop before
 * they check it.
 */
#include "korvane_EditorTestSupport.h"

#include "editor/korvane_ProjectOutputComponent.h"
#include "korvane_RenderSession.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

using namespace korvane;
using korvane::test::pixelAt;
using korvane::test::pumpUntil;

namespace
{
// Puts the panel in a real desktop window, so that it can show, take focus and be painted. The
// panel is declared after the window and so is destroyed first, while its parent still exists. The
// processor is only referenced and has to outlive this object.
struct ShownPanel
{
    explicit ShownPanel (PluginProcessor& processor) : panel (processor)
    {
        window.setBounds (0, 0, 800, 400);
        panel.setBounds (0, 0, 800, 400);
        window.addAndMakeVisible (panel);
        window.addToDesktop (0);
        window.setVisible (true);
    }
    ~ShownPanel() { window.removeFromDesktop(); }

    juce::Component window;
    ProjectOutputComponent panel;
};

// Builds a left-button event to hand straight to a component's mouse callbacks, bypassing the
// desktop's own dispatch. The position is relative to that component, not to the panel.
juce::MouseEvent mouseAt (juce::Component& component, juce::Point<float> position)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (source, position, juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &component, &component, now, position, now, 1, false);
}
} // namespace

TEST (OutputPanel, TabsSwitchBetweenConsoleAndMixer)
{
    PluginProcessor processor;
    ShownPanel shown (processor);
    auto& panel = shown.panel;

    ASSERT_EQ (panel.tabs.size(), 2);
    EXPECT_EQ (panel.tabs[0]->getButtonText(), "CONSOLE");
    EXPECT_EQ (panel.tabs[1]->getButtonText(), "MIXER");
    EXPECT_TRUE (panel.tabs[0]->getToggleState());
    EXPECT_TRUE (panel.console.isVisible());
    ASSERT_NE (panel.mixer, nullptr);
    EXPECT_FALSE (panel.mixer->isVisible());

    panel.tabs[1]->triggerClick();
    // A triggered click is posted as a message, so the tab changes only once the loop has run.
    ASSERT_TRUE (pumpUntil ([&] { return panel.mixer->isVisible(); }));
    EXPECT_FALSE (panel.console.isVisible());
    EXPECT_FALSE (panel.tabs[0]->getToggleState());

    // A click on the tab that is on keeps it on.
    panel.tabs[1]->triggerClick();
    // Nothing is expected to change here, so there is no condition to wait for. A fixed time lets
    // the posted click arrive before the state is checked.
    korvane::test::pumpFor (50);
    EXPECT_TRUE (panel.tabs[1]->getToggleState());
    EXPECT_TRUE (panel.mixer->isVisible());

    panel.tabs[0]->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return panel.console.isVisible(); }));
    EXPECT_FALSE (panel.mixer->isVisible());
}

TEST (OutputPanel, LayoutKeepsTheKeyboardsInsideThePanel)
{
    PluginProcessor processor;
    ShownPanel shown (processor);
    auto& panel = shown.panel;

    // The keyboards fill the bottom of the 400 px panel: 351 + 49 = 400. The console ends at 32 +
    // 312 = 344, which leaves seven rows for the line and the gap.
    EXPECT_EQ (panel.inputKeyboard.getBounds(), juce::Rectangle<int> (0, 351, 800, 49));
    EXPECT_EQ (panel.outputKeyboard.getBounds(), panel.inputKeyboard.getBounds());
    EXPECT_EQ (panel.getKeyboardTop(), 351);
    EXPECT_EQ (panel.console.getBounds(), juce::Rectangle<int> (0, 32, 800, 312));
    EXPECT_EQ (panel.mixer->getBounds(), panel.console.getBounds());
    EXPECT_EQ (panel.tabs[0]->getY(), -1);
    EXPECT_EQ (panel.tabs[1]->getX(), panel.tabs[0]->getRight());
    EXPECT_EQ (panel.inputKeyboard.getKeyWidth(), 18.0f);
    EXPECT_EQ (panel.outputKeyboard.getKeyWidth(), 18.0f);

    // The line above the keyboards, and the panel's background.
    EXPECT_EQ (pixelAt (panel, 400, 344), juce::Colour (0xff414141));
    EXPECT_EQ (pixelAt (panel, 400, 346), juce::Colour (0xff1e1e1e));
}

TEST (OutputPanel, TheOverlayScrollsWithTheInputKeyboard)
{
    PluginProcessor processor;
    ShownPanel shown (processor);
    auto& panel = shown.panel;

    panel.inputKeyboard.setLowestVisibleKey (36);
    ASSERT_TRUE (pumpUntil ([&] { return panel.outputKeyboard.getLowestVisibleKey() == 36; }));
    // As far up as the keyboard lets it go.
    panel.inputKeyboard.setLowestVisibleKey (100);
    // The limit is read back, as it depends on the width. It must lie above 36, or the wait below
    // would be met by the earlier scroll position.
    const auto highest = panel.inputKeyboard.getLowestVisibleKey();
    ASSERT_GT (highest, 36);
    ASSERT_TRUE (pumpUntil ([&] { return panel.outputKeyboard.getLowestVisibleKey() == highest; }));
}

// A computer key pressed on the input keyboard reaches the script in the next
// block, at its start; the note the script plays back shows as a strip at the
// bottom of its key on the overlay.
TEST (OutputPanel, TheInputKeyboardPlaysTheScriptAndTheOverlayShowsWhatItPlays)
{
    korvane::test::ScriptHarness harness;
    auto& processor = harness.getProcessor();
    RenderSession session (processor, {});
    const auto main = harness.write ("keys.js", "korvane.Settings.executionTimeout = 1000;\n"
                                                "const m = korvane.graph.midiOut;\n"
                                                "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[m, [new korvane.Note(64, 100)]]]), 64, 64) }));\n");
    ASSERT_TRUE (session.start (main));

    ShownPanel shown (processor);
    auto& panel = shown.panel;
    panel.inputKeyboard.setLowestVisibleKey (48);
    // The overlay follows through the message loop. Both keyboards must show the same range before
    // key positions are compared with pixels.
    ASSERT_TRUE (pumpUntil ([&] { return panel.outputKeyboard.getLowestVisibleKey() == 48; }));

    // Focus is requested again on each pass, as the window may not be able to take it at the first
    // attempt.
    ASSERT_TRUE (pumpUntil ([&] {
        panel.inputKeyboard.grabKeyboardFocus();
        return panel.inputKeyboard.hasKeyboardFocus (false);
    }));

    // "a" is the C of the keyboard's key-press octave.
    const auto pressed = 72;
    session.render (2048);
    const auto pressedAt = session.getPosition();
    ASSERT_TRUE (korvane::test::sendKey ("a", true));
    // The press must be in the keyboard state before the next block is rendered, or that block
    // would carry no note.
    ASSERT_TRUE (pumpUntil ([&] { return processor.keyboardState.isNoteOn (1, pressed); }));
    const auto key = panel.inputKeyboard.getRectangleForKey (pressed);

    std::vector<std::string> lines;
    for (const auto& event : session.render (512))
        lines.push_back (event.line());
    // 90 is a note-on for channel 1, 40 hex is key 64 and 64 hex is velocity 100, as in the
    // script's Note(64, 100).
    const auto expected = "@" + std::to_string (pressedAt) + " midi 904064";
    EXPECT_NE (std::find (lines.begin(), lines.end(), expected), lines.end()) << ::testing::PrintToString (lines);

    // The overlay: key 64 marked in its bottom three rows, nothing above.
    EXPECT_TRUE (processor.outputKeyboardState.isNoteOn (1, 64));
    // Key rectangles are relative to their keyboard; adding its position gives the panel
    // coordinates that the pixels are read in.
    const auto played = panel.outputKeyboard.getRectangleForKey (64).toNearestInt() + panel.outputKeyboard.getPosition();
    const auto x = played.getCentreX();
    const auto bottom = panel.outputKeyboard.getBottom();
    // The bottom edge is exclusive: with bottom at 400 the marked rows are 397 to 399, and 396 is
    // the first one clear.
    EXPECT_EQ (pixelAt (panel, x, bottom - 1), juce::Colour (0xffc586c0));
    EXPECT_EQ (pixelAt (panel, x, bottom - 3), juce::Colour (0xffc586c0));
    EXPECT_NE (pixelAt (panel, x, bottom - 4), juce::Colour (0xffc586c0));
    const auto other = panel.outputKeyboard.getRectangleForKey (65).toNearestInt() + panel.outputKeyboard.getPosition();
    EXPECT_NE (pixelAt (panel, other.getCentreX(), bottom - 1), juce::Colour (0xffc586c0));

    // The pressed key itself is filled on the input keyboard.
    EXPECT_EQ (pixelAt (panel, juce::roundToInt (key.getCentreX()), panel.inputKeyboard.getY() + 10), juce::Colour (0xff569cd6));

    // Releasing the key ends the note; the overlay is repainted after the script's note-off.
    ASSERT_TRUE (korvane::test::sendKey ("a", false));
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.keyboardState.isNoteOn (1, pressed); }));
    session.render (512);
    EXPECT_FALSE (processor.outputKeyboardState.isNoteOn (1, 64));
    // The flag is read before the loop runs again. Waiting for it to clear ensures that the pixel
    // below is not read from the old state.
    EXPECT_TRUE (panel.overlayDirty.load());
    ASSERT_TRUE (pumpUntil ([&] { return ! panel.overlayDirty.load(); }));
    EXPECT_NE (pixelAt (panel, x, bottom - 1), juce::Colour (0xffc586c0));
}

// The mouse plays the input keyboard; the overlay above it takes no clicks.
TEST (OutputPanel, TheMousePlaysTheInputKeyboard)
{
    PluginProcessor processor;
    ShownPanel shown (processor);
    auto& keyboard = shown.panel.inputKeyboard;

    const auto key = keyboard.getRectangleForKey (60);
    // Five pixels above the lower edge lies below the black keys, so the point can only hit key
    // 60.
    const auto at = juce::Point<float> (key.getCentreX(), key.getBottom() - 5.0f);
    EXPECT_EQ (shown.panel.getComponentAt (at.toInt() + keyboard.getPosition()), &keyboard);

    keyboard.mouseDown (mouseAt (keyboard, at));
    EXPECT_TRUE (processor.keyboardState.isNoteOn (1, 60));
    keyboard.mouseUp (mouseAt (keyboard, at));
    EXPECT_FALSE (processor.keyboardState.isNoteOn (1, 60));
}
