/*
 * Drives the analytics destination over real HTTP on loopback and checks what arrives, what is
 * kept on disk and when the next attempt is due. Tests build events, hand them to a destination
 * directly, through a saved file or by creating plugin processors, and then read the bodies that
 * BatchServer's thread has stored under its mutex. Closed ports stand in for an offline endpoint.
 * The events file, the settings file, the environment and the juce::Analytics singleton outlive a
 * single destination, so tests clear or set them before building one.
 */
#include "core/korvane_GoogleAnalyticsDestination.h"
#include "core/korvane_PluginProcessor.h"
#include "core/korvane_PropertiesFiles.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using korvane::GoogleAnalyticsDestination;
using Event = juce::AnalyticsDestination::AnalyticsEvent;

namespace
{
// An HTTP server on loopback that answers every request with `status` and
// keeps the bodies it received.
class BatchServer
{
public:
    // Port 0 lets the system pick a free port, which url() reads back. The listener is bound
    // before the thread starts, so url() is usable as soon as construction ends.
    explicit BatchServer (int answer) : status (answer)
    {
        EXPECT_TRUE (listener.createListener (0, "127.0.0.1"));
        // Started in the body and not in an initialiser, because serve() uses quit, mutex and
        // bodies, which are declared after thread and so are constructed later.
        thread = std::thread ([this] { serve(); });
    }

    ~BatchServer()
    {
        // Set before the close, so that serve() sees it once the closed listener ends its wait.
        // The join must follow, since destroying a joinable std::thread terminates the process.
        quit = true;
        listener.close();
        thread.join();
    }

    juce::URL url() const { return juce::URL ("http://127.0.0.1:" + juce::String (listener.getBoundPort()) + "/batch"); }

    // Waits until `count` bodies have come (or a minute has passed).
    std::vector<juce::String> waitForBodies (size_t count)
    {
        // Returns a copy of every body so far, taken under the lock: it may hold more than
        // `count`, or fewer after a timeout. A count of 0 returns at once.
        std::unique_lock<std::mutex> lock (mutex);
        arrived.wait_for (lock, std::chrono::seconds (60), [&] { return bodies.size() >= count; });
        return bodies;
    }

    // Atomic because a test may change it while the server thread runs. It is read when the answer
    // is built, so a new value applies from the next answer on.
    std::atomic<int> status;

private:
    // Handles one connection at a time and one request per connection, so bodies are stored in the
    // order the requests were handled.
    void serve()
    {
        while (! quit)
        {
            std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
            // Null means that no client was accepted, as when the listener closes; going round
            // again tests quit.
            if (client == nullptr)
                continue;

            juce::MemoryBlock received;
            char buffer[4096];
            for (;;)
            {
                // 1 means data are ready. After ten silent seconds or an error the client is
                // dropped, with no body stored and no answer sent.
                if (client->waitUntilReady (true, 10000) != 1)
                    break;
                const auto n = client->read (buffer, (int) sizeof (buffer), false);
                if (n <= 0)
                    break;
                // A request can arrive in several pieces, so the pieces are gathered and the whole
                // text is parsed again after each read.
                received.append (buffer, (size_t) n);

                const auto text = received.toString();
                const auto headerEnd = text.indexOf ("\r\n\r\n");
                if (headerEnd < 0)
                    continue;
                // The search ignores case, and getIntValue stops at the end of the number. Without
                // the header the length is 0 and the body is taken as it stands.
                const auto length = text.fromFirstOccurrenceOf ("Content-Length:", false, true).getIntValue();
                const auto body = text.substring (headerEnd + 4);
                // Content-Length counts bytes, not characters, so the UTF-8 size is compared.
                if (body.getNumBytesAsUTF8() < (size_t) length)
                    continue;

                {
                    // Stored before the answer is written, so a caller that has its answer will
                    // find its body here. The inner scope frees the mutex before the waiters are
                    // woken.
                    const std::lock_guard<std::mutex> lock (mutex);
                    bodies.push_back (body);
                }
                arrived.notify_all();

                // The zero length tells the client that the answer is complete, and "close" makes
                // it open a new connection for the next batch, as the outer loop expects.
                const juce::String answer = "HTTP/1.1 " + juce::String (status.load()) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                client->write (answer.toRawUTF8(), (int) answer.getNumBytesAsUTF8());
                break;
            }
        }
    }

