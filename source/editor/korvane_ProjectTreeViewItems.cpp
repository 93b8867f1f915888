/*
 * Shows a project's tree of nodes as rows and turns clicks, menus and drags into changes of those
 * nodes. Rows don't edit each other: deleting, moving or adding changes a juce::ValueTree node,
 * the row of the parent node hears of it as a listener, and it rebuilds its sub-rows. A row can
 * therefore be deleted in the middle of its own method, so longer actions work on copies of
 * Project::Item and look rows up again with findTreeViewItem. File rows pass paths to be added up
 * to their group row, which does the adding.
 */
#include "editor/korvane_ProjectTreeViewItems.h"

#include "core/korvane_DesktopServices.h"
#include "core/korvane_DocumentManager.h"
#include "core/korvane_Icons.h"
#include "core/korvane_NewFileWizard.h"
#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_ProjectExplorerComponent.h"

#include <KorvaneBinaryData.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iterator>

namespace korvane
{
namespace Ids = project::Ids;

namespace
{
// The result is a reference because Icon keeps just a pointer to the outline; a copy made here
// would be gone before it was drawn.
const juce::Path& iconPath (const char* data, int size)
{
    return Icons::getInstance()->getOrCreatePath (data, (size_t) size);
}

bool canHold (const Project::Item& group, const Project::Item& candidate)
{
    return group.isGroup() && (candidate.isFile() || candidate.isGroup());
}

// A file can turn up twice in one deletion, once as a selected row and once as a child of a
// selected group; it is listed and moved to the trash once.
void addFileOnce (juce::Array<juce::File>& files, const juce::File& file)
{
    for (const auto& f : files)
        if (f.getFullPathName().equalsIgnoreCase (file.getFullPathName()))
            return;

    files.add (file);
}

// The wizards are made on first use and shared by all rows. Their place in the table is their menu
// number: null for an index outside it ends the loop that fills the menu and turns away unknown
// menu results.
NewFileWizard::Type* getWizard (int index)
{
    static NewJavascriptFileWizard javascript;
    static NewSoulPatchWizard soulPatch;
    static NewFileWizard::Type* const wizards[] = { &javascript, &soulPatch };
    return juce::isPositiveAndBelow (index, (int) std::size (wizards)) ? wizards[index] : nullptr;
}
} // namespace

//==============================================================================
FileTreeViewItemBase::FileTreeViewItemBase (const Project::Item& i) : item (i)
{
    // Listeners belong to this ValueTree object and not to the node it refers to, so the
    // destructor has to remove this row through the same member.
    item.state.addListener (this);
}

FileTreeViewItemBase::~FileTreeViewItemBase()
{
    item.state.removeListener (this);
}

PluginProcessor* FileTreeViewItemBase::findProcessor() const
{
    if (auto* tree = getOwnerView())
        if (auto* explorer = tree->findParentComponentOfClass<ProjectExplorerComponent>())
            return &explorer->processor;

    return nullptr;
}

// Sub-rows are made when a row opens, so a closed row may have none yet even though its node has
// children.
void FileTreeViewItemBase::itemOpennessChanged (bool isNowOpen)
{
    if (isNowOpen)
        rebuildSubItems();
}

void FileTreeViewItemBase::rebuildSubItems()
{
    auto* tree = getOwnerView();
    auto* top = tree != nullptr && tree->getRootItem() != nullptr ? tree->getRootItem() : this;
    // Remembers which rows are open and restores that in its destructor, so it has to be made
    // before the rows are cleared and live until the new ones are added. Rows reopened that way
    // fill themselves through itemOpennessChanged.
    const juce::TreeViewItem::OpennessRestorer keepOpenness (*top);

    clearSubItems();
    addSubItems();
}

void FileTreeViewItemBase::refreshSubItems()
{
    rebuildSubItems();
    treeHasChanged();

    // Any change among the children opens a closed row, a removal as well as an addition. This
    // makes a newly added group visible, so that its rename box can be placed.
    if (! isOpen())
        setOpen (true);
}

void FileTreeViewItemBase::addSubItems()
{
    for (int i = 0; i < item.state.getNumChildren(); ++i)
        if (auto* row = createSubItem (item.getChild (i)))
            addSubItem (row);
}

void FileTreeViewItemBase::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier&)
{
    // A ValueTree listener also hears of changes deeper down, so a row repaints just for its own
    // node.
    if (tree == item.state)
        repaintItem();
}

