#include "graph/korvane_OSCReceiverProcessorUnit.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "script/korvane_IsolateLock.h"
#include "script/korvane_OSCSender.h"
#include "script/korvane_Graph.h"
#include "support/korvane_EngineHolder.h"
#include "support/korvane_Playback.h"

#include <gtest/gtest.h>
#include <juce_osc/juce_osc.h>

using korvane::OSCReceiverProcessorUnit;
using korvane::test::Playback;

namespace
{
int freePort()
{
    juce::DatagramSocket probe;
    probe.bindToPort (0, "127.0.0.1");
    return probe.getBoundPort();
}

// Generous: what these tests wait for takes milliseconds, but a loaded machine
// may stop any thread for a long while.
constexpr double patienceMs = 60000.0;

bool waitFor (const std::function<bool()>& condition)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + patienceMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

// A script that adds an OSC receiver on port and logs its id.
std::string receiverScript (int port, const std::string& more)
{
    return "const r = new korvane.OSCReceiver(" + std::to_string (port) + ");\n"
           "korvane.graph.add(r);\nconsole.log(r.id);\n" + more;
}

// The unit whose id the script logged first (a system that gives the port a
// smaller receive buffer says so in a warning before it).
OSCReceiverProcessorUnit* receiverUnit (Playback& playback)
{
    std::string id;
    for (const auto& line : playback.harness.takeLines())
        if (line.level == "info" && id.empty())
            id = line.text;
    if (id.empty() || playback.session->getUnitGraph() == nullptr)
        return nullptr;
    auto* node = playback.session->getUnitGraph()->findNode ((korvane::AudioProcessorGraph::NodeID) std::stoul (id));
    return node != nullptr ? dynamic_cast<OSCReceiverProcessorUnit*> (node->getProcessor()) : nullptr;
}
} // namespace

TEST (OSCUnits, SenderSendsTheStepsMessage)
{
    juce::DatagramSocket socket;
    ASSERT_TRUE (socket.bindToPort (0, "127.0.0.1"));

    Playback playback ("const s = new korvane.OSCSender('127.0.0.1', " + std::to_string (socket.getBoundPort()) + ");\n"
                       "korvane.graph.add(s);\n"
                       "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[s,"
                       " new korvane.OSCMessage('/synth/freq', 440, 'x')]]), 4, 4) }));\n");
    ASSERT_TRUE (playback.isRunning());
    playback.render (512, { "0:903c64" });

    ASSERT_EQ (socket.waitUntilReady (true, (int) patienceMs), 1);
    char packet[256] = {};
    const auto size = socket.read (packet, sizeof (packet), false);

    // Address, type tags, a big-endian float and a padded string.
    const std::string expected ("/synth/freq\0,fs\0\x43\xdc\0\0x\0\0\0", 24);
    EXPECT_EQ (std::string (packet, (size_t) juce::jmax (0, size)), expected);
}

TEST (OSCUnits, ReceivedMessagesReachTheScriptInOrder)
{
    const auto port = freePort();
    Playback playback (receiverScript (port, "r.messageReceived = function (m) {"
                                             " console.log(this === r, m.addressPattern, m.arguments.join(',')); };\n"));
    ASSERT_TRUE (playback.isRunning());
    ASSERT_NE (receiverUnit (playback), nullptr);

    juce::OSCSender sender;
    ASSERT_TRUE (sender.connect ("127.0.0.1", port));
    ASSERT_TRUE (sender.send ("/a", 1));
    ASSERT_TRUE (sender.send ("/b", 2, 3));
    ASSERT_TRUE (sender.send (juce::OSCBundle())); // bundles are not delivered
    ASSERT_TRUE (sender.send ("/c", juce::String ("three")));

    std::vector<std::string> texts;
    EXPECT_TRUE (waitFor ([&] {
        playback.render (512);
        for (auto& text : playback.harness.takeTexts())
            texts.push_back (text);
        return texts.size() >= 3;
    }));
    EXPECT_EQ (texts, (std::vector<std::string> { "true /a 1", "true /b 2,3", "true /c three" }));
}

