/*
 * Paints buttons, scroll bars, alerts, tree arrows and the corner resizer, and supplies their
 * fonts and colours. The constructor fixes the colours; the drawing methods then look them up on
 * the component they are given, so a component can override them. Text goes through one static
 * typeface cache shared by all instances, filled on first request and emptied when any instance is
 * destroyed. The sizing methods use the same fonts and the same alert button height as the drawing
 * methods, so measured and painted text agree.
 */
#include "editor/korvane_DarkLookAndFeel.h"

#include "KorvaneFonts.h"

#include <cmath>

namespace korvane
{
std::map<juce::String, juce::Typeface::Ptr> DarkLookAndFeel::robotoMonoLookup;

namespace
{
// Empties the cache at exit, before the typefaces' own statics go.
struct TypefaceCacheReleaser
{
    // This object is defined after the map in the same file, so it is destroyed first and the map
    // is still alive here.
    ~TypefaceCacheReleaser() { DarkLookAndFeel::robotoMonoLookup.clear(); }
} typefaceCacheReleaser;

// Each channel a fifth of the way closer to white, truncated, alpha kept.
juce::Colour brighterByQuarter (juce::Colour c)
{
    // The thumb's channel 0x55 (85) becomes 255 - 170 * 0.8 = 119, which is 0x77. White stays
    // white, and the result cannot leave the range 0 to 255.
    const auto up = [] (juce::uint8 v) { return (juce::uint8) (int) (255.0 - (255.0 - v) * 0.8); };
    return juce::Colour (up (c.getRed()), up (c.getGreen()), up (c.getBlue()), c.getAlpha());
}
} // namespace

juce::Typeface::Ptr DarkLookAndFeel::Font::getTypeface (const char* name, const char* data, int size)
{
    // A missing name gets a null slot, which is filled through the reference. The name alone is
    // the key: a second call with the same name and other data returns the first typeface.
    auto& slot = robotoMonoLookup[juce::String (name)];
    if (slot == nullptr)
        slot = juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
    return slot;
}

juce::Font DarkLookAndFeel::Font::robotoMonoRegular (float height)
{
    juce::Font font (getTypeface ("robotoMonoRegular", FontData::RobotoMono_400Regular_ttf, FontData::RobotoMono_400Regular_ttfSize));
    font.setHeight (height);
    return font;
}

juce::Font DarkLookAndFeel::Font::robotoMonoLight (float height)
{
    juce::Font font (getTypeface ("robotoMonoLight", FontData::RobotoMono_300Light_ttf, FontData::RobotoMono_300Light_ttfSize));
    font.setHeight (height);
    return font;
}

//==============================================================================
DarkLookAndFeel::DarkLookAndFeel()
{
    // Starts from the current scheme, so the interface colours not set here keep their values.
    auto scheme = getCurrentColourScheme();
    scheme.setUIColour (ColourScheme::windowBackground, juce::Colour (0xff000000));
    scheme.setUIColour (ColourScheme::defaultText, juce::Colour (0xffffffff));
    scheme.setUIColour (ColourScheme::defaultFill, juce::Colour (0xff000000));
    scheme.setUIColour (ColourScheme::highlightedText, juce::Colour (0xff000000));
    scheme.setUIColour (ColourScheme::highlightedFill, juce::Colour (0xffffffff));
    setColourScheme (scheme);

    // These follow setColourScheme because it sets the same colour ids again from the scheme and
    // would overwrite them.
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff000000));
    setColour (juce::PopupMenu::textColourId, juce::Colour (0xffffffff));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xffffffff));
    setColour (juce::PopupMenu::highlightedTextColourId, juce::Colour (0xff000000));
    setColour (juce::AlertWindow::backgroundColourId, juce::Colour (0xff000000));
    setColour (juce::AlertWindow::textColourId, juce::Colour (0xffffffff));
    setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xff555555));
}

DarkLookAndFeel::~DarkLookAndFeel()
{
    // This empties the cache for other instances too. Fonts already handed out hold their own
    // reference to the typeface, and the next request makes it anew.
    robotoMonoLookup.clear();
}

void DarkLookAndFeel::drawScrollbar (juce::Graphics& g, juce::ScrollBar& scrollBar, int x, int y, int width, int height,
                                     bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool isMouseOver, bool)
{
    auto colour = scrollBar.findColour (juce::ScrollBar::thumbColourId);
    if (isMouseOver)
        colour = brighterByQuarter (colour);

    g.setColour (colour);
    // The thumb position and size run along the bar's long axis, so they replace y and height when
    // vertical, x and width when horizontal. No track is painted behind the thumb.
    if (isScrollbarVertical)
        g.fillRect (x, thumbStartPosition, width, thumbSize);
    else
        g.fillRect (thumbStartPosition, y, thumbSize, height);
}

