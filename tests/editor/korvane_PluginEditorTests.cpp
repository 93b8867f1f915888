/*
 * Opens a whole plug-in editor through its processor, in the stand-alone build and in the plug-in
 * build, and checks how the two differ in size, keys and toolbar. The processor owns what outlives
 * an editor, such as the project and the window size, so the tests change it directly and then
 * look at the editor, or close the editor and open another. Clicks and commands finish in the
 * message loop, so a test that waits for their effect dispatches until it shows. A project
 * exchanged directly on the processor leaves the view to be cleared and rebuilt by the test.
 */
#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_PluginEditor.h"
#include "korvane_WindowTestSupport.h"
#include "project/korvane_ProjectTestSupport.h"

using namespace korvane;
using namespace korvane::test;

namespace
{
// The caller becomes the owner, so the editor closes when the pointer goes out of scope. JUCE
// returns the editor that is already active if there is one, so a second call while the first
// result lives would give one editor two owners. Declare the processor before the editor, so that
// the editor is destroyed first.
std::unique_ptr<PluginEditor> openEditor (PluginProcessor& processor)
{
    return std::unique_ptr<PluginEditor> (dynamic_cast<PluginEditor*> (processor.createEditorIfNeeded()));
}

// The extra modifier flags are or-ed into the command modifier, which JUCE maps to Ctrl, or to Cmd
// on macOS. The text character stays 0, so a match has to come from the key code and the
// modifiers.
juce::KeyPress ctrl (int key, int more = 0)
{
    return juce::KeyPress (key, juce::ModifierKeys (juce::ModifierKeys::commandModifier | more), 0);
}

// A project saved in a fresh folder, with unsaved changes.
juce::File installChangedProject (PluginProcessor& processor, const juce::String& folderName)
{
    processor.setProject (Project::create ("Keys", freshTestFolder (folderName)));
    // The new name is the unsaved change. The check below it guards the callers: with an unchanged
    // project the save command is disabled, and their key presses would be refused for that reason
    // instead of the one under test.
    processor.project->nameValue = "Renamed";
    EXPECT_TRUE (processor.project->hasChangedSinceSaved());
    return processor.project->getFile();
}

// Answers the project commands' file choosers with "cancel" and records their titles.
struct ChooserSeam : public ScriptedDesktop
{
    // An empty File is what a cancelled dialog returns. The part after the bar in the recorded
    // text tells a save dialog from an open one.
    juce::File chooseFileToSave (const juce::String& title, const juce::File&, const juce::String&) override
    {
        asked.add (title + "|save");
        return {};
    }

    juce::Array<juce::File> chooseFilesToOpen (const juce::String& title, const juce::File&, const juce::String&, bool, bool) override
    {
        asked.add (title + "|open");
        return {};
    }

    juce::StringArray asked;
    // Declared after the list, so it is built once the list exists and destroyed before the list
    // goes.
    DesktopServices::ScopedReplacement replacement { *this };
};
} // namespace

using PluginEditorTest = WindowTest;

TEST_F (PluginEditorTest, SizesLimitsAndResizerByWrapperType)
{
    auto app = makeProcessor (true);
    ASSERT_TRUE (app->hasEditor());
    {
        // The inner scope closes the editor, so the window state is examined after its destructor
        // has had its chance to store a size.
        auto editor = openEditor (*app);
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getWidth(), 1188);
        EXPECT_EQ (editor->getHeight(), 792);
        EXPECT_EQ (editor->resizableCorner, nullptr);
        auto* limits = editor->getConstrainer();
        ASSERT_NE (limits, nullptr);
        EXPECT_EQ (limits->getMinimumWidth(), 640);
        EXPECT_EQ (limits->getMinimumHeight(), 360);
        // The upper limit is the area of all displays together, with task bars and the like left
        // out, so the expected numbers come from the machine that runs the test.
        const auto displays = juce::Desktop::getInstance().getDisplays().getTotalBounds (true);
        EXPECT_EQ (limits->getMaximumWidth(), displays.getWidth());
        EXPECT_EQ (limits->getMaximumHeight(), displays.getHeight());
        // At the smallest allowed size the toolbar keeps its 50 px and the project view gets the
        // rest: 360 - 50 = 310.
        editor->setSize (640, 360);
        EXPECT_EQ (editor->toolbar->getBounds(), juce::Rectangle<int> (0, 0, 640, 50));
        ASSERT_NE (editor->projectComponent, nullptr);
        EXPECT_EQ (editor->projectComponent->getBounds(), juce::Rectangle<int> (0, 50, 640, 310));
    }
    EXPECT_FALSE (app->windowState.has_value()) << "the application's window keeps its own size";

    auto plugin = makeProcessor (false);
    {
        auto editor = openEditor (*plugin);
        EXPECT_EQ (editor->getWidth(), 1180);
        EXPECT_EQ (editor->getHeight(), 720);
        EXPECT_NE (editor->resizableCorner, nullptr);
        // Unlike the application above, the plug-in keeps this size in its processor: the editor
        // opened next starts at 900 x 600 and not at 1180 x 720.
        editor->setSize (900, 600);
    }
    auto reopened = openEditor (*plugin);
    EXPECT_EQ (reopened->getWidth(), 900);
    EXPECT_EQ (reopened->getHeight(), 600);
}

