#include "korvane_ProjectTreeTestSupport.h"

#include "core/korvane_DocumentManager.h"
#include "core/korvane_Icons.h"
#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_ProjectCommands.h"

#include <KorvaneBinaryData.h>

#include <unistd.h>

namespace korvane::test
{
namespace
{
juce::String iconName (const Icon& icon)
{
    auto& icons = *Icons::getInstance();
    if (icon.path == &icons.getOrCreatePath (BinaryData::icnexplorerfile_svg, (size_t) BinaryData::icnexplorerfile_svgSize))
        return "file";
    if (icon.path == &icons.getOrCreatePath (BinaryData::icnexplorerfolderopen_svg, (size_t) BinaryData::icnexplorerfolderopen_svgSize))
        return "open";
    if (icon.path == &icons.getOrCreatePath (BinaryData::icnexplorerfolderclosed_svg, (size_t) BinaryData::icnexplorerfolderclosed_svgSize))
        return "closed";
    return "none";
}

// Whether the row paints the main-target tick into the 8 pixels left of its icon column.
bool paintsTick (FileTreeViewItemBase& row)
{
    juce::Image image (juce::Image::ARGB, 60, row.getItemHeight(), true);
    {
        juce::Graphics g (image);
        g.setOrigin (20, 0);
        row.paintItem (g, 40, row.getItemHeight());
    }

    for (int x = 12; x < 20; ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                return true;
    return false;
}

// Every visible row, one a line: indent, label, icon, colour, main-target tick.
juce::String describe (juce::TreeViewItem& parent, int depth = 0)
{
    juce::String text;
    for (int i = 0; i < parent.getNumSubItems(); ++i)
    {
        auto& row = dynamic_cast<FileTreeViewItemBase&> (*parent.getSubItem (i));
        const auto icon = row.getIcon();
        text << juce::String::repeatedString ("  ", depth) << row.getDisplayName() << " | " << iconName (icon) << " | "
             << icon.colour.toDisplayString (true).toLowerCase() << (paintsTick (row) ? " | main" : "") << "\n";
        if (row.isOpen())
            text << describe (row, depth + 1);
    }
    return text;
}

struct RenameRecorder : public ProjectListener
{
    void mainTargetItemChanged (Project*) override { ++mainTargetChanges; }
    void fileRenamed (const juce::File& oldFile, const juce::File& newFile) override
    {
        renames.add (oldFile.getFileName() + ">" + newFile.getFileName());
    }

    int mainTargetChanges = 0;
    juce::StringArray renames;
};
} // namespace

class ProjectTree : public EditorTest
{
protected:
    juce::File folder;

    // Nested groups, every kind of file the project takes, and a missing file;
    // added in no particular order.
    Project& installFixtureProject()
    {
        folder = freshTestFolder ("TreeFixture");
        auto project = Project::create ("Demo", folder);
        createFiles (folder, { "zeta.js", "main.js", "patch.soulpatch", "patch.soul", "gone.js",
                               "Sounds/snare.aiff", "Sounds/kick.wav", "Sounds/hat.aif",
                               "Sounds/Loops/loop 10.wav", "Sounds/Loops/loop 2.wav", "Alpha/one.js" });

        auto main = project->getMainGroup();
        for (auto* name : { "zeta.js", "Sounds", "patch.soulpatch", "main.js", "gone.js", "patch.soul", "Alpha" })
            main.addFileAtIndex (folder.getChildFile (name), -1, false);
        main.findItemForFile (folder.getChildFile ("main.js")).setMainTarget (true);
        folder.getChildFile ("gone.js").deleteFile();

        auto& installed = install (std::move (project));
        root().checkFileStatus();
        return installed;
    }

