// The project view with its real panes inside the editor: the tree, the
// script editor, the console and the host state that carries the view's state.

#include "core/korvane_ConsoleLog.h"
#include "core/korvane_PluginProcessor.h"
#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_PluginEditor.h"
#include "editor/korvane_ProjectScriptEditorComponent.h"
#include "editor/korvane_ProjectTreeViewItems.h"
#include "korvane_WindowTestSupport.h"
#include "korvane_RenderSession.h"
#include "processors/korvane_ScriptSOULProcessor.h"

#include <regex>
#include <thread>

using namespace korvane;
using namespace korvane::test;

namespace
{
std::unique_ptr<PluginEditor> openEditor (PluginProcessor& processor)
{
    return std::unique_ptr<PluginEditor> (dynamic_cast<PluginEditor*> (processor.createEditorIfNeeded()));
}

// A saved project: its main script and a group "Sounds" holding kick.js.
std::unique_ptr<Project> makeProject (const juce::File& folder)
{
    auto project = Project::create ("Panes", folder);
    auto sounds = project->getMainGroup().addNewSubGroup ("Sounds", 0);
    const auto kick = folder.getChildFile ("Sounds").getChildFile ("kick.js");
    kick.create();
    kick.replaceWithText ("// kick\n");
    sounds.addFileAtIndex (kick, 0, false);
    const auto main = folder.getChildFile ("main.js");
    main.replaceWithText ("// main\n");
    project->getMainGroup().addFileAtIndex (main, 1, true);
    EXPECT_EQ (project->save (false, false), juce::FileBasedDocument::savedOk);
    return project;
}

juce::File kickFile (PluginProcessor& processor)
{
    return processor.project->getFile().getSiblingFile ("Sounds").getChildFile ("kick.js");
}

FileTreeViewItemBase* row (ProjectComponent& view, const juce::String& path)
{
    auto* tree = view.getExplorer().treeComponent.get();
    if (tree == nullptr)
        return nullptr;

    juce::TreeViewItem* current = tree->rootItem.get();
    for (const auto& name : juce::StringArray::fromTokens (path, "/", {}))
    {
        juce::TreeViewItem* next = nullptr;
        for (int i = 0; current != nullptr && i < current->getNumSubItems() && next == nullptr; ++i)
            if (auto* sub = dynamic_cast<FileTreeViewItemBase*> (current->getSubItem (i)); sub != nullptr && sub->getDisplayName() == name)
                next = sub;
        current = next;
    }
    return dynamic_cast<FileTreeViewItemBase*> (current);
}

juce::TextButton* tab (ProjectOutputComponent& panel, const juce::String& text)
{
    for (auto* button : panel.tabs)
        if (button->getButtonText() == text)
            return button;
    return nullptr;
}
} // namespace

using ProjectViewPanes = WindowTest;

TEST_F (ProjectViewPanes, TheTreeShowsTheProjectAndItsRowsOpenScriptsInTheView)
{
    auto processor = makeProcessor (true);
    processor->setProject (makeProject (freshTestFolder ("panes-tree")));
    auto editor = openEditor (*processor);
    ASSERT_NE (editor->projectComponent, nullptr);
    auto& view = *editor->projectComponent;

    auto* root = view.getExplorer().treeComponent->rootItem.get();
    ASSERT_NE (root, nullptr);
    ASSERT_EQ (root->getNumSubItems(), 2);
    EXPECT_NE (row (view, "Sounds"), nullptr);
    EXPECT_NE (row (view, "main.js"), nullptr);
    auto* kick = row (view, "Sounds/kick.js");
    ASSERT_NE (kick, nullptr);

    // The row shows its document in the view it sits in.
    kick->showDocument();
    ASSERT_NE (view.getCurrentDocument(), nullptr);
    EXPECT_EQ (view.getCurrentDocument()->getFile(), kickFile (*processor));
    auto* script = dynamic_cast<ProjectScriptEditorComponent*> (view.getContentComponent());
    ASSERT_NE (script, nullptr);

    // "Reload Script" takes every editor's change mark away.
    script->updateFileNameLabel (true);
    ASSERT_TRUE (script->isChangedMarkerShown());
    processor->commandManager->invokeDirectly (CommandIDs::reloadScript, false);
    EXPECT_FALSE (script->isChangedMarkerShown());

    // Ctrl+S in the page saves the script and then, in the application, the project.
    processor->project->nameValue = "Renamed";
    ASSERT_TRUE (processor->project->hasChangedSinceSaved());
    dynamic_cast<ScriptDocument*> (script->getDocument())->getCodeDocument().replaceAllContent ("// kick, edited\n");
    script->editorKeyPressed (&script->getWebEditor(), juce::KeyPress ('s', juce::ModifierKeys::commandModifier, 's'));
    EXPECT_EQ (kickFile (*processor).loadFileAsString(), "// kick, edited\n");
    ASSERT_TRUE (dispatchWindowsUntil ([&] { return ! processor->project->hasChangedSinceSaved(); }));
    EXPECT_TRUE (processor->project->getFile().loadFileAsString().contains ("name=\"Renamed\""));
}

