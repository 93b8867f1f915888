/*
 * Exercises how a project is created, saved, loaded, moved and edited, against real files in test
 * folders. Most tests make a project, add items through its main group, then compare what reached
 * the disk or what a second load gives back. Making a project writes nothing, so a test that needs
 * the file must save first. Prompts go to the fixture's scripted desktop; no answers are queued
 * here, so a yes/no/cancel prompt would get 0.
 */
#include "core/korvane_DocumentManager.h"
#include "korvane_ProjectTestSupport.h"

#include <set>

using namespace korvane;
using namespace korvane::test;

namespace Ids = project::Ids;

namespace
{
struct MainTargetCounter : public ProjectListener
{
    void mainTargetItemChanged (Project*) override { ++calls; }
    void fileRenamed (const juce::File&, const juce::File&) override {}
    int calls = 0;
};
} // namespace

using ProjectFile = ProjectTest;

// The file a saved project is written as, byte for byte, and read back into the same tree.
TEST_F (ProjectFile, GoldenFileRoundTrip)
{
    auto project = makeProject ("golden");
    const auto folder = project->getFile().getParentDirectory();
    ASSERT_EQ (project->getFile(), folder.getChildFile ("Demo.korvaneproj"));

    folder.getChildFile ("main.js").replaceWithText ("");
    // The name comes to 164 characters, 160 from forty times "long" and 4 from the extension. That
    // is too long for one line, so the expected text has path on a line of its own, indented to
    // stand under id.
    const auto longName = juce::String::repeatedString ("long", 40) + ".wav";
    folder.getChildFile ("Sounds/kick.wav").create();
    folder.getChildFile ("Sounds/" + longName).create();

    auto mainGroup = project->getMainGroup();
    // Index -1 appends, which puts main.js ahead of Sounds in the expected text. Passing true
    // shows up there as main="1"; the sounds pass false and get no such attribute.
    ASSERT_TRUE (mainGroup.addFileAtIndex (folder.getChildFile ("main.js"), -1, true));
    auto sounds = mainGroup.addNewSubGroup ("Sounds", -1);
    ASSERT_TRUE (sounds.addFileAtIndex (folder.getChildFile ("Sounds/kick.wav"), -1, false));
    ASSERT_TRUE (sounds.addFileAtIndex (folder.getChildFile ("Sounds/" + longName), -1, false));

    ASSERT_EQ (project->save (false, false), juce::FileBasedDocument::savedOk);
    EXPECT_FALSE (project->hasChangedSinceSaved());

    const auto bytes = project->getFile().loadFileAsString();
    // Ids are generated, so they are masked first; all the rest, including attribute order,
    // indentation and line ends, must match exactly.
    EXPECT_EQ (maskIds (bytes),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
               "\r\n"
               "<project name=\"Demo\" korvaneVersion=\"0.9.52\" id=\"ID\">\r\n"
               "  <maingroup id=\"ID\" name=\"Demo\">\r\n"
               "    <file id=\"ID\" name=\"main.js\" path=\"main.js\" main=\"1\"/>\r\n"
               "    <group id=\"ID\" name=\"Sounds\">\r\n"
               "      <file id=\"ID\" name=\"kick.wav\" path=\"Sounds/kick.wav\"/>\r\n"
               "      <file id=\"ID\" name=\"" + longName + "\"\r\n"
               "            path=\"Sounds/" + longName + "\"/>\r\n"
               "    </group>\r\n"
               "  </maingroup>\r\n"
               "</project>\r\n");
    // With the CR LF pairs removed, a newline can remain only where a line ended in a bare LF.
    EXPECT_FALSE (bytes.containsChar ('\n') && bytes.replace ("\r\n", "").containsChar ('\n')) << "every line ends in CR LF";

    Project reopened (project->getFile());
    ASSERT_TRUE (reopened.loadFrom (project->getFile(), false).wasOk());
    EXPECT_TRUE (reopened.getProjectRoot().isEquivalentTo (project->getProjectRoot()));
    EXPECT_EQ (reopened.idValue.get().toString(), project->idValue.get().toString());
    EXPECT_FALSE (reopened.hasChangedSinceSaved());

    // Saving again without a change leaves the file untouched.
    const auto old = juce::Time (project->getFile().getLastModificationTime().toMilliseconds() - 10000);
    // Two saves in quick succession could carry the same time, so the file is dated back ten
    // seconds to make a rewrite show. The changed flag is then raised while the tree stays as it
    // was.
    project->getFile().setLastModificationTime (old);
    project->changed();
    ASSERT_EQ (project->save (false, false), juce::FileBasedDocument::savedOk);
    EXPECT_EQ (project->getFile().getLastModificationTime(), old);
}