    // A drag of the tree's selected rows, as the framework describes it.
    juce::DragAndDropTarget::SourceDetails dragOfSelection()
    {
        return { juce::var (FileTreeViewItemBase::dragDescription), &tree(), {} };
    }
};

TEST_F (ProjectTree, RowsIconsAndMainTargetOfAProject)
{
    installFixtureProject();
    root().handlePopupMenuResult (8); // sort, groups first
    root().handlePopupMenuResult (2); // expand all
    root().checkFileStatus();         // as the project view's timer does

    EXPECT_EQ (describe (root()),
               "Alpha | open | ffd4d4d4\n"
               "  one.js | file | ffd4d4d4\n"
               "Sounds | open | ffd4d4d4\n"
               "  Loops | open | ffd4d4d4\n"
               "    loop 2.wav | file | ffd4d4d4\n"
               "    loop 10.wav | file | ffd4d4d4\n"
               "  hat.aif | file | ffd4d4d4\n"
               "  kick.wav | file | ffd4d4d4\n"
               "  snare.aiff | file | ffd4d4d4\n"
               "gone.js | file | ffdc143c\n"
               "main.js | file | ffd4d4d4 | main\n"
               "patch.soul | file | ffd4d4d4\n"
               "patch.soulpatch | file | ffd4d4d4\n"
               "zeta.js | file | ffd4d4d4\n");

    // Closed groups show the closed folder; a file that comes back loses the crimson.
    root().handlePopupMenuResult (1);
    folder.getChildFile ("gone.js").create();
    root().checkFileStatus();
    EXPECT_EQ (iconName (row ("Sounds")->getIcon()), "closed");
    EXPECT_EQ (row ("gone.js")->getIcon().colour, juce::Colour (0xffd4d4d4));

    // A file whose open document has unsaved changes draws dimmer.
    auto& project = *processor->project;
    auto* document = dynamic_cast<ScriptDocument*> (project.getDocumentManager().openFile (&project, folder.getChildFile ("zeta.js")));
    ASSERT_NE (document, nullptr);
    document->getCodeDocument().insertText (0, "// edited\n");
    EXPECT_EQ (row ("zeta.js")->getIcon().colour, juce::Colour (0xff6f6f6f));
}

TEST_F (ProjectTree, MainTargetFromTheMenuShowsOnExactlyOneRow)
{
    installFixtureProject();
    const auto countTicks = [this]
    {
        juce::StringArray ticked;
        for (int i = 0; i < root().getNumSubItems(); ++i)
            if (auto* sub = dynamic_cast<FileTreeViewItemBase*> (root().getSubItem (i)); paintsTick (*sub))
                ticked.add (sub->getDisplayName());
        return ticked.joinIntoString (",");
    };

    EXPECT_EQ (countTicks(), "main.js");
    row ("zeta.js")->handlePopupMenuResult (7);
    EXPECT_EQ (countTicks(), "zeta.js");
    EXPECT_EQ (processor->project->getMainGroup().getMainTarget().getName(), "zeta.js");

    // Choosing "Main" on the main target leaves none; a non-script does nothing.
    row ("zeta.js")->handlePopupMenuResult (7);
    EXPECT_EQ (countTicks(), "");
    row ("patch.soul")->handlePopupMenuResult (7);
    EXPECT_EQ (countTicks(), "");
}

TEST_F (ProjectTree, AClickShowsTheDocumentOnceAfterTheDragGestureTime)
{
    installFixtureProject();
    auto& content = *tree().getViewport()->getViewedComponent();
    const auto click = [&] (const juce::String& path, int clicks)
    {
        auto* target = row (path);
        // The tree lays out its row components asynchronously.
        dispatchUntil ([&]
        {
            const auto position = target->getItemPosition (false);
            return ! position.isEmpty() && content.getComponentAt (position.getCentre()) != &content;
        });
        const auto centre = target->getItemPosition (false).getCentre();
        const auto event = mouseEventAt (content, centre, juce::ModifierKeys::leftButtonModifier, clicks);
        content.mouseDown (event);
        content.mouseUp (event);
        if (clicks == 2)
            content.mouseDoubleClick (event);
        return target;
    };

    // Nothing before the timer ran; then exactly once.
    click ("main.js", 1);
    EXPECT_TRUE (view->shownFiles.isEmpty());
    ASSERT_TRUE (dispatchUntil ([this] { return view->shownFiles.size() == 1; }));
    dispatchFor (400);
    ASSERT_EQ (view->shownFiles.size(), 1);
    EXPECT_EQ (view->shownFiles[0], folder.getChildFile ("main.js"));

    // A double click on a sound shows it at once, and not again after the delay.
    click ("Sounds/kick.wav", 1);
    click ("Sounds/kick.wav", 2);
    EXPECT_EQ (view->shownFiles.size(), 2);
    dispatchFor (400);
    EXPECT_EQ (view->shownFiles.size(), 2);

    // A double click on a script makes it the main target; its document is shown once.
    click ("zeta.js", 1);
    click ("zeta.js", 2);
    EXPECT_TRUE (row ("zeta.js")->isMainTarget());
    ASSERT_TRUE (dispatchUntil ([this] { return view->shownFiles.size() == 3; }));
    dispatchFor (400);
    EXPECT_EQ (view->shownFiles.size(), 3);

    // A drag that starts from a clicked row never shows its document.
    auto* dragged = click ("patch.soul", 1);
    EXPECT_EQ (dragged->getDragSourceDescription().toString(), "Project Items");
    dispatchFor (400);
    EXPECT_EQ (view->shownFiles.size(), 3);

    // Clicking another row within the delay shows only the second one.
    click ("patch.soulpatch", 1);
    click ("main.js", 1);
    ASSERT_TRUE (dispatchUntil ([this] { return view->shownFiles.size() == 4; }));
    dispatchFor (400);
    ASSERT_EQ (view->shownFiles.size(), 4);
    EXPECT_EQ (view->shownFiles[3], folder.getChildFile ("main.js"));

    // Ctrl+click adds a row to the selection and opens no menu.
    auto* other = row ("zeta.js");
    const auto event = mouseEventAt (content, other->getItemPosition (false).getCentre(),
                                     juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier);
    content.mouseDown (event);
    content.mouseUp (event);
    EXPECT_TRUE (row ("main.js")->isSelected());
    EXPECT_TRUE (other->isSelected());
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
}

TEST_F (ProjectTree, RenameInPlace)
{
    auto& project = installFixtureProject();
    RenameRecorder recorder;
    project.addListener (&recorder);
    project.setChangedFlag (false);

    const auto renameTo = [this] (const juce::String& path, const juce::String& text, bool commit)
    {
        row (path)->showRenameBox();
        auto* box = dynamic_cast<juce::TextEditor*> (tree().getChildComponent (tree().getNumChildComponents() - 1));
        EXPECT_NE (box, nullptr);
        if (box == nullptr)
            return;
        EXPECT_EQ (box->getText(), juce::File (path).getFileName());
        // Over the label, 2 pixels to its left, the whole name selected.
        auto* renamed = row (path);
        const auto position = renamed->getItemPosition (true);
        EXPECT_EQ (box->getBounds(), juce::Rectangle<int> (position.getX() + renamed->labelOffsetX - 2, position.getY(),
                                                           position.getWidth() - renamed->labelOffsetX + 2, renamed->getItemHeight()));
        box->setText (text);
        // The box goes with its callback, once the modal state has finished.
        juce::Component::SafePointer<juce::TextEditor> boxAlive (box);
        box->keyPressed (juce::KeyPress (commit ? juce::KeyPress::returnKey : juce::KeyPress::escapeKey));
        EXPECT_TRUE (dispatchUntil ([&boxAlive] { return boxAlive == nullptr; })) << text;
    };

    // Return renames the file on disk and in the project.
    renameTo ("zeta.js", "omega.js", true);
    EXPECT_TRUE (folder.getChildFile ("omega.js").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("zeta.js").exists());
    ASSERT_NE (row ("omega.js"), nullptr);
    EXPECT_EQ (row ("omega.js")->item.state["path"].toString(), "omega.js");
    EXPECT_TRUE (project.hasChangedSinceSaved());
    EXPECT_EQ (recorder.renames.joinIntoString (","), "zeta.js>omega.js");

    // A name another file or folder has, also in another case, is refused with
    // that cause, and everything stays.
    folder.getChildFile ("main.js").replaceWithText ("main");
    folder.getChildFile ("omega.js").replaceWithText ("omega");
    folder.getChildFile ("lib").createDirectory();
    const struct
    {
        const char* name;
        const char* message;
    } refusals[] = {
        { "main.js", "Failed to rename the file!\n\nA file named \"main.js\" already exists there." },
        { "MAIN.js", "Failed to rename the file!\n\nA file named \"main.js\" already exists there." },
        { "lib", "Failed to rename the file!\n\nA folder named \"lib\" already exists there." },
        // A move the system refuses for another cause (here a name longer than
        // it takes) still points at the permissions.
        { "\xe2\x82\xac", "Failed to rename the file!\n\nCheck your file permissions!" },
    };
    for (const auto& refusal : refusals)
    {
        auto name = juce::String::fromUTF8 (refusal.name);
        if (name.length() == 1)
            name = name.repeatedString (name, 100) + ".js";
        desktop.messages.clear();
        renameTo ("omega.js", name, true);
        EXPECT_EQ (desktop.messages.joinIntoString (";"), "File Rename|" + juce::String (refusal.message)) << name;
        EXPECT_EQ (folder.getChildFile ("main.js").loadFileAsString(), "main");
        EXPECT_EQ (folder.getChildFile ("omega.js").loadFileAsString(), "omega");
        EXPECT_TRUE (folder.getChildFile ("lib").isDirectory());
        EXPECT_NE (row ("omega.js"), nullptr);
    }

    // Escape keeps the name; its own name succeeds and is told.
    renameTo ("omega.js", "other.js", false);
    EXPECT_NE (row ("omega.js"), nullptr);
    renameTo ("omega.js", "omega.js", true);
    EXPECT_EQ (recorder.renames.joinIntoString (","), "zeta.js>omega.js,omega.js>omega.js");

    // Illegal characters: the message, then the box again.
    desktop.messages.clear();
    renameTo ("omega.js", "a/b.js", true);
    EXPECT_EQ (desktop.messages.joinIntoString (";"), "File Rename|That filename contained some illegal characters!");
    ASSERT_TRUE (dispatchUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 1; }));
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    dispatchUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; });

    // A group takes any name, also an empty one.
    renameTo ("Sounds", "", true);
    EXPECT_EQ (root().item.getChild (1).getName(), "");

    project.removeListener (&recorder);
}

