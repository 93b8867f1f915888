#include "editor/webview/korvane_WebViewHelperProcess.h"
#include "korvane_WebEditorTestSupport.h"

#include <csignal>

using namespace korvane;
using namespace korvane::test;

namespace
{
struct Recorder : public WebViewHelperProcess::Callbacks
{
    void helperReady() override { ready = true; }
    void pageCommitted (const juce::String& url) override { committed.add (url); }
    void pageFinished (const juce::String& url) override { finished.add (url); }
    void scriptMessage (const juce::String& json) override { messages.add (json); }
    void keyPressed (uint32_t, uint32_t, juce::juce_wchar) override {}
    void evaluated (uint32_t id, bool succeeded, const juce::String& result) override
    {
        results[(int) id] = (succeeded ? "ok:" : "failed:") + result;
    }
    void snapshotTaken (uint32_t id, const juce::MemoryBlock& png) override { snapshots[(int) id] = png; }
    void helperExited (bool inOrder) override
    {
        exited = true;
        exitedInOrder = inOrder;
    }

    bool ready = false, exited = false, exitedInOrder = false;
    juce::StringArray committed, finished, messages;
    std::map<int, juce::String> results;
    std::map<int, juce::MemoryBlock> snapshots;
};

// Gone, or left as a zombie for whoever reaps orphans here.
bool processHasEnded (int pid)
{
    const auto status = juce::File ("/proc/" + juce::String (pid) + "/status");
    if (! status.exists())
        return true;
    return status.loadFileAsString().contains ("State:\tZ");
}

class WebViewHelper : public ::testing::Test
{
protected:
    WebViewHelper()
    {
        window.show (&host);
        page.replaceWithText ("<!DOCTYPE html><html><body style='margin:0;background:#ff0000'>"
                              "<script>window.webkit.messageHandlers.observe.postMessage ({ name: 'hello', value: 'gr\\u00fc\\u00dfe' });</script>"
                              "</body></html>");
    }

    void startAndLoad()
    {
        juce::String error;
        ASSERT_TRUE (process->start (host.getHostWindowID(), error)) << error;
        ASSERT_TRUE (runUntil ([this] { return recorder.ready; }));
        process->load (page);
        ASSERT_TRUE (runUntil ([this] { return ! recorder.finished.isEmpty(); }));
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::File folder = freshTestFolder ("helper-page");
    juce::File page = folder.getChildFile ("page.html");
    TestWindow window;
    juce::XEmbedComponent& host = *new juce::XEmbedComponent (true, false);
    Recorder recorder;
    std::unique_ptr<WebViewHelperProcess> process = std::make_unique<WebViewHelperProcess> (recorder);
};
} // namespace

TEST_F (WebViewHelper, LoadsThePageEvaluatesAnswersByIdAndDeliversObserveMessages)
{
    startAndLoad();
    const auto url = juce::URL (page).toString (false);
    EXPECT_EQ (recorder.committed, juce::StringArray (url));
    EXPECT_EQ (recorder.finished, juce::StringArray (url));

    ASSERT_TRUE (runUntil ([this] { return ! recorder.messages.isEmpty(); }));
    const auto body = juce::JSON::parse (recorder.messages[0]);
    EXPECT_EQ (body["name"].toString(), "hello");
    EXPECT_EQ (body["value"].toString(), juce::String (juce::CharPointer_UTF8 ("gr\xc3\xbc\xc3\x9f" "e")));

    // Answers come with the id of their request.
    process->evaluate (8, "document.body.style.backgroundColor");
    process->evaluate (7, "6 * 7");
    process->evaluate (9, "throw new Error ('refused')");
    ASSERT_TRUE (runUntil ([this] { return recorder.results.size() == 3; }));
    EXPECT_EQ (recorder.results[7], "ok:42");
    EXPECT_EQ (recorder.results[8], "ok:rgb(255, 0, 0)");
    EXPECT_TRUE (recorder.results[9].startsWith ("failed:"));

    process->evaluate (10, "window.webkit.messageHandlers.observe.postMessage ({ name: 'again', list: [1, 2] })");
    ASSERT_TRUE (runUntil ([this] { return recorder.messages.size() == 2; }));
    EXPECT_EQ (juce::JSON::parse (recorder.messages[1])["list"].size(), 2);
}

TEST_F (WebViewHelper, SnapshotIsAnImageOfTheViewsSize)
{
    startAndLoad();
    process->snapshot (3);
    ASSERT_TRUE (runUntil ([this] { return recorder.snapshots.count (3) == 1; }));

    const auto& png = recorder.snapshots[3];
    const auto image = juce::ImageFileFormat::loadFrom (png.getData(), png.getSize());
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), host.getWidth());
    EXPECT_EQ (image.getHeight(), host.getHeight());
    EXPECT_EQ (image.getPixelAt (image.getWidth() / 2, image.getHeight() / 2).getARGB(), 0xffff0000u);
}

TEST_F (WebViewHelper, EndsWhenItsParentGoes)
{
    startAndLoad();
    const auto pid = process->getProcessId();
    ASSERT_GT (pid, 0);
    EXPECT_FALSE (processHasEnded (pid));

    process.reset();
    EXPECT_TRUE (runUntil ([pid] { return processHasEnded (pid); }));
    EXPECT_FALSE (recorder.exited); // nobody is told once the owner has gone
}

TEST_F (WebViewHelper, ACrashIsReportedAsAnExitOutOfOrder)
{
    startAndLoad();
    kill (process->getProcessId(), SIGKILL);
    ASSERT_TRUE (runUntil ([this] { return recorder.exited; }));
    EXPECT_FALSE (recorder.exitedInOrder);
    EXPECT_FALSE (process->isRunning());
}
