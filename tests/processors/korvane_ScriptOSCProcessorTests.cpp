#include "processors/korvane_ScriptOSCProcessor.h"

#include "graph/korvane_RealTime.h"

#include "support/korvane_AllocationCounter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using korvane::ScriptOSCProcessor;

namespace
{
// A UDP socket bound the plain way (no address reuse), or -1.
int bindPlain (int port)
{
    const auto fd = socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_ANY);
    address.sin_port = htons ((uint16_t) port);
    if (bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        close (fd);
        return -1;
    }
    return fd;
}

int freePort()
{
    const auto fd = bindPlain (0);
    sockaddr_in address {};
    socklen_t length = sizeof (address);
    getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    close (fd);
    return ntohs (address.sin_port);
}

// Renders `blocks` blocks of 512 samples at 44100 Hz, as a real-time host.
void render (ScriptOSCProcessor& processor, int blocks)
{
    juce::AudioBuffer<float> buffer (0, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < blocks; ++i)
        korvane::callInRealTime ([&] { processor.processBlock (buffer, midi); });
}

// Waits until the release thread has served every request made so far.
void waitForRelease (ScriptOSCProcessor::Shared& shared)
{
    const auto requested = shared.getNumReleaseRequests();
    while (shared.getNumReleasesDone() < requested)
        juce::Thread::sleep (1);
}

size_t countReceivers (ScriptOSCProcessor::Shared& shared, int port)
{
    const juce::ScopedLock sl (shared.lock);
    return shared.receivers.count (port);
}

std::unique_ptr<ScriptOSCProcessor> makeProcessor()
{
    auto processor = std::make_unique<ScriptOSCProcessor> (nullptr);
    processor->setRateAndBufferSizeDetails (44100, 512);
    return processor;
}
} // namespace

TEST (ScriptOSCProcessor, SharedPortsAreOnePerHostAndPort)
{
    auto processor = makeProcessor();
    auto& shared = *processor->shared;
    const auto port = freePort();

    auto a = shared.sender ("localhost", port);
    auto b = shared.sender ("localhost", port);
    auto c = shared.sender ("127.0.0.1", port);
    ASSERT_NE (a, nullptr);
    EXPECT_EQ (a, b);
    EXPECT_NE (a, c);
    EXPECT_EQ (shared.sender ("", port), nullptr); // no name to resolve, and no network asked

    // Every holder in the process shares the same table.
    juce::SharedResourcePointer<ScriptOSCProcessor::Shared> other;
    EXPECT_EQ (other->sender ("localhost", port), a);

    auto r1 = shared.receiver (port);
    ASSERT_NE (r1, nullptr);
    EXPECT_EQ (other->receiver (port), r1);
}

TEST (ScriptOSCProcessor, ReleasePassClosesPortsOnlyTheTableHolds)
{
    auto processor = makeProcessor();
    auto& shared = *processor->shared;
    const auto kept = freePort();
    const auto dropped = freePort();

    auto holder = shared.receiver (kept);
    ASSERT_NE (holder, nullptr);
    ASSERT_NE (shared.receiver (dropped), nullptr);
    EXPECT_EQ (bindPlain (dropped), -1);

    // The pass runs in the first block; the ports are closed off the audio
    // thread soon after.
    const auto requests = shared.getNumReleaseRequests();
    render (*processor, 1);
    EXPECT_EQ (shared.getNumReleaseRequests(), requests + 1);
    waitForRelease (shared);
    const auto fd = bindPlain (dropped);
    EXPECT_GE (fd, 0);
    close (fd);
    EXPECT_EQ (countReceivers (shared, dropped), 0u);
    EXPECT_EQ (countReceivers (shared, kept), 1u);
    EXPECT_EQ (bindPlain (kept), -1);
}

TEST (ScriptOSCProcessor, PortInUseStaysEmptyUntilAPassRetries)
{
    auto processor = makeProcessor();
    auto& shared = *processor->shared;
    const auto port = freePort();

    const auto blocker = bindPlain (port);
    ASSERT_GE (blocker, 0);
    EXPECT_EQ (shared.receiver (port), nullptr);
    close (blocker);
    EXPECT_EQ (shared.receiver (port), nullptr); // no new attempt yet

    render (*processor, 1);
    waitForRelease (shared);
    EXPECT_NE (shared.receiver (port), nullptr);
}