TEST_F (ProjectTree, DragARowIntoAnotherGroupAndBack)
{
    auto& project = installFixtureProject();
    ASSERT_TRUE (ProjectCommands::saveProjectFile (project, false, false) == juce::FileBasedDocument::savedOk);
    const auto before = project.getFile().loadFileAsString();

    // main.js (top level, index 3) into Sounds at its start.
    tree().clearSelectedItems();
    row ("main.js")->setSelected (true, false);
    auto* sounds = row ("Sounds");
    ASSERT_TRUE (sounds->isInterestedInDragSource (dragOfSelection()));
    EXPECT_FALSE (row ("zeta.js")->isInterestedInDragSource (dragOfSelection()));
    sounds->itemDropped (dragOfSelection(), 0);
    EXPECT_EQ (childNames (project.getMainGroup()), "zeta.js,Sounds,patch.soulpatch,gone.js,patch.soul,Alpha");
    EXPECT_EQ (childNames (project.getMainGroup().getChild (1)).upToFirstOccurrenceOf (",", false, false), "main.js");

    // And back to where it was.
    tree().clearSelectedItems();
    row ("Sounds/main.js")->setSelected (true, false);
    root().itemDropped (dragOfSelection(), 3);
    EXPECT_EQ (childNames (project.getMainGroup()), "zeta.js,Sounds,patch.soulpatch,main.js,gone.js,patch.soul,Alpha");
    ASSERT_TRUE (ProjectCommands::saveProjectFile (project, false, false) == juce::FileBasedDocument::savedOk);
    EXPECT_EQ (project.getFile().loadFileAsString(), before);

    // The first child dropped after the third lands third.
    tree().clearSelectedItems();
    row ("zeta.js")->setSelected (true, false);
    root().itemDropped (dragOfSelection(), 3);
    EXPECT_EQ (childNames (project.getMainGroup()), "Sounds,patch.soulpatch,zeta.js,main.js,gone.js,patch.soul,Alpha");

    // A group into its own sub-group moves nothing; a group with a file inside it moves as one.
    tree().clearSelectedItems();
    row ("Sounds")->setSelected (true, false);
    row ("Sounds/Loops")->itemDropped (dragOfSelection(), 0);
    EXPECT_EQ (childNames (project.getMainGroup()), "Sounds,patch.soulpatch,zeta.js,main.js,gone.js,patch.soul,Alpha");

    tree().clearSelectedItems();
    row ("Sounds")->setSelected (true, false);
    row ("Sounds/kick.wav")->setSelected (true, false);
    row ("Alpha")->itemDropped (dragOfSelection(), 1);
    EXPECT_EQ (childNames (project.getMainGroup()), "patch.soulpatch,zeta.js,main.js,gone.js,patch.soul,Alpha");
    EXPECT_EQ (childNames (project.getMainGroup().getChild (5)), "one.js,Sounds");
    EXPECT_NE (row ("Alpha/Sounds/kick.wav"), nullptr);

    // Another drag description is ignored.
    const juce::DragAndDropTarget::SourceDetails other { juce::var ("Something Else"), &tree(), {} };
    EXPECT_FALSE (root().isInterestedInDragSource (other));
}

