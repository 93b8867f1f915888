#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_ProjectScriptEditorComponent.h"
#include "korvane_WebEditorTestSupport.h"
#include "project/korvane_ProjectTestSupport.h"

#include <sys/stat.h>

using namespace korvane;
using namespace korvane::test;

namespace
{
struct EditLog : public juce::CodeDocument::Listener
{
    void codeDocumentTextInserted (const juce::String& text, int at) override { edits.add ("+" + juce::String (at) + ":" + text); }
    void codeDocumentTextDeleted (int start, int end) override { edits.add ("-" + juce::String (start) + ":" + juce::String (end)); }
    juce::StringArray edits;
};

juce::String bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.toString();
}

class ScriptEditor : public ProjectTest
{
protected:
    ScriptDocument& open (const juce::String& name, const juce::String& text)
    {
        file = folder.getChildFile (name);
        file.replaceWithText (text, false, false, nullptr);
        auto* document = dynamic_cast<ScriptDocument*> (project->getDocumentManager().openFile (project.get(), file));
        EXPECT_NE (document, nullptr);
        return *document;
    }

    std::unique_ptr<Project> project = makeProject ("script-editor");
    juce::File folder = project->getFile().getParentDirectory();
    juce::File file;
};

const int command = juce::ModifierKeys::commandModifier;
} // namespace

TEST_F (ScriptEditor, AppliesAPageEditAsTheSmallestChangeAndMarksTheDocumentChanged)
{
    auto& document = open ("main.js", "hello world\n");
    std::unique_ptr<juce::Component> created (document.createEditor());
    auto& editor = dynamic_cast<ProjectScriptEditorComponent&> (*created);
    EditLog log;
    document.getCodeDocument().addListener (&log);

    editor.editorValueChanged (&editor.getWebEditor(), "hello world\n"); // the page's echo
    EXPECT_TRUE (log.edits.isEmpty());
    EXPECT_FALSE (editor.isChangedMarkerShown());

    editor.editorValueChanged (&editor.getWebEditor(), "hello brave world\n");
    EXPECT_EQ (log.edits, juce::StringArray ("+6:brave "));
    EXPECT_TRUE (document.needsSaving());
    EXPECT_TRUE (editor.isChangedMarkerShown());

    // Saving writes the file and clears the marker.
    editor.editorKeyPressed (&editor.getWebEditor(), juce::KeyPress ('s', command, 0));
    EXPECT_EQ (bytesOf (file), "hello brave world\n");
    EXPECT_FALSE (editor.isChangedMarkerShown());
    EXPECT_FALSE (document.needsSaving());

    document.getCodeDocument().removeListener (&log);
}

TEST_F (ScriptEditor, LinesKeepTheirOwnLineEndings)
{
    struct Case
    {
        const char* file;
        const char* page;
        const char* saved;
    };
    const Case cases[] = {
        { "a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n" },              // only shown: nothing changes
        { "a\r\nb\r\n", "a\nx\nb\n", "a\r\nx\r\nb\r\n" },      // a new line takes the file's ending
        { "a\r\nb\r\n", "a\nx\n\xc3\xa9y\nb\n", "a\r\nx\r\n\xc3\xa9y\r\nb\r\n" }, // and each of several
        { "a\r\nb\nc\r\n", "a\nb\nc\n", "a\r\nb\nc\r\n" },     // mixed endings stay mixed
        { "a\r\nb\nc\r\n", "a\nB\nc\n", "a\r\nB\nc\r\n" },
        { "one\rtwo", "one\ntwo!", "one\rtwo!" },
        { "x\n", "x\ny\n", "x\ny\n" },
        { "", "new\ntext", "new\ntext" },
    };

    for (const auto& c : cases)
    {
        auto& document = open ("endings.js", juce::String::fromUTF8 (c.file));
        std::unique_ptr<juce::Component> editor (document.createEditor());
        dynamic_cast<ProjectScriptEditorComponent&> (*editor).editorValueChanged (nullptr, juce::String::fromUTF8 (c.page));

        EXPECT_EQ (document.getCodeDocument().getAllContent(), juce::String::fromUTF8 (c.saved)) << c.file;
        EXPECT_EQ (document.needsSaving(), juce::String (c.file) != c.saved) << c.file;
        ASSERT_TRUE (document.save());
        EXPECT_EQ (bytesOf (file), juce::String::fromUTF8 (c.saved)) << c.file;

        editor.reset();
        project->getDocumentManager().closeFile (file);
    }
}