TEST (ScriptOSCProcessor, ReleasePassSchedule)
{
    // With 512-sample blocks at 44100 Hz the pass runs at 0, 512, 44544, 88576.
    auto processor = makeProcessor();
    auto& shared = *processor->shared;

    std::vector<int64_t> passes;
    for (int block = 0; block < 180; ++block)
    {
        const auto before = processor->sampleCounter;
        const auto requests = shared.getNumReleaseRequests();
        render (*processor, 1);
        if (shared.getNumReleaseRequests() != requests)
            passes.push_back (before);
    }

    EXPECT_EQ (passes, (std::vector<int64_t> { 0, 512, 44544, 88576 }));
}

TEST (ScriptOSCProcessor, MessageStore)
{
    auto processor = makeProcessor();
    processor->setOscMessage ({ 7, 1 }, juce::OSCMessage ("/first"));
    processor->setOscMessage ({ 7, 1 }, juce::OSCMessage ("/second"));

    // Ids that differ only above their low 32 bits address the same entry.
    auto taken = processor->getOscMessage ({ 7, 1 + (1LL << 32) });
    ASSERT_NE (taken, nullptr);
    EXPECT_EQ (taken->getAddressPattern().toString(), "/first");
    EXPECT_EQ (processor->getOscMessage ({ 7, 1 }), nullptr);
    EXPECT_EQ (processor->getOscMessage ({ 8, 1 }), nullptr);

    // The voices store on the audio thread, and the senders take there: a
    // message shared with its step goes in and out without an allocation.
    const auto shared = std::make_shared<const juce::OSCMessage> ("/shared");
    std::shared_ptr<const juce::OSCMessage> out;
    {
        korvane::test::AllocationCounter counter;
        processor->setOscMessage ({ 7, 2 }, shared);
        out = processor->getOscMessage ({ 7, 2 });
        EXPECT_EQ (counter.count(), 0u);
    }
    EXPECT_EQ (out, shared);

    // A slot serves one id in storeSize: a message not taken by then is gone.
    processor->setOscMessage ({ 7, 3 }, shared);
    processor->setOscMessage ({ 7, 3 + (long long) ScriptOSCProcessor::storeSize }, juce::OSCMessage ("/later"));
    EXPECT_EQ (processor->getOscMessage ({ 7, 3 }), nullptr);
    EXPECT_EQ (processor->getOscMessage ({ 7, 3 + (long long) ScriptOSCProcessor::storeSize })->getAddressPattern().toString(), "/later");
    EXPECT_EQ (processor->getNumStoredMessages(), 0u);
}

TEST (ScriptOSCProcessor, MessageStoreStaysBounded)
{
    auto processor = makeProcessor();

    // A message for no unit is dropped at the next pass; one for a unit survives
    // one pass (its sender takes it at the step's start) and goes at the next.
    render (*processor, 1);
    processor->setOscMessage ({ 0, ++processor->messageCounter }, juce::OSCMessage ("/nobody"));
    processor->setOscMessage ({ 5, ++processor->messageCounter }, juce::OSCMessage ("/unit"));
    EXPECT_EQ (processor->getNumStoredMessages(), 2u);

    // What a pass drops is freed off the audio thread before the next pass,
    // a second later.
    auto& shared = *processor->shared;
    render (*processor, 1); // the pass at 512
    EXPECT_EQ (processor->getNumStoredMessages(), 1u);
    waitForRelease (shared);

    render (*processor, 85); // the pass at 44544
    EXPECT_EQ (processor->getNumStoredMessages(), 1u);
    waitForRelease (shared);
    render (*processor, 86); // the pass at 88576
    EXPECT_EQ (processor->getNumStoredMessages(), 0u);

    // Many events never taken still leave a bounded store.
    for (int second = 0; second < 5; ++second)
    {
        waitForRelease (shared);
        for (int i = 0; i < 1000; ++i)
            processor->setOscMessage ({ 5, ++processor->messageCounter }, juce::OSCMessage ("/unit"));
        render (*processor, 87);
        EXPECT_LE (processor->getNumStoredMessages(), 2000u);
    }
}