TEST_F (ProjectTree, FilesDroppedFromTheFileManager)
{
    auto& project = installFixtureProject();
    const auto drops = freshTestFolder ("Drops");
    const juce::String accented (juce::CharPointer_UTF8 ("take 10 \xc3\xa9.wav"));
    createFiles (drops, { "take 1.wav", "take 2%.wav", "other.js", "Other.korvaneproj" });
    drops.getChildFile (accented).create();

    // URIs as GTK file managers send them, percent-escapes and all.
    const auto uri = [&drops] (const juce::String& name, const juce::String& host = {})
    {
        return "file://" + host + juce::URL (drops.getChildFile (name)).toString (false).fromFirstOccurrenceOf ("file://", false, false);
    };
    const juce::StringArray uris { uri ("take 1.wav"), uri ("take 2%.wav", "localhost"), uri (accented) };
    ASSERT_TRUE (uris[0].contains ("%20")) << uris[0];
    juce::StringArray expectedPaths;
    for (const auto& name : { juce::String ("take 1.wav"), juce::String ("take 2%.wav"), accented })
        expectedPaths.add (drops.getChildFile (name).getFullPathName());
    EXPECT_EQ (FileTreeViewItemBase::getDroppedFilePaths (uris), expectedPaths);
    EXPECT_TRUE (FileTreeViewItemBase::getDroppedFilePaths ({ "file://elsewhere/tmp/x.wav", "# a comment", "" }).isEmpty());

    auto* alpha = row ("Alpha");
    ASSERT_TRUE (alpha->isInterestedInFileDrag (uris));
    EXPECT_FALSE (row ("main.js")->isInterestedInFileDrag (uris));
    alpha->filesDropped (uris, 1);
    EXPECT_EQ (childNames (project.getMainGroup().getChild (6)), "one.js,take 1.wav,take 2%.wav," + accented);
    EXPECT_NE (row ("Alpha/" + accented), nullptr);

    // A project file alone adds nothing; with a script only the script.
    const auto before = project.getMainGroup().state.toXmlString();
    root().filesDropped ({ uri ("Other.korvaneproj") }, 0);
    EXPECT_EQ (project.getMainGroup().state.toXmlString(), before);
    root().filesDropped ({ uri ("Other.korvaneproj"), uri ("other.js") }, 0);
    EXPECT_EQ (project.getMainGroup().getNumChildren(), 8);
    EXPECT_NE (row ("other.js"), nullptr);
    EXPECT_EQ (row ("Other.korvaneproj"), nullptr);

    // A folder that holds a link to itself is added once, without looping.
    const auto kit = drops.getChildFile ("Kit");
    createFiles (kit, { "a.wav" });
    ASSERT_EQ (symlink (kit.getFullPathName().toRawUTF8(), kit.getChildFile ("again").getFullPathName().toRawUTF8()), 0);
    root().filesDropped ({ uri ("Kit") }, 0);
    auto* kitRow = row ("Kit");
    ASSERT_NE (kitRow, nullptr);
    EXPECT_EQ (childNames (kitRow->item), "a.wav");
}