juce::Path DarkLookAndFeel::getTickShape (float height)
{
    juce::Path tick;
    tick.startNewSubPath (0.0f, 4.5f);
    tick.lineTo (4.29f, 9.0f);
    tick.lineTo (13.0f, 0.0f);

    juce::Path stroked;
    juce::PathStrokeType (2.0f).createStrokedPath (stroked, tick);
    // The points above matter only for their proportions: the stroked outline is scaled to fit a
    // box twice as wide as it is high, keeping its aspect ratio.
    stroked.applyTransform (stroked.getTransformToScaleToFit (0.0f, 0.0f, 2.0f * height, height, true));
    return stroked;
}

void DarkLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                            bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // One pixel less than the button, because the shape is drawn from 0.5: its edges then lie half
    // a pixel inside the bounds. The lower limit of 0 covers a button without size.
    const auto w = (float) juce::jmax (0, button.getWidth() - 1);
    const auto h = (float) juce::jmax (0, button.getHeight() - 1);

    auto colour = backgroundColour;
    // A disabled button keeps its colour at half the alpha, for example 200 becomes 100.
    if (! button.isEnabled())
        colour = colour.withAlpha ((juce::uint8) juce::jmin (255, juce::roundToInt (colour.getAlpha() * 0.5f)));

    // Pressed wins over highlighted when both are set, with the stronger contrast of 0.2.
    if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
        colour = colour.contrasting (shouldDrawButtonAsDown ? 0.2f : 0.05f);

    g.setColour (colour);

    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    if (left || right)
    {
        juce::Path path;
        // The flags are top left, top right, bottom left and bottom right. A connected side gets
        // square corners, so neighbouring buttons join without a notch.
        path.addRoundedRectangle (0.5f, 0.5f, w, h, 3.0f, 3.0f, ! left, ! right, ! left, ! right);
        g.fillPath (path);
    }
    else
    {
        g.fillRoundedRectangle (0.5f, 0.5f, w, h, 3.0f);
    }
}

juce::Font DarkLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // Two fifths of the height, but at least 18: a button 45 high gets 18, one 60 high gets 24.
    return Font::robotoMonoRegular ((float) juce::jmax (18, juce::roundToInt (buttonHeight * 0.4f)));
}

void DarkLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const auto font = getTextButtonFont (button, button.getHeight());
    g.setFont (font);
    g.setColour (button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId)
                     .withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));

    // For a button of 100 by 45 with the 18 point font, yIndent is 4, cornerSize 22 and fontHeight
    // 11. A free side is indented by min (11, 2 + 11) = 11, a connected one by min (11, 2 + 5) =
    // 7, so with both sides free the text gets 78 pixels.
    const int yIndent = juce::jmin (4, juce::roundToInt (button.getHeight() * 0.3f));
    const int cornerSize = juce::jmin (button.getHeight(), button.getWidth()) / 2;
    const int fontHeight = juce::roundToInt (font.getHeight() * 0.6f);
    const int leftIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const int rightIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));
    const int textWidth = button.getWidth() - leftIndent - rightIndent;

    // On a very narrow button the indents use up the width and textWidth is zero or negative; the
    // text is then left out.
    if (textWidth > 0)
        g.drawFittedText (button.getButtonText(), leftIndent, yIndent, textWidth, button.getHeight() - yIndent * 2,
                          juce::Justification::centred, 2);
}

int DarkLookAndFeel::getTextButtonWidthToFitText (juce::TextButton& button, int buttonHeight)
{
    // Rounded up so that a fraction of a pixel does not squeeze the text. The button height added
    // on top leaves room for the side indents of drawButtonText.
    return (int) std::ceil (getTextButtonFont (button, buttonHeight).getStringWidthFloat (button.getButtonText())) + buttonHeight;
}

juce::AlertWindow* DarkLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                       const juce::String& button1, const juce::String& button2,
                                                       const juce::String& button3, juce::MessageBoxIconType,
                                                       int numButtons, juce::Component* associatedComponent)
{
    // The requested icon is dropped; drawAlertBox paints no icon either.
    return LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, juce::MessageBoxIconType::NoIcon,
                                              numButtons, associatedComponent);
}

void DarkLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&, juce::TextLayout& textLayout)
{
    g.fillAll (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.setColour (alert.findColour (juce::AlertWindow::textColourId));
    // Ignores the text area passed in: the text starts 30 pixels down and ends above a strip as
    // high as the buttons. A window 200 high leaves 200 - 30 - 45 = 125 for it.
    textLayout.draw (g, juce::Rectangle<int> (0, 30, alert.getWidth(), alert.getHeight() - 30 - getAlertWindowButtonHeight()).toFloat());
}

int DarkLookAndFeel::getAlertBoxWindowFlags()
{
    return juce::ComponentPeer::windowAppearsOnTaskbar | juce::ComponentPeer::windowHasDropShadow;
}

juce::Array<int> DarkLookAndFeel::getWidthsForTextButtons (juce::AlertWindow&, const juce::Array<juce::TextButton*>& buttons)
{
    juce::Array<int> widths;
    for (auto* button : buttons)
    {
        // Besides measuring, this colours the buttons: black text on white, inverted while toggled
        // on. The widths come back in the order of the buttons.
        button->setColour (juce::TextButton::buttonColourId, juce::Colour (0xffffffff));
        button->setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff000000));
        button->setColour (juce::TextButton::textColourOnId, juce::Colour (0xffffffff));
        button->setColour (juce::TextButton::textColourOffId, juce::Colour (0xff000000));
        widths.add (getTextButtonWidthToFitText (*button, getAlertWindowButtonHeight()));
    }
    return widths;
}