// A sender takes its message in place: the audio thread that sends it never
// drops the last reference (it would free the message there); the next pass
// hands it to the release thread, and the key is served once.
TEST (ScriptOSCProcessor, AMessageTakenInPlaceIsFreedOffTheAudioThread)
{
    auto processor = makeProcessor();
    render (*processor, 1);

    std::weak_ptr<const juce::OSCMessage> watched;
    {
        auto message = std::make_shared<const juce::OSCMessage> ("/sent");
        watched = message;
        processor->setOscMessage ({ 5, 1 }, std::move (message));
    }

    const juce::OSCMessage* taken = nullptr;
    const juce::OSCMessage* again = nullptr;
    std::shared_ptr<const juce::OSCMessage> moved;
    korvane::callInRealTime ([&] {
        taken = processor->takeOscMessageInPlace ({ 5, 1 });
        again = processor->takeOscMessageInPlace ({ 5, 1 });
        moved = processor->getOscMessage ({ 5, 1 });
    });
    ASSERT_NE (taken, nullptr);
    EXPECT_EQ (taken->getAddressPattern().toString(), "/sent");
    EXPECT_EQ (again, nullptr);
    EXPECT_EQ (moved, nullptr);
    EXPECT_FALSE (watched.expired());
    EXPECT_EQ (processor->getNumStoredMessages(), 0u);

    // The slot takes a new message for the same key as a free one.
    processor->setOscMessage ({ 5, 1 + (long long) ScriptOSCProcessor::storeSize }, std::make_shared<const juce::OSCMessage> ("/next"));
    EXPECT_EQ (processor->getNumStoredMessages(), 1u);
    EXPECT_EQ (processor->getOscMessage ({ 5, 1 + (long long) ScriptOSCProcessor::storeSize })->getAddressPattern().toString(), "/next");

    processor->setOscMessage ({ 5, 2 }, std::make_shared<const juce::OSCMessage> ("/again"));
    watched = {};
    {
        auto message = std::make_shared<const juce::OSCMessage> ("/freed");
        watched = message;
        processor->setOscMessage ({ 5, 3 }, std::move (message));
    }
    korvane::callInRealTime ([&] { taken = processor->takeOscMessageInPlace ({ 5, 3 }); });
    EXPECT_NE (taken, nullptr);
    EXPECT_EQ (processor->getNumStoredMessages(), 1u);

    render (*processor, 1); // the pass at 512
    EXPECT_EQ (processor->getNumStoredMessages(), 1u);
    waitForRelease (*processor->shared);
    EXPECT_TRUE (watched.expired());
}

// A receiver asks for a receive buffer of several thousand messages; when the
// system gives it less (net.core.rmem_max caps what a program may ask), it
// has one console line that says so, and only once.
TEST (ScriptOSCProcessor, AReceiverSaysOnceWhenItsReceiveBufferIsSmallerThanAskedFor)
{
    int systemLimit = 0;
    std::ifstream ("/proc/sys/net/core/rmem_max") >> systemLimit;
    ASSERT_GT (systemLimit, 0);

    ScriptOSCProcessor::Shared::Receiver withinLimit (systemLimit);
    ASSERT_TRUE (withinLimit.connect (freePort()));
    EXPECT_EQ (withinLimit.getReceiveBufferBytes(), 2 * systemLimit); // the kernel's doubled measure
    EXPECT_EQ (withinLimit.takeBufferWarning(), juce::String());

    const auto port = freePort();
    ScriptOSCProcessor::Shared::Receiver beyondLimit (systemLimit + 65536);
    ASSERT_TRUE (beyondLimit.connect (port));
    EXPECT_EQ (beyondLimit.takeBufferWarning(),
               "The system gave the OSC receiver on port " + juce::String (port) + " a receive buffer of "
                   + juce::String (2 * systemLimit / 1024) + " KB instead of " + juce::String ((2 * systemLimit + 131072) / 1024)
                   + " KB: a burst of messages overflows it sooner, and what does not fit is lost (net.core.rmem_max sets the limit).");
    EXPECT_EQ (beyondLimit.takeBufferWarning(), juce::String());

    // What the receivers of the process ask for fits here.
    if (systemLimit >= ScriptOSCProcessor::Shared::Receiver::defaultReceiveBufferBytes)
    {
        ScriptOSCProcessor::Shared::Receiver standard;
        ASSERT_TRUE (standard.connect (freePort()));
        EXPECT_EQ (standard.getReceiveBufferBytes(), 2 * ScriptOSCProcessor::Shared::Receiver::defaultReceiveBufferBytes);
    }
}