void FileTreeViewItemBase::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree&)
{
    // Rows higher up get this call too. Without the test, one new file would rebuild the rows of
    // all the groups above it as well.
    if (parent == item.state)
        refreshSubItems();
}

void FileTreeViewItemBase::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree&, int)
{
    // The row of the removed node is deleted in here, while the removeChild call that caused it is
    // still running. Code that removes a node must not use that node's row afterwards.
    if (parent == item.state)
        refreshSubItems();
}

void FileTreeViewItemBase::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    if (parent == item.state)
        refreshSubItems();
}

// Searches this row and those below it, depth first. The result is good until the next rebuild, so
// callers look it up again after changing the project.
FileTreeViewItemBase* FileTreeViewItemBase::findTreeViewItem (const Project::Item& wanted)
{
    if (item.state == wanted.state && item.project == wanted.project)
        return this;

    const auto wasOpen = isOpen();
    // A closed row may have no sub-rows to search, and opening it creates them. If the search
    // fails the row is closed again; if it succeeds the way to the found row stays open, so the
    // row can be seen.
    if (! wasOpen)
        setOpen (true);

    for (int i = getNumSubItems(); --i >= 0;)
        if (auto* row = dynamic_cast<FileTreeViewItemBase*> (getSubItem (i)))
            if (auto* found = row->findTreeViewItem (wanted))
                return found;

    if (isOpen() != wasOpen)
        setOpenness (wasOpen ? Openness::opennessOpen : Openness::opennessClosed);

    return nullptr;
}

//==============================================================================
Icon FileTreeViewItemBase::getIcon() const
{
    auto colour = getContentColour (true);

    if (item.isFile())
    {
        // A file with unsaved changes in an open document draws dimmer.
        if (item.project != nullptr)
        {
            auto& documents = item.project->getDocumentManager();
            const auto path = getFile().getFullPathName();

            for (int i = 0; i < documents.getNumOpenDocuments(); ++i)
            {
                auto* document = documents.getOpenDocument (i);
                if (document->needsSaving() && document->getFile().getFullPathName().equalsIgnoreCase (path))
                {
                    // A colour component of 212 becomes 111. Transparency is left as it is.
                    constexpr float dim = 1.0f / 1.9f;
                    colour = juce::Colour ((juce::uint8) (colour.getRed() * dim), (juce::uint8) (colour.getGreen() * dim),
                                           (juce::uint8) (colour.getBlue() * dim), colour.getAlpha());
                    break;
                }
            }
        }

        return { &iconPath (BinaryData::icnexplorerfile_svg, BinaryData::icnexplorerfile_svgSize), colour };
    }

    if (isOpen())
        return { &iconPath (BinaryData::icnexplorerfolderopen_svg, BinaryData::icnexplorerfolderopen_svgSize), colour };

    return { &iconPath (BinaryData::icnexplorerfolderclosed_svg, BinaryData::icnexplorerfolderclosed_svgSize), colour };
}

void FileTreeViewItemBase::paintIcon (juce::Graphics& g, juce::Rectangle<float> area)
{
    g.setColour (getContentColour (true));

    // Folders draw a little wider than the icon column.
    if (item.isGroup())
    {
        // Widening goes to both sides, so the icon stays centred. A column from 7 to 27 becomes 6
        // to 28 for a closed folder, and its rename box starts from 35 where a file's starts from
        // 34.
        const auto d = isOpen() ? 1.5f : 1.0f;
        area = { area.getX() - d, area.getY(), juce::jmax (0.0f, area.getWidth() + 2.0f * d), area.getHeight() };
    }

    getIcon().draw (g, area);
    labelOffsetX = juce::roundToInt (area.getRight()) + 7;
}

void FileTreeViewItemBase::checkFileStatus()
{
    const auto file = getFile();
    // An item without a path doesn't count as missing. The row is repainted when the answer
    // changes, so repeated checks of an unchanged project cost no painting.
    const auto nowMissing = file.getFullPathName().isNotEmpty() && ! file.exists();

    if (nowMissing != missing)
    {
        missing = nowMissing;
        repaintItem();
    }
}

void FileTreeViewItemBase::setName (const juce::String& newName)
{
    // The row learns of the new name through its own listener and repaints itself. No undo manager
    // is given, so the change can't be undone. File rows override this to rename the file on disk
    // as well.
    item.state.setProperty (Ids::attribute::name, newName, nullptr);
}

void FileTreeViewItemBase::revealInFinder() const
{
    DesktopServices::get().showInFileManager (getFile());
}

