// Text typed into a script of the main window survives every road out of it:
// the window's close button, a change of the file on disk, removing its item.
// The window is made in this process, as the application makes it; keys go
// through the X server into the code editor's page.
#include "core/korvane_DocumentManager.h"
#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_ProjectScriptEditorComponent.h"
#include "editor/korvane_WindowTestSupport.h"
#include "standalone/korvane_StandaloneFilterWindow.h"
#include "support/korvane_FakeInput.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros clash with its names.
#include "support/korvane_HeadlessDesktop.h"

#include <cstdlib>
#include <memory>
#include <unistd.h>

using namespace korvane;

namespace
{
juce::String bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.toString();
}

class UnsavedText : public test::WindowTest
{
protected:
    void SetUp() override
    {
        // No audio device: nothing here plays.
        setenv ("JACK_DEFAULT_SERVER", ("korvane-none-" + juce::String (getpid())).toRawUTF8(), 1);

        folder = test::freshTestFolder ("unsaved-text");
        main = folder.getChildFile ("main.js");
        ASSERT_TRUE (main.replaceWithText (""));
        ASSERT_TRUE (folder.getChildFile ("lib").createDirectory());
        util = folder.getChildFile ("lib/util.js");
        ASSERT_TRUE (util.replaceWithText (""));
        const auto projectFile = folder.getChildFile ("Kept.korvaneproj");
        ASSERT_TRUE (projectFile.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                  "<project name=\"Kept\" id=\"KEPT01\" korvaneVersion=\"0.9.52\">\n"
                                                  "  <maingroup name=\"Kept\" id=\"KPTGRP\">\n"
                                                  "    <file id=\"KPTMJS\" name=\"main.js\" path=\"main.js\" main=\"1\"/>\n"
                                                  "    <group id=\"KPTLIB\" name=\"lib\">\n"
                                                  "      <file id=\"KPTUTL\" name=\"util.js\" path=\"lib/util.js\"/>\n"
                                                  "    </group>\n"
                                                  "  </maingroup>\n</project>\n"));

        window = std::make_unique<StandaloneFilterWindow> ("Korvane", juce::Colours::black, nullptr);
        window->setVisible (true);
        editor = window->getPluginEditor();
        ASSERT_NE (editor, nullptr);
        ASSERT_TRUE (editor->openProject (projectFile));
        processor = &editor->pluginProcessor;
    }

    void TearDown() override
    {
        answerer.reset();
        window.reset();
    }

    // Shows the script's editor and types into its page as a user does; the
    // text is what the document then holds.
    juce::String typeInto (const juce::File& file, const char* text)
    {
        auto& view = *editor->projectComponent;
        EXPECT_TRUE (view.showEditorForFile (file, true));
        auto* scriptEditor = dynamic_cast<ProjectScriptEditorComponent*> (view.getContentComponent());
        if (scriptEditor == nullptr)
        {
            ADD_FAILURE() << "no script editor shown";
            return {};
        }

        auto& web = scriptEditor->getWebEditor();
        auto& code = documentFor (file)->getCodeDocument();
        EXPECT_TRUE (test::dispatchWindowsUntil ([&] { return web.isPageLoaded(); }));

        // Without a window manager nobody activates the window: it takes the
        // focus itself, and the page takes keys once a click put the caret in
        // it. A probe letter tells when it does. The focus is asked for again
        // each time: asked for before the window was on screen, it never came,
        // and once the view holds the focus, the window hands it to the page.
        for (int attempt = 0; attempt < 20 && code.getNumCharacters() == 0; ++attempt)
        {
            window->getPeer()->grabFocus();
            input.click (web.getScreenBounds().getCentre());
            input.type ("k");
            test::dispatchWindowsUntil ([&] { return code.getNumCharacters() > 0; }, 5000);
        }
        EXPECT_GT (code.getNumCharacters(), 0) << "the page never took a key";

        const auto expected = code.getAllContent() + text;
        input.type (text);
        EXPECT_TRUE (test::dispatchWindowsUntil ([&] { return code.getAllContent() == expected; })) << code.getAllContent();
        return expected;
    }

    ScriptDocument* documentFor (const juce::File& file)
    {
        if (processor->project == nullptr)
            return nullptr;
        auto& documents = processor->project->getDocumentManager();
        for (int i = 0; i < documents.getNumOpenDocuments(); ++i)
            if (documents.getOpenDocument (i)->isForFile (file))
                return dynamic_cast<ScriptDocument*> (documents.getOpenDocument (i));
        return nullptr;
    }

    // What the window manager's close button sends.
    void pressCloseButton()
    {
        desktop.requestClose ((Window) (juce::pointer_sized_uint) window->getWindowHandle());
    }

    juce::File folder, main, util;
    std::unique_ptr<StandaloneFilterWindow> window;
    PluginEditor* editor = nullptr;
    PluginProcessor* processor = nullptr;
    test::FakeInput input;
    test::Desktop desktop;
    std::unique_ptr<test::PromptAnswerer> answerer;
};

const juce::String documentPrompt = "Closing document...|Save|Discard changes|Cancel";
} // namespace