TEST_F (PluginEditorTest, CommandsTheirInfoAndTheSaveFlag)
{
    auto processor = makeProcessor (true);
    auto editor = openEditor (*processor);

    juce::Array<juce::CommandID> ids;
    editor->getAllCommands (ids);
    // Array comparison depends on the order too, so a new command has to be added here at the
    // place where the editor lists it.
    EXPECT_EQ (ids, juce::Array<juce::CommandID> ({ 0x300000, 0x300001, 0x300002, 0x500000, 0x600000 }));

    struct Expected { int id; const char* name; const char* description; const char* category; int key; };
    // A key of 0 marks a command that must have no default key press at all. The loop checks that
    // and skips the key comparison for such a row.
    const Expected table[] = {
        { 0x300000, "New Project...", "Creates a new Korvane project", "General", 'n' },
        { 0x300001, "Open...", "Opens a Korvane project", "General", 'o' },
        { 0x300002, "Save Project", "Saves the current project", "General", 's' },
        { 0x500000, "Show Audio Settings", "Shows the audio settings", "Windows", 0 },
        { 0x600000, "Reload Script", "Reloads the current script", "General", 'r' },
    };
    for (const auto& row : table)
    {
        juce::ApplicationCommandInfo info (row.id);
        editor->getCommandInfo (row.id, info);
        EXPECT_EQ (info.shortName, row.name);
        EXPECT_EQ (info.description, row.description);
        EXPECT_EQ (info.categoryName, row.category);
        if (row.key == 0)
        {
            EXPECT_TRUE (info.defaultKeypresses.isEmpty());
            continue;
        }
        // An assertion, because the next line reads the first element and the rest of the row
        // means nothing without it.
        ASSERT_EQ (info.defaultKeypresses.size(), 1);
        const auto key = info.defaultKeypresses[0];
        EXPECT_EQ (key.getKeyCode(), row.key);
        EXPECT_EQ (key.getModifiers(), juce::ModifierKeys::commandModifier);
        EXPECT_EQ (key.getTextCharacter(), 0);
    }

    // Starts from a fresh info on each call, so a disabled flag from an earlier call can't linger.
    // The whole flag word is compared, which means that an enabled save command must have no other
    // flag set either.
    const auto saveFlags = [&]
    {
        juce::ApplicationCommandInfo info (CommandIDs::saveProject);
        editor->getCommandInfo (CommandIDs::saveProject, info);
        return info.flags;
    };
    EXPECT_EQ (saveFlags(), juce::ApplicationCommandInfo::isDisabled) << "an unchanged project";
    processor->project->nameValue = "Changed";
    EXPECT_EQ (saveFlags(), 0);
    // The view built for the old project is still there at this point; asking about the save
    // command has to work without a project.
    processor->setProject (nullptr);
    EXPECT_EQ (saveFlags(), juce::ApplicationCommandInfo::isDisabled) << "no project";
    editor->clearProjectComponent (false);
}

