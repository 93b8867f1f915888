#include "korvane_WebEditorTestSupport.h"
#include "editor/webview/korvane_WebViewHelperProcess.h"
#include "support/korvane_ProcessTree.h"

#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <string_view>

using namespace korvane;
using namespace korvane::test;

namespace
{
struct EditorRecorder : public WebCodeEditorComponentListener
{
    void editorDidLoad (WebCodeEditorComponent*) override { ++loads; }
    void editorValueChanged (WebCodeEditorComponent*, const juce::String& value) override { values.add (value); }
    void editorKeyPressed (WebCodeEditorComponent*, const juce::KeyPress& key) override { keys.add (key); }

    int loads = 0;
    juce::StringArray values;
    juce::Array<juce::KeyPress> keys;
};

// Every line ending as "\n". Built as bytes: appending to a juce::String looks
// for its end each time, which takes seconds over a long text.
juce::String withPageLineEndings (const juce::String& text)
{
    const std::string_view in (text.toRawUTF8(), text.getNumBytesAsUTF8());
    std::string out;
    out.reserve (in.size());
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
            continue;
        out.push_back (in[i] == '\r' ? '\n' : in[i]);
    }
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

class WebCodeEditor : public ::testing::Test
{
protected:
    WebCodeEditor() { editor.addListener (&recorder); }
    ~WebCodeEditor() override { editor.removeListener (&recorder); }

    void showAndLoad()
    {
        window.show (&editor);
        ASSERT_TRUE (waitForPage (editor));
    }

    void setValueAndWait (const juce::String& text)
    {
        bool done = false;
        editor.setEditorValue (text, [&done] { done = true; });
        ASSERT_TRUE (runUntil ([&done] { return done; }));
    }

    juce::ScopedJuceInitialiser_GUI gui;
    TestWindow window;
    WebCodeEditorComponent& editor = *new WebCodeEditorComponent();
    EditorRecorder recorder;
};
} // namespace

TEST_F (WebCodeEditor, RequestsBeforeThePageLoadsArriveAfterItInOrder)
{
    editor.setModelLanguage ("soul");
    editor.setEditorValue ("first", [] { FAIL() << "a queued value drops its callback"; });
    editor.setEditorValue ("second", {});
    EXPECT_EQ (editor.getHelperProcessId(), 0); // nothing starts before the editor is shown

    showAndLoad();
    EXPECT_EQ (recorder.loads, 1);
    EXPECT_EQ (evaluate (editor, "getModelLanguage()"), "soul");
    EXPECT_EQ (evaluate (editor, "getEditorValue()"), "second");

    // The page's echo of the program's own text is no edit.
    EXPECT_TRUE (recorder.values.isEmpty());

    // Another "editorDidLoad" tells nobody and sends nothing again.
    evaluate (editor, "window.webkit.messageHandlers.observe.postMessage ({ name: 'editorDidLoad' })");
    evaluate (editor, "0");
    EXPECT_EQ (recorder.loads, 1);
    EXPECT_EQ (evaluate (editor, "getEditorValue()"), "second");
}

TEST_F (WebCodeEditor, TextsArriveInThePageUnchanged)
{
    showAndLoad();

    juce::String big;
    {
        juce::MemoryOutputStream out;
        juce::Random random (7);
        while (out.getDataSize() < 1024 * 1024)
            out << "let v" << random.nextInt (1000) << " = `a\\b ${x}` + \"q\"; // \xc3\xa9\t\r\n";
        big = juce::String::fromUTF8 ((const char*) out.getData(), (int) out.getDataSize());
    }

    const juce::String texts[] = {
        "a\\nb",                                         // a backslash before n
        "two \\\\ backslashes \\\\\\ three",
        "back`ticks` and ``",
        "${notInterpolated} $ ${",
        "\"double\" and 'single' quotes",
        "tab\there",
        "cr\ronly",
        "lf\nonly\n",
        "crlf\r\nlines\r\n",
        juce::String (juce::CharPointer_UTF8 ("gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8e\xb9 \xe6\x97\xa5\xe6\x9c\xac")),
        big,
    };

    for (const auto& text : texts)
    {
        recorder.values.clear();
        setValueAndWait (text);
        evaluate (editor, "postEditorValue()");
        ASSERT_TRUE (runUntil ([this] { return ! recorder.values.isEmpty(); }));
        EXPECT_TRUE (recorder.values[0] == withPageLineEndings (text)) << text.substring (0, 80);
    }
}