    juce::StreamingSocket listener;
    std::thread thread;
    std::atomic<bool> quit { false };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<juce::String> bodies;
};

Event event (const juce::String& name, const juce::String& user = "anonymous", juce::uint32 timestamp = 7)
{
    return { name, 0, timestamp, {}, user, {} };
}

// Deletes what an earlier run left, since a destination would load those events at its start and
// send them too.
juce::File eventsFile (const juce::String& name)
{
    auto file = juce::File (korvane::test::testRoot().string()).getChildFile ("analytics").getChildFile (name);
    file.deleteFile();
    return file;
}

// An endpoint nobody listens on: connections are refused at once.
juce::URL closedEndpoint()
{
    juce::StreamingSocket socket;
    socket.createListener (0, "127.0.0.1");
    // Read while the socket is still bound; after the close there is no port to ask for.
    const auto port = socket.getBoundPort();
    socket.close();
    return juce::URL ("http://127.0.0.1:" + juce::String (port) + "/batch");
}

const juce::String prefix = "v=1&aip=1&tid=UA-1";
} // namespace

// Lines are joined by "\n" with none at the end, and a skipped event in the middle leaves no blank
// line. The two UTF-8 bytes of "ö" become %C3%B6.
TEST (GoogleAnalyticsDestination, BatchBody)
{
    GoogleAnalyticsDestination destination (closedEndpoint(), "UA-1", eventsFile ("body.xml"));

    EXPECT_EQ (destination.makeBatchBody ({ event ("startup") }), prefix + "&t=event&ec=info&ea=appStarted&cid=anonymous");

    // Unknown events give no line; ids are escaped byte by byte.
    EXPECT_EQ (destination.makeBatchBody ({ event ("shutdown", juce::String::fromUTF8 ("J\xc3\xb6rg M (x)~_.-")), event ("other"),
                                            event ("startup", "a&b=c") }),
               prefix + "&t=event&ec=info&ea=appStopped&cid=J%C3%B6rg%20M%20(x)~_.-\n"
                   + prefix + "&t=event&ec=info&ea=appStarted&cid=a%26b%3Dc");
    EXPECT_EQ (destination.makeBatchBody ({ event ("other") }), "");
}

TEST (GoogleAnalyticsDestination, OnlyA2xxAnswerCountsAndThePeriodDoublesOnFailure)
{
    BatchServer server (500);
    GoogleAnalyticsDestination destination (server.url(), "UA-1", eventsFile ("period.xml"));

    // The period starts at 1000 ms and doubles with each failed call, so three answers of 500 give
    // 2000, 4000 and 8000.
    for (const auto expected : { 2000, 4000, 8000 })
    {
        EXPECT_FALSE (destination.logBatchedEvents ({ event ("startup") }));
        EXPECT_EQ (destination.getCurrentPeriod(), expected);
    }

    server.status = 204;
    EXPECT_TRUE (destination.logBatchedEvents ({ event ("startup") }));
    EXPECT_EQ (destination.getCurrentPeriod(), 1000);
    // The three refused batches were stored as well, so the accepted one is the fourth body.
    EXPECT_EQ (server.waitForBodies (4).back(), prefix + "&t=event&ec=info&ea=appStarted&cid=anonymous");

    // A refused connection fails as well; the period has a ceiling.
    GoogleAnalyticsDestination offline (closedEndpoint(), "UA-1", eventsFile ("offline.xml"));
    // Thirteen doublings of 1000 would reach 8192000 without the ceiling.
    for (int i = 0; i < 13; ++i)
        EXPECT_FALSE (offline.logBatchedEvents ({ event ("startup") }));
    EXPECT_EQ (offline.getCurrentPeriod(), GoogleAnalyticsDestination::maxPeriod);
}

TEST (GoogleAnalyticsDestination, QueuedEventsGoInBatchesOfTwentyEachOnce)
{
    // Saved events are all queued when the thread starts, so the batches are fixed.
    const auto file = eventsFile ("batches.xml");
    std::deque<Event> saved;
    for (int i = 0; i < 25; ++i)
        saved.push_back (event ("startup", "u" + juce::String (i)));
    GoogleAnalyticsDestination::appendEvents (file, saved);

    BatchServer server (200);
    GoogleAnalyticsDestination destination (server.url(), "UA-1", file);

    // The 25 events split into u0 to u19 and u20 to u24, so the second body has five lines and
    // ends with u24.
    const auto bodies = server.waitForBodies (2);
    ASSERT_EQ (bodies.size(), 2u);
    EXPECT_EQ (juce::StringArray::fromLines (bodies[0]).size(), 20);
    EXPECT_EQ (juce::StringArray::fromLines (bodies[1]).size(), 5);
    EXPECT_TRUE (bodies[1].endsWith ("cid=u24"));
}

