#pragma once

#include "editor/korvane_PluginEditor.h"
#include "standalone/korvane_StandalonePluginHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace korvane
{
// The application's single main window: it owns the holder (and so the
// processor and the devices) and shows the processor's editor.
class StandaloneFilterWindow : public juce::DocumentWindow,
                               public AudioSettingsHost
{
public:
    static constexpr const char* windowStateKey = "windowState";
    static constexpr const char* windowXKey = "windowX";
    static constexpr const char* windowYKey = "windowY";

    // settings (not owned) may be null.
    StandaloneFilterWindow (const juce::String& title, juce::Colour backgroundColour, juce::PropertiesFile* settings);
    ~StandaloneFilterWindow() override;

    void resized() override;
    void closeButtonPressed() override;

    virtual StandalonePluginHolder* getPluginHolder() { return pluginHolder.get(); }

    // The toolbar's settings button: the holder's audio and MIDI settings dialog.
    void showAudioSettings() override;

    // Asks the processor for its host state and throws it away: the project
    // view stores its view state on the way.
    void storeViewStateThroughHostState();

    // Closes the project's documents and then the project, asking to save
    // each that changed (Save / Discard / Cancel), and detaches the project
    // from the processor. False when the user cancelled or a save failed:
    // everything then stays as it was.
    bool closeProjectAskingToSave();

    // The editor shown in the window, when it is one.
    PluginEditor* getPluginEditor() const;

    // A line above the editor while no audio device is open: nothing plays
    // and no script runs then. Its button opens the settings dialog.
    class AudioDeviceNotice : public juce::Component
    {
    public:
        static constexpr int height = 30;
        static constexpr const char* text = "No audio device could be opened, so nothing plays and no script runs.";

        AudioDeviceNotice();
        void paint (juce::Graphics&) override;
        void resized() override;

        juce::TextButton settingsButton { "Audio/MIDI Settings..." };
    };

    class MainContentComponent : public juce::Component,
                                 private juce::ComponentListener,
                                 private juce::ChangeListener
    {
    public:
        explicit MainContentComponent (StandaloneFilterWindow& window);
        ~MainContentComponent() override;
        void resized() override;

        juce::AudioProcessorEditor* getEditor() const noexcept { return editor.get(); }
        const AudioDeviceNotice& getAudioDeviceNotice() const noexcept { return notice; }

    private:
        void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
        // The device manager opened or closed a device.
        void changeListenerCallback (juce::ChangeBroadcaster*) override;
        void updateAudioDeviceNotice();

        StandaloneFilterWindow& owner;
        AudioDeviceNotice notice;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
    };

private:
    juce::PropertiesFile* settings = nullptr;
    std::unique_ptr<StandalonePluginHolder> pluginHolder;
    bool askingToClose = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneFilterWindow)
};
} // namespace korvane
