/*
 * Runs the new-file wizards from the save dialog to the finished project: the dialog gives a path,
 * the wizard writes its file or files, then adds them to a group. Tests set chosenFile and
 * okAnswer on the desktop object before createNewFile(), then compare the written text, the
 * recorded choosers, questions and messages, and the names in the group. The patch wizard derives
 * a source and a manifest from one chosen name, so its tests follow both files.
 */
#include "core/korvane_NewFileWizard.h"
#include "korvane_ProjectTestSupport.h"

using namespace korvane;
using namespace korvane::test;

namespace
{
const juce::String copyright = juce::String::fromUTF8 ("\xc2\xa9");
} // namespace

using Wizards = ProjectTest;

TEST_F (Wizards, JavaScriptFile)
{
    auto project = makeProject ("wizard-js", "My Song");
    const auto folder = project->getFile().getParentDirectory();
    folder.getChildFile ("Untitled.js").create(); // the dialog starts at the next free name
    NewJavascriptFileWizard wizard;
    EXPECT_EQ (wizard.getName(), "JavaScript File");

    // Cancelled: nothing happens.
    wizard.createNewFile (*project, project->getMainGroup());
    // chosenFile has not been set yet, and an empty file counts as a cancelled dialog.
    ASSERT_EQ (desktop.choosers.size(), 1);
    EXPECT_EQ (desktop.choosers[0], "Select File to Create|" + folder.getChildFile ("Untitled(2).js").getFullPathName() + "|*.js");
    EXPECT_EQ (project->getMainGroup().getNumChildren(), 0);

    desktop.chosenFile = folder.getChildFile ("lead.js");
    wizard.createNewFile (*project, project->getMainGroup());
    // The text is loaded with its line endings, so the comparison also covers the CR LF pairs and
    // the blank line at the end.
    EXPECT_EQ (desktop.chosenFile.loadFileAsString(),
               "// lead.js\r\n"
               "// My Song\r\n"
               "//\r\n"
               "// Created by Ada Lovelace on 5 Mar 2026.\r\n"
               "// Copyright " + copyright + " 2026 Ada Lovelace. All rights reserved.\r\n"
               "\r\n");
    // The first script added to a project without a main target becomes that target.
    const auto first = project->getMainGroup().getMainTarget();
    EXPECT_EQ (first.getFile(), desktop.chosenFile);

    // A second script does not take the main target; a sorted group stays sorted.
    desktop.chosenFile = folder.getChildFile ("bass.js");
    wizard.createNewFile (*project, project->getMainGroup());
    EXPECT_EQ (project->getMainGroup().getMainTarget().state, first.state);
    // "bass.js" was added second but stands first: the group was in order, so the new entry goes
    // to its place by name.
    EXPECT_EQ (childNames (project->getMainGroup()), "bass.js,lead.js");

    // An existing file with the same bytes is left untouched and still added.
    const auto again = folder.getChildFile ("again.js");
    // Built by the function the wizard itself uses, with the same name and time, so the bytes
    // match what it is about to write.
    again.replaceWithText (NewFileWizard::createFileHeader ("again.js", "My Song", "Ada Lovelace", desktop.now));
    // Ten seconds in the past, so that even an identical rewrite would show as a newer file time.
    const auto old = juce::Time (again.getLastModificationTime().toMilliseconds() - 10000);
    again.setLastModificationTime (old);
    desktop.chosenFile = again;
    wizard.createNewFile (*project, project->getMainGroup());
    EXPECT_EQ (again.getLastModificationTime(), old);
    EXPECT_TRUE (project->getMainGroup().findItemForFile (again).isValid());

    // A project named with the empty text.
    EXPECT_TRUE (NewFileWizard::createFileHeader ("x.js", "", "A", desktop.now).contains ("\r\n// Project Name\r\n"));
}

