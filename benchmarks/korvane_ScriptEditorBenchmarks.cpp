// What the script editor costs: memory of the korvane-webview helper and the
// WebKit processes it starts, per editor, and their CPU use while idle (these
// need a display: without one a virtual display of their own is started); and
// the program's side of a long text on its way to the page and back. WebKit's
// caches go to the private home every test program gets.

#include "core/korvane_Project.h"
#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_ProjectScriptEditorComponent.h"
#include "editor/korvane_WebCodeEditorComponent.h"
#include "support/korvane_ProcessTree.h"
#include "support/korvane_TestEnvironment.h"
#include "support/korvane_VirtualDisplay.h"

#include <benchmark/benchmark.h>

#include <memory>
// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

using namespace korvane;

namespace
{
// The benchmarks' display: $DISPLAY, else a private one for as long as they run.
void display()
{
    static const std::unique_ptr<test::PrivateDisplay> own = []
    {
        if (getenv ("DISPLAY") != nullptr && *getenv ("DISPLAY") != 0)
            return std::unique_ptr<test::PrivateDisplay>();
        auto started = std::make_unique<test::PrivateDisplay>();
        if (started->getName().isNotEmpty())
            setenv ("DISPLAY", started->getName().toRawUTF8(), 1);
        return started;
    }();
    // Without a window manager some of the framework's property reads fail,
    // which Xlib's default handler would end the program for.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
}

bool runUntil (const std::function<bool()>& condition) { return test::runMessageLoopUntil (condition, 180000); }

void settle (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    runUntil ([end] { return juce::Time::getMillisecondCounter() > end; });
}

juce::String exampleScript()
{
    return juce::File (KORVANE_EXAMPLES).getChildFile ("basic/main.js").loadFileAsString();
}

// Editors side by side in one window, each with the example script loaded and
// its page's language service started.
class Editors
{
public:
    explicit Editors (int count)
    {
        window.setBounds (0, 0, 400 * count, 600);
        window.addToDesktop (0);
        window.setVisible (true);

        const auto script = exampleScript();
        for (int i = 0; i < count; ++i)
        {
            auto& editor = *editors.add (new WebCodeEditorComponent());
            editor.setModelLanguage ("javascript");
            editor.setEditorValue (script, {});
            window.addAndMakeVisible (editor);
            editor.setBounds (400 * i, 0, 400, 600);
        }

        for (auto* editor : editors)
        {
            bool loaded = false;
            if (! runUntil ([editor] { return editor->isPageLoaded(); }))
                return;

            const auto length = juce::String (script.length());
            while (! loaded)
            {
                bool done = false;
                editor->evaluateJavaScript ("String (getEditorValue().length)", [&] (bool, const juce::String& r)
                {
                    loaded = r == length;
                    done = true;
                });
                if (! runUntil ([&] { return done; }))
                    return;
            }
        }

        ready = true;
    }

    ~Editors() { window.removeAllChildren(); }

    std::vector<int> processes() const
    {
        std::vector<int> all;
        for (auto* editor : editors)
            for (auto pid : test::processTree (editor->getHelperProcessId()))
                all.push_back (pid);
        return all;
    }

