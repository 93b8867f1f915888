/*
 * Lays out the output panel, switches between its pages and keeps the two stacked keyboards in
 * step. A tab click shows one page and hides the other; a plugin build has no mixer, so code that
 * touches it tests the pointer first. Scrolling the input keyboard sends a change message that
 * moves the overlay to the same lowest key. Note-offs from the output keyboard state cross from
 * the audio thread through the atomic overlayDirty, which a 50 ms timer turns into a repaint.
 */
#include "editor/korvane_ProjectOutputComponent.h"

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_DarkLookAndFeel.h"
#include "editor/korvane_KeyboardAutoRepeat.h"

namespace korvane
{
namespace
{
// Buttons with the same parent and the same non-zero group ID switch each other off, which keeps
// one tab on at a time.
constexpr int tabRadioGroup = 9806;
constexpr int tabHeight = 32;
constexpr int keyboardHeight = 49;

using Keyboard = juce::MidiKeyboardComponent;

// For the overlay, everything but the key-down colour is transparent, so that the input keyboard
// beneath it shows through.
void setKeyboardColours (Keyboard& keyboard, int mode)
{
    const auto transparent = juce::Colour (0x00000000);
    const bool input = mode == 0;
    keyboard.setColour (Keyboard::whiteNoteColourId, input ? juce::Colour (0xff1e1e1e) : transparent);
    keyboard.setColour (Keyboard::blackNoteColourId, input ? juce::Colour (0xff949494) : transparent);
    keyboard.setColour (Keyboard::keySeparatorLineColourId, input ? juce::Colour (0xff414141) : transparent);
    keyboard.setColour (Keyboard::mouseOverKeyOverlayColourId, input ? juce::Colour (0x7f569cd6) : transparent);
    keyboard.setColour (Keyboard::keyDownOverlayColourId, input ? juce::Colour (0xff569cd6) : juce::Colour (0xffc586c0));
    keyboard.setColour (Keyboard::textLabelColourId, input ? juce::Colour (0xffd4d4d4) : transparent);
    keyboard.setColour (Keyboard::upDownButtonBackgroundColourId, input ? juce::Colour (0xffd4d4d4) : transparent);
    keyboard.setColour (Keyboard::upDownButtonArrowColourId, input ? juce::Colour (0xff1e1e1e) : transparent);
    keyboard.setColour (Keyboard::shadowColourId, transparent);
}

// The bottom three pixels of a key, where the overlay marks it.
juce::Rectangle<float> markStrip (juce::Rectangle<float> key)
{
    // The new top is the key's height less three, which is three above its bottom edge only
    // because keys of a horizontal keyboard start at y 0. A white key 49 high gives a strip from
    // 46 to 49.
    return key.withTop (key.getHeight() - 3.0f).withBottom (key.getBottom());
}
} // namespace

//==============================================================================
void ProjectOutputComponent::TabbarButton::paintButton (juce::Graphics& g, bool, bool)
{
    // Hover and press are passed on as false, so the background depends on the toggle state alone.
    const bool on = getToggleState();
    getLookAndFeel().drawButtonBackground (g, *this, findColour (on ? buttonOnColourId : buttonColourId), false, false);

    const auto font = DarkLookAndFeel::Font::robotoMonoRegular (15.0f);
    g.setFont (font);
    g.setColour (findColour (on ? textColourOnId : textColourOffId).withMultipliedAlpha (isEnabled() ? 1.0f : 0.5f));

    // A 32 high tab takes the smaller of 4 and 10, so 4; the fraction decides from a height of 11
    // downwards.
    const auto yIndent = juce::jmin (4, juce::roundToInt ((float) getHeight() * 0.3f));
    const auto cornerSize = juce::jmin (getHeight(), getWidth()) / 2;
    const auto fontHeight = juce::roundToInt (font.getHeight() * 0.6f);
    // In a 32 high tab that is at least as wide, cornerSize is 16: a free side is indented by 2 +
    // 16 / 2 = 10 and a joined one by 2 + 16 / 4 = 6, both capped at 0.6 of the font height.
    const auto leftIndent = juce::jmin (fontHeight, 2 + cornerSize / (isConnectedOnLeft() ? 4 : 2));
    const auto rightIndent = juce::jmin (fontHeight, 2 + cornerSize / (isConnectedOnRight() ? 4 : 2));
    const auto textWidth = getWidth() - leftIndent - rightIndent;

    if (textWidth > 0)
        g.drawFittedText (getButtonText(), leftIndent, yIndent, textWidth, getHeight() - yIndent * 2, juce::Justification::centred, 2);
}

//==============================================================================
ProjectOutputComponent::MidiKeyboardComponent::MidiKeyboardComponent (juce::MidiKeyboardState& state, int m, PluginProcessor& p)
    : juce::MidiKeyboardComponent (state, horizontalKeyboard),
      mode (m),
      processor (p),
      labelFont (DarkLookAndFeel::Font::robotoMonoRegular (11.0f)),
      numberFont (DarkLookAndFeel::Font::robotoMonoRegular (8.0f))
{
}

void ProjectOutputComponent::MidiKeyboardComponent::focusGained (FocusChangeType cause)
{
    KeyboardAutoRepeat::repeatAsPressesOnly();
    juce::MidiKeyboardComponent::focusGained (cause);
}

void ProjectOutputComponent::MidiKeyboardComponent::drawWhiteNote (int note, juce::Graphics& g, juce::Rectangle<float> area,
                                                                   bool isDown, bool isOver, juce::Colour lineColour,
                                                                   juce::Colour textColour)
{
    // A key neither down nor hovered gets a fully transparent fill, which leaves the background
    // already painted.
    auto colour = isDown ? findColour (keyDownOverlayColourId) : juce::Colours::transparentWhite;
    if (isOver)
        colour = colour.overlaidWith (findColour (mouseOverKeyOverlayColourId));

    g.setColour (colour);
    if (mode == 1)
        g.fillRect (markStrip (getRectangleForKey (note)));
    else
        g.fillRect (area);

    const auto text = getWhiteNoteText (note);
    // The base class names the C keys; in mode 0 the other white keys show their number, so note
    // 60 gets a name and note 62 reads "62".
    if (text.isNotEmpty())
    {
        g.setColour (textColour);
        g.setFont (labelFont);
        g.drawText (text, area.withTrimmedLeft (1.0f).withTrimmedBottom (2.0f), juce::Justification::centredBottom, false);
    }
    else if (mode == 0)
    {
        g.setColour (textColour);
        g.setFont (numberFont);
        g.drawText (juce::String (note), area.withTrimmedLeft (1.0f).withTrimmedBottom (3.0f), juce::Justification::centredBottom, false);
    }

    // The overlay's separator colour is transparent, so it skips this. A key draws just its left
    // edge, which leaves the right edge of the last key in the range to be added.
    if (! lineColour.isTransparent())
    {
        g.setColour (lineColour);
        g.fillRect (area.withWidth (1.0f));
        if (note == getRangeEnd())
            g.fillRect (area.withX (area.getRight()).withWidth (1.0f));
    }
}

void ProjectOutputComponent::MidiKeyboardComponent::drawBlackNote (int note, juce::Graphics& g, juce::Rectangle<float> area,
                                                                   bool isDown, bool isOver, juce::Colour noteFillColour)
{
    auto colour = noteFillColour;
    if (isDown)
        colour = colour.overlaidWith (findColour (keyDownOverlayColourId));
    // The hover tint goes on after the key-down colour and is half transparent, so a held key
    // under the mouse still shows as held.
    if (isOver)
        colour = colour.overlaidWith (findColour (mouseOverKeyOverlayColourId));

    g.setColour (colour);
    if (mode == 0)
    {
        g.fillRect (area);
        g.setColour (juce::Colours::black);
        g.setFont (numberFont);
        g.drawText (juce::String (note), area.withTrimmedBottom (2.0f), juce::Justification::centredBottom, false);
    }
    else
    {
        // With the overlay's transparent fill colour, the strip of a black key that is up cannot
        // be seen.
        g.fillRect (markStrip (getRectangleForKey (note)));
    }
}

void ProjectOutputComponent::MidiKeyboardComponent::drawUpDownButton (juce::Graphics& g, int, int h, bool isMouseOver,
                                                                      bool isButtonDown, bool movesOctavesUp)
{
    g.fillAll (findColour (upDownButtonBackgroundColourId));
    // Opacity shows the state: 0.4 at rest, 0.6 under the mouse and 1.0 while pressed, with
    // pressed taking precedence.
    g.setColour (findColour (upDownButtonArrowColourId).withAlpha (isButtonDown ? 1.0f : (isMouseOver ? 0.6f : 0.4f)));

    const auto arrow = DarkLookAndFeel::getArrowPath ({ 0.0f, 0.0f, 10.0f, (float) h }, movesOctavesUp ? 1 : 3, false, juce::Justification::centredRight);
    g.strokePath (arrow, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

//==============================================================================
ProjectOutputComponent::ProjectOutputComponent (PluginProcessor& p)
    : processor (p),
      console (p),
      mixer (PluginProcessor::isPluginBuild ? nullptr : std::make_unique<ProjectMixerComponent> (p)),
      inputKeyboard (p.keyboardState, 0, p),
      outputKeyboard (p.outputKeyboardState, 1, p)
{
    // The order matters: buttonClicked() takes index 0 for the console and index 1 for the mixer.
    juce::StringArray names { consoleTabName };
    if (mixer != nullptr)
        names.add (mixerTabName);

    for (const auto& name : names)
    {
        auto* tab = tabs.add (new TabbarButton (name.toUpperCase()));
        tab->setColour (juce::TextButton::buttonColourId, juce::Colour (0xff1e1e1e));
        tab->setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff1e1e1e));
        tab->setColour (juce::TextButton::textColourOffId, juce::Colour (0xff767676));
        tab->setColour (juce::TextButton::textColourOnId, juce::Colour (0xffd4d4d4));
        tab->setClickingTogglesState (true);
        // Within a radio group, clicking the tab that is already on leaves it on, so the panel
        // keeps a current tab.
        tab->setRadioGroupId (tabRadioGroup);
        tab->addListener (this);
        addAndMakeVisible (tab);
    }
    // No notification means buttonClicked() does not run, so the lines below set the matching
    // visibility themselves: console shown, mixer added hidden.
    tabs.getFirst()->setToggleState (true, juce::dontSendNotification);

    addAndMakeVisible (console);
    if (mixer != nullptr)
        addChildComponent (*mixer);

    inputKeyboard.setKeyWidth (18.0f);
    // Equal key widths, together with equal bounds and the same lowest key, put the overlay's
    // strips exactly on the keys below.
    outputKeyboard.setKeyWidth (inputKeyboard.getKeyWidth());

    // The input keyboard is added first, so the overlay added after it lies on top.
    addAndMakeVisible (inputKeyboard);
    addAndMakeVisible (outputKeyboard);

    setKeyboardColours (inputKeyboard, 0);
    setKeyboardColours (outputKeyboard, 1);

    // Clicks and hovering pass through the overlay to the input keyboard underneath.
    outputKeyboard.setInterceptsMouseClicks (false, false);
    inputKeyboard.addChangeListener (this);

    if (mixer != nullptr)
        mixer->update();

    // Registered once the members are built, since notes can call back from another thread from
    // here on.
    processor.outputKeyboardState.addListener (this);
    startTimer (overlayTimerId, 50);
}

ProjectOutputComponent::~ProjectOutputComponent()
{
    // The keyboard state belongs to the processor and would keep a dangling pointer if this panel
    // stayed registered. The timer is stopped here too, while the overlay it repaints still
    // exists.
    for (auto* tab : tabs)
        tab->removeListener (this);
    inputKeyboard.removeChangeListener (this);
    processor.outputKeyboardState.removeListener (this);
    stopTimer (overlayTimerId);
}

void ProjectOutputComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e1e));
    g.setColour (juce::Colour (0xff414141));
    // The divider sits in the first row of the 7 pixel gap between the page and the keyboards.
    g.fillRect (0, outputKeyboard.getY() - 7, getWidth(), 1);
}

