/*
 * Exercises the items of a project tree: how paths are stored and resolved, how files and folders
 * enter groups, how items are found, and how the main target and the sort order behave. An item is
 * a handle on a tree node, so tests compare the state of two items to learn whether they mean the
 * same node, and build nodes by hand where they need a stored form that adding a file would not
 * give. Files are created on disk before they are added, since adding a path that does not exist
 * leaves the tree as it was.
 */
#include "korvane_ProjectTestSupport.h"

using namespace korvane;
using namespace korvane::test;

namespace Ids = project::Ids;

using ProjectItems = ProjectTest;

// How a file's path is stored, and how each stored form resolves.
TEST_F (ProjectItems, PathForms)
{
    // The project sits one level down, so that its folder has room for siblings such as
    // "../other".
    auto project = makeProject ("paths/project");
    const auto folder = project->getFile().getParentDirectory();
    auto group = project->getMainGroup();

    const struct
    {
        juce::File file;
        juce::String stored;
    } stores[] = {
        { folder.getChildFile ("a.js"), "a.js" },
        { folder.getChildFile ("sub/b.js"), "sub/b.js" },
        { folder.getSiblingFile ("other/c.js"), "../other/c.js" },
        // Another top-level folder than the project's: stored absolute.
        { juce::File ("/korvane-elsewhere/d.js"), "/korvane-elsewhere/d.js" },
    };

    for (const auto& s : stores)
    {
        // The item is not part of the project's tree; the project it was given is enough to make
        // the path relative to the project's folder.
        Project::Item item (project.get(), juce::ValueTree (Ids::type::file));
        item.setFile (s.file);
        EXPECT_EQ (item.state[Ids::attribute::path].toString(), s.stored);
        EXPECT_EQ (item.getName(), s.file.getFileName());
        EXPECT_EQ (item.getFile(), s.file);
    }

    // Backslashes count as separators, so "sub\deeper\a.js" becomes "sub/deeper/a.js", and a
    // leading "~" is the home folder. A drive letter, a URL or a shell variable gives the empty
    // file.
    const struct
    {
        const char* stored;
        juce::File resolved; // the empty file: names nothing here
    } resolves[] = {
        { "a.js", folder.getChildFile ("a.js") },
        { "sub\\deeper\\a.js", folder.getChildFile ("sub/deeper/a.js") },
        { "../x.js", folder.getSiblingFile ("x.js") },
        { "~/music/x.js", homeFolder().getChildFile ("music/x.js") },
        { "~~//x.js", homeFolder().getChildFile ("x.js") },
        { "/abs/x.js", juce::File ("/abs/x.js") },
        { "$HOME/x.js", juce::File() },
        { "C:\\Music\\x.js", juce::File() },
        { "c:x.js", juce::File() },
        { "smb://server/share/x.js", juce::File() },
        { "", juce::File() },
    };

    // Stored forms from other systems resolve to nothing, never against the working folder.
    const auto workingFolder = freshTestFolder ("paths/cwd");
    // The working folder belongs to the whole process, so it is remembered here and put back after
    // the loop. The loop uses EXPECT, which carries on after a failure, so the restoring line is
    // reached.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    workingFolder.setAsCurrentWorkingDirectory();

    for (const auto& r : resolves)
    {
        auto node = juce::ValueTree (Ids::type::file).setProperty (Ids::attribute::path, r.stored, nullptr);
        group.state.appendChild (node, nullptr);
        EXPECT_EQ (Project::Item (project.get(), node).getFile(), r.resolved) << r.stored;
    }

    previous.setAsCurrentWorkingDirectory();

    // Foreign forms survive a save and a load unchanged and keep their names.
    auto foreign = juce::ValueTree (Ids::type::file).setProperty (Ids::attribute::name, "x.js", nullptr).setProperty (Ids::attribute::path, "C:\\Music\\x.js", nullptr);
    group.state.appendChild (foreign, nullptr);
    // Both arguments are false, so the save neither asks for a file name nor shows a message if it
    // fails.
    ASSERT_EQ (project->save (false, false), juce::FileBasedDocument::savedOk);
    Project reopened (project->getFile());
    ASSERT_TRUE (reopened.loadFrom (project->getFile(), false).wasOk());
    // The foreign node was appended last, after those of the table, so the last child is the one
    // to look at.
    const auto last = reopened.getMainGroup().getChild (reopened.getMainGroup().getNumChildren() - 1);
    EXPECT_EQ (last.state[Ids::attribute::path].toString(), "C:\\Music\\x.js");
    EXPECT_EQ (last.getName(), "x.js");

    // Without a project file, relative paths resolve at the root.
    Project unsaved (juce::File {});
    Project::Item loose (&unsaved, juce::ValueTree (Ids::type::file).setProperty (Ids::attribute::path, "a.js", nullptr));
    EXPECT_EQ (loose.getFile(), juce::File ("/a.js"));
}