// The close button asks as a quit request does. Cancel keeps everything open
// with the text as typed; Save writes it, then the project is closed.
TEST_F (UnsavedText, TheCloseButtonAsksAndCancelKeepsTheTextWhileSaveWritesIt)
{
    const auto typed = typeInto (main, "let a");
    auto* project = processor->project.get();

    answerer = std::make_unique<test::PromptAnswerer> ("Cancel");
    pressCloseButton();
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return answerer->prompts.size() == 1; })) << "no prompt";
    EXPECT_EQ (answerer->prompts[0], documentPrompt);

    // Nothing closed, nothing written.
    test::dispatchWindowsUntil ([&] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; });
    EXPECT_EQ (processor->project.get(), project);
    ASSERT_NE (documentFor (main), nullptr);
    EXPECT_EQ (documentFor (main)->getCodeDocument().getAllContent(), typed);
    EXPECT_TRUE (documentFor (main)->needsSaving());
    EXPECT_EQ (bytesOf (main), "");
    EXPECT_TRUE (window->isShowing());

    answerer->answerWith ("Save");
    pressCloseButton();
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return processor->project == nullptr; })) << answerer->prompts.joinIntoString ("\n");
    EXPECT_EQ (answerer->prompts.joinIntoString ("\n"), documentPrompt + "\n" + documentPrompt);
    EXPECT_EQ (bytesOf (main), typed);
}

// A name typed into the toolbar is kept when the user clicks elsewhere, as
// when Return commits it.
TEST_F (UnsavedText, ANameTypedIntoTheToolbarIsKeptByAClickElsewhere)
{
    auto& label = *editor->toolbar->projectNameLabel;
    const auto nameEditorText = [&]
    {
        auto* nameEditor = label.getCurrentTextEditor();
        return nameEditor != nullptr && nameEditor->hasKeyboardFocus (false) ? nameEditor->getText() : juce::String ("(not editing)");
    };

    // Without a window manager the window takes the focus itself; a focus that
    // arrived later would end the edit as a user's click elsewhere does.
    window->getPeer()->grabFocus();
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return window->getPeer()->isFocused(); }));

    ASSERT_TRUE (test::dispatchWindowsUntil ([&]
    {
        if (label.getCurrentTextEditor() == nullptr)
            input.click (label.getScreenBounds().getCentre());
        return test::dispatchWindowsUntil ([&] { return nameEditorText() != "(not editing)"; }, 3000);
    }));

    // Wherever the click put the caret, the typed name replaces the old one.
    input.press ('a', { test::FakeInput::control });
    input.type ("brave new");
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return nameEditorText() == "brave new"; })) << nameEditorText();

    // A click on the explorer, away from the toolbar.
    auto& explorer = editor->projectComponent->getExplorer();
    input.click (explorer.getScreenBounds().getCentre());
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return label.getCurrentTextEditor() == nullptr; }));
    EXPECT_EQ (label.getText(), "brave new");
    EXPECT_EQ (processor->project->nameValue.get().toString(), "brave new");
    EXPECT_TRUE (processor->project->hasChangedSinceSaved());
}

// A file changed on disk behind text with unsaved changes is not reloaded
// silently: "Keep my text" keeps it, changed against the new file; "Reload from
// disk" takes the file in, on screen too. Without unsaved changes the file is
// taken in without a question.
TEST_F (UnsavedText, AFileChangedOnDiskBehindEditedTextAsksFirst)
{
    const auto typed = typeInto (main, "let a");
    auto* document = documentFor (main);
    ASSERT_NE (document, nullptr);
    auto& code = document->getCodeDocument();
    const juce::String prompt = "File Changed on Disk|Reload from disk|Keep my text";

    answerer = std::make_unique<test::PromptAnswerer> ("Keep my text");
    ASSERT_TRUE (main.replaceWithText ("written elsewhere\n", false, false, "\n"));
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return answerer->prompts.size() == 1; })) << "no prompt";
    EXPECT_EQ (answerer->prompts[0], prompt);
    test::dispatchWindowsUntil ([&] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; });
    EXPECT_EQ (code.getAllContent(), typed);
    EXPECT_TRUE (document->needsSaving());
    EXPECT_FALSE (document->hasFileBeenModifiedExternally()) << "asked again at every check";
    EXPECT_EQ (bytesOf (main), "written elsewhere\n");

    // Kept, the text counts as changed even when it goes back to what was
    // last read: the file holds something else now.
    code.undo();
    while (code.getUndoManager().canUndo())
        code.undo();
    EXPECT_TRUE (document->needsSaving()) << code.getAllContent();
    code.redo();
    while (code.getUndoManager().canRedo())
        code.redo();
    ASSERT_EQ (code.getAllContent(), typed);

    // The page is shown what the file holds.
    const auto pageText = [&]
    {
        auto* scriptEditor = dynamic_cast<ProjectScriptEditorComponent*> (editor->projectComponent->getContentComponent());
        juce::String value;
        bool done = false;
        scriptEditor->getWebEditor().evaluateJavaScript ("getEditorValue()", [&] (bool, const juce::String& r) { value = r; done = true; });
        test::dispatchWindowsUntil ([&] { return done; });
        return value;
    };

    answerer->answerWith ("Reload from disk");
    ASSERT_TRUE (main.replaceWithText ("written again\n", false, false, "\n"));
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return answerer->prompts.size() == 2; })) << "no prompt";
    EXPECT_EQ (answerer->prompts[1], prompt);
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return code.getAllContent() == "written again\n"; })) << code.getAllContent();
    EXPECT_FALSE (document->needsSaving());
    EXPECT_TRUE (test::dispatchWindowsUntil ([&] { return pageText() == "written again\n"; }));

    // Nothing unsaved now: the next change is taken in without a question.
    ASSERT_TRUE (main.replaceWithText ("third\n", false, false, "\n"));
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return code.getAllContent() == "third\n"; })) << code.getAllContent();
    EXPECT_EQ (answerer->prompts.size(), 2);
    EXPECT_FALSE (document->needsSaving());
}
