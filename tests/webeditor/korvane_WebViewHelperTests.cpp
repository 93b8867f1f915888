#include "editor/webview/korvane_WebViewHelperProcess.h"
#include "korvane_WebEditorTestSupport.h"
#include "support/korvane_ProcessTree.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>

extern char** environ;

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

// Ends a helper a test stopped, should the test fail before the program has.
struct StoppedHelper
{
    ~StoppedHelper()
    {
        if (! ended())
            kill (pid, SIGKILL);
    }
    int pid;
    std::function<bool()> ended;
};

bool allHaveEnded (const std::vector<int>& processes)
{
    for (auto pid : processes)
        if (! processHasEnded (pid))
            return false;
    return true;
}

// A window of another program, which shows what is embedded in it but never
// sizes it.
struct BareWindow
{
    BareWindow (int width, int height) : display (XOpenDisplay (nullptr))
    {
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, (unsigned int) width, (unsigned int) height, 0, 0, 0);
        XMapWindow (display, window);
        XSync (display, False);
    }

    ~BareWindow()
    {
        XDestroyWindow (display, window);
        XCloseDisplay (display);
    }

    // True once a window is embedded; it is then mapped.
    bool showEmbedded()
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return false;
        for (unsigned int i = 0; i < count; ++i)
            XMapWindow (display, children[i]);
        XFree (children);
        XSync (display, False);
        return count > 0;
    }

    void resize (int width, int height)
    {
        XResizeWindow (display, window, (unsigned int) width, (unsigned int) height);
        XSync (display, False);
    }

    Display* display;
    Window window = 0;
};

// Reads one whole frame from a blocking socket; false when none came in time.
bool readFrame (int fd, webview::FrameReader& reader, webview::Message& type, std::string& payload)
{
    const auto end = juce::Time::getMillisecondCounter() + 180000;
    while (! reader.next (type, payload))
    {
        pollfd p { fd, POLLIN, 0 };
        if (juce::Time::getMillisecondCounter() > end || poll (&p, 1, 1000) < 0)
            return false;
        if ((p.revents & POLLIN) == 0)
            continue;
        char buffer[4096];
        const auto got = ::read (fd, buffer, sizeof (buffer));
        if (got <= 0)
            return false;
        reader.append (buffer, (size_t) got);
    }
    return true;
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

    // Asks the page its size until it answers with this one ("WxH").
    bool viewSizeBecomes (const juce::String& size)
    {
        return runUntil ([&]
        {
            process->evaluate (++lastId, "window.innerWidth + 'x' + window.innerHeight");
            return runUntil ([&] { return recorder.results.count ((int) lastId) == 1; })
                && recorder.results[(int) lastId] == "ok:" + size;
        });
    }

    uint32_t lastId = 100;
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

    // The plug takes the host's size once the host has seen it arrive, which on
    // a loaded machine can be after the page has loaded.
    ASSERT_TRUE (viewSizeBecomes (juce::String (host.getWidth()) + "x" + juce::String (host.getHeight())))
        << recorder.results[(int) lastId];

    process->snapshot (3);
    ASSERT_TRUE (runUntil ([this] { return recorder.snapshots.count (3) == 1; }));

    const auto& png = recorder.snapshots[3];
    const auto image = juce::ImageFileFormat::loadFrom (png.getData(), png.getSize());
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), host.getWidth());
    EXPECT_EQ (image.getHeight(), host.getHeight());
    EXPECT_EQ (image.getPixelAt (image.getWidth() / 2, image.getHeight() / 2).getARGB(), 0xffff0000u);
}

// The view takes the size of the window it is embedded in, whenever that
// changes, whether or not the program sizes the view as well: the program can
// miss the view's own first resize, and the view then kept its default size.
TEST_F (WebViewHelper, TheViewFollowsTheSizeOfTheWindowItIsEmbeddedIn)
{
    BareWindow socket (431, 257);
    juce::String error;
    ASSERT_TRUE (process->start (socket.window, error)) << error;
    ASSERT_TRUE (runUntil ([&] { return recorder.ready && socket.showEmbedded(); }));
    process->load (page);
    ASSERT_TRUE (runUntil ([this] { return ! recorder.finished.isEmpty(); }));

    EXPECT_TRUE (viewSizeBecomes ("431x257")) << recorder.results[(int) lastId];
    socket.resize (317, 253);
    EXPECT_TRUE (viewSizeBecomes ("317x253")) << recorder.results[(int) lastId];
}

