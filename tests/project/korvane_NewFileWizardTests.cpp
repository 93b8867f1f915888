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
    ASSERT_EQ (desktop.choosers.size(), 1);
    EXPECT_EQ (desktop.choosers[0], "Select File to Create|" + folder.getChildFile ("Untitled(2).js").getFullPathName() + "|*.js");
    EXPECT_EQ (project->getMainGroup().getNumChildren(), 0);

    desktop.chosenFile = folder.getChildFile ("lead.js");
    wizard.createNewFile (*project, project->getMainGroup());
    EXPECT_EQ (desktop.chosenFile.loadFileAsString(),
               "// lead.js\r\n"
               "// My Song\r\n"
               "//\r\n"
               "// Created by Ada Lovelace on 5 Mar 2026.\r\n"
               "// Copyright " + copyright + " 2026 Ada Lovelace. All rights reserved.\r\n"
               "\r\n");
    const auto first = project->getMainGroup().getMainTarget();
    EXPECT_EQ (first.getFile(), desktop.chosenFile);

    // A second script does not take the main target; a sorted group stays sorted.
    desktop.chosenFile = folder.getChildFile ("bass.js");
    wizard.createNewFile (*project, project->getMainGroup());
    EXPECT_EQ (project->getMainGroup().getMainTarget().state, first.state);
    EXPECT_EQ (childNames (project->getMainGroup()), "bass.js,lead.js");

    // An existing file with the same bytes is left untouched and still added.
    const auto again = folder.getChildFile ("again.js");
    again.replaceWithText (NewFileWizard::createFileHeader ("again.js", "My Song", "Ada Lovelace", desktop.now));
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
    EXPECT_FALSE (project->getMainGroup().getMainTarget().isValid());

    // Without a full name the ID gets a stand-in company.
    EXPECT_TRUE (NewFileWizard::createSoulPatchManifest (juce::File ("/x/Pad.soul"), "").contains ("\"ID\": \"com.mycompany.pad\""));
}

// A file that cannot be written gives the message, and the project stays as it was.
TEST_F (Wizards, UnwritableFolder)
{
    auto project = makeProject ("wizard-fail");
    const auto blocker = project->getFile().getParentDirectory().getChildFile ("not-a-folder");
    blocker.replaceWithText ("a file where a folder should be");

    desktop.chosenFile = blocker.getChildFile ("Patch.soul");
    NewSoulPatchWizard().createNewFile (*project, project->getMainGroup());

    ASSERT_EQ (desktop.messages.size(), 2);
    EXPECT_EQ (desktop.messages[0], "Failed to Create File!|Couldn't write to the file: " + desktop.chosenFile.getFullPathName());
    EXPECT_EQ (desktop.messages[1], "Failed to Create File!|Couldn't write to the file: " + blocker.getChildFile ("Patch.soulpatch").getFullPathName());
    EXPECT_EQ (project->getMainGroup().getNumChildren(), 0);
}