void FileTreeViewItemBase::triggerAsyncRename (const Project::Item& itemToRename)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    // Once the message loop has been told to stop, there is no point in posting a rename.
    if (messageManager == nullptr || messageManager->hasStopMessageBeenSent())
        return;

    juce::Component::SafePointer<juce::TreeView> tree (getOwnerView());
    // The box opens from a later message because the row may not exist yet or may be replaced
    // before then, as with a group that was just added. The lambda therefore carries the item and
    // finds the row when it runs.
    juce::MessageManager::callAsync ([tree, itemToRename]
    {
        if (tree == nullptr)
            return;

        if (auto* root = dynamic_cast<FileTreeViewItemBase*> (tree->getRootItem()))
            if (auto* row = root->findTreeViewItem (itemToRename))
                row->showRenameBox();
    });
}

//==============================================================================
juce::var FileTreeViewItemBase::getDragSourceDescription()
{
    // A dragged row's document is not opened.
    cancelSelectionTimer();
    return dragDescription;
}

void FileTreeViewItemBase::getSelectedProjectItemsBeingDragged (const juce::DragAndDropTarget::SourceDetails& details,
                                                                juce::OwnedArray<Project::Item>& items)
{
    // The description text marks a drag that began on a project row. For any other drag the list
    // stays empty, which callers read as nothing to accept.
    if (details.description.toString() != dragDescription)
        return;

    auto* source = details.sourceComponent.get();
    auto* tree = dynamic_cast<juce::TreeView*> (source);
    // The drag may have started from a component inside the tree instead of the tree itself, so
    // its parents are searched too.
    if (tree == nullptr && source != nullptr)
        tree = source->findParentComponentOfClass<juce::TreeView>();
    if (tree == nullptr)
        return;

    for (int i = 0; i < tree->getNumSelectedItems(); ++i)
        if (auto* row = dynamic_cast<FileTreeViewItemBase*> (tree->getSelectedItem (i)))
            items.add (new Project::Item (row->item));
}

bool FileTreeViewItemBase::isInterestedInDragSource (const juce::DragAndDropTarget::SourceDetails& details)
{
    juce::OwnedArray<Project::Item> items;
    getSelectedProjectItemsBeingDragged (details, items);
    return ! items.isEmpty() && acceptsDragItems (items);
}

void FileTreeViewItemBase::itemDropped (const juce::DragAndDropTarget::SourceDetails& details, int insertIndex)
{
    juce::OwnedArray<Project::Item> items;
    getSelectedProjectItemsBeingDragged (details, items);
    if (items.isEmpty())
        return;

    // Moving can rebuild this very row (its parent loses a child): only the
    // tree is used afterwards.
    auto* tree = getOwnerView();
    // Moved nodes get new rows, and those know nothing of having been open. The state is taken
    // without the scroll position and put back without the selection.
    const auto openness = tree != nullptr ? tree->getOpennessState (false) : nullptr;

    moveSelectedItemsTo (items, insertIndex);

    if (tree != nullptr && openness != nullptr)
        tree->restoreOpennessState (*openness, false);
}

juce::StringArray FileTreeViewItemBase::getDroppedFilePaths (const juce::StringArray& dropped)
{
    juce::StringArray paths;

    for (auto entry : dropped)
    {
        entry = entry.trim();
        if (entry.isEmpty() || entry.startsWithChar ('#'))
            continue;

        if (! entry.startsWithIgnoreCase ("file:"))
        {
            paths.add (entry);
            continue;
        }

        auto rest = entry.substring (5);
        if (rest.startsWith ("//"))
        {
            rest = rest.substring (2);
            const auto host = rest.upToFirstOccurrenceOf ("/", false, false);
            if (host.isNotEmpty() && ! host.equalsIgnoreCase ("localhost"))
                continue; // a file on another machine
            rest = rest.fromFirstOccurrenceOf ("/", true, false);
        }

        // Without a leading slash there is no absolute path, as in "file:a.js" or a URI that stops
        // after its host.
        if (! rest.startsWithChar ('/'))
            continue;

        // Percent-escapes name UTF-8 bytes; a "+" stays a plus sign.
        juce::MemoryOutputStream bytes;
        const auto utf8 = rest.toStdString();
        for (size_t i = 0; i < utf8.size(); ++i)
        {
            const auto hexValue = [&utf8] (size_t at) { return juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) utf8[at]); };

            if (utf8[i] == '%' && i + 2 < utf8.size() && hexValue (i + 1) >= 0 && hexValue (i + 2) >= 0)
            {
                // One character may need several escapes, "%C3%A9" for instance, so bytes are
                // gathered first and read as UTF-8 at the end. The pair "41" gives 4 * 16 + 1 =
                // 65, the letter A. A "%" without two hex digits after it is copied as it stands.
                bytes.writeByte ((char) (hexValue (i + 1) * 16 + hexValue (i + 2)));
                i += 2;
            }
            else
            {
                bytes.writeByte (utf8[i]);
            }
        }

        const auto path = juce::String::fromUTF8 ((const char*) bytes.getData(), (int) bytes.getDataSize());
        if (path.isNotEmpty() && ! path.containsChar (0))
            paths.add (path);
    }

    return paths;
}

