#include "editor/webview/korvane_WebViewHelperProcess.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane
{
namespace
{
// How often a helper that owes an answer is looked at.
constexpr int answerCheckIntervalMs = 250;
} // namespace

WebViewHelperProcess::WebViewHelperProcess (Callbacks& c) : callbacks (c) {}

WebViewHelperProcess::~WebViewHelperProcess()
{
    *alive = false;
    stopTimer();

    if (fd >= 0)
    {
        // A hung helper would never see the socket close.
        if (owesAnswerForTooLong() && helperPid > 0)
            kill (helperPid, SIGKILL);

        send (webview::Message::quit, {});
        closeSocket();
    }
}

juce::File WebViewHelperProcess::findHelperExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("korvane-webview");
}

bool WebViewHelperProcess::start (unsigned long embedWindow, juce::String& error)
{
    jassert (fd < 0);

    const auto helper = findHelperExecutable();
    if (! helper.existsAsFile())
    {
        error = "The web view helper " + helper.getFullPathName() + " is missing.";
        return false;
    }

    int fds[2];
    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        error = "No socket for the web view helper: " + juce::String (strerror (errno));
        return false;
    }

    // The helper's end becomes its descriptor 3; dup2 clears close-on-exec there.
    // It is moved above 3 first, as dup2 onto itself would leave the flag set.
    const auto childEnd = fcntl (fds[1], F_DUPFD_CLOEXEC, 10);
    ::close (fds[1]);
    fds[1] = childEnd;
    if (childEnd < 0)
    {
        ::close (fds[0]);
        error = "No socket for the web view helper: " + juce::String (strerror (errno));
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], 3);

    const auto path = helper.getFullPathName().toStdString();
    const auto window = std::to_string (embedWindow);
    char* argv[] = { const_cast<char*> (path.c_str()), const_cast<char*> ("--socket"), const_cast<char*> ("3"),
                     const_cast<char*> ("--embed"), const_cast<char*> (window.c_str()), nullptr };

    pid_t pid = 0;
    const auto spawned = posix_spawn (&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (fds[1]);

    if (spawned != 0)
    {
        ::close (fds[0]);
        error = "The web view helper could not be started: " + juce::String (strerror (spawned));
        return false;
    }

    // The first process only detaches the helper and ends at once.
    int status = 0;
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR) {}

    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
        ::close (fds[0]);
        error = "The web view helper failed to start.";
        return false;
    }

    fd = fds[0];
    fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);
    saidGoodbye = false;
    stoppedAnswering = false;
    readyReported = false;
    helperPid = 0;
    reader = {};
    outbox.clear();
    outboxSent = 0;
    unansweredSince = 0.0;

    socketWatched = false;
    watchSocket (false);
    return true;
}

void WebViewHelperProcess::watchSocket (bool forWriting)
{
    if (fd < 0 || (socketWatched && forWriting == watchingForWriting))
        return;

    if (socketWatched)
        juce::LinuxEventLoop::unregisterFdCallback (fd);

    // Callbacks copy what they call, so the watch may change inside one.
    juce::LinuxEventLoop::registerFdCallback (
        fd,
        [this, guard = std::weak_ptr<bool> (alive)] (int)
        {
            if (auto isAlive = guard.lock(); isAlive == nullptr || ! *isAlive)
                return;
            flush();
            readAvailable();
        },
        (short) (POLLIN | (forWriting ? POLLOUT : 0)));

    socketWatched = true;
    watchingForWriting = forWriting;
}

void WebViewHelperProcess::load (const juce::File& page)
{
    const auto pageUrl = juce::URL (page).toString (false);
    const auto folderUrl = juce::URL (page.getParentDirectory()).toString (false);
    std::string payload = pageUrl.toStdString();
    payload.push_back ('\0');
    payload += folderUrl.toStdString();
    send (webview::Message::load, payload);
}

void WebViewHelperProcess::evaluate (uint32_t id, const juce::String& javaScript)
{
    const auto utf8 = javaScript.toUTF8();
    send (webview::Message::evaluate, webview::withId (id, std::string_view (utf8.getAddress(), javaScript.getNumBytesAsUTF8())));
}

void WebViewHelperProcess::snapshot (uint32_t id)
{
    send (webview::Message::snapshot, webview::withId (id));
}

