/*
 * Takes the desktop program from start to quit. Start-up builds the window around settings that
 * this object owns, and a path given on the command line is passed to the editor in that window. A
 * quit request can be refused by the user or put off while dialogs close, so it may run more than
 * once before the program ends.
 */
#include "standalone/korvane_StandaloneFilterApp.h"

#include "core/korvane_PluginProcessor.h"
#include "core/korvane_PropertiesFiles.h"
#include "editor/korvane_PluginEditor.h"

#include <iostream>

namespace korvane
{
StandaloneFilterApp::StandaloneFilterApp()
    : settings (createPropsFile ("Korvane", false))
{
}

StandaloneFilterApp::~StandaloneFilterApp() = default;

// The caller owns the window. The window gets only a plain pointer to the settings, so they must
// outlive it.
StandaloneFilterWindow* StandaloneFilterApp::createWindow()
{
    const auto background = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    return new StandaloneFilterWindow (getApplicationName(), background, settings.get());
}

void StandaloneFilterApp::initialise (const juce::String& commandLine)
{
    // Without a display there is nothing to show: say so rather than wait.
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty()
        || juce::Desktop::getInstance().getDisplays().displays.isEmpty())
    {
        std::cerr << "Korvane: no display found (is DISPLAY set?)" << std::endl;
        setApplicationReturnValue (1);
        quit();
        return;
    }

    mainWindow.reset (createWindow());
    mainWindow->setVisible (true);

    if (auto* holder = mainWindow->getPluginHolder(); holder != nullptr && holder->deviceManager.getCurrentAudioDevice() == nullptr)
        std::cerr << "Korvane: no audio device could be opened; choose one in Audio/MIDI Settings" << std::endl;

    // A project named on the command line opens as a desktop hand-over would.
    if (commandLine.trim().isNotEmpty())
        openHandedOverText (commandLine);
}

void StandaloneFilterApp::shutdown()
{
    // The window and its holder write their state into the settings as they are destroyed, so they
    // go before the save. After a start without a display there is no window, and the reset does
    // nothing.
    mainWindow.reset();
    if (settings != nullptr)
        settings->saveIfNeeded();
}

void StandaloneFilterApp::anotherInstanceStarted (const juce::String& commandLine)
{
    openHandedOverText (commandLine);
}

void StandaloneFilterApp::openHandedOverText (const juce::String& text)
{
    // Text that begins with a dash counts as an option and not as a path.
    if (text.trim().startsWith ("-"))
        return;

    auto* editor = mainWindow != nullptr ? mainWindow->getPluginEditor() : nullptr;
    if (editor == nullptr)
        return;

    // A relative path is resolved against the working directory, while an absolute one is taken as
    // it is.
    editor->openFile (juce::File::getCurrentWorkingDirectory().getChildFile (text.unquoted()));
}

void StandaloneFilterApp::systemRequestedQuit()
{
    if (mainWindow != nullptr && ! mainWindow->closeProjectAskingToSave())
        return;

    // True means that dialogs were open. They close asynchronously, so the request is made again
    // 100 ms later instead of quitting underneath them.
    if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
    {
        juce::Timer::callAfterDelay (100, []
        {
            // The application is looked up afresh because it may be gone when the timer fires.
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
        return;
    }

    quit();
}
} // namespace korvane
