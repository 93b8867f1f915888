#pragma once

#include "standalone/korvane_StandaloneFilterWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace korvane
{
// The application: one main window with one processor, the desktop's file
// hand-over, and a quit request (also the window's close button) with save prompts.
class StandaloneFilterApp : public juce::JUCEApplication
{
public:
    StandaloneFilterApp();
    ~StandaloneFilterApp() override;

    const juce::String getApplicationName() override { return "Korvane"; }
    const juce::String getApplicationVersion() override { return "0.9.52"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    virtual StandaloneFilterWindow* createWindow();

    StandaloneFilterWindow* getMainWindow() const noexcept { return mainWindow.get(); }

    // Opens the text as one project path, as the desktop hands it over.
    void openHandedOverText (const juce::String& text);

private:
    // The application settings file, shared with the processor's own settings.
    std::shared_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<StandaloneFilterWindow> mainWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneFilterApp)
};
} // namespace korvane