TEST (GoogleAnalyticsDestination, UnsentEventsAreSavedBoundedAndRestoredFirst)
{
    const auto file = eventsFile ("unsent.xml");
    {
        // Offline: the queued events go to the file at destruction.
        GoogleAnalyticsDestination destination (closedEndpoint(), "UA-1", file);
        // The largest 32-bit timestamp, chosen because it is saved as a signed number and reads
        // "-1" in the file.
        destination.logEvent ({ "startup", 0, 4294967295u, {}, "first", {} });
        destination.logEvent (event ("shutdown", "second"));
    }
    ASSERT_TRUE (file.existsAsFile());
    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "events");
    ASSERT_EQ (xml->getNumChildElements(), 2);
    auto* first = xml->getFirstChildElement();
    EXPECT_EQ (first->getTagName(), "google_analytics_event");
    EXPECT_EQ (first->getStringAttribute ("name"), "startup");
    EXPECT_EQ (first->getStringAttribute ("timestamp"), "-1");
    EXPECT_EQ (first->getStringAttribute ("user_id"), "first");
    EXPECT_NE (first->getChildByName ("parameters"), nullptr);
    EXPECT_NE (first->getChildByName ("user_properties"), nullptr);
    EXPECT_TRUE (file.loadFileAsString().startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));

    // The next start sends them before its own events and deletes the file.
    BatchServer server (200);
    {
        GoogleAnalyticsDestination destination (server.url(), "UA-1", file);
        destination.logEvent (event ("startup", "third"));

        // The new event may or may not make the first batch.
        juce::StringArray lines;
        // waitForBodies returns all bodies from the start, so the lines are rebuilt on each pass.
        // If the first batch holds only the two restored events, the second pass waits for the one
        // with "third".
        for (size_t count = 1; count <= 2 && lines.size() < 3; ++count)
        {
            lines.clear();
            for (const auto& body : server.waitForBodies (count))
                lines.addArray (juce::StringArray::fromLines (body));
        }
        ASSERT_EQ (lines.size(), 3);
        EXPECT_TRUE (lines[0].endsWith ("ea=appStarted&cid=first"));
        EXPECT_TRUE (lines[1].endsWith ("ea=appStopped&cid=second"));
        EXPECT_TRUE (lines[2].endsWith ("cid=third"));

        // A batch whose answer has not come yet when the destination goes is
        // cancelled and saved again, so wait for the answers.
        for (int i = 0; i < 6000 && destination.getNumDeliveredBatches() < (int) server.waitForBodies (1).size(); ++i)
            juce::Thread::sleep (10);
    }
    // Restoring removed the file, and with every batch answered the destructor had nothing to save
    // again.
    EXPECT_FALSE (file.existsAsFile());

    // A foreign file is left alone by a restore and replaced by a save; the file
    // never holds more than the bound.
    file.replaceWithText ("<other/>");
    std::deque<Event> restored;
    GoogleAnalyticsDestination::takeEvents (file, restored);
    EXPECT_TRUE (restored.empty());
    EXPECT_TRUE (file.existsAsFile());

    std::deque<Event> many;
    for (int i = 0; i < GoogleAnalyticsDestination::maxSavedEvents + 50; ++i)
        many.push_back (event ("startup", juce::String (i)));
    GoogleAnalyticsDestination::appendEvents (file, many);
    GoogleAnalyticsDestination::appendEvents (file, { event ("shutdown", "newest") });
    GoogleAnalyticsDestination::takeEvents (file, restored);
    ASSERT_EQ (restored.size(), (size_t) GoogleAnalyticsDestination::maxSavedEvents);
    // The first save drops the oldest 50 events, ids 0 to 49. Adding "newest" pushes out id 50 as
    // well, which leaves 51 in front.
    EXPECT_EQ (restored.front().userID, "51");
    EXPECT_EQ (restored.back().userID, "newest");
    EXPECT_EQ (restored.back().name, "shutdown");
    EXPECT_FALSE (file.existsAsFile());
}