// A folder is added as groups in natural order, groups first, without hidden
// files and files of other kinds; a link back up the tree does not loop.
TEST_F (ProjectItems, AddFolderInNaturalOrder)
{
    auto project = makeProject ("add-folder/project");
    const auto kit = freshTestFolder ("add-folder-kit/Kit");
    // "LOUD.JS" is left out with "notes.txt": when files are added, the extension has to match in
    // case as well.
    createFiles (kit, { "snare10.wav", "snare2.wav", "Snare1.wav", "b.js", "c.soul", "c.soulpatch", "d.aif", "e.aiff",
                        "notes.txt", "LOUD.JS", ".hidden.js", "sub B/x.js", "sub a/y.wav", "sub a/.z.js" });
    kit.getChildFile ("empty").createDirectory();
    // "again" points to the folder being added, so following it would never end. It is left out of
    // the list expected below.
    ASSERT_TRUE (kit.createSymbolicLink (kit.getChildFile ("again"), false));
    ASSERT_TRUE (kit.getParentDirectory().createSymbolicLink (kit.getChildFile ("sub a/up"), false));

    auto mainGroup = project->getMainGroup();
    ASSERT_TRUE (mainGroup.addFileAtIndex (kit, 0, false));

    const auto group = mainGroup.getChild (0);
    EXPECT_EQ (group.getName(), "Kit");
    // Digits are compared as numbers, so snare2 comes before snare10, and case is ignored, so
    // "Snare1" stands among them. A folder without files still becomes a group.
    EXPECT_EQ (childNames (group), "empty,sub a,sub B,b.js,c.soul,c.soulpatch,d.aif,e.aiff,Snare1.wav,snare2.wav,snare10.wav");
    const auto subA = group.getChild (1);
    // "up" leads to the folder holding Kit, whose only entry is Kit itself: an empty group.
    EXPECT_EQ (childNames (subA), "up,y.wav");
    EXPECT_EQ (subA.getChild (0).getNumChildren(), 0);

    // Adding a file the project holds anywhere changes nothing.
    project->setChangedFlag (false);
    // True means that there was nothing to refuse, not that an item was added: "b.js" is already
    // inside the Kit group. The changed flag, cleared just before, proves that the tree was not
    // touched.
    EXPECT_TRUE (mainGroup.addFileAtIndex (kit.getChildFile ("b.js"), 0, false));
    EXPECT_FALSE (project->hasChangedSinceSaved());

    // Refused and ignored entries.
    EXPECT_FALSE (mainGroup.addFileAtIndex (juce::File(), 0, false));
    EXPECT_FALSE (mainGroup.addFileAtIndex (kit.getChildFile (".hidden.js"), 0, false));
    // An unsupported or absent file is passed over with true, while the empty file and a hidden
    // one above give false. The child count below shows that none was added.
    EXPECT_TRUE (mainGroup.addFileAtIndex (kit.getChildFile ("LOUD.JS"), 0, false));
    EXPECT_TRUE (mainGroup.addFileAtIndex (kit.getChildFile ("missing.js"), 0, false));
    EXPECT_EQ (mainGroup.getNumChildren(), 1);
}

// Names differing only in letter case are two files on Linux.
TEST_F (ProjectItems, SearchesAndCaseSensitivePaths)
{
    auto project = makeProject ("search");
    const auto folder = project->getFile().getParentDirectory();
    createFiles (folder, { "a.js", "A.js" });

    auto mainGroup = project->getMainGroup();
    auto sub = mainGroup.addNewSubGroup ("Sub", 0);
    ASSERT_TRUE (sub.addFileAtIndex (folder.getChildFile ("a.js"), 0, false));
    // A search that ignored case would take "A.js" for the "a.js" already in Sub and add nothing.
    ASSERT_TRUE (mainGroup.addFileAtIndex (folder.getChildFile ("A.js"), -1, false));
    EXPECT_EQ (mainGroup.getNumChildren(), 2);

    const auto lower = mainGroup.findItemForFile (folder.getChildFile ("a.js"));
    const auto upper = mainGroup.findItemForFile (folder.getChildFile ("A.js"));
    ASSERT_TRUE (lower.isValid() && upper.isValid());
    EXPECT_NE (lower.state, upper.state);
    EXPECT_EQ (mainGroup.findItemWithId (lower.getId()).state, lower.state);
    // Looks for the id with the case of its letters switched, picking whichever of the two forms
    // differs from the real one. Ids have to match exactly.
    EXPECT_FALSE (mainGroup.findItemWithId (lower.getId().toUpperCase() == lower.getId() ? lower.getId().toLowerCase() : lower.getId().toUpperCase()).isValid());
    // A search for the empty file returns the main group, so a valid result alone does not prove
    // that a file was found.
    EXPECT_EQ (mainGroup.findItemForFile (juce::File()).state, mainGroup.state);

    // An item whose file has the script extension in capitals counts as a script.
    Project::Item capital (project.get(), juce::ValueTree (Ids::type::file));
    capital.setFile (folder.getChildFile ("X.JS"));
    EXPECT_TRUE (capital.isScript());

    // A new group's id is never one already in the tree.
    const auto group = mainGroup.addNewSubGroup ("Another", 99);
    // Index 99 lies far beyond the end, and the group is simply appended.
    EXPECT_EQ (mainGroup.getChild (mainGroup.getNumChildren() - 1).state, group.state);
    EXPECT_EQ (mainGroup.findItemWithId (group.getId()).state, group.state);
}

