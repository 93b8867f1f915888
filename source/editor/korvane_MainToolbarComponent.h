#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace korvane
{
class PluginProcessor;

// The strip at the top of the editor: New, Open and Save at the left, the
// editable project name in the middle, the panel toggles and (application only)
// the audio settings button at the right. The editor binds the buttons to its
// commands, listens to the toggles and binds the label to the project's name.
class MainToolbarComponent : public juce::Component
{
public:
    class Button : public juce::DrawableButton
    {
    public:
        using Painter = std::function<void (Button&, juce::Graphics&, bool highlighted, bool down)>;

        explicit Button (const juce::String& name, Painter painter = {});
        void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

        Painter painter;
        juce::Colour backgroundColour { 0x00000000 };
    };

    // Two toggle zones inside one outline: the right strip shows the explorer,
    // the bottom strip the output panel.
    class PanelsButton : public juce::Component
    {
    public:
        class Button : public juce::Button
        {
        public:
            Button();
            void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
        };

        PanelsButton();
        ~PanelsButton() override = default;
        void paintOverChildren (juce::Graphics&) override;
        void resized() override;

        juce::Rectangle<float> outlineArea, explorerArea, outputArea;
        Button explorerButton, outputButton;
    };

    // The name is kept as the class has always been called.
    class ProjetNameLabel : public juce::Label
    {
    public:
        ProjetNameLabel();
        ~ProjetNameLabel() override = default;
        void resized() override;
        juce::TextEditor* createEditorComponent() override;
        void editorAboutToBeHidden (juce::TextEditor*) override;

        // Width of text in the label's font plus the margins.
        int getFittingWidth (const juce::String& text) const;

        int extraWidth = 12;
        juce::String textBeforeEdit;

    private:
        void refitAboutCentre (const juce::String& text);
    };

    explicit MainToolbarComponent (PluginProcessor& processor);
    ~MainToolbarComponent() override;

    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;

    PluginProcessor& pluginProcessor;
    std::unique_ptr<ProjetNameLabel> projectNameLabel;
    std::unique_ptr<Button> newButton;
    std::unique_ptr<Button> openButton;
    std::unique_ptr<Button> saveButton;
    std::unique_ptr<Button> settingsButton;
    std::unique_ptr<PanelsButton> panelsButton;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainToolbarComponent)
};

// The editor's shortcut mapping, used by the editor and its toolbar alike:
// Ctrl+R always, Ctrl+N, O and S in the application; true when a command was
// queued.
bool invokeEditorShortcut (PluginProcessor& processor, const juce::KeyPress& key);
} // namespace korvane
