/*
 * Checks a DarkLookAndFeel by what it hands back and what it paints: colours, fonts, button and
 * alert window measures, and arrow shapes. Each test makes its own object and asks it directly;
 * where only paint can tell, the test draws into an image and reads pixels. The state the tests
 * share is the static robotoMonoLookup, which fills as fonts are asked for and is empty again once
 * the look-and-feel has gone. A test that asks for a font with no look-and-feel alive has to clear
 * it itself.
 */
#include "editor/korvane_DarkLookAndFeel.h"
#include "korvane_WindowTestSupport.h"

using namespace korvane;
using namespace korvane::test;

using DarkLookAndFeelTest = WindowTest;

TEST_F (DarkLookAndFeelTest, ColoursOfTheSchemeAndTheSingleIds)
{
    DarkLookAndFeel laf;
    const auto scheme = laf.getCurrentColourScheme();
    using Scheme = juce::LookAndFeel_V4::ColourScheme;
    const std::pair<Scheme::UIColour, juce::uint32> entries[] = {
        { Scheme::windowBackground, 0xff000000 }, { Scheme::widgetBackground, 0xff263238 },
        { Scheme::menuBackground, 0xff323e44 },   { Scheme::outline, 0xff8e989b },
        { Scheme::defaultText, 0xffffffff },      { Scheme::defaultFill, 0xff000000 },
        { Scheme::highlightedText, 0xff000000 },  { Scheme::highlightedFill, 0xffffffff },
        { Scheme::menuText, 0xffffffff },
    };
    for (const auto& [entry, colour] : entries)
        EXPECT_EQ (scheme.getUIColour (entry).getARGB(), colour) << (int) entry;

    // These are read by id with findColour, a separate path from the scheme entries above, so both
    // are checked. A failed id is printed in hex, the way it is written here.
    const std::pair<int, juce::uint32> ids[] = {
        { 0x1000700, 0xff000000 }, { 0x1000600, 0xffffffff }, { 0x1000900, 0xffffffff }, { 0x1000800, 0xff000000 },
        { 0x1001800, 0xff000000 }, { 0x1001810, 0xffffffff }, { 0x1000400, 0xff555555 },
    };
    for (const auto& [id, colour] : ids)
        EXPECT_EQ (laf.findColour (id).getARGB(), colour) << std::hex << id;
}

TEST_F (DarkLookAndFeelTest, FontsShareOneTypefaceUntilTheLookAndFeelGoes)
{
    // Kept as a bare address for comparing only: it owns nothing and must not be followed once the
    // block below has ended.
    juce::Typeface* first = nullptr;
    {
        DarkLookAndFeel laf;
        const auto a = DarkLookAndFeel::Font::robotoMonoRegular (12.0f);
        const auto b = DarkLookAndFeel::Font::robotoMonoRegular (30.0f);
        first = a.getTypefacePtr().get();
        EXPECT_EQ (first, b.getTypefacePtr().get());
        EXPECT_EQ (a.getTypefaceName(), "Roboto Mono");
        EXPECT_EQ (a.getTypefaceStyle(), "Regular");
        EXPECT_FLOAT_EQ (b.getHeight(), 30.0f);
        EXPECT_FALSE (b.isBold() || b.isItalic());

        const auto light = DarkLookAndFeel::Font::robotoMonoLight (12.0f);
        EXPECT_EQ (light.getTypefaceName(), "Roboto Mono");
        EXPECT_EQ (light.getTypefaceStyle(), "Light");
        // Two entries after three requests: the lookup holds one typeface per style, so Regular at
        // 12 and at 30 share an entry and Light adds the second.
        EXPECT_EQ (DarkLookAndFeel::robotoMonoLookup.size(), 2u);
    }
    EXPECT_TRUE (DarkLookAndFeel::robotoMonoLookup.empty());

    // The glyphs the toolbar and status bar draw come from the embedded font.
    const auto again = DarkLookAndFeel::Font::robotoMonoRegular (12.0f);
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (again, "v0.9.52", 0.0f, 0.0f);
    juce::Path outline;
    glyphs.createPath (outline);
    EXPECT_FALSE (outline.isEmpty());
    // No look-and-feel lives at this point to empty the lookup by going away, so without this the
    // typeface made for `again` would stay in it after the test.
    DarkLookAndFeel::robotoMonoLookup.clear();
}

TEST_F (DarkLookAndFeelTest, TextButtonFontHeightsAndAlertMetrics)
{
    DarkLookAndFeel laf;
    juce::TextButton button ("OK");
    // The font grows with the button, but not in proportion: height 25 gives 18, while 60 gives 24
    // and not the 43.2 that the same ratio would give.
    EXPECT_FLOAT_EQ (laf.getTextButtonFont (button, 25).getHeight(), 18.0f);
    EXPECT_FLOAT_EQ (laf.getTextButtonFont (button, 60).getHeight(), 24.0f);
    EXPECT_EQ (laf.getAlertWindowButtonHeight(), 45);
    EXPECT_FLOAT_EQ (laf.getAlertWindowTitleFont().getHeight(), 27.0f);
    EXPECT_FLOAT_EQ (laf.getAlertWindowMessageFont().getHeight(), 18.0f);
    EXPECT_FLOAT_EQ (laf.getPopupMenuFont().getHeight(), 18.0f);
    EXPECT_EQ (laf.getAlertBoxWindowFlags(), 0x101);
}