void FileTreeViewItemBase::filesDropped (const juce::StringArray& files, int insertIndex)
{
    const auto paths = getDroppedFilePaths (files);

    // A project file dropped on its own is not added as an item, while among several files it is
    // handled like the rest. The path is tested for being absolute before a juce::File is built
    // from it.
    if (paths.size() == 1 && juce::File::isAbsolutePath (paths[0]) && juce::File (paths[0]).hasFileExtension (".korvaneproj"))
        return;

    addFilesAtIndex (paths, insertIndex);
}

void FileTreeViewItemBase::addFilesAtIndex (const juce::StringArray& paths, int insertIndex)
{
    // A file row can't hold files, so the paths climb to the nearest row that overrides this.
    // Without a parent row nothing is added.
    if (auto* parent = dynamic_cast<FileTreeViewItemBase*> (getParentItem()))
        parent->addFilesAtIndex (paths, insertIndex);
}

void FileTreeViewItemBase::addFilesRetainingSortOrder (const juce::StringArray& paths)
{
    if (auto* parent = dynamic_cast<FileTreeViewItemBase*> (getParentItem()))
        parent->addFilesRetainingSortOrder (paths);
}

void FileTreeViewItemBase::browseToAddExistingFiles()
{
    // The chooser starts in the group's folder, or at the file when called on a file row.
    // Cancelling gives an empty list and changes nothing.
    const auto start = item.isGroup() ? item.determineGroupFolder() : getFile();
    const auto chosen = DesktopServices::get().chooseFilesToOpen (TRANS ("Add Files to Project"), start,
                                                                  GroupItem::addFilePatterns, true, true);
    if (chosen.isEmpty())
        return;

    juce::StringArray paths;
    for (const auto& file : chosen)
        paths.add (file.getFullPathName());

    addFilesRetainingSortOrder (paths);
}

//==============================================================================
void FileTreeViewItemBase::deleteItem()
{
    // Both handles are locals because item dies together with this row during removeChild. An item
    // without a parent, such as the root, stays where it is.
    auto node = item.state;
    auto parent = node.getParent();
    if (parent.isValid())
        parent.removeChild (node, nullptr); // this row is deleted here
}