TEST_F (WebViewHelper, EndsWithItsWebProcessesWhenItsParentGoes)
{
    startAndLoad();
    const auto pid = process->getProcessId();
    ASSERT_GT (pid, 0);
    const auto processes = processTree (pid);
    EXPECT_GE (processes.size(), 2u); // the helper and the web processes WebKit started for the page

    process.reset();
    EXPECT_TRUE (runUntil ([&] { return allHaveEnded (processes); }));
    EXPECT_FALSE (recorder.exited); // nobody is told once the owner has gone
}

TEST_F (WebViewHelper, ACrashIsReportedAsAnExitOutOfOrderAndLeavesNoWebProcess)
{
    startAndLoad();
    const auto processes = processTree (process->getProcessId());
    kill (process->getProcessId(), SIGKILL);
    ASSERT_TRUE (runUntil ([this] { return recorder.exited; }));
    EXPECT_FALSE (recorder.exitedInOrder);
    EXPECT_FALSE (process->isRunning());
    EXPECT_TRUE (runUntil ([&] { return allHaveEnded (processes); }));
}

// A program killed with -9 says nothing: the kernel only closes its end of the
// socket. Here a stand-in process holds that end and is killed.
TEST_F (WebViewHelper, EndsWithItsWebProcessesWhenTheProgramIsKilled)
{
    int fds[2];
    ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);

    const auto spawnHolding = [] (int fd, std::vector<std::string> args)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, fd, 3);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        pid_t pid = 0;
        const auto spawned = posix_spawn (&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        return spawned == 0 ? pid : 0;
    };

    const auto starter = spawnHolding (fds[1], { WebViewHelperProcess::findHelperExecutable().getFullPathName().toStdString(),
                                                 "--socket", "3", "--embed", std::to_string (host.getHostWindowID()) });
    ::close (fds[1]);
    ASSERT_GT (starter, 0);
    waitpid (starter, nullptr, 0); // the first process only detaches the helper

    webview::FrameReader reader;
    webview::Message type {};
    std::string payload;
    // The helper names itself first, then says it is ready.
    ASSERT_TRUE (readFrame (fds[0], reader, type, payload));
    ASSERT_EQ (type, webview::Message::started);
    const auto helper = (int) webview::readU32 (payload);
    ASSERT_TRUE (readFrame (fds[0], reader, type, payload));
    ASSERT_EQ (type, webview::Message::ready);
    ASSERT_EQ ((int) webview::readU32 (payload), helper);

    const auto url = juce::URL (page).toString (false).toStdString();
    const auto frame = webview::makeFrame (webview::Message::load, url + '\0' + juce::URL (folder).toString (false).toStdString());
    ASSERT_EQ (::send (fds[0], frame.data(), frame.size(), MSG_NOSIGNAL), (ssize_t) frame.size());
    do
        ASSERT_TRUE (readFrame (fds[0], reader, type, payload));
    while (type != webview::Message::finished);

    const auto processes = processTree (helper);
    EXPECT_GE (processes.size(), 2u);

    const auto program = spawnHolding (fds[0], { "/bin/sleep", "600" });
    ::close (fds[0]);
    ASSERT_GT (program, 0);
    kill (program, SIGKILL);
    waitpid (program, nullptr, 0);

    EXPECT_TRUE (runUntil ([&] { return allHaveEnded (processes); }));
}

// A request far larger than the socket holds reaches a helper that reads it
// whole; one that a stopped helper never reads does not hold up the sender,
// and the helper is ended once it has owed an answer for the timeout.
TEST_F (WebViewHelper, SendsNeverWaitAndAHelperThatStopsAnsweringIsEnded)
{
    startAndLoad();

    // A loaded machine can take longer than the short limit below to load the
    // page and answer this: the limit is for the stopped helper only.
    const auto big = "'" + juce::String::repeatedString ("x", 8 * 1024 * 1024) + "'.length";
    process->evaluate (1, big);
    ASSERT_TRUE (runUntil ([this] { return recorder.results.count (1) == 1 || recorder.exited; }));
    EXPECT_EQ (recorder.results[1], "ok:8388608");
    const juce::ScopedValueSetter<int> timeout (WebViewHelperProcess::answerTimeoutMs, 2000);

    const auto pid = process->getProcessId();
    const auto processes = processTree (pid);
    const StoppedHelper stopped { pid, [this] { return recorder.exited; } };
    ASSERT_EQ (kill (pid, SIGSTOP), 0);

    // Waiting for the stopped helper to read this took ten seconds.
    const auto before = juce::Time::getMillisecondCounterHiRes();
    process->evaluate (2, big);
    process->evaluate (3, "1");
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 5000.0);

    ASSERT_TRUE (runUntil ([this] { return recorder.exited; }));
    EXPECT_FALSE (recorder.exitedInOrder);
    EXPECT_TRUE (process->hasStoppedAnswering());
    EXPECT_FALSE (process->isRunning());
    EXPECT_EQ (recorder.results.size(), 1u);
    EXPECT_TRUE (runUntil ([&] { return allHaveEnded (processes); }));
}