TEST_F (ProjectTree, AddExistingFilesKeepsASortedGroupSorted)
{
    auto& project = installFixtureProject();
    const auto extra = freshTestFolder ("Extra");
    createFiles (extra, { "b.wav", "a.wav", "c.txt", "d.wav" });
    desktop.filesToOpen = { extra.getChildFile ("b.wav"), extra.getChildFile ("a.wav"), extra.getChildFile ("c.txt") };

    // An unsorted group gets them at its top in the chosen order.
    root().handlePopupMenuResult (1002);
    EXPECT_EQ (desktop.choosers.joinIntoString (";"),
               "Add Files to Project|" + folder.getFullPathName() + "|*.js;*.aif;*.aiff;*.wav;*.soul;*.soulpatch|multiple|folders");
    EXPECT_EQ (childNames (project.getMainGroup()).upToFirstOccurrenceOf (",zeta", false, false), "b.wav,a.wav");

    // A group sorted with groups first stays sorted so.
    row ("Sounds")->handlePopupMenuResult (8);
    desktop.filesToOpen = { extra.getChildFile ("d.wav"), folder.getChildFile ("Alpha/one.js") };
    row ("Sounds/kick.wav")->browseToAddExistingFiles(); // a file row adds to its group
    EXPECT_EQ (childNames (row ("Sounds")->item), "Loops,d.wav,hat.aif,kick.wav,snare.aiff");
}