// A project moved to another folder keeps its relative items.
TEST_F (ProjectFile, MovedProjectKeepsRelativeItems)
{
    auto project = makeProject ("machine-a/work");
    const auto folder = project->getFile().getParentDirectory();
    folder.getChildFile ("lib/util.js").create();
    ASSERT_TRUE (project->getMainGroup().addFileAtIndex (folder.getChildFile ("lib"), 0, false));
    ASSERT_EQ (project->save (false, false), juce::FileBasedDocument::savedOk);

    const auto elsewhere = freshTestFolder ("machine-b").getChildFile ("copied");
    ASSERT_TRUE (folder.copyDirectoryTo (elsewhere));
    // With the first folder gone, an absolute path kept in the file could no longer lead to an
    // existing util.js.
    folder.deleteRecursively();

    Project moved (juce::File {});
    const auto movedFile = elsewhere.getChildFile ("Demo.korvaneproj");
    ASSERT_TRUE (moved.loadFrom (movedFile, false).wasOk());
    // Adding the folder lib made a group with its files inside, so the first child is lib and the
    // child within it is util.js.
    const auto item = moved.getMainGroup().getChild (0).getChild (0);
    EXPECT_EQ (item.getFile(), elsewhere.getChildFile ("lib/util.js"));
    EXPECT_TRUE (item.getFile().existsAsFile());
}

// Tries each bad file twice on a project that is already open: loadDocument for the exact message,
// then loadFrom. The tree is compared after both, so neither may alter it.
TEST_F (ProjectFile, LoadErrors)
{
    const auto folder = freshTestFolder ("load-errors");
    const juce::String notValid ("Not a valid Korvane project!");
    const juce::String notParsed ("The document contains errors and couldn't be parsed!");

    // A root tag other than project is refused like a missing, empty or non-XML file, while one
    // that differs only in case gets the parse message instead.
    const struct
    {
        const char* name;
        const char* text; // null: no file at all
        juce::String error;
    } cases[] = {
        { "missing.korvaneproj", nullptr, notValid },
        { "text.korvaneproj", "not xml at all", notValid },
        { "empty.korvaneproj", "", notValid },
        { "other.korvaneproj", "<song name=\"x\"/>", notValid },
        { "capitals.korvaneproj", "<PROJECT name=\"x\"/>", notParsed },
    };

    auto project = makeProject ("load-errors-open", "Open");
    project->getMainGroup().addNewSubGroup ("Kept", 0);
    ASSERT_EQ (project->save (false, false), juce::FileBasedDocument::savedOk);
    const auto openFile = project->getFile();
    // ValueTree objects share their data when copied, so only a deep copy stays as it was if a
    // load alters the tree.
    const auto before = project->getProjectRoot().createCopy();

    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile (c.name);
        if (c.text != nullptr)
            file.replaceWithText (c.text);

        EXPECT_EQ (project->loadDocument (file).getErrorMessage(), c.error) << c.name;

        // Through the document framework a failed load keeps the open project and its file.
        EXPECT_TRUE (project->loadFrom (file, false).failed()) << c.name;
        EXPECT_TRUE (project->getProjectRoot().isEquivalentTo (before)) << c.name;
        EXPECT_EQ (project->getFile(), openFile) << c.name;
    }

    // What is no regular file is refused before anything is read, saying so.
    EXPECT_EQ (project->loadDocument (folder).getErrorMessage(), notValid + " It is not a regular file.");
}

// A file without id, version or main group loads; the first save completes it.
TEST_F (ProjectFile, MinimalFileIsCompletedOnSave)
{
    const auto file = freshTestFolder ("minimal").getChildFile ("old.korvaneproj");
    file.replaceWithText ("<project name=\"Old\"><extra keep=\"yes\"/><maingroup><file path=\"a.js\" name=\"stale\"/></maingroup></project>");
    file.getSiblingFile ("a.js").create();

    Project project (file);
    ASSERT_TRUE (project.loadFrom (file, false).wasOk());
    auto item = project.getMainGroup().getChild (0);
    EXPECT_EQ (item.getName(), "a.js"); // refreshed from the path
    EXPECT_EQ (item.getId().length(), 6);

    ASSERT_EQ (project.save (false, false), juce::FileBasedDocument::savedOk);
    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("korvaneVersion"), "0.9.52");
    EXPECT_EQ (xml->getStringAttribute ("id"), project.idValue.get().toString());
    EXPECT_EQ (xml->getChildElement (0)->getTagName(), "extra");
    EXPECT_EQ (xml->getChildElement (1)->getTagName(), "maingroup");
}

// Runs the cases in order on one project, so each starts from the tree that the ones before it
// left. Only the new item id is expected to leave the flag down.
TEST_F (ProjectFile, WhatMarksTheProjectChanged)
{
    auto project = makeProject ("changes");
    const auto folder = project->getFile().getParentDirectory();
    createFiles (folder, { "a.js", "b.js" });
    auto mainGroup = project->getMainGroup();
    mainGroup.addFileAtIndex (folder.getChildFile ("a.js"), 0, false);
    mainGroup.addFileAtIndex (folder.getChildFile ("b.js"), 0, false);
    // Both files went in at index 0, so b.js pushed a.js down and is now child 0. The item refers
    // to its node, not to the index, so the reorder below does not change which file it means.
    auto item = mainGroup.getChild (0);

    const struct
    {
        const char* what;
        std::function<void()> change;
        bool marksChanged;
    } cases[] = {
        { "project name", [&] { project->nameValue = "Renamed"; }, true },
        { "item name (a rename)", [&] { item.state.setProperty (Ids::attribute::name, "c.js", nullptr); }, true },
        { "item path (a move)", [&] { item.setFile (folder.getChildFile ("sub/b.js")); }, true },
        { "main target", [&] { item.setMainTarget (true); }, true },
        { "child order", [&] { mainGroup.state.moveChild (0, 1, nullptr); }, true },
        { "item id", [&] { item.state.setProperty (Ids::attribute::id_, "Zzzzzz", nullptr); }, false },
    };

    for (const auto& c : cases)
    {
        // Without this reset, the flag raised by one case would still be up in the next, and the
        // item id case would fail.
        project->setChangedFlag (false);
        c.change();
        EXPECT_EQ (project->hasChangedSinceSaved(), c.marksChanged) << c.what;
    }

    EXPECT_EQ (mainGroup.getName(), "Renamed");
}

