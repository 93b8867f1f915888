/*
 * Runs the new, open, save and close flows of projects without an editor window: the commands work
 * on a real processor and real files, while the window's part is a log of calls and the dialogs
 * are answered from a script. A test sets the answers first, runs a command, and then compares
 * what was asked, what the window was told and in which order, and what lies on disk. Both the log
 * and the lists of dialogs grow until they are emptied, so a test that runs several commands
 * clears them between steps or looks at the newest entry.
 */
#include "korvane_ProjectTreeTestSupport.h"

#include "core/korvane_DocumentManager.h"
#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_ProjectCommands.h"

namespace korvane::test
{
namespace
{
// The editor window's part of the flows, as a log.
struct EditorLog : public ProjectCommands::Editor
{
    // Each callback adds one short word, so the order of the calls can be compared as a single
    // string.
    void createProjectComponent() override { calls.add ("create"); }
    void clearProjectComponent (bool saveViewState) override { calls.add (saveViewState ? "clear(save)" : "clear"); }
    void saveOpenDocumentListState() override { calls.add ("saveDocs"); }
    void bindProjectName() override { calls.add ("bind"); }
    void repaintProjectTree() override { calls.add ("repaint"); }

    // Reading empties the log, so the next check sees just the calls made after this one. An empty
    // string means that the window was not called.
    juce::String take()
    {
        const auto text = calls.joinIntoString (",");
        calls.clear();
        return text;
    }

    juce::StringArray calls;
};
} // namespace

class ProjectCommandsTest : public EditorTest
{
protected:
    // Run for its effect: the comma operator throws the call's result away and stores true.
    // Members are initialised in the order of their declaration, so this has to stay above the
    // commands, which need the processor to exist.
    const bool standalone = (makeProcessor (juce::AudioProcessor::wrapperType_Standalone), true);
    EditorLog editor;
    ProjectCommands commands { *processor, editor };

    // A saved project with one script in a fresh folder.
    juce::File makeSavedProject (const juce::String& folderName, const juce::String& name)
    {
        auto project = makeProject (folderName, name);
        const auto script = project->getFile().getSiblingFile ("main.js");
        // The line ending is given because JUCE would otherwise write "\\r\\n", and a later test
        // compares the whole file with "export {}\\n".
        script.replaceWithText ("export {}\n", false, false, "\n");
        project->getMainGroup().addFileAtIndex (script, 0, true);
        EXPECT_TRUE (ProjectCommands::saveProjectFile (*project, false, false) == juce::FileBasedDocument::savedOk);
        return project->getFile();
    }