TEST_F (DarkLookAndFeelTest, AlertWindowsHaveNoIconAndWhiteButtons)
{
    DarkLookAndFeel laf;
    // The caller owns the window that comes back. The 2 is the number of buttons, which is why the
    // third button text is left empty.
    std::unique_ptr<juce::AlertWindow> alert (laf.createAlertWindow ("Title", "Message", "OK", "Cancel", {},
                                                                     juce::MessageBoxIconType::WarningIcon, 2, nullptr));
    ASSERT_NE (alert, nullptr);

    juce::Array<juce::TextButton*> buttons;
    for (auto* child : alert->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            buttons.add (button);
    ASSERT_EQ (buttons.size(), 2);

    const auto widths = laf.getWidthsForTextButtons (*alert, buttons);
    for (int i = 0; i < buttons.size(); ++i)
    {
        EXPECT_EQ (buttons[i]->findColour (juce::TextButton::buttonColourId).getARGB(), 0xffffffffu);
        EXPECT_EQ (buttons[i]->findColour (juce::TextButton::textColourOffId).getARGB(), 0xff000000u);
        // 45 is the button height that getAlertWindowButtonHeight returns, so each width is the
        // one that fits the text at the height alerts use.
        EXPECT_EQ (widths[i], laf.getTextButtonWidthToFitText (*buttons[i], 45));
    }

    // A warning icon would paint colour into the left of the text area: all of
    // the window stays black or white.
    alert->setLookAndFeel (&laf);
    const auto image = alert->createComponentSnapshot (alert->getLocalBounds(), true, 1.0f);
    for (int y = 0; y < image.getHeight(); y += 3)
        for (int x = 0; x < image.getWidth() / 3; x += 3)
        {
            const auto c = image.getPixelAt (x, y);
            // Equal red, green and blue also lets the grey edges of smoothed text pass; only a
            // tinted pixel fails.
            ASSERT_TRUE (c.getRed() == c.getGreen() && c.getGreen() == c.getBlue()) << x << "," << y;
        }
    alert->setLookAndFeel (nullptr);
}

TEST_F (DarkLookAndFeelTest, DisabledButtonBackgroundAtHalfAlpha)
{
    DarkLookAndFeel laf;
    juce::TextButton button;
    button.setBounds (0, 0, 40, 20);

    const auto drawn = [&] (bool enabled)
    {
        button.setEnabled (enabled);
        // Cleared to transparent on each call, so the alpha read back comes from this one drawing
        // alone.
        juce::Image image (juce::Image::ARGB, 40, 20, true);
        juce::Graphics g (image);
        laf.drawButtonBackground (g, button, juce::Colour (0xffff0000), false, false);
        return image.getPixelAt (20, 10);
    };
    EXPECT_EQ (drawn (true).getAlpha(), 0xff);
    // Half of 255 is 127.5, so the tolerance of 1 accepts rounding either way, to 0x7f or 0x80.
    EXPECT_NEAR (drawn (false).getAlpha(), 0x80, 1);
}

TEST_F (DarkLookAndFeelTest, TreeOpenerArrowsAtTheRightEnd)
{
    DarkLookAndFeel laf;
    const juce::Rectangle<float> zone (0.0f, 0.0f, 20.0f, 10.0f);

    // Closed: ">" whose tip is at the right; open: "v" whose tip is at the bottom.
    const auto closed = laf.getArrowPath (zone, 1, false, juce::Justification::centredRight).getBounds();
    const auto open = laf.getArrowPath (zone, 2, false, juce::Justification::centredRight).getBounds();

    // Both arrows are centred on x = 16: the closed one spans 13.5 to 18.5, the open one 12 to 20.
    EXPECT_NEAR (closed.getCentreX(), 16.0f, 0.01f);
    EXPECT_NEAR (closed.getWidth(), 5.0f, 0.01f);
    EXPECT_NEAR (closed.getHeight(), 8.0f, 0.01f);
    EXPECT_NEAR (open.getWidth(), 8.0f, 0.01f);
    EXPECT_NEAR (open.getHeight(), 5.0f, 0.01f);
    EXPECT_NEAR (open.getRight(), 20.0f, 0.01f);

    // The tip: for ">" the rightmost point sits at mid-height.
    const auto tipOf = [&] (int direction)
    {
        juce::Path path = laf.getArrowPath (zone, direction, false, juce::Justification::centredRight);
        juce::Path::Iterator it (path);
        juce::Point<float> tip;
        int index = 0;
        // Element 0 starts the path, so index 1 is the second point, where the two strokes meet. A
        // path with fewer elements leaves the tip at (0, 0), which fails the check against 18.5.
        while (it.next())
            if (index++ == 1)
                tip = { it.x1, it.y1 };
        return tip;
    };
    EXPECT_NEAR (tipOf (1).x, closed.getRight(), 0.01f);
    EXPECT_NEAR (tipOf (2).y, open.getBottom(), 0.01f);
}