TEST_F (Wizards, SoulPatch)
{
    auto project = makeProject ("wizard-soul");
    const auto folder = project->getFile().getParentDirectory();
    auto group = project->getMainGroup().addNewSubGroup ("Synths", 0);
    // "zz" before "aa" makes the group unsorted on purpose, so new files go in at the given place
    // instead of by name.
    group.state.appendChild (juce::ValueTree (project::Ids::type::file).setProperty (project::Ids::attribute::name, "zz", nullptr), nullptr);
    group.state.appendChild (juce::ValueTree (project::Ids::type::file).setProperty (project::Ids::attribute::name, "aa", nullptr), nullptr);

    NewSoulPatchWizard wizard;
    EXPECT_EQ (wizard.getName(), "SOUL Patch");
    desktop.userFullName = juce::String::fromUTF8 ("Jos\xc3\xa9 de la Cruz");
    desktop.chosenFile = folder.getChildFile ("FatBass.soul");
    wizard.createNewFile (*project, group);

    EXPECT_EQ (desktop.chosenFile.loadFileAsString(),
               "// FatBass.soul\r\n// Demo\r\n//\r\n// Created by " + desktop.userFullName + " on 5 Mar 2026.\r\n"
               "// Copyright " + copyright + " 2026 " + desktop.userFullName + ". All rights reserved.\r\n\r\n");
    // The ID is "com.", the full name without its spaces and capitals, and the file name in small
    // letters: "FatBass" becomes "fatbass", while the accented letter stays. The manifest ends its
    // lines with LF, unlike the CR LF of the source header. The literal is split after \xa9
    // because the d that follows is a hex digit.
    EXPECT_EQ (folder.getChildFile ("FatBass.soulpatch").loadFileAsString(), juce::String::fromUTF8 (
               "{\n"
               "    \"soulPatchV1\": {\n"
               "        \"ID\": \"com.jos\xc3\xa9" "delacruz.fatbass\",\n"
               "        \"category\": \"synth\",\n"
               "        \"description\": \"\",\n"
               "        \"externals\": {},\n"
               "        \"icon\": \"\",\n"
               "        \"isInstrument\": true,\n"
               "        \"manufacturer\": \"Jos\xc3\xa9 de la Cruz\",\n"
               "        \"name\": \"FatBass\",\n"
               "        \"source\": \"FatBass.soul\",\n"
               "        \"version\": \"1.0\",\n"
               "        \"website\": \"\"\n"
               "    }\n"
               "}"));

    // An unsorted group gets the manifest, then the source, at the top; neither is a main target.
    EXPECT_EQ (childNames (group), "FatBass.soulpatch,FatBass.soul,zz,aa");
    // The main target is kept for scripts, so a project with only a patch has none.
    EXPECT_FALSE (project->getMainGroup().getMainTarget().isValid());

    // Without a full name the ID gets a stand-in company.
    EXPECT_TRUE (NewFileWizard::createSoulPatchManifest (juce::File ("/x/Pad.soul"), "").contains ("\"ID\": \"com.mycompany.pad\""));
}

// Every file the wizard would change is named before it is overwritten; the
// save dialog asked only about the file it returned.
TEST_F (Wizards, ExistingFilesAreOverwrittenOnlyWhenTheUserAgrees)
{
    auto project = makeProject ("wizard-existing");
    const auto folder = project->getFile().getParentDirectory();
    // Only the manifest exists beforehand, though the dialog returns the source. The question
    // therefore has to cover a path the user never picked.
    const auto source = folder.getChildFile ("Lead.soul"), manifest = folder.getChildFile ("Lead.soulpatch");
    manifest.replaceWithText ("{ \"my\": \"patch\" }");
    desktop.chosenFile = source;

    desktop.okAnswer = false;
    NewSoulPatchWizard().createNewFile (*project, project->getMainGroup());
    ASSERT_EQ (desktop.questions.size(), 1);
    EXPECT_EQ (desktop.questions[0], "Replace Existing Files?|These files already exist and would be overwritten:\n\n"
                                         + manifest.getFullPathName() + "\n\nOverwrite them?");
    EXPECT_EQ (manifest.loadFileAsString(), "{ \"my\": \"patch\" }");
    // The answer is taken before the first write. Asking between the two files would leave a
    // source without its manifest.
    EXPECT_FALSE (source.exists()) << "cancelled: nothing is created";
    EXPECT_EQ (project->getMainGroup().getNumChildren(), 0);

    desktop.okAnswer = true;
    NewSoulPatchWizard().createNewFile (*project, project->getMainGroup());
    // The earlier refusal is not remembered: the second run asks again, which brings the count
    // from one to two.
    EXPECT_EQ (desktop.questions.size(), 2);
    EXPECT_TRUE (manifest.loadFileAsString().contains ("\"soulPatchV1\""));
    // The group started empty, so the two end up in name order, unlike the unsorted group of the
    // SoulPatch test, where the manifest comes first.
    EXPECT_EQ (childNames (project->getMainGroup()), "Lead.soul,Lead.soulpatch");

    // Both files now hold what the wizard writes: nothing to ask about.
    NewSoulPatchWizard().createNewFile (*project, project->getMainGroup());
    // The count stays at two, because a file that already has the wanted bytes is not one that
    // would be changed.
    EXPECT_EQ (desktop.questions.size(), 2);
}