TEST_F (WebCodeEditor, SnapshotOfALoadedEditorIsAnImageOfTheViewsSize)
{
    showAndLoad();
    setValueAndWait ("const x = 1;\nexport default x;\n");

    // The view takes the component's size once the component has seen it
    // arrive, which on a loaded machine can be after the page has loaded.
    const auto size = juce::String (editor.getWidth()) + "x" + juce::String (editor.getHeight());
    ASSERT_TRUE (runUntil ([&] { return evaluate (editor, "window.innerWidth + 'x' + window.innerHeight") == size; }));

    // The page paints a little after it has taken the text: pictures are taken
    // until one shows it.
    juce::Image image;
    const auto colourCount = [&image]
    {
        std::set<juce::uint32> colours;
        for (int y = 0; y < image.getHeight(); y += 3)
            for (int x = 0; x < image.getWidth(); x += 3)
                colours.insert (image.getPixelAt (x, y).getARGB());
        return colours.size();
    };
    const auto takeOne = [&]
    {
        bool done = false;
        editor.snapshot ([&] (const juce::Image& i) { image = i; done = true; });
        EXPECT_TRUE (runUntil ([&] { return done; }));
    };

    takeOne();
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), editor.getWidth());
    EXPECT_EQ (image.getHeight(), editor.getHeight());
    EXPECT_TRUE (runUntil ([&] { takeOne(); return colourCount() > 1; })); // the editor's parts, not a blank view
}

TEST_F (WebCodeEditor, KeepsOneHelperAcrossShowsAndStartsANewOneAfterACrash)
{
    showAndLoad();
    setValueAndWait ("kept text");
    const auto pid = editor.getHelperProcessId();
    ASSERT_GT (pid, 0);

    editor.setVisible (false);
    editor.setVisible (true);
    EXPECT_EQ (editor.getHelperProcessId(), pid);

    kill (pid, SIGKILL);
    ASSERT_TRUE (runUntil ([this] { return editor.getHelperProcessId() == 0; }));

    // The next show starts a helper again and gives its page the text.
    editor.setVisible (false);
    editor.setVisible (true);
    ASSERT_TRUE (runUntil ([&] { return editor.getHelperProcessId() != 0 && editor.getHelperProcessId() != pid; }));
    ASSERT_TRUE (runUntil ([this] { return evaluate (editor, "getEditorValue() || ''") == "kept text"; }));
    EXPECT_EQ (recorder.loads, 1);
}

// A helper that stops answering is ended and a new one takes its place at
// once, with the text of the old page; the editor says what happened.
TEST_F (WebCodeEditor, AHelperThatStopsAnsweringIsStartedAgainAndTheEditorSaysSo)
{
    struct Lines : juce::Logger
    {
        Lines() { setCurrentLogger (this); }
        ~Lines() override { setCurrentLogger (nullptr); }
        void logMessage (const juce::String& message) override { lines.add (message); }
        juce::StringArray lines;
    } log;
    // The short limit is for the stopped helper only: a loaded machine can take
    // longer than that to load the page, in the first helper and in the next,
    // and longer than the usual limit to start the next one.
    const juce::ScopedValueSetter<int> startTimeout (WebViewHelperProcess::startTimeoutMs, 600000);
    showAndLoad();
    setValueAndWait ("kept text");
    std::optional<juce::ScopedValueSetter<int>> timeout;
    timeout.emplace (WebViewHelperProcess::answerTimeoutMs, 2000);
    const auto pid = editor.getHelperProcessId();
    ASSERT_GT (pid, 0);
    // Should the test fail while the editor still holds the stopped helper.
    const struct Stopped
    {
        ~Stopped()
        {
            if (editor.getHelperProcessId() == pid)
                kill (pid, SIGKILL);
        }
        WebCodeEditorComponent& editor;
        int pid;
    } stopped { editor, pid };
    ASSERT_EQ (kill (pid, SIGSTOP), 0);

    editor.setEditorValue ("after the hang", {});
    ASSERT_TRUE (runUntil ([&] { return editor.getHelperProcessId() != 0 && editor.getHelperProcessId() != pid; }));
    timeout.reset();
    ASSERT_TRUE (runUntil ([this] { return evaluate (editor, "getEditorValue() || ''") == "after the hang"; }));
    EXPECT_TRUE (runUntil ([pid] { return processHasEnded (pid); }));
    EXPECT_EQ (log.lines.joinIntoString ("\n"), "The code editor's web view stopped answering and was started again.");
}

