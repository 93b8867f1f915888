// The code editor knows the script API (korvane.d.ts): completion after
// "korvane." and after a namespace import's name, signature help and the
// description on hover, all through the real view, with keys and the mouse
// through the X server.

#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_ProjectScriptEditorComponent.h"
#include "korvane_WebEditorTestSupport.h"
#include "project/korvane_ProjectTestSupport.h"

#include <set>

using namespace korvane;
using namespace korvane::test;

namespace
{
class ScriptApiHelp : public ProjectTest
{
protected:
    void SetUp() override
    {
        file.replaceWithText ("", false, false, nullptr);
        document = dynamic_cast<ScriptDocument*> (project->getDocumentManager().openFile (project.get(), file));
        ASSERT_NE (document, nullptr);
        scriptEditor = dynamic_cast<ProjectScriptEditorComponent*> (document->createEditor());
        ASSERT_NE (scriptEditor, nullptr);
        window.show (scriptEditor);
        ASSERT_TRUE (waitForPage (web()));
        ASSERT_TRUE (focusThePage()) << "the page never took a key";
    }

    WebCodeEditorComponent& web() { return scriptEditor->getWebEditor(); }

    juce::String value() { return evaluate (web(), "getEditorValue()"); }

    void setValue (const juce::String& text)
    {
        bool done = false;
        web().setEditorValue (text, [&done] { done = true; });
        ASSERT_TRUE (runUntil ([&done] { return done; }));
    }

    // The page takes keys once a click put the caret in it, which on a loaded
    // machine can come long after the click: a probe letter tells when it does.
    bool focusThePage()
    {
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            window.getPeer()->grabFocus();
            input.click (web().getScreenBounds().getCentre());
            input.type ("k");
            if (runUntil ([this] { return value() == "k"; }, 5000))
                return true;
        }
        return false;
    }

    // Replaces the text by typing it; typed again when a loaded machine lost a
    // key. `typed` is what the page must hold then (auto-closed brackets).
    bool typeText (const char* keys, const juce::String& typed)
    {
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            setValue ("");
            input.press (FakeInput::escape);
            input.type (keys);
            if (runUntil ([&] { return value() == typed; }, 10000))
                return true;
        }
        return false;
    }

    // What the page shows of a widget, as text; empty while it is hidden.
    juce::String widgetText (const char* selector)
    {
        return evaluate (web(), juce::String ("Array.prototype.filter.call (document.querySelectorAll ('") + selector
                                    + "'), function (w) { return ! w.classList.contains ('hidden') && w.getClientRects ().length > 0"
                                      " && w.offsetHeight > 0; }).map (function (w) { return w.textContent; }).join ('\\n')");
    }

    // The labels of the suggestion list, read row by row while Page Down
    // moves through it (the list shows only the rows that fit).
    std::set<juce::String> suggestions()
    {
        std::set<juce::String> labels;
        if (! runUntil ([this] { return widgetText (".suggest-widget .monaco-list-row").isNotEmpty(); }, 20000))
            return labels;
        const auto rows = [this] {
            return evaluate (web(), "Array.prototype.map.call (document.querySelectorAll ('.suggest-widget .monaco-list-row .label-name'), "
                                    "function (n) { return n.textContent; }).join ('\\n')");
        };
        auto shown = rows();
        for (int page = 0; page < 30; ++page)
        {
            for (const auto& row : juce::StringArray::fromLines (shown))
                labels.insert (row);
            // The next page, once the list has moved (a key lost on a loaded
            // machine is pressed again); the last page does not move.
            const auto before = shown;
            bool moved = false;
            for (int press = 0; press < 3 && ! moved; ++press)
            {
                input.press (pageDown);
                moved = runUntil ([&] { return (shown = rows()) != before; }, 2000);
            }
            if (! moved)
                break;
        }
        return labels;
    }

    static const unsigned long pageDown;

    std::unique_ptr<Project> project = makeProject ("script-api-help");
    juce::File file = project->getFile().getParentDirectory().getChildFile ("help.js");
    ScriptDocument* document = nullptr;
    TestWindow window;
    ProjectScriptEditorComponent* scriptEditor = nullptr;
    FakeInput input;
};

const unsigned long ScriptApiHelp::pageDown = 0xff56; // XK_Next
} // namespace