TEST_F (ProjectItems, MainTargetIsExclusive)
{
    auto project = makeProject ("main-target");
    const auto folder = project->getFile().getParentDirectory();
    createFiles (folder, { "a.js", "deep/b.js", "c.soul" });

    auto mainGroup = project->getMainGroup();
    // The last argument asks for the file to become the main target; the other additions pass
    // false.
    mainGroup.addFileAtIndex (folder.getChildFile ("a.js"), 0, true);
    // Adding the folder makes a group, so "b.js" lies one level deeper and the target has to be
    // cleared and found across groups.
    mainGroup.addFileAtIndex (folder.getChildFile ("deep"), 0, false);
    mainGroup.addFileAtIndex (folder.getChildFile ("c.soul"), 0, false);

    auto a = mainGroup.findItemForFile (folder.getChildFile ("a.js"));
    auto b = mainGroup.findItemForFile (folder.getChildFile ("deep/b.js"));
    auto soul = mainGroup.findItemForFile (folder.getChildFile ("c.soul"));
    EXPECT_EQ (mainGroup.getMainTarget().state, a.state);

    b.setMainTarget (true);
    EXPECT_EQ (mainGroup.getMainTarget().state, b.state);
    // The old target loses the property altogether instead of holding a false value.
    EXPECT_FALSE (a.state.hasProperty (Ids::attribute::main));

    soul.setMainTarget (true);
    // Only a script can be the target. The request is ignored, and the present target is kept.
    EXPECT_FALSE (soul.state.hasProperty (Ids::attribute::main));
    EXPECT_EQ (mainGroup.getMainTarget().state, b.state);

    // A hand-edited "main" reads as juce::var does.
    for (const auto& [value, isMain] : std::vector<std::pair<juce::var, bool>> { { "yes", true }, { "TRUE", true }, { "2", true }, { "0", false }, { "no", false } })
    {
        // The nodes are written directly, past setMainTarget(), so b has to be cleared by hand or
        // it could be found in place of a.
        b.state.removeProperty (Ids::attribute::main, nullptr);
        a.state.setProperty (Ids::attribute::main, value, nullptr);
        EXPECT_EQ (mainGroup.getMainTarget().state == a.state, isMain) << value.toString();
    }
}

TEST_F (ProjectItems, GroupFolderAndSortedness)
{
    auto project = makeProject ("group-folder/project");
    const auto folder = project->getFile().getParentDirectory();
    const auto elsewhere = freshTestFolder ("group-folder/elsewhere");
    elsewhere.getChildFile ("x.js").create();
    // Gives the group "Named" a folder of the same name beside the project file; "No Such Folder"
    // has none and falls back to its parent's folder.
    folder.getChildFile ("Named").createDirectory();

    auto mainGroup = project->getMainGroup();
    EXPECT_EQ (mainGroup.determineGroupFolder(), folder);

    auto named = mainGroup.addNewSubGroup ("Named", 0);
    auto unnamed = mainGroup.addNewSubGroup ("No Such Folder", 0);
    EXPECT_EQ (named.determineGroupFolder(), folder.getChildFile ("Named"));
    EXPECT_EQ (unnamed.determineGroupFolder(), folder);

    // The first existing file decides, whatever the group's name.
    named.addFileAtIndex (elsewhere.getChildFile ("x.js"), 0, false);
    EXPECT_EQ (named.determineGroupFolder(), elsewhere);

    juce::ValueTree group (Ids::type::group);
    // A group without children does not count as sorted, while a single child is enough to make it
    // so.
    EXPECT_FALSE (isGroupSorted (group, false));
    group.appendChild (juce::ValueTree (Ids::type::file).setProperty (Ids::attribute::name, "b10", nullptr), nullptr);
    EXPECT_TRUE (isGroupSorted (group, true));
    group.appendChild (juce::ValueTree (Ids::type::file).setProperty (Ids::attribute::name, "B2", nullptr), nullptr);
    // 2 is less than 10 and case is ignored, so "B2" belongs before "b10".
    EXPECT_FALSE (isGroupSorted (group, false));
    sortGroup (group, false);
    EXPECT_EQ (group.getChild (0)[Ids::attribute::name].toString(), "B2");
    group.appendChild (juce::ValueTree (Ids::type::group).setProperty (Ids::attribute::name, "z", nullptr), nullptr);
    EXPECT_TRUE (isGroupSorted (group, false));
    // The flag asks for groups before files. By name alone B2, b10, z is in order, but the group
    // "z" stands after two files.
    EXPECT_FALSE (isGroupSorted (group, true));
}