// The helper names itself before it starts its toolkit and engine: one that
// hangs there (stopped here) is ended too.
TEST_F (WebViewHelper, AHelperThatHangsWhileStartingIsEnded)
{
    const juce::ScopedValueSetter<int> startTimeout (WebViewHelperProcess::startTimeoutMs, 2000);
    const juce::ScopedValueSetter<int> timeout (WebViewHelperProcess::answerTimeoutMs, 2000);
    juce::String error;
    ASSERT_TRUE (process->start (host.getHostWindowID(), error)) << error;
    process->load (page);
    ASSERT_TRUE (runUntil ([this] { return process->getProcessId() != 0; }));
    const auto pid = process->getProcessId();
    const StoppedHelper stopped { pid, [this] { return recorder.exited; } };
    ASSERT_EQ (kill (pid, SIGSTOP), 0);

    ASSERT_TRUE (runUntil ([this] { return recorder.exited; }));
    EXPECT_FALSE (recorder.exitedInOrder);
    EXPECT_TRUE (process->hasStoppedAnswering());
    EXPECT_TRUE (runUntil ([pid] { return processHasEnded (pid); }));
}

// A view closed while its page still loads (editors closed as a host switches
// presets): the web process WebKit started ends with the helper and says
// nothing on the terminal. Left to itself it would go on with the page and log
// "WebKit encountered an internal error" for each load it could no longer make.
TEST_F (WebViewHelper, ClosedWhileItsPageLoadsItEndsWithoutWebKitErrors)
{
    // A page that loads script after script, as the code editor's loader does,
    // each busy for a moment as the editor's are, and says after every tenth
    // how far it is.
    for (int i = 0; i < 400; ++i)
        folder.getChildFile ("s" + juce::String (i) + ".js")
            .replaceWithText ("for (const end = Date.now() + 20; Date.now() < end;) {}\nwindow.n = " + juce::String (i) + ";\n");
    page.replaceWithText ("<!DOCTYPE html><html><body><script>\n"
                          "let loaded = 0;\n"
                          "function next() {\n"
                          "    const script = document.createElement('script');\n"
                          "    script.src = 's' + loaded + '.js';\n"
                          "    script.onload = () => {\n"
                          "        if (++loaded % 10 == 0) window.webkit.messageHandlers.observe.postMessage ({ name: 'loaded', count: loaded });\n"
                          "        if (loaded < 400) next();\n"
                          "    };\n"
                          "    document.body.appendChild(script);\n"
                          "}\n"
                          "next();\n"
                          "</script></body></html>");

    // The helper, and the web processes it starts, write to the standard
    // error they inherit: a file of the test's, while the helper starts. Each
    // of a few helpers is closed at another point of the page's loading.
    const auto errors = folder.getChildFile ("errors.txt");
    errors.deleteFile();
    for (int round = 1; round <= 5; ++round)
    {
        Recorder recorder;
        auto helper = std::make_unique<WebViewHelperProcess> (recorder);
        const int saved = dup (2);
        const int file = ::open (errors.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE (file, 0);
        dup2 (file, 2);
        ::close (file);
        juce::String error;
        const bool started = helper->start (host.getHostWindowID(), error);
        dup2 (saved, 2);
        ::close (saved);
        ASSERT_TRUE (started) << error;

        ASSERT_TRUE (runUntil ([&] { return recorder.ready; }));
        helper->load (page);
        ASSERT_TRUE (runUntil ([&] { return recorder.messages.size() >= round; }));
        const auto processes = processTree (helper->getProcessId());
        EXPECT_GE (processes.size(), 2u);

        helper.reset();
        ASSERT_TRUE (runUntil ([&] { return allHaveEnded (processes); }));
    }
    EXPECT_FALSE (errors.loadFileAsString().contains ("WebKit encountered an internal error")) << errors.loadFileAsString();
}