void FileTreeViewItemBase::deleteAllSelectedItems()
{
    // Every removal below rebuilds rows, this one included: only locals are
    // used once the first row went.
    auto* tree = getOwnerView();
    if (tree == nullptr)
        return;

    // The root row outlives the removals, since a rebuild deletes just the rows below the one that
    // rebuilds. This lets the later loop go on searching from it.
    auto* root = dynamic_cast<FileTreeViewItemBase*> (tree->getRootItem());
    if (root == nullptr || tree->getNumSelectedItems() == 0)
        return;

    // The selection is copied in full before anything is removed, because the tree's own selection
    // changes as rows disappear.
    juce::OwnedArray<Project::Item> toRemove;
    juce::Array<juce::File> files;

    for (int i = 0; i < tree->getNumSelectedItems(); ++i)
    {
        auto* row = dynamic_cast<FileTreeViewItemBase*> (tree->getSelectedItem (i));
        if (row == nullptr)
            continue;

        toRemove.add (new Project::Item (row->item));

        if (row->item.isGroup())
        {
            for (int c = 0; c < row->item.getNumChildren(); ++c)
            {
                const auto file = row->item.getChild (c).getFile();
                if (file.existsAsFile())
                    addFileOnce (files, file);
            }
        }
        else if (const auto file = row->getFile(); file.existsAsFile())
        {
            addFileOnce (files, file);
        }
    }

    if (! files.isEmpty())
    {
        juce::String message ("As well as removing the selected item(s) from the project, do you also want to move their files to the trash:\n\n");

        // At most ten paths are listed, from the tenth back to the first. With 13 files the
        // message ends in "...plus 3 more files...".
        for (int i = juce::jmin (files.size(), 10); --i >= 0;)
            message << files[i].getFullPathName() << "\n";

        if (files.size() > 10)
            message << "\n...plus " << (files.size() - 10) << " more files...";

        const auto answer = DesktopServices::get().askYesNoCancel ("Delete Project Items", message,
                                                                   "Remove References", "Move to Trash", "Cancel");
        // Cancelling comes before the first change, so the project and the disk are untouched.
        // Answer 1 empties the file list, which makes the trash loop do nothing while the items
        // are still removed; the remaining answer keeps the list.
        if (answer == 0)
            return;
        if (answer == 1)
            files.clear();
    }

    auto* project = root->item.project;
    auto& documents = project->getDocumentManager();

    // Documents with unsaved changes stay open, on removed and trashed files
    // alike: the text is the user's, and can still be saved elsewhere.
    for (int i = files.size(); --i >= 0;)
    {
        // The document is closed before its file is moved, so no unchanged editor is left on a
        // file that has gone to the trash.
        documents.closeFileUnlessChanged (files[i]);
        if (files[i].exists())
            DesktopServices::get().moveToTrash (files[i]);
    }

    bool removedMainTarget = false;

    for (int i = toRemove.size(); --i >= 0;)
    {
        // Each removal replaces rows, so the next one is looked up afresh. If a group and a file
        // in it are both selected and the group goes first, the file is no longer found and is
        // passed over.
        auto* row = root->findTreeViewItem (*toRemove[i]);
        if (row == nullptr)
            continue;

        // No editor stays open on a file that left the project, also one deep
        // inside a removed group, unless it holds unsaved text; a removed main
        // target is let go.
        Project::Item::ItemSearch::forEachItemChild (row->item.state, [&] (const juce::ValueTree& node)
        {
            // This has to run before deleteItem, as it reads the node through the row that
            // deleteItem destroys.
            const Project::Item removed (project, node);
            if (removed.isFile())
                documents.closeFileUnlessChanged (removed.getFile());
            if ((bool) node[Ids::attribute::main])
                removedMainTarget = true;
        });

        row->deleteItem();
    }

    // Listeners are told once, after the last removal, so they see the project in its final state.
    if (removedMainTarget)
        project->getListeners().call ([project] (ProjectListener& l) { l.mainTargetItemChanged (project); });
}

void FileTreeViewItemBase::showMultiSelectionPopupMenu()
{
    juce::PopupMenu menu;
    menu.addItem (1, "Delete");

    juce::WeakReference<ProjectTreeViewItemBase> self (this);
    // The result goes to treeViewMultiSelectItemChosen and not to handlePopupMenuResult, so number
    // 1 means Delete here whatever it means in the menu of a single row.
    menu.showMenuAsync ({}, juce::ModalCallbackFunction::create ([self] (int result)
    {
        if (auto* row = dynamic_cast<FileTreeViewItemBase*> (self.get()))
            treeViewMultiSelectItemChosen (result, row);
    }));
}

void FileTreeViewItemBase::treeViewMultiSelectItemChosen (int result, FileTreeViewItemBase* row)
{
    if (result == 1 && row != nullptr)
        row->deleteAllSelectedItems();
}

//==============================================================================
juce::File ScriptFileItem::findOtherEntryNamed (const juce::File& file, const juce::String& name)
{
    // Looks through the file's own folder without going into sub-folders. The file itself is left
    // out, so changing just the case of its name, "a.js" to "A.js", is not taken for a clash. An
    // empty File means the name is free.
    for (const auto& entry : juce::RangedDirectoryIterator (file.getParentDirectory(), false, "*", juce::File::findFilesAndDirectories))
    {
        const auto& other = entry.getFile();
        if (other != file && other.getFileName().equalsIgnoreCase (name))
            return other;
    }

    return {};
}