TEST_F (ProjectViewPanes, TheConsoleShowsBothLoggersAndAWarningSelectsItsTab)
{
    auto processor = makeProcessor (true);
    processor->setProject (makeProject (freshTestFolder ("panes-console")));
    auto editor = openEditor (*processor);
    auto& view = *editor->projectComponent;
    auto& panel = view.getOutputPanel();

    auto* consoleTab = tab (panel, "CONSOLE");
    auto* mixerTab = tab (panel, "MIXER");
    ASSERT_NE (consoleTab, nullptr);
    ASSERT_NE (mixerTab, nullptr);
    mixerTab->setToggleState (true, juce::sendNotification);
    ASSERT_FALSE (consoleTab->getToggleState());

    processor->logger->warn ("careful now");
    processor->soulLogger->error ("a patch that does not compile");
    ASSERT_TRUE (dispatchWindowsUntil ([&] { return panel.console.getText().contains ("a patch that does not compile"); }));
    EXPECT_TRUE (panel.console.getText().contains ("[warning] careful now"));
    EXPECT_EQ (view.getStatusBar().level, spdlog::level::err);
    EXPECT_TRUE (consoleTab->getToggleState()) << "a warning brings the console to the front";

    // The loggers outlive the view: nothing reaches a console that is gone.
    editor.reset();
    processor->logger->info ("after the editor");
    processor->soulLogger->info ("after the editor");
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

// The SOUL processor takes its messages out of the processor's console log,
// whether an editor shows it or not: a message taken away while no editor was
// open never shows in one opened later.
TEST_F (ProjectViewPanes, TheSOULProcessorTakesItsMessagesOutOfTheConsole)
{
    auto processor = makeProcessor (true);
    processor->setProject (makeProject (freshTestFolder ("panes-soul")));
    processor->prepareToPlay (44100.0, 512);
    auto* soul = processor->getSOULProcessor();
    ASSERT_NE (soul, nullptr);
    ASSERT_TRUE (soul->findConsole);
    EXPECT_EQ (soul->findConsole(), processor->consoleLog.get());

    std::thread ([&] {
        processor->soulLogger->error ("kept error");
        processor->soulLogger->error ("gone error__soul_log_msg_id__:7");
    }).join();
    soul->findConsole()->removeMessage (7);

    auto editor = openEditor (*processor);
    auto& console = editor->projectComponent->getOutputPanel().console;
    EXPECT_TRUE (console.getText().contains ("kept error"));
    EXPECT_FALSE (console.getText().contains ("gone error"));

    // With the editor open, a message still on its way is taken away too, and
    // never shows later.
    std::thread ([&] { processor->soulLogger->error ("also gone__soul_log_msg_id__:8"); }).join();
    soul->findConsole()->removeMessage (8);
    processor->logger->info ("after");
    EXPECT_TRUE (dispatchWindowsUntil ([&] { return console.getText().contains ("after"); }));
    EXPECT_TRUE (console.getText().contains ("kept error"));
    EXPECT_FALSE (console.getText().contains ("also gone"));

    editor.reset();
    processor->releaseResources();
}

TEST_F (ProjectViewPanes, OpennessAndHistoryComeBackThroughTheHostState)
{
    juce::MemoryBlock state;
    {
        auto processor = makeProcessor (false);
        processor->setProject (makeProject (freshTestFolder ("panes-state")));
        auto editor = openEditor (*processor);
        auto& view = *editor->projectComponent;
        ASSERT_NE (row (view, "Sounds"), nullptr);
        row (view, "Sounds")->setOpen (true);
        row (view, "Sounds")->setOpen (false);
        ASSERT_TRUE (view.showEditorForFile (kickFile (*processor), false));

        processor->getStateInformation (state);
        EXPECT_NE (processor->treeViewState, nullptr);
        EXPECT_NE (processor->documentListState, nullptr);
    }

    // Restored into an open editor: the view is replaced and shows the state.
    {
        auto processor = makeProcessor (false);
        auto editor = openEditor (*processor);
        processor->setStateInformation (state.getData(), (int) state.getSize());
        ASSERT_NE (editor->projectComponent, nullptr);
        auto& view = *editor->projectComponent;
        ASSERT_NE (row (view, "Sounds"), nullptr);
        EXPECT_FALSE (row (view, "Sounds")->isOpen());
        ASSERT_NE (view.getCurrentDocument(), nullptr);
        EXPECT_EQ (view.getCurrentDocument()->getFile(), kickFile (*processor));
    }

    // Restored first, the editor opened later: its view shows the state.
    {
        auto processor = makeProcessor (false);
        processor->setStateInformation (state.getData(), (int) state.getSize());
        auto editor = openEditor (*processor);
        auto& view = *editor->projectComponent;
        ASSERT_NE (row (view, "Sounds"), nullptr);
        EXPECT_FALSE (row (view, "Sounds")->isOpen());
        ASSERT_NE (view.getCurrentDocument(), nullptr);
        EXPECT_EQ (view.getCurrentDocument()->getFile(), kickFile (*processor));
    }
}

// The audio thread notices each edit and starts its run while the message
// thread is busy elsewhere; when the message thread gets to the console, it
// finds the clear and the run's lines (its error report, when it failed) in
// whatever order they came, and the console shows exactly that run's lines.
TEST_F (ProjectViewPanes, TheConsoleShowsEachRunsLinesHoweverLateTheMessageThreadIs)
{
    auto processor = makeProcessor (true);
    processor->setProject (makeProject (freshTestFolder ("panes-console-runs")));
    const auto main = processor->project->getFile().getSiblingFile ("main.js");
    auto editor = openEditor (*processor);
    auto& console = editor->projectComponent->getOutputPanel().console;
    RenderSession session (*processor, { 44100.0, 512, 120.0 });

    const auto withoutTimes = [] (const juce::String& text) {
        static const std::regex stamp (R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )");
        return juce::String (std::regex_replace (text.toStdString(), stamp, ""));
    };

    for (int edit = 0; edit < 6; ++edit)
    {
        SCOPED_TRACE (edit);
        const auto failing = edit % 3 == 2;
        main.replaceWithText (failing ? "let y = ;\n" : "console.log('edit " + juce::String (edit) + "');\n");
        const auto expected = failing ? juce::String ("[error] main.js:1:9 SyntaxError: Unexpected token ';'\nlet y = ;\n        ^\n"
                                                      "SyntaxError: Unexpected token ';'\n\n")
                                      : "[info] edit " + juce::String (edit) + "\n";

        // Half a second of audio holds one file check; the session waits for
        // the run it started, and for the run's lines to be written.
        std::thread audio ([&] { session.render (22050); });
        audio.join();

        ASSERT_TRUE (dispatchWindowsUntil ([&] { return withoutTimes (console.getText()) == expected; }))
            << withoutTimes (console.getText());
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        EXPECT_EQ (withoutTimes (console.getText()), expected);
    }
}