TEST (OSCUnits, ABurstBeyondTheQueueBoundLosesOnlyTheOldest)
{
    const auto port = freePort();
    Playback playback (receiverScript (port, "globalThis.listen = () => { r.messageReceived = (m) => console.log(m.arguments[0]); };\n"));
    ASSERT_TRUE (playback.isRunning());
    auto* unit = receiverUnit (playback);
    ASSERT_NE (unit, nullptr);

    // Sent in small groups, each received before the next goes, so the
    // network itself drops nothing.
    juce::OSCSender sender;
    ASSERT_TRUE (sender.connect ("127.0.0.1", port));
    const int total = (int) OSCReceiverProcessorUnit::maxQueuedMessages + 476;
    for (int sent = 0; sent < total;)
    {
        for (int i = 0; i < 20 && sent < total; ++i)
            ASSERT_TRUE (sender.send ("/n", sent++));
        ASSERT_TRUE (waitFor ([&] { return (int) (unit->getNumQueuedMessages() + unit->getNumDroppedMessages()) == sent; }));
        playback.render (512); // no callback: nothing is delivered, nothing lost
    }
    EXPECT_EQ (unit->getNumQueuedMessages(), OSCReceiverProcessorUnit::maxQueuedMessages);
    EXPECT_EQ (unit->getNumDroppedMessages(), 476u);

    ASSERT_TRUE (playback.harness.callGlobal ("listen"));
    playback.render (512);

    // The console also says what was dropped, once the port went quiet.
    std::vector<std::string> texts;
    std::uint64_t warned = 0;
    EXPECT_TRUE (waitFor ([&] {
        for (const auto& line : playback.harness.takeLines())
        {
            if (line.level == "warning")
                warned += std::stoull (line.text);
            else
                texts.push_back (line.text);
        }
        return warned >= 476;
    }));
    EXPECT_EQ (warned, 476u);
    ASSERT_EQ (texts.size(), OSCReceiverProcessorUnit::maxQueuedMessages);
    for (size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ (texts[i], std::to_string (476 + i));
    EXPECT_EQ (unit->getNumQueuedMessages(), 0u);
}

// Datagrams sent to a receiver all at once, as fast as a socket sends them:
// every one is delivered to the script or counted as dropped, in the unit's
// figure and in the console's warnings. A burst of 1024 fits and is delivered
// whole; of a burst of 100,000 the kernel drops what its buffer cannot hold.
TEST (OSCUnits, EveryMessageOfABurstIsDeliveredOrCountedAsDropped)
{
    for (const int sent : { 1024, 100000 })
    {
        SCOPED_TRACE (sent);
        const auto port = freePort();
        Playback playback (receiverScript (port, "let count = 0;\n"
                                                 "r.messageReceived = () => { ++count; };\n"
                                                 "globalThis.report = () => console.log('delivered', count);\n"));
        ASSERT_TRUE (playback.isRunning());
        auto* unit = receiverUnit (playback);
        ASSERT_NE (unit, nullptr);

        // One datagram, sent again and again without a pause.
        const auto datagram = [] {
            juce::MemoryOutputStream bytes;
            bytes.write ("/n\0\0,i\0\0\0\0\0\x01", 12);
            return bytes.getMemoryBlock();
        }();
        juce::DatagramSocket sender;
        for (int i = 0; i < sent; ++i)
            ASSERT_EQ (sender.write ("127.0.0.1", port, datagram.getData(), (int) datagram.getSize()), (int) datagram.getSize());

        // Blocks deliver what came while the receiver works through the burst;
        // once the socket is quiet it has learnt what the kernel dropped, and
        // warns of it.
        const auto suffix = " OSC messages to port " + std::to_string (port)
                          + " were dropped: more came at once than could wait for the script.";
        std::uint64_t delivered = 0, warned = 0;
        const auto readLines = [&] {
            for (const auto& line : playback.harness.takeLines())
            {
                if (line.text.rfind ("delivered ", 0) == 0)
                    delivered = std::stoull (line.text.substr (10));
                else if (line.level == "warning" && line.text.size() > suffix.size()
                         && line.text.compare (line.text.size() - suffix.size(), suffix.size(), suffix) == 0)
                    warned += std::stoull (line.text);
                else
                    ADD_FAILURE() << line;
            }
        };
        const auto settled = waitFor ([&] {
            playback.render (512);
            playback.harness.callGlobal ("report");
            readLines();
            return delivered + unit->getNumDroppedMessages() >= (std::uint64_t) sent;
        });
        EXPECT_TRUE (settled) << delivered << " delivered and " << unit->getNumDroppedMessages() << " dropped";
        EXPECT_EQ (delivered + unit->getNumDroppedMessages(), (std::uint64_t) sent);
        if (sent == 1024)
            EXPECT_EQ (delivered, 1024u);

        const auto dropped = unit->getNumDroppedMessages();
        EXPECT_TRUE (waitFor ([&] {
            readLines();
            return warned >= dropped;
        }));
        EXPECT_EQ (warned, dropped);
    }
}

TEST (OSCUnits, MessagesWaitForAFreeEngineAndWithoutACallbackTheEngineIsNotEntered)
{
    const auto port = freePort();
    Playback playback (receiverScript (port, "globalThis.listen = () => { r.messageReceived = (m) => console.log(m.addressPattern); };\n"));
    ASSERT_TRUE (playback.isRunning());
    auto* unit = receiverUnit (playback);
    ASSERT_NE (unit, nullptr);

    juce::OSCSender sender;
    ASSERT_TRUE (sender.connect ("127.0.0.1", port));
    ASSERT_TRUE (sender.send ("/a"));
    ASSERT_TRUE (waitFor ([&] { return unit->getNumQueuedMessages() == 1; }));

    // No callback: a block does not wait for the engine, and the message stays.
    {
        korvane::test::EngineHolder holder (playback.harness.getContext());
        playback.render (512);
        EXPECT_TRUE (holder.isHolding());
    }
    EXPECT_EQ (unit->getNumQueuedMessages(), 1u);

    // With one, the messages wait for a block that finds the engine free.
    ASSERT_TRUE (playback.harness.callGlobal ("listen"));
    ASSERT_TRUE (sender.send ("/b"));
    ASSERT_TRUE (waitFor ([&] { return unit->getNumQueuedMessages() == 2; }));
    {
        korvane::test::EngineHolder holder (playback.harness.getContext());
        playback.render (512);
        EXPECT_TRUE (holder.isHolding());
    }
    EXPECT_EQ (unit->getNumQueuedMessages(), 2u);
    EXPECT_TRUE (playback.harness.takeTexts().empty());

    playback.render (512);
    EXPECT_EQ (playback.harness.takeTexts(), (std::vector<std::string> { "/a", "/b" }));
}

TEST (OSCUnits, AMessageArrivingDuringAHandOverIsDeliveredOnce)
{
    // The receiver lives in a cached module: the next run's graph gets a new
    // unit for it while the old one plays on until the hand-over.
    const auto port = freePort();
    const auto folder = juce::File::createTempFile ("");
    ASSERT_TRUE (folder.createDirectory());
    const auto module = folder.getChildFile ("rx.js");
    ASSERT_TRUE (module.replaceWithText ("export const r = new korvane.OSCReceiver(" + juce::String (port) + ");\n"
                                         "r.messageReceived = (m) => console.log(m.addressPattern);\n"));
    const auto script = "import { r } from '" + module.getFullPathName().toStdString() + "';\n"
                        "korvane.graph.add(r);\nconsole.log(r.id);\n";

    Playback playback (script);
    ASSERT_TRUE (playback.isRunning());
    auto* first = receiverUnit (playback);
    ASSERT_NE (first, nullptr);
    const auto id = first->unitId;

    auto& context = playback.harness.getContext();
    const auto currentGraph = [&context] {
        const juce::ScopedLock sl (context.graphLock);
        return context.currentGraph.get();
    };

    // An edit of the main script: the next run keeps the module.
    const auto before = currentGraph();
    const auto main = playback.session->getPlayedScript();
    const auto modified = main.getLastModificationTime();
    ASSERT_TRUE (main.replaceWithText (script + "// again\n"));
    main.setLastModificationTime (modified + juce::RelativeTime::seconds (1));
    for (int block = 0; block < 400 && currentGraph() == before; ++block)
        playback.render (512);
    ASSERT_NE (currentGraph(), before);
    ASSERT_EQ (playback.session->getUnitGraph()->findNode (id)->getProcessor(), first); // the old graph still plays

    juce::OSCSender sender;
    ASSERT_TRUE (sender.connect ("127.0.0.1", port));
    ASSERT_TRUE (sender.send ("/x"));
    ASSERT_TRUE (waitFor ([&] { return first->getNumQueuedMessages() == 1; }));

    playback.render (512 * 8);
    ASSERT_NE (playback.session->getUnitGraph()->findNode (id)->getProcessor(), first);
    EXPECT_EQ (playback.harness.takeTexts(), (std::vector<std::string> { std::to_string (id), "/x" }));
    folder.deleteRecursively();
}

// A sender unit sends only while its script unit exists: once the script's
// sender is gone (the engine, its Context and the OSC processor all living on),
// the events addressed to the unit send nothing.
TEST (OSCUnits, ASenderUnitStopsSendingWhenItsScriptUnitIsGone)
{
    juce::DatagramSocket socket;
    ASSERT_TRUE (socket.bindToPort (0, "127.0.0.1"));
    const auto port = socket.getBoundPort();

    Playback playback ("const s = new korvane.OSCSender('127.0.0.1', " + std::to_string (port) + ");\n"
                       "korvane.graph.add(s);\n");
    ASSERT_TRUE (playback.isRunning());
    auto& context = playback.harness.getContext();
    auto* store = playback.harness.getProcessor().getOSCProcessor();
    ASSERT_NE (store, nullptr);

    // A unit of its own, made from the script's sender, outlives it.
    std::unique_ptr<korvane::ProcessorUnit> unit;
    {
        korvane::scripting::js::IsolateLock locker (context.isolate);
        v8::Isolate::Scope isolateScope (context.isolate);
        v8::HandleScope handleScope (context.isolate);
        for (const auto& [id, scriptUnit] : context.getUnits())
            if (auto* sender = dynamic_cast<korvane::scripting::js::OSCSender*> (scriptUnit))
                unit = sender->createProcessor();
    }
    ASSERT_NE (unit, nullptr);

    long long messageId = 0;
    const auto sendThroughUnit = [&] (const juce::String& address) {
        store->setOscMessage ({ unit->unitId, ++messageId }, juce::OSCMessage (juce::OSCAddressPattern (address)));
        korvane::ScriptMidiMessage::Data data (unit->unitId);
        data.set ("OSCMessageIDKey", messageId);
        juce::MidiBuffer midi;
        midi.addEvent (*korvane::ScriptMidiMessage::create (juce::MidiMessage::textMetaEvent (1, {}), data), 0);
        juce::AudioBuffer<float> audio (2, 512);
        unit->processBlock (audio, midi);
    };
    const auto nextAddress = [&] {
        if (socket.waitUntilReady (true, (int) patienceMs) != 1)
            return juce::String ("(nothing)");
        char packet[256] = {};
        // The address is the packet's first string.
        return socket.read (packet, sizeof (packet) - 1, false) > 0 ? juce::String (packet) : juce::String ("(unreadable)");
    };

    sendThroughUnit ("/alive");
    EXPECT_EQ (nextAddress(), "/alive");

    // The next run has no sender; the old graph goes, and with the collection
    // its sender.
    ASSERT_TRUE (playback.harness.runScript ("console.log('no sender');\n", false));
    {
        korvane::scripting::js::IsolateLock locker (context.isolate);
        v8::Isolate::Scope isolateScope (context.isolate);
        context.isolate->LowMemoryNotification();
    }

    // What the unit would send goes before a marker sent after it.
    sendThroughUnit ("/gone");
    juce::OSCSender marker;
    ASSERT_TRUE (marker.connect ("127.0.0.1", port));
    ASSERT_TRUE (marker.send ("/marker"));
    EXPECT_EQ (nextAddress(), "/marker");
}
