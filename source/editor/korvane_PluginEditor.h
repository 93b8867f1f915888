#pragma once

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_CommandIDs.h"
#include "editor/korvane_DarkLookAndFeel.h"
#include "editor/korvane_MainToolbarComponent.h"
#include "editor/korvane_ProjectCommands.h"
#include "editor/korvane_ProjectComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace korvane
{
// The window an editor sits in, when it can show the audio and MIDI settings
// (the application's main window); the editor finds it among its parents.
class AudioSettingsHost
{
public:
    virtual ~AudioSettingsHost() = default;
    virtual void showAudioSettings() = 0;
};

// The editor of a processor: the toolbar on top and the project view below.
// It owns the process's look-and-feel while it lives, performs the five editor
// commands and maps their shortcuts, and replaces the project view whenever
// the project is replaced. Message thread only.
class PluginEditor : public juce::AudioProcessorEditor,
                     public PluginProcessorEditor,
                     public juce::Button::Listener,
                     public juce::DragAndDropContainer,
                     public juce::ApplicationCommandTarget,
                     private ProjectCommands::Editor
{
public:
    static constexpr int toolbarHeight = 50;
    static constexpr int standaloneWidth = 1188, standaloneHeight = 792;
    static constexpr int pluginWidth = 1180, pluginHeight = 720;
    static constexpr int minimumWidth = 640, minimumHeight = 360;

    // The key under which the explorer tree's openness lives in the project's settings.
    static constexpr const char* opennessStateKey = "ProjectFileTreeState";

    explicit PluginEditor (PluginProcessor& processor);
    ~PluginEditor() override;

    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands (juce::Array<juce::CommandID>&) override;
    void getCommandInfo (juce::CommandID, juce::ApplicationCommandInfo&) override;
    bool perform (const InvocationInfo&) override;

    void buttonClicked (juce::Button*) override;

    void createProjectComponent() override;
    void clearProjectComponent (bool saveViewState) override;
    void storeViewState() override;
    void restoreViewState (const juce::XmlElement* treeOpenness, const juce::XmlElement* documentList) override;

    // True when the file was loaded and installed as the processor's project.
    bool openProject (const juce::File& file);
    // Opens project files only.
    bool openFile (const juce::File& file);

    PluginProcessor& pluginProcessor;
    std::unique_ptr<MainToolbarComponent> toolbar;
    std::unique_ptr<ProjectComponent> projectComponent;
    DarkLookAndFeel darkLookAndFeel;

private:
    bool isStandalone() const noexcept;
    void bindProjectName() override;
    void saveOpenDocumentListState() override;
    void repaintProjectTree() override;
    void applyExplorerToggle();

    void showAudioSettings();
    void reloadScript();

    // New, Open and Save, with their dialogs.
    ProjectCommands projectCommands { pluginProcessor, *this };

    // Takes the keyboard focus once, a moment after the editor was made; it
    // goes with the editor.
    struct FocusGrab : public juce::Timer
    {
        explicit FocusGrab (juce::Component& c) : component (c) {}
        void timerCallback() override
        {
            stopTimer();
            component.grabKeyboardFocus();
        }
        juce::Component& component;
    };
    FocusGrab focusGrab { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginEditor)
};
} // namespace korvane