void ProjectOutputComponent::resized()
{
    int x = 0;
    for (auto* tab : tabs)
    {
        // A tab is one and a half times as wide as its text, so a text width of 60 gives 90, and
        // the next tab starts at x 90.
        const auto font = getLookAndFeel().getTextButtonFont (*tab, tabHeight);
        const auto width = juce::roundToInt (1.5f * font.getStringWidthFloat (tab->getButtonText()));
        tab->setBounds (x, -1, width, tabHeight);
        x += width;
    }

    // Both keyboards inside the panel, ending on its last row.
    inputKeyboard.setBounds (0, getHeight() - keyboardHeight, getWidth(), keyboardHeight);
    outputKeyboard.setBounds (0, getHeight() - keyboardHeight, getWidth(), keyboardHeight);

    // 88 is tabHeight 32 plus keyboardHeight 49 plus the 7 pixel gap. In a panel 300 high the page
    // runs from 32 to 244, the divider is at 244 and the keyboards start at 251.
    console.setBounds (0, tabHeight, getWidth(), getHeight() - 88);
    if (mixer != nullptr)
        mixer->setBounds (0, tabHeight, getWidth(), getHeight() - 88);
}

void ProjectOutputComponent::buttonClicked (juce::Button* button)
{
    // A button that is not one of the tabs gives index -1, which matches neither branch.
    const auto index = tabs.indexOf (dynamic_cast<juce::TextButton*> (button));
    if (index == 0)
    {
        console.setVisible (true);
        if (mixer != nullptr)
            mixer->setVisible (false);
    }
    else if (index == 1 && mixer != nullptr)
    {
        console.setVisible (false);
        mixer->setVisible (true);
    }
}

void ProjectOutputComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Scrolling is copied in one direction, as the overlay takes no mouse input. The comparison
    // skips change messages that did not move the lowest key.
    if (source == &inputKeyboard && outputKeyboard.getLowestVisibleKey() != inputKeyboard.getLowestVisibleKey())
        outputKeyboard.setLowestVisibleKey (inputKeyboard.getLowestVisibleKey());
}

void ProjectOutputComponent::timerCallback (int timerId)
{
    // Reading and clearing in one atomic step keeps a note-off that lands in between from being
    // lost. Several note-offs within one interval lead to a single repaint.
    if (timerId == overlayTimerId && overlayDirty.exchange (false))
        outputKeyboard.repaint();
}

// The listener interface requires this method; a note-on leaves overlayDirty as it is.
void ProjectOutputComponent::handleNoteOn (juce::MidiKeyboardState*, int, int, float)
{
}

void ProjectOutputComponent::handleNoteOff (juce::MidiKeyboardState* state, int, int, float)
{
    // The audio thread is here: only the flag, the timer repaints.
    if (state == &processor.outputKeyboardState)
        overlayDirty.exchange (true);
}
} // namespace korvane
