#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

namespace korvane
{
class PluginProcessor;
class Project;

// The three commands that replace or write the project: "New Project...",
// "Open..." and "Save Project", with their dialogs, and the closing of the
// current project they share. Every question and chooser goes through
// DesktopServices. Message thread only.
class ProjectCommands
{
public:
    // What the editor window does around a replaced project.
    class Editor
    {
    public:
        virtual ~Editor() = default;

        // Makes the project view of the processor's current project and
        // restores its stored view state.
        virtual void createProjectComponent() = 0;
        // Removes the project view, storing its view state first when asked to.
        virtual void clearProjectComponent (bool saveViewState) = 0;
        // The project view, when there is one, stores its open-document history.
        virtual void saveOpenDocumentListState() = 0;
        // The toolbar's name label shows (and edits) the project's name.
        virtual void bindProjectName() = 0;
        virtual void repaintProjectTree() = 0;
    };

    static constexpr const char* lastNewProjectFolderKey = "lastNewProjectFolder";
    static constexpr const char* projectFileExtension = ".korvaneproj";

    ProjectCommands (PluginProcessor& processor, Editor& editor);

    void newProject();
    void openProjectWithChooser();
    void saveProject();

    // Whether "Save Project" is enabled: a project with unsaved changes that is
    // not being saved.
    bool canSaveProject() const;

    // True when the file was loaded and installed as the processor's project.
    bool openProject (const juce::File& file);

    // Opens project files only; false for any other file.
    bool openFile (const juce::File& file);

    // Closes the current project's documents and the project itself, asking
    // to save what changed; false when the user or a failed save stopped it.
    bool closeCurrentProject();

    // The framework's save-if-needed question, through the desktop services.
    static juce::FileBasedDocument::SaveResult saveIfNeededAndUserAgrees (Project& project);

    // Writes the project to its file; an untitled project asks for one first
    // when `askForFile`. A failure is shown when `showMessageOnFailure`.
    static juce::FileBasedDocument::SaveResult saveProjectFile (Project& project, bool askForFile, bool showMessageOnFailure);

private:
    void installUntitledProject();

    PluginProcessor& processor;
    Editor& editor;

    JUCE_DECLARE_NON_COPYABLE (ProjectCommands)
};
} // namespace korvane