TEST_F (ProjectFile, CreateChoosesTheFileAndRefusesAFullFolder)
{
    const auto folder = freshTestFolder ("create");
    auto versioned = Project::create ("Song 1.2", folder);
    ASSERT_NE (versioned, nullptr);
    // The text after the last dot is dropped as if it were an extension: "Song 1.2" becomes "Song
    // 1" and then gets the project extension.
    EXPECT_EQ (versioned->getFile(), folder.getChildFile ("Song 1.korvaneproj"));
    EXPECT_FALSE (versioned->hasChangedSinceSaved());
    EXPECT_FALSE (versioned->getFile().exists()); // the caller saves

    folder.getChildFile (".hidden").create();
    folder.getChildFile ("sub").createDirectory();
    // A hidden file and a subfolder do not make the folder count as full; the visible file added
    // next does, and create then returns null.
    EXPECT_NE (Project::create ("x", folder), nullptr);
    folder.getChildFile ("visible.txt").create();
    EXPECT_EQ (Project::create ("x", folder), nullptr);

    auto untitled = Project::create ("Untitled", juce::File {});
    EXPECT_EQ (untitled->getFile(), juce::File {});
    EXPECT_EQ (untitled->getMainGroup().getName(), "Untitled");
    // Without a file, saving writes nothing and succeeds.
    EXPECT_TRUE (untitled->saveDocument (folder.getChildFile ("nowhere.korvaneproj")).wasOk());
    EXPECT_FALSE (folder.getChildFile ("nowhere.korvaneproj").exists());
}

TEST_F (ProjectFile, IdsAreUniquePerProject)
{
    Project project (juce::File {});
    std::set<juce::String> seen;
    for (int i = 0; i < 500; ++i)
    {
        const auto id = Project::createAlphaNumericUid (&project);
        ASSERT_EQ (id.length(), 6);
        // A letter followed by five letters or digits allows 52 times 62 to the power of 5, about
        // 47.6 billion ids.
        EXPECT_TRUE (juce::CharacterFunctions::isLetter (id[0]));
        EXPECT_TRUE (id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
        EXPECT_TRUE (seen.insert (id).second) << id;
    }
}

TEST_F (ProjectFile, FailedWriteIsReported)
{
    auto project = makeProject ("failed-write");
    // A regular file stands where the path needs a folder, so the write fails whatever the user's
    // permissions are.
    const auto blocker = project->getFile().getParentDirectory().getChildFile ("blocker");
    blocker.replaceWithText ("a file where a folder should be");
    EXPECT_EQ (project->saveDocument (blocker.getChildFile ("p.korvaneproj")).getErrorMessage(), "Failed to save file.");
    // The saving state must end on the failing path too, or the project would go on reporting a
    // save in progress.
    EXPECT_FALSE (project->isSaving());
}

TEST_F (ProjectFile, ListenersHearOfTheMainTarget)
{
    auto project = makeProject ("listeners");
    const auto folder = project->getFile().getParentDirectory();
    createFiles (folder, { "a.js", "b.soul" });

    MainTargetCounter first, second;
    project->addListener (&first);
    // A listener added twice must still be told once; otherwise first would count 2 below where
    // second counts 1.
    project->addListener (&first);
    project->addListener (&second);

    // A new script always passes through the main-target choice; a SOUL file never does.
    project->getMainGroup().addFileAtIndex (folder.getChildFile ("a.js"), 0, false);
    project->getMainGroup().addFileAtIndex (folder.getChildFile ("b.soul"), 0, true);
    // Adding a.js notifies although it passes false, and b.soul does not although it passes true:
    // one call in all, and no main target.
    EXPECT_EQ (first.calls, 1);
    EXPECT_EQ (second.calls, 1);
    EXPECT_FALSE (project->getMainGroup().getMainTarget().isValid());

    project->removeListener (&first);
    // Only second is still registered, so this choice takes it from 1 to 2 and leaves first at 1.
    project->getMainGroup().findItemForFile (folder.getChildFile ("a.js")).setMainTarget (true);
    EXPECT_EQ (first.calls, 1);
    EXPECT_EQ (second.calls, 2);
    EXPECT_EQ (project->getMainGroup().getMainTarget().getFile(), folder.getChildFile ("a.js"));
}