TEST_F (ProjectTree, DeleteWithAndWithoutTheTrash)
{
    auto& project = installFixtureProject();
    RenameRecorder recorder;
    project.addListener (&recorder);
    const auto trash = juce::File (juce::String (testRoot().string())).getChildFile ("home/.local/share/Trash");

    // Cancel changes nothing.
    tree().clearSelectedItems();
    row ("patch.soul")->setSelected (true, false);
    desktop.answers = { 0 };
    row ("patch.soul")->deleteAllSelectedItems();
    EXPECT_NE (row ("patch.soul"), nullptr);
    EXPECT_EQ (desktop.questions.joinIntoString (";"),
               "Delete Project Items|As well as removing the selected item(s) from the project, do you also want to move their files to the trash:\n\n"
                   + folder.getChildFile ("patch.soul").getFullPathName() + "\n|Remove References|Move to Trash|Cancel");

    // "Move to Trash": the file lies in the freedesktop trash with its record.
    desktop.answers = { 2 };
    row ("patch.soul")->deleteAllSelectedItems();
    EXPECT_EQ (row ("patch.soul"), nullptr);
    EXPECT_FALSE (folder.getChildFile ("patch.soul").exists());
    EXPECT_TRUE (trash.getChildFile ("files/patch.soul").existsAsFile());
    const auto info = trash.getChildFile ("info/patch.soul.trashinfo").loadFileAsString();
    EXPECT_TRUE (info.startsWith ("[Trash Info]")) << info;
    EXPECT_TRUE (info.contains ("Path=" + juce::URL::addEscapeChars (folder.getChildFile ("patch.soul").getFullPathName(), false).replace ("%2F", "/")))
        << info;

    // "Remove References" leaves the file; the main target goes with its row.
    tree().clearSelectedItems();
    row ("main.js")->setSelected (true, false);
    desktop.answers = { 1 };
    const auto changesBefore = recorder.mainTargetChanges;
    row ("main.js")->deleteAllSelectedItems();
    EXPECT_EQ (row ("main.js"), nullptr);
    EXPECT_TRUE (folder.getChildFile ("main.js").existsAsFile());
    EXPECT_FALSE (project.getMainGroup().getMainTarget().isValid());
    EXPECT_GT (recorder.mainTargetChanges, changesBefore);

    // A missing file goes without a question.
    desktop.questions.clear();
    tree().clearSelectedItems();
    row ("gone.js")->setSelected (true, false);
    row ("gone.js")->deleteAllSelectedItems();
    EXPECT_EQ (row ("gone.js"), nullptr);
    EXPECT_TRUE (desktop.questions.isEmpty());

    // A group asks about its direct files only, and closes every document inside it.
    auto& documents = project.getDocumentManager();
    documents.openFile (&project, folder.getChildFile ("Sounds/Loops/loop 2.wav"));
    documents.openFile (&project, folder.getChildFile ("Sounds/kick.wav"));
    ASSERT_EQ (documents.getNumOpenDocuments(), 2);
    tree().clearSelectedItems();
    row ("Sounds")->setSelected (true, false);
    desktop.answers = { 1 };
    row ("Sounds")->handlePopupMenuResult (10);
    EXPECT_EQ (row ("Sounds"), nullptr);
    EXPECT_EQ (documents.getNumOpenDocuments(), 0);
    EXPECT_TRUE (desktop.questions[0].contains ("kick.wav")) << desktop.questions[0];
    EXPECT_FALSE (desktop.questions[0].contains ("loop 2.wav"));
    EXPECT_TRUE (folder.getChildFile ("Sounds/kick.wav").existsAsFile());

    project.removeListener (&recorder);
}