void WebViewHelperProcess::send (webview::Message type, std::string_view payload)
{
    if (fd < 0)
        return;

    outbox += webview::makeFrame (type, payload);

    // Everything but "quit" asks for an answer.
    if (type != webview::Message::quit && unansweredSince == 0.0)
    {
        unansweredSince = juce::Time::getMillisecondCounterHiRes();
        startTimer (answerCheckIntervalMs);
    }

    flush();
}

void WebViewHelperProcess::flush()
{
    while (outboxSent < outbox.size())
    {
        const auto written = ::send (fd, outbox.data() + outboxSent, outbox.size() - outboxSent, MSG_NOSIGNAL);
        if (written > 0)
        {
            outboxSent += (size_t) written;
            continue;
        }

        if (written < 0 && errno == EINTR)
            continue;

        // The rest goes when the helper has read some.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            watchSocket (true);
            return;
        }

        // The helper is gone; the read callback reports it.
        break;
    }

    outbox.clear();
    outboxSent = 0;
    watchSocket (false);
}

bool WebViewHelperProcess::owesAnswerForTooLong() const
{
    return unansweredSince != 0.0
        && juce::Time::getMillisecondCounterHiRes() - unansweredSince > (readyReported ? answerTimeoutMs : startTimeoutMs);
}

void WebViewHelperProcess::timerCallback()
{
    if (unansweredSince == 0.0)
    {
        stopTimer();
        return;
    }

    if (! owesAnswerForTooLong())
        return;

    // Hung: ended, and reported as an exit out of order.
    stopTimer();
    stoppedAnswering = true;
    if (helperPid > 0)
        kill (helperPid, SIGKILL);
    closeSocket();
    callbacks.helperExited (false);
}

void WebViewHelperProcess::readAvailable()
{
    char buffer[65536];
    bool ended = false;

    for (;;)
    {
        const auto got = ::read (fd, buffer, sizeof (buffer));
        if (got > 0)
        {
            // Once it is ready, any word from the helper shows it is not hung
            // (before, it says only who it is, ahead of what may hang).
            if (readyReported)
                unansweredSince = 0.0;
            reader.append (buffer, (size_t) got);
            continue;
        }

        if (got < 0 && errno == EINTR)
            continue;

        ended = ! (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }

    const std::weak_ptr<bool> guard (alive);
    webview::Message type;
    std::string payload;

    while (reader.next (type, payload))
    {
        handle (type, payload);
        if (guard.expired() || ! *alive)
            return;
    }

    if (reader.broken)
    {
        if (helperPid > 0)
            kill (helperPid, SIGKILL);
        ended = true;
    }

    if (ended)
    {
        closeSocket();
        callbacks.helperExited (saidGoodbye);
    }
}

void WebViewHelperProcess::handle (webview::Message type, const std::string& payload)
{
    using webview::Message;
    const auto text = [&payload] (size_t from) { return juce::String::fromUTF8 (payload.data() + from, (int) (payload.size() - from)); };

    switch (type)
    {
        case Message::started:
            helperPid = (int) webview::readU32 (payload);
            break;
        case Message::ready:
            readyReported = true;
            unansweredSince = 0.0;
            helperPid = (int) webview::readU32 (payload);
            callbacks.helperReady();
            break;
        case Message::committed: callbacks.pageCommitted (text (0)); break;
        case Message::finished: callbacks.pageFinished (text (0)); break;
        case Message::scriptMessage: callbacks.scriptMessage (text (0)); break;
        case Message::keyPressed:
            if (payload.size() >= 12)
                callbacks.keyPressed (webview::readU32 (payload, 0), webview::readU32 (payload, 4),
                                      (juce::juce_wchar) webview::readU32 (payload, 8));
            break;
        case Message::evaluated:
            if (payload.size() >= 5)
                callbacks.evaluated (webview::readU32 (payload), payload[4] != 0, text (5));
            break;
        case Message::snapshotTaken:
            if (payload.size() >= 4)
                callbacks.snapshotTaken (webview::readU32 (payload), juce::MemoryBlock (payload.data() + 4, payload.size() - 4));
            break;
        case Message::exiting: saidGoodbye = true; break;
        default: break;
    }
}

void WebViewHelperProcess::closeSocket()
{
    stopTimer();
    outbox.clear();
    outboxSent = 0;
    unansweredSince = 0.0;

    if (fd < 0)
        return;

    if (socketWatched)
        juce::LinuxEventLoop::unregisterFdCallback (fd);
    socketWatched = false;
    ::close (fd);
    fd = -1;
}
} // namespace korvane