TEST (GoogleAnalyticsDestination, DefaultFileFollowsXdgDataHome)
{
    const auto home = juce::File (korvane::test::testRoot().string()).getChildFile ("data-home");
    const auto old = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    setenv ("XDG_DATA_HOME", home.getFullPathName().toRawUTF8(), 1);
    EXPECT_EQ (GoogleAnalyticsDestination::defaultUnsentEventsFile(), home.getChildFile ("Korvane/analytics_events.xml"));
    // With the variable gone, the path falls back to .local/share under the home folder.
    unsetenv ("XDG_DATA_HOME");
    EXPECT_EQ (GoogleAnalyticsDestination::defaultUnsentEventsFile(),
               juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share/Korvane/analytics_events.xml"));
    setenv ("XDG_DATA_HOME", old.toRawUTF8(), 1);
}

namespace
{
// Every event line the server received, over however many batches.
std::vector<juce::String> waitForLines (BatchServer& server, size_t count)
{
    // The number of batches depends on timing, so this waits for one more batch on each pass until
    // enough lines are there.
    std::vector<juce::String> lines;
    for (size_t batches = 1;; ++batches)
    {
        const auto bodies = server.waitForBodies (batches);
        lines.clear();
        for (const auto& body : bodies)
            for (const auto& line : juce::StringArray::fromLines (body))
                lines.push_back (line);
        // Fewer bodies than asked for means the wait timed out. What has come is returned, so the
        // caller's check fails instead of the loop running on.
        if (lines.size() >= count || bodies.size() < batches)
            return lines;
    }
}
} // namespace

// With an endpoint and a property id in the settings, the processors of a
// process share one destination: each processor's "startup" and "shutdown"
// arrive once each.
TEST (ProcessorAnalytics, EventsReachTheConfiguredEndpointOnceEach)
{
    BatchServer server (200);
    auto settings = korvane::createPropsFile ("Korvane", false);
    settings->setValue (korvane::PluginProcessor::analyticsEndpointKey, server.url().toString (false));
    settings->setValue (korvane::PluginProcessor::analyticsPropertyIdKey, "UA-7");
    // Saved before the first processor is built, so that the configuration is in place when it
    // starts.
    ASSERT_TRUE (settings->saveIfNeeded());

    {
        korvane::PluginProcessor first;
        korvane::PluginProcessor second;
        EXPECT_EQ (korvane::GoogleAnalyticsDestination::getNumLiveDestinations(), 1);
    }

    auto lines = waitForLines (server, 4);
    // The order of arrival is not part of the check. Sorting puts both appStarted lines before
    // both appStopped lines, since "a" comes before "o".
    std::sort (lines.begin(), lines.end());
    const juce::String started = "v=1&aip=1&tid=UA-7&t=event&ec=info&ea=appStarted&cid=anonymous";
    const juce::String stopped = "v=1&aip=1&tid=UA-7&t=event&ec=info&ea=appStopped&cid=anonymous";
    EXPECT_EQ (lines, (std::vector<juce::String> { started, started, stopped, stopped }));
    // Drops the singleton and the destinations it owns while the server still exists, so the next
    // test begins with none.
    juce::Analytics::deleteInstance();
}

// Without both settings no destination is registered: nothing is sent and
// nothing is written.
TEST (ProcessorAnalytics, NothingLeavesTheMachineByDefault)
{
    const auto unsent = korvane::getApplicationDataFolder().getChildFile ("analytics_events.xml");
    // Removes any earlier file, so that the last check speaks for this run alone.
    unsent.deleteFile();
    BatchServer server (200);
    auto settings = korvane::createPropsFile ("Korvane", false);
    settings->setValue (korvane::PluginProcessor::analyticsEndpointKey, server.url().toString (false));
    // The settings file may still hold an id from another test. The endpoint stays set, which
    // shows that one setting alone is not enough.
    settings->removeValue (korvane::PluginProcessor::analyticsPropertyIdKey);
    settings->saveIfNeeded();

    {
        korvane::PluginProcessor processor;
        EXPECT_EQ (korvane::GoogleAnalyticsDestination::getNumLiveDestinations(), 0);
    }
    juce::Analytics::deleteInstance();

    // A destination would have sent the first batch within its one-second period.
    juce::Thread::sleep (2500);
    // A count of 0 does not wait, so the sleep above is what gives a batch time to arrive.
    EXPECT_TRUE (server.waitForBodies (0).empty());
    EXPECT_FALSE (unsent.exists());
}
