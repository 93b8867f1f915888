#pragma once

#include "core/korvane_Project.h"
#include "editor/korvane_ProjectTreeViewItemBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace korvane
{
class PluginProcessor;

// A row bound to one node of the project's tree; it follows the node's changes.
class FileTreeViewItemBase : public ProjectTreeViewItemBase, public juce::ValueTree::Listener
{
public:
    // The description of a drag of project tree rows.
    static constexpr const char* dragDescription = "Project Items";

    explicit FileTreeViewItemBase (const Project::Item& item);
    ~FileTreeViewItemBase() override;

    bool mightContainSubItems() override { return item.state.getNumChildren() > 0; }
    juce::String getUniqueName() const override { return item.state[project::Ids::attribute::id_].toString(); }
    void itemOpennessChanged (bool isNowOpen) override;
    bool canBeSelected() const override { return true; }
    juce::String getTooltip() override { return {}; }
    juce::var getDragSourceDescription() override;
    bool isInterestedInDragSource (const juce::DragAndDropTarget::SourceDetails& details) override;
    void itemDropped (const juce::DragAndDropTarget::SourceDetails& details, int insertIndex) override;
    bool isInterestedInFileDrag (const juce::StringArray& files) override { return acceptsFileDrop (files); }
    void filesDropped (const juce::StringArray& files, int insertIndex) override;

    juce::String getRenamingName() const override { return getDisplayName(); }
    juce::String getDisplayName() const override { return item.getName(); }
    void setName (const juce::String& newName) override;
    bool isMissing() const override { return missing; }
    Icon getIcon() const override;
    void paintIcon (juce::Graphics& g, juce::Rectangle<float> area) override;
    void deleteItem() override;
    void deleteAllSelectedItems() override;
    void showMultiSelectionPopupMenu() override;
    bool isMainTarget() override { return (bool) item.state[project::Ids::attribute::main]; }
    int getIconWidth() const override { return 25; }
    void addSubItems() override;

    virtual bool acceptsFileDrop (const juce::StringArray& files) const = 0;
    virtual bool acceptsDragItems (const juce::OwnedArray<Project::Item>& items) = 0;
    virtual juce::File getFile() const { return item.getFile(); }
    virtual void revealInFinder() const;
    virtual void browseToAddExistingFiles();
    virtual void checkFileStatus();
    virtual void addFilesAtIndex (const juce::StringArray& paths, int insertIndex);
    virtual void addFilesRetainingSortOrder (const juce::StringArray& paths);
    virtual void moveSelectedItemsTo (juce::OwnedArray<Project::Item>& items, int insertIndex) {}
    virtual FileTreeViewItemBase* findTreeViewItem (const Project::Item& wanted);

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override;
    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int index) override;
    void valueTreeChildOrderChanged (juce::ValueTree& parent, int oldIndex, int newIndex) override;
    void valueTreeParentChanged (juce::ValueTree&) override {}

    // A new row for the child, owned by the caller, or null.
    virtual FileTreeViewItemBase* createSubItem (const Project::Item& child) = 0;

    // Opens the rename box on the item's row once the message thread gets to it.
    void triggerAsyncRename (const Project::Item& itemToRename);

    static void treeViewMultiSelectItemChosen (int result, FileTreeViewItemBase* item);

    // Fills `items` with the rows of the project tree that the drag carries.
    static void getSelectedProjectItemsBeingDragged (const juce::DragAndDropTarget::SourceDetails& details,
                                                     juce::OwnedArray<Project::Item>& items);

    // Paths of what a desktop drop names: file:// URIs (percent-escapes
    // decoded, "localhost" as host) and plain paths; other URIs and comments
    // are left out.
    static juce::StringArray getDroppedFilePaths (const juce::StringArray& dropped);

    // The processor whose project the tree shows, through the explorer panel
    // around the tree; null outside one.
    PluginProcessor* findProcessor() const;

    Project::Item item;
    bool missing = false;

protected:
    void rebuildSubItems();
    void refreshSubItems();

    JUCE_DECLARE_NON_COPYABLE (FileTreeViewItemBase)
};

// The row of a file node, whatever kind of file it names.
class ScriptFileItem : public FileTreeViewItemBase
{
public:
    explicit ScriptFileItem (const Project::Item& item) : FileTreeViewItemBase (item) {}

    juce::String getDisplayName() const override { return getFile().getFileName(); }
    void setName (const juce::String& newName) override;
    void showDocument() override;
    void showPopupMenu() override;
    void handlePopupMenuResult (int result) override;
    void paintItem (juce::Graphics& g, int width, int height) override;
    void itemDoubleClicked (const juce::MouseEvent& e) override;
    bool acceptsFileDrop (const juce::StringArray&) const override { return false; }
    bool acceptsDragItems (const juce::OwnedArray<Project::Item>&) override { return false; }
    FileTreeViewItemBase* createSubItem (const Project::Item&) override { return nullptr; }

    // Moves the file to the new name in its folder; false when another file
    // has that name (in any case) or the move failed. Never overwrites.
    static bool renameFileWithoutOverwriting (const juce::File& oldFile, const juce::File& newFile);

    // Another file or folder beside `file` whose name is `name` in any case, or the empty file.
    static juce::File findOtherEntryNamed (const juce::File& file, const juce::String& name);
};

// The row of the main group or of a group.
class GroupItem : public FileTreeViewItemBase
{
public:
    explicit GroupItem (const Project::Item& item) : FileTreeViewItemBase (item) {}

    bool isRoot() const override { return item.isMainGroup(); }
    void showPopupMenu() override;
    void handlePopupMenuResult (int result) override;
    bool acceptsFileDrop (const juce::StringArray&) const override { return true; }
    bool acceptsDragItems (const juce::OwnedArray<Project::Item>& items) override;
    void checkFileStatus() override;
    void addFilesAtIndex (const juce::StringArray& paths, int insertIndex) override;
    void addFilesRetainingSortOrder (const juce::StringArray& paths) override;
    void moveSelectedItemsTo (juce::OwnedArray<Project::Item>& items, int insertIndex) override;
    FileTreeViewItemBase* createSubItem (const Project::Item& child) override;

    static void addCreateFileMenuItems (juce::PopupMenu& menu);
    void processCreateFileMenuItem (int menuId);
    static void openOrCloseAllSubGroups (juce::TreeViewItem& row, bool shouldOpen);

    // The patterns of the add dialog: every kind of file a project takes.
    static constexpr const char* addFilePatterns = "*.js;*.aif;*.aiff;*.wav;*.soul;*.soulpatch";
    static constexpr int firstWizardMenuId = 19760112;
};
} // namespace korvane