// Removing items never discards unsaved text: an edited document stays open
// with its text, whether the file's reference went (also deep inside a removed
// group) or the file went to the trash; documents without changes close.
TEST_F (ProjectTree, RemovingItemsKeepsEveryDocumentWithUnsavedText)
{
    struct Case
    {
        const char* row;
        const char* edited;
        int answer; // 1: Remove References, 2: Move to Trash
    };
    for (const auto& c : { Case { "Alpha", "Alpha/one.js", 1 }, Case { "zeta.js", "zeta.js", 1 }, Case { "main.js", "main.js", 2 } })
    {
        SCOPED_TRACE (c.row);
        auto& project = installFixtureProject();
        auto& documents = project.getDocumentManager();
        const auto isOpen = [&] (const char* path) {
            for (int i = 0; i < documents.getNumOpenDocuments(); ++i)
                if (documents.getOpenDocument (i)->isForFile (folder.getChildFile (path)))
                    return true;
            return false;
        };

        auto* edited = dynamic_cast<ScriptDocument*> (documents.openFile (&project, folder.getChildFile (c.edited)));
        ASSERT_NE (edited, nullptr);
        edited->getCodeDocument().insertText (0, "// typed\n");
        documents.openFile (&project, folder.getChildFile ("Sounds/kick.wav"));
        ASSERT_EQ (documents.getNumOpenDocuments(), 2);

        tree().clearSelectedItems();
        row (c.row)->setSelected (true, false);
        row ("Sounds")->setSelected (true, false);
        desktop.answers = { c.answer };
        row (c.row)->deleteAllSelectedItems();

        EXPECT_EQ (row (c.row), nullptr);
        ASSERT_TRUE (isOpen (c.edited));
        EXPECT_TRUE (edited->getCodeDocument().getAllContent().startsWith ("// typed\n"));
        EXPECT_TRUE (edited->needsSaving());
        EXPECT_FALSE (isOpen ("Sounds/kick.wav"));
        // The file itself is where the answer put it.
        EXPECT_EQ (folder.getChildFile (c.edited).existsAsFile(), c.answer == 1);
    }
}

TEST_F (ProjectTree, TheDeleteQuestionListsTenFilesAndCountsTheRest)
{
    auto& project = installFixtureProject();
    const auto many = freshTestFolder ("Many");
    auto main = project.getMainGroup();
    for (int i = 1; i <= 12; ++i)
    {
        createFiles (many, { ("f" + juce::String (i) + ".js").toRawUTF8() });
        main.addFileAtIndex (many.getChildFile ("f" + juce::String (i) + ".js"), -1, false);
    }

    tree().clearSelectedItems();
    for (int i = 1; i <= 12; ++i)
        row ("f" + juce::String (i) + ".js")->setSelected (true, false);

    desktop.answers = { 0 };
    row ("f1.js")->deleteAllSelectedItems();
    ASSERT_EQ (desktop.questions.size(), 1);
    const auto message = desktop.questions[0].fromFirstOccurrenceOf ("trash:\n\n", false, false).upToFirstOccurrenceOf ("|", false, false);
    juce::String expected;
    for (int i = 10; i >= 1; --i)
        expected << many.getChildFile ("f" + juce::String (i) + ".js").getFullPathName() << "\n";
    EXPECT_EQ (message, expected + "\n...plus 2 more files...");
}

TEST_F (ProjectTree, OpennessRoundTrip)
{
    // Plug-in: the state lives in the processor.
    makeProcessor (juce::AudioProcessor::wrapperType_LV2);
    installFixtureProject();
    row ("Sounds/Loops")->setOpen (false);
    row ("Alpha")->setOpen (false);
    tree().clearSelectedItems();
    row ("main.js")->setSelected (true, false);
    row ("zeta.js")->setSelected (true, false);
    view->explorer.treeComponent->saveOpenness();
    ASSERT_NE (processor->treeViewState, nullptr);

    rebuildView();
    EXPECT_TRUE (row ("Alpha")->isOpen()); // rows start open
    view->explorer.treeComponent->restoreOpenness (processor->treeViewState.get());
    EXPECT_FALSE (row ("Alpha")->isOpen());
    EXPECT_TRUE (row ("Sounds")->isOpen());
    EXPECT_FALSE (row ("Sounds/Loops")->isOpen());
    EXPECT_TRUE (row ("main.js")->isSelected());
    EXPECT_TRUE (row ("zeta.js")->isSelected());
    // Only the last selected row in tree order shows its document.
    EXPECT_FALSE (row ("zeta.js")->hasPendingSelectionTimer());
    EXPECT_TRUE (row ("main.js")->hasPendingSelectionTimer());

    // Application: the project's settings file keeps it under "ProjectFileTreeState".
    makeProcessor (juce::AudioProcessor::wrapperType_Standalone);
    auto& project = installFixtureProject();
    row ("Alpha")->setOpen (false);
    view->explorer.treeComponent->saveOpenness();
    EXPECT_EQ (processor->treeViewState, nullptr);
    auto* settings = processor->getProjectProperties (project.idValue.get().toString());
    ASSERT_NE (settings, nullptr);
    auto stored = settings->getXmlValue ("ProjectFileTreeState");
    ASSERT_NE (stored, nullptr);
    rebuildView();
    view->explorer.treeComponent->restoreOpenness (stored.get());
    EXPECT_FALSE (row ("Alpha")->isOpen());

    // A project that was never saved stores nothing.
    auto untitled = Project::create ("Untitled", juce::File());
    install (std::move (untitled));
    settings->removeValue ("ProjectFileTreeState");
    view->explorer.treeComponent->saveOpenness();
    EXPECT_EQ (processor->treeViewState, nullptr);
}