    bool ready = false;

private:
    juce::Component window;
    juce::OwnedArray<WebCodeEditorComponent> editors;
};

void Memory_ScriptEditor (benchmark::State& state)
{
    display();
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto count = (int) state.range (0);

    for (auto _ : state)
    {
        Editors editors (count);
        if (! editors.ready)
        {
            state.SkipWithError ("the editors' pages did not load");
            return;
        }

        // Let the page's workers start and the first garbage collections pass.
        settle (3000);

        int64_t rss = 0, pss = 0;
        const auto processes = editors.processes();
        for (auto pid : processes)
        {
            const auto use = test::memoryOf (pid);
            rss += use.residentKB;
            pss += use.proportionalKB;
        }

        state.counters["processes"] = (double) processes.size();
        state.counters["RSS_MB"] = (double) rss / 1024.0;
        state.counters["PSS_MB"] = (double) pss / 1024.0;
        state.counters["RSS_MB_per_editor"] = (double) rss / 1024.0 / count;
        state.counters["PSS_MB_per_editor"] = (double) pss / 1024.0 / count;
    }
}

// The helper's processes over 10 s of nothing, once the page's language service
// has started. The program's side has no timer or thread for the editor (the
// socket wakes it); this process is left out, as the benchmark's own message
// loop polls where the application's waits.
void IdleCPU_ScriptEditor (benchmark::State& state)
{
    display();
    const juce::ScopedJuceInitialiser_GUI gui;

    for (auto _ : state)
    {
        Editors editors (1);
        if (! editors.ready)
        {
            state.SkipWithError ("the editor's page did not load");
            return;
        }

        settle (10000);

        const auto processes = editors.processes();
        const auto ticks = [&processes]
        {
            int64_t sum = 0;
            for (auto pid : processes)
                sum += test::cpuTicksOf (pid);
            return sum;
        };

        const auto before = ticks();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        settle (10000);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        const auto used = (double) (ticks() - before) / (double) sysconf (_SC_CLK_TCK);

        state.counters["CPU_percent_of_a_core"] = 100.0 * used / seconds;
    }
}

// A page text that differs from a CRLF document everywhere, as after pasting
// over the whole text: it becomes one change whose line endings are restored.
void Editing_ApplyWholeNewTextToACrlfDocument (benchmark::State& state)
{
    juce::String crlf, fromPage;
    {
        juce::MemoryOutputStream a, b;
        for (int line = 0; a.getDataSize() < 1024 * 1024; ++line)
        {
            a << "let a" << line << " = 1;\r\n";
            b << "const b" << line << " = 2;\n";
        }
        crlf = a.toString();
        fromPage = b.toString();
    }

    for (auto _ : state)
    {
        juce::CodeDocument document;
        document.replaceAllContent (crlf);
        applyEditorText (document, fromPage);
        benchmark::DoNotOptimize (document.getNumCharacters());
    }
}

juce::String longScript()
{
    juce::MemoryOutputStream out;
    for (int line = 0; out.getDataSize() < 1024 * 1024; ++line)
        out << "let v" << line << " = `a\\b ${x}` + \"q\"; // \xc3\xa9\t\r\n";
    return out.toString();
}

void Editing_EscapeALongTextForThePage (benchmark::State& state)
{
    const auto text = longScript();
    for (auto _ : state)
        benchmark::DoNotOptimize (WebCodeEditorComponent::escapeForTemplateLiteral (text).length());
}
// What a click on a script's row in the explorer does, to the script's text
// on screen: the document opens, its editor starts its web view and page, and
// the page draws the text (its first line is among the lines shown).
void Editing_OpenScript (benchmark::State& state)
{
    display();
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto folder = test::freshTestFolder ("open-script");
    auto project = Project::create ("Open", folder);
    const auto file = folder.getChildFile ("main.js");
    file.replaceWithText (exampleScript());
    const auto firstLine = juce::StringArray::fromLines (exampleScript())[0];

    juce::Component window;
    window.setBounds (0, 0, 800, 600);
    window.addToDesktop (0);
    window.setVisible (true);

    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        auto* document = project->getDocumentManager().openFile (project.get(), file);
        std::unique_ptr<juce::Component> editor (document != nullptr ? document->createEditor() : nullptr);
        auto* scriptEditor = dynamic_cast<ProjectScriptEditorComponent*> (editor.get());
        if (scriptEditor == nullptr)
        {
            state.SkipWithError ("no script editor");
            return;
        }
        window.addAndMakeVisible (*editor);
        editor->setBounds (window.getLocalBounds());

        bool shown = false;
        auto& web = scriptEditor->getWebEditor();
        const auto drawn = runUntil ([&] {
            if (! web.isPageLoaded())
                return false;
            bool answered = false;
            // The view draws spaces as no-break spaces.
            web.evaluateJavaScript ("document.querySelector ('.view-lines').textContent.replace (/\\u00a0/g, ' ').indexOf ("
                                        + juce::JSON::toString (firstLine) + ") >= 0",
                                    [&] (bool, const juce::String& result) { shown = result == "true"; answered = true; });
            runUntil ([&] { return answered; });
            return shown;
        });
        state.SetIterationTime ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
        if (! drawn)
        {
            state.SkipWithError ("the text never showed");
            return;
        }

        editor.reset();
        project->getDocumentManager().closeFile (file);
        settle (500);
    }
}
} // namespace

BENCHMARK (Editing_OpenScript)->Name ("Editing/OpenScript")->UseManualTime()->Iterations (10)->Unit (benchmark::kMillisecond);
BENCHMARK (Memory_ScriptEditor)->Name ("Memory/ScriptEditor")->Arg (1)->Arg (2)->Iterations (1)->Unit (benchmark::kSecond);
BENCHMARK (IdleCPU_ScriptEditor)->Name ("IdleCPU/ScriptEditor")->Iterations (1)->Unit (benchmark::kSecond);
BENCHMARK (Editing_ApplyWholeNewTextToACrlfDocument)->Name ("Editing/ApplyWholeNewTextToACrlfDocument")->Unit (benchmark::kMillisecond)->Iterations (1);
BENCHMARK (Editing_EscapeALongTextForThePage)->Name ("Editing/EscapeALongTextForThePage")->Unit (benchmark::kMillisecond);
