#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

namespace korvane
{
// The look-and-feel of every window: a dark LookAndFeel_V4 with black and white
// menus and alerts, flat buttons, a plain scroll-bar thumb, arrow tree openers
// and the embedded Roboto Mono typeface. Message thread only.
class DarkLookAndFeel : public juce::LookAndFeel_V4
{
public:
    DarkLookAndFeel();
    ~DarkLookAndFeel() override;

    // The fonts of the user interface, made from the TrueType data carried in the
    // program; each typeface is made once and shared until the cache is emptied.
    struct Font
    {
        static juce::Font robotoMonoRegular (float height);
        static juce::Font robotoMonoLight (float height);
        static juce::Typeface::Ptr getTypeface (const char* name, const char* data, int size);
    };

    static std::map<juce::String, juce::Typeface::Ptr> robotoMonoLookup;

    void drawScrollbar (juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool isScrollbarVertical,
                        int thumbStartPosition, int thumbSize, bool isMouseOver, bool isMouseDown) override;
    juce::Path getTickShape (float height) override;
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    int getTextButtonWidthToFitText (juce::TextButton&, int buttonHeight) override;
    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2, const juce::String& button3,
                                          juce::MessageBoxIconType iconType, int numButtons, juce::Component* associatedComponent) override;
    void drawAlertBox (juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea, juce::TextLayout&) override;
    int getAlertBoxWindowFlags() override;
    juce::Array<int> getWidthsForTextButtons (juce::AlertWindow&, const juce::Array<juce::TextButton*>&) override;
    int getAlertWindowButtonHeight() override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    void drawTreeviewPlusMinusBox (juce::Graphics&, const juce::Rectangle<float>& area, juce::Colour backgroundColour,
                                   bool isOpen, bool isMouseOver) override;
    juce::Font getPopupMenuFont() override;
    juce::Label* createSliderTextBox (juce::Slider&) override;
    void drawCornerResizer (juce::Graphics&, int w, int h, bool isMouseOver, bool isMouseDragging) override;

    // An open "^" arrow in the rightmost 8 by 5 pixels of the zone, turned by
    // direction quarter turns clockwise (1 ">", 2 "v").
    static juce::Path getArrowPath (juce::Rectangle<float> zone, int direction, bool filled, juce::Justification justification);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DarkLookAndFeel)
};
} // namespace korvane