TEST_F (ProjectTree, GroupMenu)
{
    auto& project = installFixtureProject();

    // "Add New Group" puts "New Group" first and opens its rename box.
    root().handlePopupMenuResult (1001);
    EXPECT_EQ (project.getMainGroup().getChild (0).getName(), "New Group");
    ASSERT_TRUE (dispatchUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 1; }));
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    dispatchUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; });

    // Collapse all sub-groups closes the group itself too; expand reaches every level.
    row ("Sounds")->handlePopupMenuResult (3);
    EXPECT_FALSE (row ("Sounds")->isOpen());
    root().handlePopupMenuResult (2);
    EXPECT_TRUE (row ("Sounds/Loops")->isOpen());

    // Sorting, and the file menu's other entries.
    row ("Sounds")->handlePopupMenuResult (7);
    EXPECT_EQ (childNames (row ("Sounds")->item), "hat.aif,kick.wav,Loops,snare.aiff");
    row ("main.js")->handlePopupMenuResult (2);
    row ("main.js")->handlePopupMenuResult (1);
    row ("gone.js")->handlePopupMenuResult (1);
    EXPECT_EQ (desktop.shownInFileManager, juce::Array<juce::File> { folder.getChildFile ("main.js") });
    EXPECT_EQ (desktop.openedExternally, juce::Array<juce::File> { folder.getChildFile ("main.js") });
}

TEST_F (ProjectTree, MenusOfRowsAndOfTheBackground)
{
    const auto numModal = [] { return juce::ModalComponentManager::getInstance()->getNumModalComponents(); };
    const auto dismiss = [&]
    {
        juce::PopupMenu::dismissAllActiveMenus();
        EXPECT_TRUE (dispatchUntil ([&] { return numModal() == 0; }));
    };
    const auto rightClick = [this] (juce::Component& component, juce::Point<int> at, juce::ModifierKeys mods)
    {
        return mouseEventAt (component, at, mods);
    };

    // Plug-in: the menu opens after the drag gesture time, inside the editor
    // window once the view is ready for it, and the view hears when it closed.
    makeProcessor (juce::AudioProcessor::wrapperType_LV2);
    installFixtureProject();
    row ("main.js")->itemClicked (rightClick (tree(), {}, juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ (view->menusPrepared, 0);
    ASSERT_TRUE (dispatchUntil ([&] { return numModal() == 1; }));
    EXPECT_EQ (view->menusPrepared, 1);
    dismiss();
    EXPECT_TRUE (dispatchUntil ([this] { return view->menusFinished == 1; }));

    // A row deleted before its menu opens is not used.
    row ("zeta.js")->itemClicked (rightClick (tree(), {}, juce::ModifierKeys::rightButtonModifier));
    rebuildView();
    dispatchFor (400);
    EXPECT_EQ (numModal(), 0);

    // Two selected rows: the multiple-selection menu, at once.
    tree().clearSelectedItems();
    row ("main.js")->setSelected (true, false);
    row ("zeta.js")->setSelected (true, false);
    row ("zeta.js")->itemClicked (rightClick (tree(), {}, juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ (numModal(), 1);
    dismiss();

    // The background: a control-click only clears the selection; a right-click
    // also opens the main group's menu.
    auto& component = *view->explorer.treeComponent;
    component.mouseDown (rightClick (tree(), { 10, 700 }, juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::leftButtonModifier));
    EXPECT_EQ (tree().getNumSelectedItems(), 0);
    dispatchFor (400);
    EXPECT_EQ (numModal(), 0);
    row ("main.js")->setSelected (true, false);
    component.mouseDown (rightClick (tree(), { 10, 700 }, juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ (tree().getNumSelectedItems(), 0);
    ASSERT_TRUE (dispatchUntil ([&] { return numModal() == 1; }));
    dismiss();
}
} // namespace korvane::test