TEST_F (PluginEditorTest, KeyTableSavesOpensAndIgnoresAlt)
{
    auto processor = makeProcessor (true);
    auto editor = openEditor (*processor);
    // The project changes behind the editor's back, so its view is dropped and built again for the
    // new one before any key is sent.
    const auto file = installChangedProject (*processor, "keys");
    editor->clearProjectComponent (false);
    editor->createProjectComponent();
    ChooserSeam chooser;

    // Ctrl+S has to match exactly: Alt instead of Ctrl, an added Shift, and the bare letter are
    // each left unhandled, even though there is something to save.
    EXPECT_FALSE (editor->keyPressed (juce::KeyPress ('s', juce::ModifierKeys::altModifier, 0)));
    EXPECT_FALSE (editor->keyPressed (ctrl ('s', juce::ModifierKeys::shiftModifier)));
    EXPECT_FALSE (editor->keyPressed (juce::KeyPress ('s')));

    ASSERT_TRUE (editor->keyPressed (ctrl ('s')));
    // A handled key says that the command was accepted, not that it has run. The file is read once
    // the project no longer counts as changed.
    ASSERT_TRUE (dispatchWindowsUntil ([&] { return ! processor->project->hasChangedSinceSaved(); }));
    EXPECT_TRUE (file.loadFileAsString().contains ("name=\"Renamed\""));

    // Nothing left to save: the disabled command leaves the key unhandled.
    EXPECT_FALSE (editor->keyPressed (ctrl ('s')));

    // Upper-case key codes match too.
    ASSERT_TRUE (editor->keyPressed (ctrl ('O')));
    ASSERT_TRUE (dispatchWindowsUntil ([&] { return chooser.asked.size() == 1; }));
    EXPECT_EQ (chooser.asked[0], "Open Project|open");
    EXPECT_EQ (processor->project->getFile(), file) << "a cancelled chooser opens nothing";
    // A key press that lands on the toolbar leads to the same command, which shows as a second
    // recorded chooser.
    EXPECT_TRUE (editor->toolbar->keyPressed (ctrl ('o')));
    ASSERT_TRUE (dispatchWindowsUntil ([&] { return chooser.asked.size() == 2; }));
}

TEST_F (PluginEditorTest, PluginBuildLeavesNewOpenAndSaveToTheHost)
{
    auto processor = makeProcessor (false);
    auto editor = openEditor (*processor);
    // With unsaved changes in place, a refused Ctrl+S can't be put down to a disabled command: it
    // is the plug-in build that leaves the key to the host. Ctrl+R is still taken in this build.
    installChangedProject (*processor, "plugin-keys");
    ChooserSeam chooser;

    EXPECT_FALSE (editor->keyPressed (ctrl ('s')));
    EXPECT_FALSE (editor->keyPressed (ctrl ('o')));
    EXPECT_FALSE (editor->keyPressed (ctrl ('n')));
    EXPECT_TRUE (editor->keyPressed (ctrl ('r')));
    editor->clearProjectComponent (false);
}

TEST_F (PluginEditorTest, OpenProjectInstallsItAndBindsTheName)
{
    auto processor = makeProcessor (true);
    auto editor = openEditor (*processor);

    auto folder = freshTestFolder ("open-me");
    auto made = Project::create ("Opened", folder);
    const auto file = made->getFile();
    // Saved and then released, so that opening has to read the project from disk and can't profit
    // from the object made here.
    ASSERT_EQ (made->save (false, false), juce::FileBasedDocument::savedOk);
    made.reset();

    // A script is refused even though it would lie in the project's own folder; the project file
    // beside it is accepted.
    EXPECT_FALSE (editor->openFile (folder.getChildFile ("main.js")));
    ASSERT_TRUE (editor->openFile (file));
    EXPECT_EQ (processor->project->getFile(), file);
    EXPECT_FALSE (processor->project->hasChangedSinceSaved());
    EXPECT_EQ (editor->toolbar->projectNameLabel->getText(), "Opened");
    EXPECT_EQ (processor->getMostRecentlyOpenedFile(), file);
    ASSERT_NE (editor->projectComponent, nullptr);

    // The label edits the project's name.
    editor->toolbar->projectNameLabel->setText ("Edited", juce::sendNotificationSync);
    // The synchronous notification runs the label's listeners inside setText, so the name can be
    // read at once without dispatching messages.
    EXPECT_EQ (processor->project->nameValue.get().toString(), "Edited");
}