// The desktop's save dialog adds no extension: the wizard adds its own, so the
// file lands in the project; a file the project would not take is not written.
TEST_F (Wizards, ANameWithoutExtensionGetsTheWizardsOne)
{
    auto project = makeProject ("wizard-extension");
    const auto folder = project->getFile().getParentDirectory();

    desktop.chosenFile = folder.getChildFile ("lead");
    NewJavascriptFileWizard().createNewFile (*project, project->getMainGroup());
    // The path the dialog returned is not used as it stands, so no "lead" is left beside
    // "lead.js".
    EXPECT_FALSE (desktop.chosenFile.exists());
    EXPECT_TRUE (folder.getChildFile ("lead.js").loadFileAsString().startsWith ("// lead.js\r\n"));
    EXPECT_EQ (project->getMainGroup().getMainTarget().getFile(), folder.getChildFile ("lead.js"));

    desktop.chosenFile = folder.getChildFile ("Pad");
    NewSoulPatchWizard().createNewFile (*project, project->getMainGroup());
    // The manifest names its source with the extension added, not as the bare "Pad" that was
    // chosen.
    EXPECT_TRUE (folder.getChildFile ("Pad.soulpatch").loadFileAsString().contains ("\"source\": \"Pad.soul\""));
    EXPECT_EQ (childNames (project->getMainGroup()), "lead.js,Pad.soul,Pad.soulpatch");
    EXPECT_TRUE (desktop.messages.isEmpty());

    // The dialog did not ask about the name with the extension added.
    folder.getChildFile ("bass.js").replaceWithText ("// my bass line");
    desktop.chosenFile = folder.getChildFile ("bass");
    desktop.okAnswer = false;
    NewJavascriptFileWizard().createNewFile (*project, project->getMainGroup());
    ASSERT_EQ (desktop.questions.size(), 1);
    // The question shows the full path with the extension, since that is the file that would be
    // lost.
    EXPECT_TRUE (desktop.questions[0].contains (folder.getChildFile ("bass.js").getFullPathName()));
    EXPECT_EQ (folder.getChildFile ("bass.js").loadFileAsString(), "// my bass line");

    desktop.chosenFile = folder.getChildFile ("notes.txt");
    NewJavascriptFileWizard().createNewFile (*project, project->getMainGroup());
    // An extension that is already there is kept, not replaced by ".js". The name is then refused
    // before anything is written.
    EXPECT_FALSE (desktop.chosenFile.exists());
    ASSERT_EQ (desktop.messages.size(), 1);
    EXPECT_EQ (desktop.messages[0], "Failed to Create File!|Didn't create \"notes.txt\": a project holds only files ending in "
                                    ".js, .aif, .aiff, .wav, .soul, .soulpatch.");
    // Still "lead.js", "Pad.soul" and "Pad.soulpatch": neither the declined "bass.js" nor the
    // refused "notes.txt" was added.
    EXPECT_EQ (project->getMainGroup().getNumChildren(), 3);
}

// A file that cannot be written gives the message, and the project stays as it was.
TEST_F (Wizards, UnwritableFolder)
{
    auto project = makeProject ("wizard-fail");
    // A plain file takes the place of the parent folder, so a path below it cannot be created,
    // whatever permissions the test runs with.
    const auto blocker = project->getFile().getParentDirectory().getChildFile ("not-a-folder");
    blocker.replaceWithText ("a file where a folder should be");

    desktop.chosenFile = blocker.getChildFile ("Patch.soul");
    NewSoulPatchWizard().createNewFile (*project, project->getMainGroup());

    // Both writes are tried, source first and then manifest, so the user hears of each file that
    // failed.
    ASSERT_EQ (desktop.messages.size(), 2);
    EXPECT_EQ (desktop.messages[0], "Failed to Create File!|Couldn't write to the file: " + desktop.chosenFile.getFullPathName());
    EXPECT_EQ (desktop.messages[1], "Failed to Create File!|Couldn't write to the file: " + blocker.getChildFile ("Patch.soulpatch").getFullPathName());
    EXPECT_EQ (project->getMainGroup().getNumChildren(), 0);
}
