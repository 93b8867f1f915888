#pragma once

#include "editor/webview/korvane_WebViewProtocol.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <memory>

namespace korvane
{
// One running korvane-webview helper: starts it embedded into a window, talks to
// it over a socket pair read on the message thread, and ends it. Message thread only.
//
// Sending never waits: what the socket does not take at once waits in an outbox
// that the message loop writes out as the helper reads. A helper that has been
// asked something and has said nothing at all for answerTimeoutMs (startTimeoutMs
// until it is ready: starting the toolkit and the engine may take long on a
// loaded machine) is taken as hung: it is ended and reported as exited out of
// order, having stopped answering.
class WebViewHelperProcess : private juce::Timer
{
public:
    struct Callbacks
    {
        virtual ~Callbacks() = default;
        virtual void helperReady() {}
        virtual void pageCommitted (const juce::String& url) = 0;
        virtual void pageFinished (const juce::String& url) = 0;
        virtual void scriptMessage (const juce::String& json) = 0;
        // A GDK key symbol, the GDK modifier state (Shift 1, Ctrl 4, Alt 8) and
        // the key's character (0 for none).
        virtual void keyPressed (uint32_t keySymbol, uint32_t state, juce::juce_wchar character) = 0;
        virtual void evaluated (uint32_t id, bool succeeded, const juce::String& result) = 0;
        virtual void snapshotTaken (uint32_t id, const juce::MemoryBlock& png) = 0;
        // The socket closed; `inOrder` is false when the helper ended without
        // saying so (it crashed or was killed). The callee may delete this object.
        virtual void helperExited (bool inOrder) = 0;
    };

    explicit WebViewHelperProcess (Callbacks& callbacks);
    // Asks the helper to quit and closes the socket; the helper ends on its own
    // (one that stopped answering is ended).
    ~WebViewHelperProcess() override;

    // korvane-webview beside the running program (or plug-in library).
    static juce::File findHelperExecutable();

    // Starts the helper embedded into the X window; false with a reason when it
    // could not be started.
    bool start (unsigned long embedWindow, juce::String& error);
    bool isRunning() const { return fd >= 0; }
    // The helper's process id, known once it has started; 0 before.
    int getProcessId() const { return helperPid; }

    // Whether the helper was ended for not answering (see above).
    bool hasStoppedAnswering() const noexcept { return stoppedAnswering; }

    // How long a helper that owes an answer may stay silent. Tests shorten them.
    static inline int answerTimeoutMs = 20000;
    static inline int startTimeoutMs = 60000;

    // Loads the file, letting the page read everything in its folder.
    void load (const juce::File& page);
    void evaluate (uint32_t id, const juce::String& javaScript);
    void snapshot (uint32_t id);

private:
    void send (webview::Message type, std::string_view payload);
    // Writes as much of the outbox as the socket takes now.
    void flush();
    void watchSocket (bool forWriting);
    void readAvailable();
    void handle (webview::Message type, const std::string& payload);
    void closeSocket();
    bool owesAnswerForTooLong() const;
    void timerCallback() override;

    Callbacks& callbacks;
    int fd = -1;
    int helperPid = 0;
    bool saidGoodbye = false;
    bool stoppedAnswering = false;
    bool readyReported = false;
    webview::FrameReader reader;

    std::string outbox;
    size_t outboxSent = 0;
    bool socketWatched = false, watchingForWriting = false;
    // When the first request since the helper last said anything went out; 0
    // while it owes nothing.
    double unansweredSince = 0.0;

    // Lets a read callback notice that handling a message deleted this object.
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewHelperProcess)
};
} // namespace korvane