TEST_F (ScriptEditor, LanguageFollowsTheFileExtension)
{
    EXPECT_EQ (ProjectScriptEditorComponent::languageForFile (juce::File ("/p/a.js")), "javascript");
    EXPECT_EQ (ProjectScriptEditorComponent::languageForFile (juce::File ("/p/a.JS")), "javascript");
    EXPECT_EQ (ProjectScriptEditorComponent::languageForFile (juce::File ("/p/a.soul")), "soul");
    EXPECT_EQ (ProjectScriptEditorComponent::languageForFile (juce::File ("/p/a.soulpatch")), "json");
    EXPECT_EQ (ProjectScriptEditorComponent::languageForFile (juce::File ("/p/a.txt")), "");
}

TEST_F (ScriptEditor, AFileReloadedFromDiskGoesToThePageWithoutAChangedMarker)
{
    auto& document = open ("reload.js", "old\n");
    std::unique_ptr<juce::Component> created (document.createEditor());
    auto& editor = dynamic_cast<ProjectScriptEditorComponent&> (*created);

    juce::Thread::sleep (1100); // a modification time the detector can tell apart
    file.replaceWithText ("new text\n", false, false, nullptr);
    ASSERT_TRUE (document.hasFileBeenModifiedExternally());
    document.reloadFromFile();

    EXPECT_EQ (document.getCodeDocument().getAllContent(), "new text\n");
    EXPECT_FALSE (editor.isChangedMarkerShown());
}

// The page takes keys once a click put the caret in it, which on a loaded
// machine can come long after the click: a probe letter, typed into the empty
// document, tells when it does. The focus is asked for again each time: asked
// for before the window was on screen, it never came (without a window manager
// nobody activates the window: it takes the focus itself), and once the view
// holds the focus, the window hands it to the page.
static bool focusThePage (TestWindow& window, WebCodeEditorComponent& web, juce::CodeDocument& code, FakeInput& input)
{
    for (int attempt = 0; attempt < 20 && code.getNumCharacters() == 0; ++attempt)
    {
        window.getPeer()->grabFocus();
        input.click (web.getScreenBounds().getCentre());
        input.type ("k");
        runUntil ([&] { return code.getNumCharacters() > 0; }, 5000);
    }
    return code.getNumCharacters() > 0;
}

// Typing for real: keys through the X server into the page, into the document.
TEST_F (ScriptEditor, TypingSavingUndoFontSizeAndEscapeThroughTheRealView)
{
    auto& document = open ("typed.js", "");
    TestWindow window;
    auto* editor = dynamic_cast<ProjectScriptEditorComponent*> (document.createEditor());
    ASSERT_NE (editor, nullptr);
    window.show (editor);
    auto& web = editor->getWebEditor();
    ASSERT_TRUE (waitForPage (web));
    EXPECT_EQ (evaluate (web, "getModelLanguage()"), "javascript");

    FakeInput input;
    auto& code = document.getCodeDocument();
    ASSERT_TRUE (focusThePage (window, web, code, input)) << "the page never took a key";
    ASSERT_TRUE (runUntil ([&] { return web.hasKeyboardFocus (true); }));
    input.press (FakeInput::backspace);
    ASSERT_TRUE (runUntil ([&] { return code.getNumCharacters() == 0; })) << code.getAllContent();

    input.type ("let a");
    ASSERT_TRUE (runUntil ([&] { return code.getAllContent() == "let a"; })) << code.getAllContent();
    EXPECT_TRUE (editor->isChangedMarkerShown());
    EXPECT_GT (window.treeRepaints, 0);

    input.press ('s', { FakeInput::control });
    ASSERT_TRUE (runUntil ([&] { return ! editor->isChangedMarkerShown(); }));
    EXPECT_EQ (bytesOf (file), "let a");

    // Undo takes back the last word typed, at least.
    input.press ('z', { FakeInput::control });
    ASSERT_TRUE (runUntil ([&] { const auto t = code.getAllContent(); return t != "let a" && juce::String ("let a").startsWith (t); }))
        << code.getAllContent();
    EXPECT_TRUE (editor->isChangedMarkerShown());
    input.press ('z', { FakeInput::control, FakeInput::shift });
    ASSERT_TRUE (runUntil ([&] { return code.getAllContent() == "let a"; })) << code.getAllContent();

    // Ctrl and "=", and Ctrl and "+" as a US keyboard types it (Ctrl+Shift+=),
    // each make the text larger; Ctrl and "-" smaller.
    const auto size = evaluate (web, "getFontSize()").getIntValue();
    input.press (FakeInput::equal, { FakeInput::control });
    ASSERT_TRUE (runUntil ([&] { return evaluate (web, "getFontSize()").getIntValue() == size + 1; }));
    input.press (FakeInput::equal, { FakeInput::control, FakeInput::shift });
    ASSERT_TRUE (runUntil ([&] { return evaluate (web, "getFontSize()").getIntValue() == size + 2; }));
    input.press (FakeInput::minus, { FakeInput::control });
    input.press (FakeInput::minus, { FakeInput::control });
    ASSERT_TRUE (runUntil ([&] { return evaluate (web, "getFontSize()").getIntValue() == size; }));

    input.press (FakeInput::escape);
    ASSERT_TRUE (runUntil ([&] { return window.keyboardFocusRequests == 1; }));
    EXPECT_EQ (code.getAllContent(), "let a"); // none of the program's keys reached the text
}