TEST_F (ScriptApiHelp, CompletesTheGlobalKorvaneAndANamespaceImport)
{
    // After "korvane.": the classes, the functions and the graph.
    std::set<juce::String> labels;
    for (int attempt = 0; attempt < 5 && labels.count ("graph") == 0; ++attempt)
    {
        ASSERT_TRUE (typeText ("korvane.", "korvane.")) << value();
        labels = suggestions();
    }
    for (const char* name : { "Pattern", "Step", "Sampler", "graph", "add", "noteOn", "OSCReceiver", "Settings" })
        EXPECT_EQ (labels.count (name), 1u) << name << " is not among the suggestions after korvane.";

    // After the name of a namespace import of the module "korvane".
    setValue ("import * as k from \"korvane\";\n");
    input.press (FakeInput::escape);
    std::set<juce::String> imported;
    for (int attempt = 0; attempt < 10 && imported.count ("Pattern") == 0; ++attempt)
    {
        input.press (0xff57, { FakeInput::control }); // Ctrl+End
        input.type ("k.");
        if (! runUntil ([this] { return value().endsWith ("\nk."); }, 10000))
        {
            setValue ("import * as k from \"korvane\";\n");
            continue;
        }
        imported = suggestions();
        if (imported.count ("Pattern") == 0)
            setValue ("import * as k from \"korvane\";\n");
    }
    for (const char* name : { "Pattern", "Step", "Sampler", "graph", "Note" })
        EXPECT_EQ (imported.count (name), 1u) << name << " is not among the suggestions after k.: " << juce::StringArray ([&] { juce::StringArray a; for (auto& l : imported) a.add (l); return a; }()).joinIntoString (",");
    // The module does not export the base class.
    EXPECT_EQ (imported.count ("ObjectBase"), 0u);
}

TEST_F (ScriptApiHelp, ShowsTheParametersOfAConstructorAsItIsTyped)
{
    juce::String help;
    for (int attempt = 0; attempt < 5 && ! help.contains ("duration?: number"); ++attempt)
    {
        ASSERT_TRUE (typeText ("new korvane.Step(", "new korvane.Step()")) << value();
        runUntil ([&] { return (help = widgetText (".parameter-hints-widget")).contains ("duration?: number"); }, 20000);
    }
    EXPECT_TRUE (help.contains ("Step(map?: Map<unknown, unknown> | unknown[], duration?: number, gate?: number)")) << help;
    // The description of the parameter being typed, the first.
    EXPECT_TRUE (help.contains ("Unit to events")) << help;
}

TEST_F (ScriptApiHelp, HoverShowsTheDescriptionLine)
{
    const juce::String text ("const s = new korvane.Sampler();\n");
    setValue (text);
    input.press (FakeInput::escape);

    // Where the word is on screen: the page tells its place in the view.
    const auto column = text.indexOf ("Sampler") + 3;
    const auto place = juce::StringArray::fromTokens (
        evaluate (web(), "(function () { var e = monaco.editor.getEditors ()[0], p = e.getScrolledVisiblePosition ({ lineNumber: 1, column: "
                              + juce::String (column) + " }), r = e.getDomNode ().getBoundingClientRect ();"
                              " return (r.left + p.left) + ' ' + (r.top + p.top + p.height / 2); }) ()"),
        " ", "");
    ASSERT_EQ (place.size(), 2) << place.joinIntoString (" ");
    const auto word = web().getScreenPosition() + juce::Point<int> (place[0].getIntValue(), place[1].getIntValue());

    juce::String hover;
    for (int attempt = 0; attempt < 20 && ! hover.contains ("A sample player"); ++attempt)
    {
        // The hover follows the pointer's moves: away, then onto the word.
        input.move (web().getScreenBounds().getBottomRight() - juce::Point<int> (20, 20));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        input.move (word);
        runUntil ([&] { return (hover = widgetText (".monaco-hover")).contains ("A sample player"); }, 5000);
    }
    EXPECT_TRUE (hover.contains ("korvane.Sampler(nameOrOptions?: string | korvane.AudioUnitOptions)")) << hover;
    EXPECT_TRUE (hover.contains ("A sample player: its sounds play the notes that steps send it, with a gain and a pan.")) << hover;
}

// The declarations are sound TypeScript in the page's own language service:
// an error in them would leave the names after it without help.
TEST_F (ScriptApiHelp, TheDeclarationsHaveNoErrorsInThePagesLanguageService)
{
    evaluate (web(), "window.korvaneCheck = 'pending';"
                     "monaco.languages.typescript.getJavaScriptWorker ()"
                     ".then (function (worker) { return worker (monaco.editor.getModels ()[0].uri); })"
                     ".then (function (client) { return Promise.all ([client.getSyntacticDiagnostics ('file:///korvane.d.ts'),"
                     "                                                client.getSemanticDiagnostics ('file:///korvane.d.ts')]); })"
                     ".then (function (found) { window.korvaneCheck = found[0].concat (found[1]).map (function (d) {"
                     "    return d.start + ': ' + (typeof d.messageText === 'string' ? d.messageText : d.messageText.messageText); }).join ('\\n'); },"
                     "       function (error) { window.korvaneCheck = 'failed: ' + error; }); 'started'");
    juce::String found;
    ASSERT_TRUE (runUntil ([&] { return (found = evaluate (web(), "window.korvaneCheck")) != "pending"; })) << found;
    EXPECT_EQ (found, "");
}