// Read by both drawAlertBox and getWidthsForTextButtons, so a change here moves the text area and
// the button widths together.
int DarkLookAndFeel::getAlertWindowButtonHeight() { return 45; }
juce::Font DarkLookAndFeel::getAlertWindowTitleFont() { return Font::robotoMonoRegular (27.0f); }
juce::Font DarkLookAndFeel::getAlertWindowMessageFont() { return Font::robotoMonoRegular (18.0f); }
juce::Font DarkLookAndFeel::getAlertWindowFont() { return Font::robotoMonoRegular (18.0f); }
juce::Font DarkLookAndFeel::getPopupMenuFont() { return Font::robotoMonoRegular (18.0f); }

void DarkLookAndFeel::drawTreeviewPlusMinusBox (juce::Graphics& g, const juce::Rectangle<float>& area, juce::Colour, bool isOpen, bool)
{
    g.strokePath (getArrowPath (area, isOpen ? 2 : 1, false, juce::Justification::centredRight),
                  juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

juce::Path DarkLookAndFeel::getArrowPath (juce::Rectangle<float> zone, int direction, bool filled, juce::Justification)
{
    // A zone smaller than 8 by 5 shrinks the arrow instead of letting the unturned shape stick
    // out.
    const auto aw = juce::jmin (zone.getWidth(), 8.0f);
    const auto ah = juce::jmin (zone.getHeight(), 5.0f);
    const juce::Rectangle<float> box (zone.getRight() - aw, zone.getCentreY() - ah * 0.5f, aw, ah);

    juce::Path path;
    path.startNewSubPath (box.getBottomLeft());
    path.lineTo (box.getCentreX(), box.getY());
    path.lineTo (box.getBottomRight());
    if (filled)
        path.closeSubPath();

    // Turns about the centre of the box, so for odd directions the arrow is 5 wide and 8 high. In
    // a zone of 20 by 20 the box spans x 12 to 20, and direction 1 puts the tip at (18.5, 10).
    path.applyTransform (juce::AffineTransform::rotation ((float) direction * juce::MathConstants<float>::halfPi,
                                                          box.getCentreX(), box.getCentreY()));
    return path;
}

juce::Label* DarkLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    auto* label = LookAndFeel_V4::createSliderTextBox (slider);
    label->setFont (Font::robotoMonoRegular (15.0f));
    label->setColour (juce::Label::textColourId, juce::Colour (0xffd4d4d4));
    // The background follows the slider's own setting, while the other colours are fixed. The
    // fully transparent outlines below leave the editor without a frame.
    label->setColour (juce::Label::backgroundColourId, slider.findColour (juce::Slider::textBoxBackgroundColourId));
    label->setColour (juce::TextEditor::highlightColourId, juce::Colour (0xffffffff));
    label->setColour (juce::TextEditor::highlightedTextColourId, juce::Colour (0xff000000));
    label->setColour (juce::TextEditor::outlineColourId, juce::Colour (0x00000000));
    label->setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
    label->setColour (juce::CaretComponent::caretColourId, juce::Colour (0xffffffff));
    return label;
}

void DarkLookAndFeel::drawCornerResizer (juce::Graphics& g, int w, int h, bool, bool)
{
    const auto fw = (float) w;
    const auto fh = (float) h;

    juce::Path triangle;
    triangle.startNewSubPath (0.0f, fh);
    triangle.lineTo (fw, 0.0f);
    triangle.lineTo (fw, fh);
    triangle.closeSubPath();
    // Shrinks the triangle to 80 percent towards the bottom right corner; as the clip region it
    // then cuts off the line ends outside it.
    triangle.applyTransform (juce::AffineTransform::scale (0.8f, 0.8f, fw, fh));
    g.reduceClipRegion (triangle);

    const auto thickness = (float) juce::jmin (w, h) * 0.075f;
    // Four passes, at 0, 0.3, 0.6 and 0.9. Each draws a light diagonal from the bottom edge to the
    // right edge and a dark one shifted by the line thickness, which gives a ridge.
    for (float i = 0.0f; i < 1.0f; i += 0.3f)
    {
        g.setColour (juce::Colours::lightgrey.withAlpha ((juce::uint8) 0x7f));
        g.drawLine (fw * i, fh + 1.0f, fw + 1.0f, fh * i, thickness);
        g.setColour (juce::Colour (0xff555555).withAlpha ((juce::uint8) 0x7f));
        g.drawLine (fw * i + thickness, fh + 1.0f, fw + 1.0f, fh * i + thickness, thickness);
    }
}
} // namespace korvane