// A host restoring a state while the editor is open (a preset switch): the
// toolbar names the restored project, and only its own documents open.
TEST_F (PluginEditorTest, ARestoredStateShowsItsProjectsNameAndOnlyItsDocuments)
{
    // Each state's project shows its main script, as a saved editor would.
    const auto stateOf = [] (const juce::String& name)
    {
        // The state comes from a processor of its own that is gone when the lambda returns. What
        // the restoring processor knows of the project is the state block and the files on disk.
        auto source = makeProcessor (false);
        auto project = Project::create (name, freshTestFolder ("restored-" + name));
        const auto main = project->getFile().getSiblingFile ("main.js");
        main.replaceWithText ("// " + name + "\n");
        project->getMainGroup().addFileAtIndex (main, -1, true);
        EXPECT_TRUE (project->saveDocument (project->getFile()).wasOk());
        source->setProject (std::move (project));
        // The main script is the one entry of the previous list and the next list is empty, so
        // restoring this state should open exactly one document.
        source->documentListState = juce::parseXML ("<recent_documents><previous><doc file=\"" + main.getFullPathName()
                                                    + "\" state=\"\"/></previous><next/></recent_documents>");
        juce::MemoryBlock state;
        source->getStateInformation (state);
        return std::make_pair (state, main);
    };
    const auto [first, firstMain] = stateOf ("Short");
    const auto [second, secondMain] = stateOf ("A much longer name");

    auto processor = makeProcessor (false);
    auto editor = openEditor (*processor);
    using Restore = std::tuple<juce::MemoryBlock, juce::File, juce::String>;
    // The first state comes back at the end, so the label goes from a short name to a long one and
    // back, and leftovers of the project in between would show.
    for (const auto& [state, main, name] : { Restore (first, firstMain, "Short"), Restore (second, secondMain, "A much longer name"),
                                             Restore (first, firstMain, "Short") })
    {
        processor->setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_EQ (editor->toolbar->projectNameLabel->getText(), name);
        EXPECT_EQ (processor->project->nameValue.get().toString(), name);

        auto& documents = processor->project->getDocumentManager();
        // One document after each restore: those of the project that was just replaced must not
        // add up here. The assertion also protects the access to document 0.
        ASSERT_EQ (documents.getNumOpenDocuments(), 1) << name;
        EXPECT_EQ (documents.getOpenDocument (0)->getFile(), main) << name;

        // The label still edits the project's name.
        editor->toolbar->projectNameLabel->setText (name + "!", juce::sendNotificationSync);
        // The edit stays in the live project. When the first state is restored again the name is
        // "Short" and not "Short!", because the state block was made before the edit.
        EXPECT_EQ (processor->project->nameValue.get().toString(), name + "!");
    }
}

TEST_F (PluginEditorTest, PanelTogglesFollowAndAreAdoptedByTheNextView)
{
    auto processor = makeProcessor (true);
    auto editor = openEditor (*processor);
    auto& panels = *editor->toolbar->panelsButton;
    EXPECT_TRUE (panels.explorerButton.getToggleState());
    EXPECT_TRUE (panels.outputButton.getToggleState());

    // Triggered clicks are delivered through the message loop, in the order they were posted. Once
    // the second one has hidden the output, the first has been handled too, so one wait is enough.
    panels.explorerButton.triggerClick();
    panels.outputButton.triggerClick();
    ASSERT_TRUE (dispatchWindowsUntil ([&] { return ! editor->projectComponent->isOutputVisible(); }));
    EXPECT_FALSE (editor->projectComponent->isExplorerVisible());
    EXPECT_FALSE (editor->projectComponent->getExplorer().isVisible());

    // The toggles sit on the toolbar and survive the view. The view built next has to take its
    // panel visibility from them instead of showing both panels again.
    editor->clearProjectComponent (false);
    editor->createProjectComponent();
    EXPECT_FALSE (editor->projectComponent->isExplorerVisible());
    EXPECT_FALSE (editor->projectComponent->isOutputVisible());

    // The view showing its output by itself sets the toggle without a click.
    editor->projectComponent->setProjectOutputVisible (true);
    EXPECT_TRUE (panels.outputButton.getToggleState());
}