TEST_F (WebCodeEditor, PageKeysReachTheListenersAndTheProgramsKeysAreTaken)
{
    showAndLoad();
    evaluate (editor, "window.webkit.messageHandlers.observe.postMessage ({ name: 'editorDidPressEscapeKey' })");
    evaluate (editor, "window.webkit.messageHandlers.observe.postMessage ({ name: 'onContextMenu' })");
    ASSERT_TRUE (runUntil ([this] { return recorder.keys.size() == 2; }));
    EXPECT_EQ (recorder.keys[0], juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_EQ (recorder.keys[1].getKeyCode(), -1);
    EXPECT_EQ (recorder.keys[1].getModifiers().getRawFlags(), 0x22);

    // A key from any other view is not this editor's.
    int dummy = 0;
    EXPECT_FALSE (editor.keyPressedInternal (juce::KeyPress ('s', juce::ModifierKeys::commandModifier, 0), &dummy));
    EXPECT_EQ (recorder.keys.size(), 2);
}

TEST (WebCodeEditorKeys, GdkKeysBecomeTheKeyPressesOfJucesOwnWindows)
{
    using juce::KeyPress;
    using juce::ModifierKeys;
    const int ctrl = ModifierKeys::ctrlModifier, shift = ModifierKeys::shiftModifier, alt = ModifierKeys::altModifier;

    struct Case
    {
        uint32_t symbol, state;
        juce::juce_wchar character;
        KeyPress expected;
    };
    const Case cases[] = {
        { 's', 4, 's', KeyPress ('s', ctrl, 0) },
        { 'Z', 5, 'Z', KeyPress ('z', ctrl | shift, 0) },
        { '=', 4, '=', KeyPress ('=', ctrl, 0) },
        { 0xffab, 4, '+', KeyPress ('+', ctrl, 0) }, // number-pad plus
        { 'r', 12, 'r', KeyPress ('r', ctrl | alt, 0) },
        { 0xff1b, 0, 0, KeyPress (KeyPress::escapeKey, 0, 0) },
        { 0xff51, 4, 0, KeyPress (KeyPress::leftKey, ctrl, 0) },
        { 0xffbe, 8, 0, KeyPress (KeyPress::F1Key, alt, 0) },
        { 'x', 8, 'x', KeyPress ('x', alt, 'x') },
    };

    for (const auto& c : cases)
    {
        const auto key = WebCodeEditorComponent::keyPressFromGdk (c.symbol, c.state, c.character);
        EXPECT_EQ (key.getKeyCode(), c.expected.getKeyCode()) << c.symbol;
        EXPECT_EQ (key.getModifiers(), c.expected.getModifiers()) << c.symbol;
        EXPECT_EQ (key.getTextCharacter(), c.expected.getTextCharacter()) << c.symbol;
    }
}

TEST (WebCodeEditorEscaping, BackslashesFirstThenBackticksDollarsAndDoubleQuotes)
{
    EXPECT_EQ (WebCodeEditorComponent::escapeForTemplateLiteral ("a\\n`${x}`\"\t\r\n"), "a\\\\n\\`\\${x}\\`\\\"\t\r\n");
    // Characters beyond ASCII pass whole.
    const juce::String wide (juce::CharPointer_UTF8 ("\xc3\xa9`\xe2\x82\xac$\xf0\x9f\x8e\xb9"));
    EXPECT_EQ (WebCodeEditorComponent::escapeForTemplateLiteral (wide), juce::String (juce::CharPointer_UTF8 ("\xc3\xa9\\`\xe2\x82\xac\\$\xf0\x9f\x8e\xb9")));
}
