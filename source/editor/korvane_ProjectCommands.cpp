/*
 * Creates, opens, closes and saves the processor's current project, asking the user before unsaved
 * changes are lost. New and open both go through closeCurrentProject, which can still stop them;
 * only then is the replacement handed to the processor and the editor told to build its view, in
 * that order, because the view is made from the processor's current project. Writing ends in
 * saveProjectFile, which finds a file for an untitled project and restores the old one when the
 * write fails.
 */
#include "editor/korvane_ProjectCommands.h"

#include "core/korvane_DesktopServices.h"
#include "core/korvane_DocumentManager.h"
#include "core/korvane_FileHelpers.h"
#include "core/korvane_PluginProcessor.h"
#include "core/korvane_Project.h"

namespace korvane
{
ProjectCommands::ProjectCommands (PluginProcessor& p, Editor& e) : processor (p), editor (e) {}

bool ProjectCommands::canSaveProject() const
{
    return processor.project != nullptr && processor.project->hasChangedSinceSaved() && ! processor.project->isSaving();
}

bool ProjectCommands::closeCurrentProject()
{
    auto* project = processor.project.get();
    if (project == nullptr)
        return true;

    // Stored before the documents close: each close makes the view show another history entry, and
    // that can change the very list being stored.
    editor.saveOpenDocumentListState();

    if (! project->getDocumentManager().closeAllDocumentsUsingProject (*project, true))
        return false;

    // Discarding counts as savedOk, so only a cancel or a failed write stops here, with the
    // project still installed.
    if (saveIfNeededAndUserAgrees (*project) != juce::FileBasedDocument::savedOk)
        return false;

    // The view goes first because its destructor removes its listeners through processor.project;
    // with the project already gone it would skip that.
    editor.clearProjectComponent (true);
    processor.setProject (nullptr);
    return true;
}

// The fallback for newProject once the old project is closed. The project has an empty file, so a
// later saveProject asks where to put it.
void ProjectCommands::installUntitledProject()
{
    processor.setProject (Project::create ("Untitled", juce::File()));
    editor.bindProjectName();
    editor.createProjectComponent();
}

void ProjectCommands::newProject()
{
    juce::File startFolder;
    if (auto* settings = processor.getAppProperties())
    {
        const auto stored = settings->getValue (lastNewProjectFolderKey, {});
        // The checks run left to right: the text must be an absolute path before a File is made
        // from it, and a folder that has since disappeared falls back to the home directory.
        if (stored.isNotEmpty() && juce::File::isAbsolutePath (stored) && juce::File (stored).isDirectory())
            startFolder = juce::File (stored);
    }
    if (startFolder == juce::File())
        startFolder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    // Past this point there is no current project, so each early exit below installs an untitled
    // one instead of just returning.
    if (! closeCurrentProject())
        return;

    auto& desktop = DesktopServices::get();
    const auto chosen = desktop.chooseFileToSave ("New Project", startFolder.getChildFile ("Untitled"), "*.korvaneproj");
    if (chosen == juce::File())
    {
        installUntitledProject();
        return;
    }

    const auto name = chosen.getFileNameWithoutExtension();
    const auto folder = chosen.getParentDirectory();

    if (! folder.exists())
    {
        folder.createDirectory();
    }
    else if (FileHelpers::containsAnyNonHiddenFiles (folder))
    {
        // The path is put in after translation, so the text looked up by TRANS is the same for
        // every folder.
        const auto message = TRANS ("You chose the folder:\n\nXFLDRX\n\n").replace ("XFLDRX", folder.getFullPathName())
                           + TRANS ("This folder isn't empty - are you sure you want to create the project there?")
                           + "\n\n"
                           + TRANS ("Any existing files with the same names may be overwritten by the new files.");

        if (! desktop.askOkCancel (TRANS ("New Korvane Project"), message))
        {
            installUntitledProject();
            return;
        }
    }

    // The extension was dropped from the name and is put back here, so typing "Song" or
    // "Song.korvaneproj" leads to the same file.
    const auto projectFile = folder.getChildFile (juce::File::createLegalFileName (name)).withFileExtension (projectFileExtension);
    auto project = std::make_unique<Project> (projectFile);
    project->nameValue = name;

    // The project is written before it is installed, so a failed write never reaches the
    // processor. Its file is already set, hence no file question.
    if (saveProjectFile (*project, false, true) != juce::FileBasedDocument::savedOk)
    {
        project.reset();
        installUntitledProject();
        return;
    }

    project->setChangedFlag (false);

    processor.setProject (std::move (project));
    // The folder is remembered only after a successful write; a cancelled attempt does not move
    // the next chooser's starting point.
    if (auto* settings = processor.getAppProperties())
        settings->setValue (lastNewProjectFolderKey, folder.getFullPathName());
    editor.createProjectComponent();
    editor.bindProjectName();
    processor.addFileToRecentlyOpenedFilesList (projectFile);
}

void ProjectCommands::openProjectWithChooser()
{
    const auto chosen = DesktopServices::get().chooseFilesToOpen ("Open Project", processor.getMostRecentlyOpenedFile(),
                                                                  "*.korvaneproj", false, false);
    if (chosen.isEmpty())
        return;

    if (chosen.getFirst().hasFileExtension (projectFileExtension))
        openProject (chosen.getFirst());
}

bool ProjectCommands::openFile (const juce::File& file)
{
    return file.hasFileExtension (projectFileExtension) && openProject (file);
}

// The new project is loaded in full before the current one is closed, so a missing file, a failed
// load or a cancelled close leaves the current project installed.
bool ProjectCommands::openProject (const juce::File& file)
{
    if (! file.hasFileExtension (projectFileExtension))
        return false;

    auto project = std::make_unique<Project> (file);

    juce::MouseCursor::showWaitCursor();
    // Starting from a failure sends a missing file down the same error path as a failed load.
    auto result = juce::Result::fail (TRANS ("The file doesn't exist"));
    if (file.existsAsFile())
        result = project->loadDocument (file);
    juce::MouseCursor::hideWaitCursor();

    if (result.failed())
    {
        DesktopServices::get().showWarningAsync (TRANS ("Failed to open file..."),
                                                 TRANS ("There was an error while trying to load the file: FLNM").replace ("FLNM", "\n" + file.getFullPathName())
                                                     + "\n\n" + result.getErrorMessage());
        return false;
    }

    project->setChangedFlag (false);
    project->setLastDocumentOpened (file);

    if (! closeCurrentProject())
        return false;

    // The move below leaves the unique_ptr null, so the project is reached through this pointer
    // once the processor owns it.
    auto* installed = project.get();
    processor.setProject (std::move (project));
    installed->setChangedFlag (false);
    editor.createProjectComponent();
    editor.bindProjectName();
    processor.addFileToRecentlyOpenedFilesList (file);
    return true;
}

void ProjectCommands::saveProject()
{
    auto* project = processor.project.get();
    if (project == nullptr)
        return;

    // The project is saved even when one of its documents could not be.
    project->getDocumentManager().saveAll();

    // Read before saving, because a successful save gives the project a file and the question
    // could no longer be answered.
    const auto untitled = project->getFile().getFullPathName().isEmpty();
    // saveProjectFile proposes a place beside this file.
    if (untitled)
        project->setLastDocumentOpened (processor.getMostRecentlyOpenedFile());

    if (saveProjectFile (*project, true, true) == juce::FileBasedDocument::savedOk && untitled)
    {
        // Only the first save settles an untitled project's name: "Song.korvaneproj" gives "Song".
        // The second save writes that name into the file, without asking or showing a message.
        project->nameValue = project->getFile().getFileNameWithoutExtension();
        saveProjectFile (*project, false, false);
    }

    editor.repaintProjectTree();
}

juce::FileBasedDocument::SaveResult ProjectCommands::saveIfNeededAndUserAgrees (Project& project)
{
    if (! project.hasChangedSinceSaved())
        return juce::FileBasedDocument::savedOk;

    const auto answer = DesktopServices::get().askYesNoCancel (
        TRANS ("Closing document..."),
        TRANS ("Do you want to save the changes to \"DCNM\"?").replace ("DCNM", project.getDocumentTitle()),
        TRANS ("Save"), TRANS ("Discard changes"), TRANS ("Cancel"));

    // Answer 1 saves, 2 discards, and any other value counts as a cancel.
    if (answer == 1)
        return saveProjectFile (project, true, true);

    return answer == 2 ? juce::FileBasedDocument::savedOk : juce::FileBasedDocument::userCancelledSave;
}

juce::FileBasedDocument::SaveResult ProjectCommands::saveProjectFile (Project& project, bool askForFile, bool showMessageOnFailure)
{
    auto file = project.getFile();

    if (file == juce::File())
    {
        if (! askForFile)
            return juce::FileBasedDocument::userCancelledSave;

        // The framework's proposal: named after the project, beside the last
        // opened project.
        auto proposed = project.getLastDocumentOpened();
        auto legalName = juce::File::createLegalFileName (project.getDocumentTitle());
        // Guards against a title that has no characters left once the illegal ones are removed.
        if (legalName.isEmpty())
            legalName = "unnamed";

        // The last opened file need not exist any more; its folder is enough. Otherwise the
        // documents folder is used. If the proposed name is taken, a number in brackets is added.
        proposed = (proposed.existsAsFile() || proposed.getParentDirectory().isDirectory())
                       ? proposed.getSiblingFile (legalName)
                       : juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile (legalName);
        proposed = proposed.withFileExtension (projectFileExtension).getNonexistentSibling (true);

        auto chosen = DesktopServices::get().chooseFileToSave ("Choose a file to save as..", proposed, "*.korvaneproj");
        if (chosen == juce::File())
            return juce::FileBasedDocument::userCancelledSave;

        // Only a missing extension is filled in: "Song" becomes "Song.korvaneproj", while
        // "Song.bak" is kept as typed.
        if (chosen.getFileExtension().isEmpty())
            chosen = chosen.withFileExtension (projectFileExtension);

        project.setLastDocumentOpened (chosen);
        file = chosen;
    }

    // The project carries the new file while it is written. On failure the old one is put back, so
    // an untitled project stays untitled and asks again next time.
    const auto oldFile = project.getFile();
    project.setFile (file);
    const auto result = project.saveDocument (file);

    if (result.wasOk())
    {
        // Cleared before the message goes out, so listeners already see a saved project.
        project.setChangedFlag (false);
        project.sendChangeMessage();
        return juce::FileBasedDocument::savedOk;
    }

    project.setFile (oldFile);

    if (showMessageOnFailure)
        DesktopServices::get().showWarningAsync (
            TRANS ("Error writing to file..."),
            TRANS ("An error occurred while trying to save \"DCNM\" to the file: FLNM")
                    .replace ("DCNM", project.getDocumentTitle())
                    .replace ("FLNM", "\n" + file.getFullPathName())
                + "\n\n" + result.getErrorMessage());

    project.sendChangeMessage();
    return juce::FileBasedDocument::failedToWriteToFile;
}
} // namespace korvane