TEST_F (PluginEditorTest, ToolbarLayoutInBothBuilds)
{
    auto app = makeProcessor (true);
    auto editor = openEditor (*app);
    const auto& bar = *editor->toolbar;
    // The numbers belong to the default width of 1188. Buttons are 45 wide with 3 px between
    // neighbours on the left (18, 66, 114), and the settings button ends at 1125 + 45 = 1170, 18
    // px from the right edge. Vertically 16 + 18 + 16 fills the 50 px bar.
    EXPECT_EQ (bar.newButton->getBounds(), juce::Rectangle<int> (18, 16, 45, 18));
    EXPECT_EQ (bar.openButton->getBounds(), juce::Rectangle<int> (66, 16, 45, 18));
    EXPECT_EQ (bar.saveButton->getBounds(), juce::Rectangle<int> (114, 16, 45, 18));
    EXPECT_EQ (bar.panelsButton->getBounds(), juce::Rectangle<int> (1062, 16, 45, 18));
    EXPECT_EQ (bar.settingsButton->getBounds(), juce::Rectangle<int> (1125, 16, 45, 18));
    EXPECT_EQ (bar.settingsButton->getParentComponent(), &bar);
    EXPECT_EQ (bar.panelsButton->explorerButton.getBounds(), juce::Rectangle<int> (28, 1, 9, 16));
    EXPECT_EQ (bar.panelsButton->outputButton.getBounds(), juce::Rectangle<int> (8, 10, 20, 7));
    EXPECT_EQ (bar.panelsButton->outlineArea, juce::Rectangle<float> (7.5f, 1.0f, 29.0f, 16.0f));
    EXPECT_EQ (bar.projectNameLabel->getHeight(), 50);
    // Half of 1188: the name is centred on the whole bar, not on the space left between the
    // buttons.
    EXPECT_EQ (bar.projectNameLabel->getBounds().getCentreX(), 594);

    // The label's width follows the text: an empty name leaves the margins.
    app->project->nameValue = "";
    // Called by hand, since the editor's size stays the same and the label has to be laid out
    // again for the new text.
    editor->toolbar->resized();
    EXPECT_EQ (bar.projectNameLabel->getWidth(), 30);

    auto plugin = makeProcessor (false);
    auto pluginEditor = openEditor (*plugin);
    // Brought to the application's size so that the positions compare. Without a settings button
    // in the bar, the panels button moves from 1062 into its place at 1125.
    pluginEditor->setSize (1188, 792);
    EXPECT_EQ (pluginEditor->toolbar->panelsButton->getBounds(), juce::Rectangle<int> (1125, 16, 45, 18));
    EXPECT_EQ (pluginEditor->toolbar->settingsButton->getParentComponent(), nullptr);
}

TEST_F (PluginEditorTest, PaintedLayoutOfTheEmptyEditor)
{
    auto processor = makeProcessor (true);
    auto editor = openEditor (*processor);
    // At a scale of 1 a pixel of the image is a pixel of the layout, so the positions below are
    // the editor's own coordinates.
    const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);

    EXPECT_EQ (pixelAt (image, 600, 5).getARGB(), 0xff2d2d2du) << "toolbar";
    EXPECT_EQ (pixelAt (image, 600, 49).getARGB(), 0xff252525u) << "toolbar's bottom row";
    EXPECT_EQ (pixelAt (image, 300, 200).getARGB(), 0xff1e1e1eu) << "empty document area";
    // The status bar is 25 px high: row 792 - 25 = 767 is its top line and row 768 the first one
    // of its plain background.
    EXPECT_EQ (pixelAt (image, 600, 792 - 24).getARGB(), 0xff2d2d2du) << "status bar";
    EXPECT_EQ (pixelAt (image, 600, 792 - 25).getARGB(), 0xff252525u) << "status bar's top line";
    EXPECT_EQ (pixelAt (image, 12, 792 - 12).getARGB(), 0xff252525u) << "quiet triangle";

    // The version text lies right-aligned 12 px from the edge, in light grey.
    int lit = 0;
    // Counts bright pixels in columns 1108 to 1175 instead of comparing glyphs, so the check
    // doesn't depend on how a font is drawn. The background's red of 0x2d lies far below the
    // threshold of 0x80.
    for (int x = 1188 - 80; x < 1188 - 12; ++x)
        for (int y = 792 - 25; y < 792; ++y)
            lit += pixelAt (image, x, y).getRed() > 0x80 ? 1 : 0;
    EXPECT_GT (lit, 20);
    // Column 1182 lies inside the 12 px margin and must show plain background over the bar's
    // height below its top line.
    for (int y = 792 - 24; y < 792; ++y)
        EXPECT_EQ (pixelAt (image, 1188 - 6, y).getARGB(), 0xff2d2d2du);
}