    // An untitled project has no file, which shows as an empty File. The null check comes first
    // because the other two conditions look into the project.
    bool isUntitledInMemory() { return processor->project != nullptr && processor->project->getFile() == juce::File() && processor->project->nameValue.get() == "Untitled"; }
};

TEST_F (ProjectCommandsTest, NewProjectWritesOnlyTheProjectFileWhereTheDialogSays)
{
    auto* settings = processor->getAppProperties();
    // The remembered folder is deleted before the dialog opens, so the commands have to notice
    // that it is gone and suggest the home folder instead.
    const auto gone = freshTestFolder ("Gone");
    settings->setValue (ProjectCommands::lastNewProjectFolderKey, gone.getFullPathName());
    gone.deleteRecursively();

    const auto folder = freshTestFolder ("NewProjects").getChildFile ("Not yet there");
    // The colon can't stay in the file name but is kept in the project's name: "Song: One" is
    // written to "Song One.korvaneproj". The folder doesn't exist yet and has to be created on the
    // way.
    desktop.chosenFile = folder.getChildFile ("Song: One.korvaneproj");
    commands.newProject();

    EXPECT_EQ (desktop.choosers.joinIntoString (";"), "New Project|" + homeFolder().getChildFile ("Untitled").getFullPathName() + "|*.korvaneproj");
    EXPECT_TRUE (desktop.questions.isEmpty());
    // The document list is stored and the old view cleared before the new view is created; the
    // name is bound last, when the new project is in place.
    EXPECT_EQ (editor.take(), "saveDocs,clear(save),create,bind");

    const auto projectFile = folder.getChildFile ("Song One.korvaneproj");
    ASSERT_TRUE (projectFile.existsAsFile());
    // Files and directories are both counted, so a script or sub-folder created along with the
    // project would fail here.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false).size(), 1);
    EXPECT_EQ (processor->project->getFile(), projectFile);
    EXPECT_EQ (processor->project->nameValue.get().toString(), "Song: One");
    EXPECT_FALSE (processor->project->hasChangedSinceSaved());
    EXPECT_EQ (settings->getValue (ProjectCommands::lastNewProjectFolderKey), folder.getFullPathName());
    EXPECT_EQ (processor->getMostRecentlyOpenedFile(), projectFile);

    // The file is a project with an empty main group.
    Project reread (projectFile);
    // Loaded into a second project object, so the check rests on what was written and not on what
    // the processor still holds in memory.
    ASSERT_TRUE (reread.loadDocument (projectFile).wasOk());
    EXPECT_EQ (reread.getMainGroup().getNumChildren(), 0);

    // The next dialog starts in that folder.
    desktop.chosenFile = juce::File();
    // A cancelled dialog doesn't keep the old project: an untitled one without a file takes its
    // place. The log shows that here the name is bound before the view is created, the other way
    // round from the saved case.
    commands.newProject();
    EXPECT_EQ (desktop.choosers[1], "New Project|" + folder.getChildFile ("Untitled").getFullPathName() + "|*.korvaneproj");
    EXPECT_TRUE (isUntitledInMemory());
    EXPECT_EQ (editor.take(), "saveDocs,clear(save),bind,create");
}

TEST_F (ProjectCommandsTest, NewProjectInAFolderWithFilesAsksFirst)
{
    const auto folder = freshTestFolder ("Busy");
    createFiles (folder, { "notes.txt" });
    desktop.chosenFile = folder.getChildFile ("Busy.korvaneproj");
    // Declining the question ends like cancelling the dialog: nothing is written, and an untitled
    // project is installed.
    desktop.okAnswer = false;
    commands.newProject();

    EXPECT_EQ (desktop.questions.joinIntoString (";"),
               "New Korvane Project|You chose the folder:\n\n" + folder.getFullPathName()
                   + "\n\nThis folder isn't empty - are you sure you want to create the project there?\n\n"
                     "Any existing files with the same names may be overwritten by the new files.");
    EXPECT_FALSE (folder.getChildFile ("Busy.korvaneproj").exists());
    EXPECT_TRUE (isUntitledInMemory());

    // Only hidden files and sub-folders: no question.
    const auto quiet = freshTestFolder ("Quiet");
    // What counts are visible files lying directly in the folder. The answer is still set to "no"
    // here, so a question asked by mistake would also keep the project file from being written.
    createFiles (quiet, { ".hidden", "Sub/inside.txt" });
    desktop.questions.clear();
    desktop.chosenFile = quiet.getChildFile ("Quiet.korvaneproj");
    commands.newProject();
    EXPECT_TRUE (desktop.questions.isEmpty());
    EXPECT_TRUE (quiet.getChildFile ("Quiet.korvaneproj").existsAsFile());

    // An answered "OK" creates it there.
    desktop.okAnswer = true;
    desktop.chosenFile = folder.getChildFile ("Busy.korvaneproj");
    commands.newProject();
    EXPECT_EQ (desktop.questions.size(), 1);
    EXPECT_TRUE (folder.getChildFile ("Busy.korvaneproj").existsAsFile());
}

TEST_F (ProjectCommandsTest, OpenTakesOnlyProjectFiles)
{
    // Kept for its address: a refused file must leave the very same project object installed, not
    // an equal one loaded again.
    auto* before = processor->project.get();
    const auto folder = freshTestFolder ("Open");
    createFiles (folder, { "script.js", "notes.txt" });
    // Well-formed XML with the wrong root element, so the failure comes from the check of the
    // content and not from the parser.
    folder.getChildFile ("bad.korvaneproj").replaceWithText ("<notaproject/>");

    EXPECT_FALSE (commands.openFile (folder.getChildFile ("script.js")));
    desktop.filesToOpen = { folder.getChildFile ("notes.txt") };
    commands.openProjectWithChooser();
    EXPECT_EQ (processor->project.get(), before);
    // The record holds the title, the place where the dialog starts, the file pattern and the two
    // flags: one file at a time, and files instead of folders.
    EXPECT_EQ (desktop.choosers[0], "Open Project|" + processor->getMostRecentlyOpenedFile().getFullPathName() + "|*.korvaneproj|single|files");

    // Missing and faulty project files: the asynchronous warning, nothing replaced.
    EXPECT_FALSE (commands.openProject (folder.getChildFile ("missing.korvaneproj")));
    EXPECT_FALSE (commands.openProject (folder.getChildFile ("bad.korvaneproj")));
    EXPECT_EQ (desktop.warnings.joinIntoString (";"),
               "Failed to open file...|There was an error while trying to load the file: \n" + folder.getChildFile ("missing.korvaneproj").getFullPathName()
                   + "\n\nThe file doesn't exist;"
                   + "Failed to open file...|There was an error while trying to load the file: \n" + folder.getChildFile ("bad.korvaneproj").getFullPathName()
                   + "\n\nNot a valid Korvane project!");
    EXPECT_EQ (processor->project.get(), before);
    // An empty log: a file that fails to load is noticed before the window is told to store or
    // clear anything, so the user's view survives the error.
    EXPECT_EQ (editor.take(), "");

    // A project file opens and joins the recent files.
    const auto saved = makeSavedProject ("OpenMe", "Opened");
    desktop.filesToOpen = { saved };
    commands.openProjectWithChooser();
    EXPECT_EQ (processor->project->getFile(), saved);
    EXPECT_EQ (processor->project->nameValue.get().toString(), "Opened");
    EXPECT_FALSE (processor->project->hasChangedSinceSaved());
    EXPECT_EQ (processor->getMostRecentlyOpenedFile(), saved);
    EXPECT_EQ (editor.take(), "saveDocs,clear(save),create,bind");
}

TEST_F (ProjectCommandsTest, SaveIsEnabledOnlyWhenSomethingChanged)
{
    const auto saved = makeSavedProject ("SaveMe", "Kept");
    ASSERT_TRUE (commands.openProject (saved));
    EXPECT_FALSE (commands.canSaveProject());

    processor->project->nameValue = "Renamed";
    EXPECT_TRUE (commands.canSaveProject());
    // Drops the calls that opening the project has logged, so that the comparison after saving
    // sees the save alone.
    editor.take();
    commands.saveProject();
    // The project already has a file, so saving must not ask for one.
    EXPECT_TRUE (desktop.choosers.isEmpty());
    EXPECT_FALSE (commands.canSaveProject());
    EXPECT_TRUE (saved.loadFileAsString().contains ("name=\"Renamed\""));
    EXPECT_EQ (editor.take(), "repaint");

    // An untitled project asks for its file and takes the file's name.
    desktop.chosenFile = juce::File();
    commands.newProject();
    // The new group is the change that enables saving; the save below then has to ask, because an
    // untitled project has no file.
    processor->project->getMainGroup().addNewSubGroup ("Sketches", 0);
    ASSERT_TRUE (commands.canSaveProject());

    commands.saveProject();
    EXPECT_TRUE (commands.canSaveProject()); // cancelled: still untitled and changed
    EXPECT_EQ (processor->project->getFile(), juce::File());

    const auto target = freshTestFolder ("Untitled save").getChildFile ("Fresh");
    desktop.chosenFile = target;
    commands.saveProject();
    // The chosen name "Fresh" has no extension. The commands add it to the file, and the project
    // takes the name without it.
    const auto written = target.withFileExtension (".korvaneproj");
    // The newest entry is read, since the new project's dialog and the cancelled save have been
    // recorded before it. The suggestion lies in the folder of the project saved earlier.
    EXPECT_EQ (desktop.choosers[desktop.choosers.size() - 1],
               "Choose a file to save as..|" + saved.getSiblingFile ("Untitled.korvaneproj").getFullPathName() + "|*.korvaneproj");
    ASSERT_TRUE (written.existsAsFile());
    EXPECT_EQ (processor->project->getFile(), written);
    EXPECT_EQ (processor->project->nameValue.get().toString(), "Fresh");
    EXPECT_TRUE (written.loadFileAsString().contains ("name=\"Fresh\""));
    EXPECT_FALSE (commands.canSaveProject());
}

TEST_F (ProjectCommandsTest, ClosingAsksAboutDocumentsThenTheProject)
{
    const auto first = makeSavedProject ("First", "First");
    const auto second = makeSavedProject ("Second", "Second");
    ASSERT_TRUE (commands.openProject (first));

    auto& project = *processor->project;
    auto* document = dynamic_cast<ScriptDocument*> (project.getDocumentManager().openFile (&project, first.getSiblingFile ("main.js")));
    ASSERT_NE (document, nullptr);
    // One change in the document and one in the project, so closing has two separate questions to
    // ask.
    document->getCodeDocument().insertText (0, "// changed\n");
    project.nameValue = "First changed";

    // Discard the document, cancel the project's question: nothing opens.
    desktop.answers = { 2, 0 };
    EXPECT_FALSE (commands.openProject (second));
    EXPECT_EQ (desktop.questions.joinIntoString (";"),
               "Closing document...|Do you want to save the changes to \"main.js\"?|Save|Discard changes|Cancel;"
               "Closing document...|Do you want to save the changes to \"First changed\"?|Save|Discard changes|Cancel");
    EXPECT_EQ (processor->project.get(), &project);
    // The document was closed before the project's question was cancelled, and it stays closed.
    // Its discarded line must not have reached the file.
    EXPECT_EQ (project.getDocumentManager().getNumOpenDocuments(), 0);
    EXPECT_EQ (first.getSiblingFile ("main.js").loadFileAsString(), "export {}\n");

    // "Save" writes the project before the next one opens.
    desktop.questions.clear();
    desktop.answers = { 1 };
    // A successful open replaces the project that the reference above stands for, so from here on
    // the checks go through the processor. There is one question now, because the document was
    // closed in the first attempt.
    EXPECT_TRUE (commands.openProject (second));
    EXPECT_EQ (desktop.questions.size(), 1);
    EXPECT_TRUE (first.loadFileAsString().contains ("name=\"First changed\""));
    EXPECT_EQ (processor->project->getFile(), second);
}
} // namespace korvane::test
