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

    // The editor shown in the window, when it is one.
    PluginEditor* getPluginEditor() const;

    class MainContentComponent : public juce::Component, private juce::ComponentListener
    {
    public:
        explicit MainContentComponent (StandaloneFilterWindow& window);
        ~MainContentComponent() override;
        void resized() override;

        juce::AudioProcessorEditor* getEditor() const noexcept { return editor.get(); }

    private:
        void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;

        StandaloneFilterWindow& owner;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
    };

private:
    juce::PropertiesFile* settings = nullptr;
    std::unique_ptr<StandalonePluginHolder> pluginHolder;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneFilterWindow)
};
} // namespace korvane