bool ScriptFileItem::renameFileWithoutOverwriting (const juce::File& oldFile, const juce::File& newFile)
{
    if (oldFile == newFile)
        return true;

    const auto folder = oldFile.getParentDirectory();
    const auto newName = newFile.getFileName();
    // A rename must stay in the same folder. A name with a path in it, or one of the two directory
    // names, is turned down before the disk is touched.
    if (newFile.getParentDirectory() != folder || newName.isEmpty() || newName == "." || newName == "..")
        return false;

    // A name taken by another entry, also in another case, is refused: the
    // other file is never replaced, and names stay apart on any file system.
    if (findOtherEntryNamed (oldFile, newName) != juce::File())
        return false;

    const auto from = oldFile.getFullPathName().toRawUTF8();
    const auto to = newFile.getFullPathName().toRawUTF8();
    // Another program could create the new name after the check above. With RENAME_NOREPLACE the
    // system tests and renames in one step, and fails if the name exists.
    if (renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;

    // A file system that cannot refuse atomically.
    if ((errno == EINVAL || errno == ENOSYS) && ! newFile.exists())
        return std::rename (from, to) == 0;

    return false;
}

void ScriptFileItem::setName (const juce::String& newName)
{
    // A name is legal when cleaning it up would change nothing. Otherwise the user is told why,
    // and the rename box opens again from a later message, since the present one is still
    // finishing.
    if (juce::File::createLegalFileName (newName) != newName)
    {
        DesktopServices::get().showMessage (TRANS ("File Rename"), TRANS ("That filename contained some illegal characters!"));
        triggerAsyncRename (item);
        return;
    }

    const auto oldFile = item.getFile();
    const auto newFile = getFile().getSiblingFile (newName);

    // A reported success is confirmed on disk before the project is changed: the new name must
    // exist and the old one must be gone. An unchanged name needs neither test.
    const auto done = renameFileWithoutOverwriting (oldFile, newFile)
                   && (oldFile == newFile || (newFile.exists() && ! oldFile.exists()));
    if (! done)
    {
        // Say which cause it was: the name being taken is no matter of permissions.
        const auto other = findOtherEntryNamed (oldFile, newName);
        // The name is filled in after translation, so a translated sentence can place it where it
        // likes. It is the spelling found on disk: typing "Main.js" beside an existing "main.js"
        // reports "main.js".
        const auto reason = other == juce::File()
                              ? TRANS ("Check your file permissions!")
                              : TRANS (other.isDirectory() ? "A folder named \"NAME\" already exists there." : "A file named \"NAME\" already exists there.")
                                    .replace ("NAME", other.getFileName());
        DesktopServices::get().showMessage (TRANS ("File Rename"), TRANS ("Failed to rename the file!") + "\n\n" + reason);
        return;
    }

    // The rest works through a copy of the item, so it doesn't depend on this row if a listener
    // rebuilds the tree.
    auto renamed = item;
    renamed.setFile (newFile);

    auto* project = renamed.project;
    auto& documents = project->getDocumentManager();
    // Open documents get the new file before the listeners are called, so a listener that looks
    // through them no longer finds the old path.
    for (int i = documents.getNumOpenDocuments(); --i >= 0;)
        if (auto* document = documents.getOpenDocument (i); document->isForFile (oldFile))
            document->fileHasBeenRenamed (newFile);

    project->getListeners().call ([&] (ProjectListener& l) { l.fileRenamed (oldFile, newFile); });
}

void ScriptFileItem::showDocument()
{
    const auto file = getFile();
    // A file that isn't on disk opens no editor; its row can still be selected, renamed in the
    // project or removed.
    if (! file.exists())
        return;

    if (auto* tree = getOwnerView())
        if (auto* host = tree->findParentComponentOfClass<ProjectTreeHost>())
            host->showEditorForFile (file, false);
}

void ScriptFileItem::itemDoubleClicked (const juce::MouseEvent&)
{
    // Other files have no main role, so a double click shows them at once, and the timer is
    // stopped to avoid showing them twice.
    if (! item.isScript())
    {
        cancelSelectionTimer();
        showDocument();
        return;
    }

    // The pending selection still shows the script's document.
    if (! isMainTarget())
        item.setMainTarget (true);
}

void ScriptFileItem::paintItem (juce::Graphics& g, int width, int height)
{
    // The background comes first, as it fills the left margin too and would cover the tick.
    FileTreeViewItemBase::paintItem (g, width, height);

    if (! isMainTarget())
        return;

    auto* tree = getOwnerView();
    if (tree == nullptr)
        return;

    // The framework's look-and-feels have the tick shape; the program's dark
    // one derives from them.
    if (auto* lookAndFeel = dynamic_cast<juce::LookAndFeel_V2*> (&tree->getLookAndFeel()))
    {
        auto tick = lookAndFeel->getTickShape (1.0f);
        // The tick lies left of the row's origin, from -8 to 0, which works because the row may
        // draw in the left margin. In a row of height 27 it starts at y 10.
        const juce::Rectangle<float> area (-8.0f, (float) juce::roundToInt ((height - 8) / 2.0), 8.0f, 8.0f);
        g.setColour (getContentColour (false));
        g.fillPath (tick, tick.getTransformToScaleToFit (area, true));
    }
}

void ScriptFileItem::showPopupMenu()
{
    juce::PopupMenu menu;
    menu.addItem (1, "Open in external editor");
    menu.addItem (2, "Show in File Manager");
    menu.addItem (4, "Rename File...");
    menu.addSeparator();

    // A file directly below the root row gets the "Main" entry, ticked when it is the main target;
    // inside a sub-group the entry is absent.
    if (auto* parent = getParentItem(); parent != nullptr && parent == getOwnerView()->getRootItem())
    {
        menu.addItem (7, "Main", true, isMainTarget());
        menu.addSeparator();
    }

    menu.addItem (3, "Delete");
    launchPopupMenu (menu);
}

// The numbers have to match those given out in showPopupMenu. Delete acts on the tree's whole
// selection and may destroy this row, so nothing may follow it here.
void ScriptFileItem::handlePopupMenuResult (int result)
{
    switch (result)
    {
        case 1:
            if (const auto file = getFile(); file.exists())
                DesktopServices::get().openWithDefaultApplication (file);
            break;
        case 2: revealInFinder(); break;
        case 4: triggerAsyncRename (item); break;
        case 7: item.setMainTarget (! isMainTarget()); break;
        case 3: deleteAllSelectedItems(); break;
        default:
            // Results unknown to a file row go to the group that holds it, which understands the
            // numbers for creating and adding files and ignores those it doesn't know.
            if (auto* parent = dynamic_cast<GroupItem*> (getParentItem()))
                parent->processCreateFileMenuItem (result);
            break;
    }
}

//==============================================================================
FileTreeViewItemBase* GroupItem::createSubItem (const Project::Item& child)
{
    if (child.isGroup())
        return new GroupItem (child);
    if (child.isFile())
        return new ScriptFileItem (child);
    return nullptr;
}

void GroupItem::checkFileStatus()
{
    // A group looks at no file itself but passes the check down, through nested groups, to the
    // file rows that exist at the time.
    for (int i = 0; i < getNumSubItems(); ++i)
        if (auto* row = dynamic_cast<FileTreeViewItemBase*> (getSubItem (i)))
            row->checkFileStatus();
}

bool GroupItem::acceptsDragItems (const juce::OwnedArray<Project::Item>& items)
{
    // One suitable item is enough to accept the drag; moveSelectedItemsTo later drops those that
    // the group can't hold.
    for (auto* candidate : items)
        if (canHold (item, *candidate))
            return true;

    return false;
}

void GroupItem::moveSelectedItemsTo (juce::OwnedArray<Project::Item>& items, int insertIndex)
{
    // Moving rebuilds rows, this one among them when its parent loses a
    // child: the group is used through a copy of its item.
    const auto group = item;

    for (int i = items.size(); --i >= 0;)
    {
        const auto& candidate = *items[i];
        // A group can't be put into itself or into something it contains, because that would cut
        // the target off from the project. One such item calls off the whole drop, and no node has
        // been moved yet.
        if ((candidate.state == group.state && candidate.project == group.project) || group.state.isAChildOf (candidate.state))
            return;

        if (! canHold (group, candidate))
            items.remove (i);
    }

    // What lies inside another moved item moves with it.
    for (int i = items.size(); --i >= 0;)
        for (int j = 0; j < items.size(); ++j)
            if (j != i && items[i]->state.isAChildOf (items[j]->state))
            {
                items.remove (i);
                break;
            }

    auto target = group.state;
    for (auto* moved : items)
    {
        auto node = moved->state;
        auto parent = node.getParent();

        if (parent == target)
        {
            int index = -1;
            for (int c = target.getNumChildren(); --c >= 0;)
                if (target.getChild (c) == node)
                {
                    index = c;
                    break;
                }

            // Taking a node out from before the insertion point moves that point down by one. With
            // A B C D and A dropped at 3, the index becomes 2, and the result is B C A D.
            if (index >= 0 && index < insertIndex)
                --insertIndex;
        }

        if (parent.isValid())
            parent.removeChild (node, nullptr);

        target.addChild (node, insertIndex, nullptr);
        // The next item goes right after this one, so several dragged items keep their order.
        ++insertIndex;
    }
}

void GroupItem::addFilesAtIndex (const juce::StringArray& paths, int insertIndex)
{
    // Adding a child rebuilds the rows below this group, including a file row that may have passed
    // these paths on. The work is done through the group's item, not through any of those rows.
    auto group = item;
    for (const auto& path : paths)
        if (juce::File::isAbsolutePath (path) && group.addFileAtIndex (juce::File (path), insertIndex, false))
            ++insertIndex;
}

void GroupItem::addFilesRetainingSortOrder (const juce::StringArray& paths)
{
    auto group = item;
    for (int i = paths.size(); --i >= 0;)
        if (juce::File::isAbsolutePath (paths[i]))
            group.addFileKeepingOrder (juce::File (paths[i]), false);
}

void GroupItem::addCreateFileMenuItems (juce::PopupMenu& menu)
{
    menu.addItem (1001, "Add New Group");
    menu.addItem (1002, "Add Existing Files...");
    menu.addSeparator();

    // The loop ends when getWizard returns null. The first wizard gets firstWizardMenuId and the
    // second the number after it; processCreateFileMenuItem subtracts the same base to get back to
    // the table.
    for (int i = 0; auto* wizard = getWizard (i); ++i)
        menu.addItem (firstWizardMenuId + i, "Add New " + wizard->getName() + "...");
}

void GroupItem::showPopupMenu()
{
    juce::PopupMenu menu;
    addCreateFileMenuItems (menu);

    menu.addSeparator();
    menu.addItem (1, "Collapse all Groups");
    menu.addItem (2, "Expand all Groups");

    if (! isRoot())
    {
        // One of the two entries is offered, depending on the state of the row. The root gets
        // neither, and it has no entries for renaming or deleting either.
        if (isOpen())
            menu.addItem (3, "Collapse all Sub-groups");
        else
            menu.addItem (4, "Expand all Sub-groups");
    }

    menu.addSeparator();
    menu.addItem (7, "Sort Items Alphabetically");
    menu.addItem (8, "Sort Items Alphabetically (Groups first)");
    menu.addSeparator();

    if (! isRoot())
    {
        menu.addItem (9, "Rename...");
        menu.addItem (10, "Delete");
    }

    launchPopupMenu (menu);
}

void GroupItem::handlePopupMenuResult (int result)
{
    // Starts with the rows below the root, so the root itself keeps its state and collapsing all
    // groups still leaves the top level visible.
    auto openOrCloseTopLevel = [this] (bool shouldOpen)
    {
        if (auto* root = getOwnerView() != nullptr ? getOwnerView()->getRootItem() : nullptr)
            for (int i = 0; i < root->getNumSubItems(); ++i)
                openOrCloseAllSubGroups (*root->getSubItem (i), shouldOpen);
    };

    switch (result)
    {
        case 1: openOrCloseTopLevel (false); break;
        case 2: openOrCloseTopLevel (true); break;
        case 3: openOrCloseAllSubGroups (*this, false); break;
        case 4: openOrCloseAllSubGroups (*this, true); break;
        case 7: sortGroup (item.state, false); break;
        case 8: sortGroup (item.state, true); break;
        case 9: triggerAsyncRename (item); break;
        case 10: deleteAllSelectedItems(); break;
        default: processCreateFileMenuItem (result); break;
    }
}

void GroupItem::openOrCloseAllSubGroups (juce::TreeViewItem& row, bool shouldOpen)
{
    // The row is opened before its sub-rows are counted, since opening is what creates them. The
    // other way round, a group that had not been opened yet would show nothing to descend into.
    if (row.isOpen() != shouldOpen)
        row.setOpenness (shouldOpen ? Openness::opennessOpen : Openness::opennessClosed);

    for (int i = row.getNumSubItems(); --i >= 0;)
        if (auto* sub = row.getSubItem (i))
            openOrCloseAllSubGroups (*sub, shouldOpen);
}

void GroupItem::processCreateFileMenuItem (int menuId)
{
    if (menuId == 1002)
    {
        browseToAddExistingFiles();
        return;
    }

    if (menuId == 1001)
    {
        // Adding the group to the node makes this row rebuild and open. The rename is posted for
        // later and then finds the new group's row by its item, so the user can type a name
        // straight away.
        triggerAsyncRename (item.addNewSubGroup ("New Group", 0));
        return;
    }

    if (auto* wizard = getWizard (menuId - firstWizardMenuId))
    {
        auto* processor = findProcessor();
        // With a processor above the tree, its current project is used, and if that is null no
        // file is created. The item's own project serves when no processor is found.
        auto* project = processor != nullptr ? processor->project.get() : item.project;
        if (project != nullptr)
            wizard->createNewFile (*project, item);
    }
}
} // namespace korvane
