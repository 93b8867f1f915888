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

OSCReceiverProcessorUnit* receiverUnit (Playback& playback)
{
    const auto texts = playback.harness.takeTexts();
    if (texts.empty() || playback.session->getUnitGraph() == nullptr)
        return nullptr;
    auto* node = playback.session->getUnitGraph()->findNode ((korvane::AudioProcessorGraph::NodeID) std::stoul (texts.front()));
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
    const auto texts = playback.harness.takeTexts();
    ASSERT_EQ (texts.size(), OSCReceiverProcessorUnit::maxQueuedMessages);
    for (size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ (texts[i], std::to_string (476 + i));
    EXPECT_EQ (unit->getNumQueuedMessages(), 0u);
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
