#pragma once

#include "editor/korvane_ConsoleComponent.h"
#include "editor/korvane_ProjectMixerComponent.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

namespace korvane
{
class PluginProcessor;

// The panel below the editor area: the "CONSOLE" tab and, in the application,
// the "MIXER" tab above their page, and along the bottom the keyboard the user
// plays with, overlaid by one that marks the keys the script plays.
class ProjectOutputComponent : public juce::Component,
                               public juce::ChangeListener,
                               public juce::Button::Listener,
                               public juce::MidiKeyboardStateListener,
                               public juce::MultiTimer
{
public:
    class TabbarButton : public juce::TextButton
    {
    public:
        using juce::TextButton::TextButton;
        void paintButton (juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;
    };

    // Mode 0: the input keyboard, played with the mouse and the computer keys.
    // Mode 1: the overlay, transparent but for a strip under each key down.
    class MidiKeyboardComponent : public juce::MidiKeyboardComponent
    {
    public:
        MidiKeyboardComponent (juce::MidiKeyboardState& state, int mode, PluginProcessor& processor);

        void drawWhiteNote (int note, juce::Graphics& g, juce::Rectangle<float> area, bool isDown, bool isOver,
                            juce::Colour lineColour, juce::Colour textColour) override;
        void drawBlackNote (int note, juce::Graphics& g, juce::Rectangle<float> area, bool isDown, bool isOver,
                            juce::Colour noteFillColour) override;
        void drawUpDownButton (juce::Graphics& g, int w, int h, bool isMouseOver, bool isButtonDown, bool movesOctavesUp) override;

        // The keys come from the display from now on, after a click or Escape
        // in the code editor: a held key must not repeat as new notes.
        void focusGained (FocusChangeType cause) override;

        const int mode;
        PluginProcessor& processor;
        juce::Font labelFont;
        juce::Font numberFont;
    };

    explicit ProjectOutputComponent (PluginProcessor& processor);
    ~ProjectOutputComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback (int timerId) override;
    void handleNoteOn (juce::MidiKeyboardState* state, int channel, int note, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState* state, int channel, int note, float velocity) override;

    // Where the keyboards begin: the project view draws its divider's line level
    // with the panel's line above them.
    int getKeyboardTop() const noexcept { return outputKeyboard.getY(); }

    static constexpr int overlayTimerId = 1;

    PluginProcessor& processor;
    juce::OwnedArray<juce::TextButton> tabs;
    const juce::String consoleTabName { "console" };
    const juce::String mixerTabName { "mixer" };
    ConsoleComponent console;
    std::unique_ptr<ProjectMixerComponent> mixer; // the application's only
    MidiKeyboardComponent inputKeyboard;
    MidiKeyboardComponent outputKeyboard;
    std::atomic<bool> overlayDirty { false };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProjectOutputComponent)
};
} // namespace korvane
