/*
 * Ties project-tree nodes, held as juce::ValueTree, to files on disk, and builds subtrees from
 * folders. An item is a light handle: its data sits in the shared state node, which is changed
 * here without an undo manager. Adding starts in addFileKeepingOrder, which notes how the group is
 * sorted, goes on to addFileAtIndex, which calls back for each folder entry, and ends in
 * sortGroup. Duplicate checks search from the main group down, so a new group is attached before
 * it is filled.
 */
#include "core/korvane_FileHelpers.h"
#include "core/korvane_Project.h"

#include <filesystem>

namespace korvane
{
namespace Ids = project::Ids;

namespace
{
const juce::StringArray acceptedExtensions { ".js", ".aif", ".aiff", ".wav", ".soul", ".soulpatch" };

// Gives the empty File while there is no project or it has no file yet; getFile and setFile test
// for that.
juce::File getProjectFolder (const Project* project)
{
    if (project == nullptr || project->getFile() == juce::File())
        return {};

    return project->getFile().getParentDirectory();
}

bool startsWithDriveLetter (const juce::String& path)
{
    return juce::CharacterFunctions::isLetter (path[0]) && path[1] == ':';
}

// The first component of a path without its leading slashes, up to and
// including the first "/".
juce::String firstComponent (const juce::String& path)
{
    const auto stripped = path.trimCharactersAtStart ("/");
    return stripped.upToFirstOccurrenceOf ("/", true, false);
}

// The folder's path with every link resolved, so that a link back up the tree
// is recognised as a folder already being added.
juce::String realPathOf (const juce::File& folder)
{
    std::error_code error;
    const auto real = std::filesystem::canonical (folder.getFullPathName().toStdString(), error);
    return error ? folder.getFullPathName() : juce::String (real.string());
}
} // namespace

bool Project::Item::isScript() const
{
    return isFile() && getFile().getFileExtension().equalsIgnoreCase (".js");
}

// An existing id is kept, but the name is refreshed on each call when the path names a file.
// Groups pass the call down their whole subtree.
void Project::Item::initialiseMissingProperties()
{
    if (! state.hasProperty (Ids::attribute::id_))
        state.setProperty (Ids::attribute::id_, Project::createAlphaNumericUid (project), nullptr);

    if (isFile())
    {
        // A path that names no file here (one written on another system) keeps
        // the name it was stored with.
        const auto file = getFile();
        if (file != juce::File())
            state.setProperty (Ids::attribute::name, file.getFileName(), nullptr);
    }
    else if (isGroup())
    {
        for (int i = state.getNumChildren(); --i >= 0;)
            getChild (i).initialiseMissingProperties();
    }
}

juce::File Project::Item::getFile() const
{
    if (! isFile())
        return {};

    const auto path = state[Ids::attribute::path].toString();
    if (path.isEmpty())
        return {};

    if (path.startsWithChar ('~'))
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (path.trimCharactersAtStart ("~/"));

    const auto slashed = path.replace ("\\", "/");

    if (! FileHelpers::isAbsolutePath (path))
    {
        // A relative path such as "src\a.js" becomes "src/a.js" below the project folder, or below
        // "/" while the project has no folder.
        auto folder = getProjectFolder (project);
        if (folder == juce::File())
            folder = juce::File ("/");

        return folder.getChildFile (slashed);
    }

    if (slashed.startsWithChar ('/'))
        return juce::File (slashed);

    // "$...", "X:..." and "smb:..." come from other systems and name nothing here.
    return {};
}

// Stores a relative path when file and project folder share their first component, else the full
// path. With the project in "/home/u/p", "/home/u/lib/a.js" shares "home/" and is stored as
// "../lib/a.js", while "/opt/a.js" has "opt/" and stays absolute. getFile resolves both forms.
void Project::Item::setFile (const juce::File& file)
{
    const auto folder = getProjectFolder (project);
    const auto fullPath = file.getFullPathName();

    juce::String stored = fullPath;
    if (folder != juce::File() && firstComponent (folder.getFullPathName()) == firstComponent (fullPath) && ! startsWithDriveLetter (fullPath))
        stored = file.getRelativePathFrom (folder);

    state.setProperty (Ids::attribute::path, stored, nullptr);
    state.setProperty (Ids::attribute::name, file.getFileName(), nullptr);
}

namespace
{
// The first item, this one first, then each child from the last to the first.
template <typename Predicate>
Project::Item findFirst (const Project::Item& item, Predicate&& matches)
{
    if (matches (item))
        return item;

    if (item.isGroup())
        for (int i = item.getNumChildren(); --i >= 0;)
            if (auto found = findFirst (item.getChild (i), matches); found.isValid())
                return found;

    // No match gives an item with an invalid node, so callers test isValid().
    return { item.project, {} };
}
} // namespace

Project::Item Project::Item::findItemWithId (const juce::String& id) const
{
    return findFirst (*this, [&id] (const Item& item) { return item.state[Ids::attribute::id_].toString() == id; });
}

Project::Item Project::Item::findItemForFile (const juce::File& file) const
{
    return findFirst (*this, [&file] (const Item& item) { return item.getFile() == file; });
}

Project::Item Project::Item::getMainTarget() const
{
    // "main" reads as juce::var converts it: true, a non-zero number, "yes"...
    return findFirst (*this, [] (const Item& item) { return (bool) item.state[Ids::attribute::main]; });
}

// Marking a script clears the mark from the other scripts below the main group. An item that is no
// script returns without a change or a notification; a script notifies the listeners even when its
// mark stays as it was.
void Project::Item::setMainTarget (bool shouldBeMainTarget)
{
    if (! isScript())
        return;

    state.removeProperty (Ids::attribute::main, nullptr);

    if (shouldBeMainTarget)
    {
        state.setProperty (Ids::attribute::main, true, nullptr);

        // Nodes are collected first and changed after the walk, so listeners reacting to a change
        // do not run in the middle of it.
        std::vector<juce::ValueTree> others;
        ItemSearch::forEachItemChild (project->getMainGroup().state, [&] (const juce::ValueTree& node)
        {
            if (node != state && Item (project, node).isScript())
                others.push_back (node);
        });

        for (auto& node : others)
            node.removeProperty (Ids::attribute::main, nullptr);
    }

    auto* owner = project;
    owner->getListeners().call ([owner] (ProjectListener& l) { l.mainTargetItemChanged (owner); });
}

Project::Item Project::Item::addNewSubGroup (const juce::String& name, int insertIndex)
{
    auto id = Project::createAlphaNumericUid (project);
    while (project->getMainGroup().findItemWithId (id).isValid())
        id = Project::createAlphaNumericUid (nullptr);

    juce::ValueTree node (Ids::type::group);
    node.setProperty (Ids::attribute::id_, id, nullptr);
    Item group (project, node);
    group.initialiseMissingProperties();
    node.setProperty (Ids::attribute::name, name, nullptr);

    // Attached only now, so the parent's listeners first see the group with its id and name set.
    state.addChild (node, insertIndex, nullptr);
    return group;
}

bool Project::Item::addFileKeepingOrder (const juce::File& file, bool shouldBeMainTarget)
{
    juce::StringArray foldersBeingAdded;
    return addFileKeepingOrder (file, shouldBeMainTarget, foldersBeingAdded);
}

bool Project::Item::addFileKeepingOrder (const juce::File& file, bool shouldBeMainTarget, juce::StringArray& foldersBeingAdded)
{
    // Both orders are tested before the insertion, because index 0 may be the wrong place for the
    // new item. An empty group counts as unsorted and a single child as sorted both ways, so a new
    // folder's first entry goes in without a sort and the second brings a groups-first sort.
    const auto wasSorted = isGroupSorted (state, false);
    const auto wasSortedWithGroupsFirst = isGroupSorted (state, true);

    if (! addFileAtIndex (file, 0, shouldBeMainTarget, foldersBeingAdded))
        return false;

    if (wasSortedWithGroupsFirst)
        sortGroup (state, true);
    else if (wasSorted)
        sortGroup (state, false);

    return true;
}

bool Project::Item::addFileAtIndex (const juce::File& file, int insertIndex, bool shouldBeMainTarget)
{
    juce::StringArray foldersBeingAdded;
    return addFileAtIndex (file, insertIndex, shouldBeMainTarget, foldersBeingAdded);
}

// Returns false just for an empty, hidden or dot-prefixed file. Missing files, other extensions
// and files already in the project are left out but return true, so true does not mean that an
// item was added.
bool Project::Item::addFileAtIndex (const juce::File& file, int insertIndex, bool shouldBeMainTarget, juce::StringArray& foldersBeingAdded)
{
    if (file == juce::File() || file.isHidden() || file.getFileName().startsWithChar ('.'))
        return false;

    if (file.isDirectory())
    {
        // A link back up to a folder that is being added would never end.
        const auto realPath = realPathOf (file);
        if (foldersBeingAdded.contains (realPath))
            return true;

        // The list holds the chain of folders now being walked. With a link "/p/a/up" to "/p", it
        // holds "/p" and "/p/a" when the link resolves to "/p", which is found, so the link gets
        // no group.
        foldersBeingAdded.add (realPath);
        auto group = addNewSubGroup (file.getFileName(), insertIndex);

        for (const auto& entry : juce::RangedDirectoryIterator (file, false, "*", juce::File::findFilesAndDirectories))
        {
            const auto child = entry.getFile();
            if (project->getMainGroup().findItemForFile (child).isValid())
                continue;

            group.addFileKeepingOrder (child, shouldBeMainTarget, foldersBeingAdded);
        }

        // Taken off again, so the same folder reached later from outside this chain is still
        // added.
        foldersBeingAdded.removeString (realPath);
        return true;
    }

    if (! file.existsAsFile())
        return true;

    if (! acceptedExtensions.contains (file.getFileExtension()))
        return true;

    if (project->getMainGroup().findItemForFile (file).isValid())
        return true;

    juce::ValueTree node (Ids::type::file);
    Item item (project, node);
    item.initialiseMissingProperties();
    node.setProperty (Ids::attribute::name, file.getFileName(), nullptr);

    if (isGroup())
    {
        state.addChild (node, insertIndex, nullptr);
        // The path has to be stored before setMainTarget, which checks the extension through
        // getFile and ignores an item without a path.
        item.setFile (file);
        item.setMainTarget (shouldBeMainTarget);
    }

    return true;
}

const juce::StringArray& Project::Item::getAcceptedExtensions()
{
    return acceptedExtensions;
}

// Takes the folder of the first direct child whose file exists; subgroups give the empty File and
// are passed over. Without one, it asks the parent and looks there for a folder with this group's
// name: "ui" under "/p" gives "/p/ui" if that is a folder, else "/p".
juce::File Project::Item::determineGroupFolder() const
{
    for (int i = 0; i < state.getNumChildren(); ++i)
    {
        const auto file = getChild (i).getFile();
        if (file.exists())
            return file.getParentDirectory();
    }

    if (isMainGroup() || ! isGroup())
        return getProjectFolder (project);

    const auto parentFolder = getParent().determineGroupFolder();
    const auto subFolder = parentFolder.getChildFile (getName());
    return subFolder.isDirectory() ? subFolder : parentFolder;
}

Project::Item Project::Item::getParent() const
{
    if (isMainGroup() || ! isGroup())
        return *this;

    return { project, state.getParent() };
}

bool isGroupSorted (const juce::ValueTree& group, bool keepGroupsAtStart)
{
    if (! group.isValid() || group.getNumChildren() == 0)
        return false;

    if (group.getNumChildren() == 1)
        return true;

    // Sorting moves children in place, so a copy is sorted and then compared, order included.
    auto copy = group.createCopy();
    sortGroup (copy, keepGroupsAtStart);
    return copy.isEquivalentTo (group);
}

// Both sorts keep equal names in their present order; otherwise isGroupSorted could call a group
// with such names unsorted.
void sortGroup (juce::ValueTree& group, bool keepGroupsAtStart)
{
    if (keepGroupsAtStart)
    {
        ItemSorterWithGroupsAtStart sorter;
        group.sort (sorter, nullptr, true);
    }
    else
    {
        ItemSorter sorter;
        group.sort (sorter, nullptr, true);
    }
}

int ItemSorter::compareElements (const juce::ValueTree& first, const juce::ValueTree& second)
{
    // Natural order, ignoring case, puts "a2.js" before "A10.js".
    return first[Ids::attribute::name].toString().compareNatural (second[Ids::attribute::name].toString(), false);
}

int ItemSorterWithGroupsAtStart::compareElements (const juce::ValueTree& first, const juce::ValueTree& second)
{
    const auto firstIsGroup = first.hasType (Ids::type::group);
    const auto secondIsGroup = second.hasType (Ids::type::group);

    if (firstIsGroup != secondIsGroup)
        return firstIsGroup ? -1 : 1;

    return ItemSorter::compareElements (first, second);
}
} // namespace korvane