TEST_F (ScriptEditor, SnapshotStandsInForTheViewUntilHidden)
{
    auto& document = open ("snap.js", "const x = 1;\n");
    TestWindow window;
    auto* editor = dynamic_cast<ProjectScriptEditorComponent*> (document.createEditor());
    window.show (editor);
    ASSERT_TRUE (waitForPage (editor->getWebEditor()));

    bool shown = false;
    editor->showSnapshot ([&] { shown = true; });
    ASSERT_TRUE (runUntil ([&] { return shown; }));
    EXPECT_FALSE (editor->getWebEditor().isVisible());

    editor->hideSnapshot();
    EXPECT_TRUE (editor->getWebEditor().isVisible());

    // With the view hidden there is nothing to take: the callback is not run.
    editor->getWebEditor().setVisible (false);
    bool again = false;
    editor->showSnapshot ([&] { again = true; });
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    EXPECT_FALSE (again);
}

// Ctrl+S pressed the moment the last key is typed saves every key typed
// before it: fifty times, each time with the whole text replaced by another,
// the file holds exactly the text typed.
TEST_F (ScriptEditor, CtrlSRightAfterTypingSavesEveryKeyTypedBeforeIt)
{
    auto& document = open ("fast.js", "");
    TestWindow window;
    auto* editor = dynamic_cast<ProjectScriptEditorComponent*> (document.createEditor());
    ASSERT_NE (editor, nullptr);
    window.show (editor);
    auto& web = editor->getWebEditor();
    ASSERT_TRUE (waitForPage (web));
    auto& code = document.getCodeDocument();

    FakeInput input;
    ASSERT_TRUE (focusThePage (window, web, code, input)) << "the page never took a key";

    // Each save puts a new file in place of the old one.
    const auto stamp = [this]
    {
        struct stat info {};
        if (stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return juce::String();
        return juce::String ((juce::int64) info.st_ino) + ":" + juce::String ((juce::int64) info.st_mtim.tv_sec) + "."
             + juce::String ((juce::int64) info.st_mtim.tv_nsec) + ":" + juce::String ((juce::int64) info.st_size);
    };

    for (int round = 1; round <= 50; ++round)
    {
        SCOPED_TRACE (round);
        const auto text = "let v" + juce::String (round) + " is " + juce::String::repeatedString ("ab", round % 9 + 1) + " end";
        const auto before = stamp();

        input.press ('a', { FakeInput::control });
        input.type (text.toRawUTF8());
        input.press ('s', { FakeInput::control });

        ASSERT_TRUE (runUntil ([&] { return stamp() != before; })) << "not saved";
        ASSERT_EQ (bytesOf (file), text);
        EXPECT_EQ (code.getAllContent(), text);
    }

    // The last keys were in the save: nothing is left unsaved.
    EXPECT_FALSE (document.needsSaving());
}
