/*
 * Checks how scripts build the processing graph through korvane.graph, and what the underlying
 * unit graph then holds. Most tests run a script in a ScriptHarness, log the ids of the units it
 * adds, and use these ids to look up connections in the context's current graph from C++. Others
 * compare only what the script sees, as results or error texts. Together they cover default
 * wiring, explicit connections, the time when the graph may be changed, reuse of units across runs
 * and the memory budget. Code that reads the current graph holds graphLock while it does so.
 */
#include "graph/korvane_SamplerProcessorUnit.h"
#include "script/korvane_Graph.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

using korvane::test::ScriptHarness;
using namespace korvane;
using Connection = AudioProcessorGraph::Connection;

namespace
{
// Callbacks get room on a busy machine; the limit is not what these tests are about.
constexpr const char* roomy = "korvane.Settings.executionTimeout = 1000;\n";

// MIDI runs over a channel index of its own beside the audio channels, so link (x, midi, y, midi)
// is a MIDI connection and link (x, 0, y, 1) an audio one.
constexpr int midi = AudioProcessorGraph::midiChannelIndex;
constexpr AudioProcessorGraph::NodeID audioOut = ProcessorUnitGraph::audioOutputNodeID;
constexpr AudioProcessorGraph::NodeID midiIn = ProcessorUnitGraph::midiInputNodeID;
constexpr AudioProcessorGraph::NodeID midiOut = ProcessorUnitGraph::midiOutputNodeID;

// Runs a script that logs unit ids; returns them.
std::vector<uint32_t> runAndTakeIds (ScriptHarness& harness, const std::string& script)
{
    // A failed run gives an empty list, so callers have to check the size before they index. The
    // script may log nothing but ids, as stoul throws on text that does not start with a number.
    std::vector<uint32_t> ids;
    if (! harness.runScript (script))
        return ids;
    for (const auto& text : harness.takeTexts())
        ids.push_back ((uint32_t) std::stoul (text));
    return ids;
}

// The connections of the current graph's unit graph that touch node id.
std::set<Connection> connectionsOf (ScriptHarness& harness, uint32_t id)
{
    auto& context = harness.getContext();
    // The lock covers the whole walk over the current graph. The result is a copy, so callers can
    // compare it after the lock is released, and a set makes the order of connections irrelevant.
    const juce::ScopedLock sl (context.graphLock);
    std::set<Connection> result;
    for (const auto& c : context.currentGraph->getUnitGraph().getConnections())
        if (c.source.nodeID == id || c.destination.nodeID == id)
            result.insert (c);
    return result;
}

// Reads the graph's own record of MIDI connections, which is kept apart from the unit graph's
// connections that connectionsOf reads.
std::set<Connection> midiConnections (ScriptHarness& harness)
{
    auto& context = harness.getContext();
    const juce::ScopedLock sl (context.graphLock);
    return context.currentGraph->midiConnections;
}

// Source first, then destination; connections are directed, so swapping the pairs gives a
// different one.
Connection link (AudioProcessorGraph::NodeID a, int ca, AudioProcessorGraph::NodeID b, int cb)
{
    return { { a, ca }, { b, cb } };
}
} // namespace

// The cases share g, s and p and build on each other: the graph starts with midiOut as its one
// node, the added Pattern does not count as a node, and adding s makes two. Adding s again is an
// error because the earlier case has already added it. In the last case a number is refused as
// noteOn and the function set before stays in place.
TEST (Graph, ScriptMembersAndTheirErrors)
{
    ScriptHarness harness;
    korvane::test::expectOutcomes (harness, R"(
        const k = korvane, g = k.graph, s = new k.Sampler(), p = new k.Pattern();
        k.add(p);
    )",
                                   {
                                       { "return g.nodes.length + ' ' + g.nodes.includes(g.midiOut) + ' ' + (g.midiOut instanceof k.MidiOut)", "ok:1 true true" },
                                       { "return g.add(s) === s.id && g.get(s.id) === s && g.nodes.length", "ok:2" },
                                       { "g.add(s)", "Error:Cannot add two copies of the same object" },
                                       { "g.add(p)", "string:expected GraphNode, typeof=object" },
                                       { "g.add(5)", "string:expected GraphNode, typeof=number" },
                                       { "g.add(new k.Note(60))", "string:expected GraphNode, typeof=object" },
                                       { "return g.get(p.id) + ' ' + g.get(12345)", "ok:undefined undefined" },
                                       { "const n = new k.GraphNode(); return g.add(n) === n.id && g.get(n.id) === n", "ok:true" },
                                       { "return g.output.length + ' ' + (g.midiIn instanceof k.NodeAndChannel)", "ok:2 true" },
                                       { "g.connect(s.output[0])", "Error:argument count does not match function definition" },
                                       { "g.connect(s.output[0], 1)", "TypeError:argument types do not match" },
                                       { "g.connect([s.output[0]], [1])", "string:expected NodeAndChannel, typeof=number" },
                                       { "g.connect(s.output[0], s.midiIn)", "Error:Cannot connect a node to itself." },
                                       { "return g.connect(g.midiIn, s.midiIn)", "ok:true" },
                                       { "return g.connect([], [])", "ok:true" },
                                       { "k.noteOn = () => 1; const f = k.noteOn; try { k.noteOn = 5; } catch (e) {} return k.noteOn === f", "ok:true" },
                                   });
}

// Adding a sampler wires MIDI in to it and its channels 0 and 1 to outputs 0 and 1. The first
// explicit connection from a channel drops that channel's default routes; later ones add to it,
// and other channels keep theirs.
TEST (Graph, DefaultConnectionsAndTheRoutedSourcesRule)
{
    ScriptHarness harness;
    // The ids are logged before any connection is made, in the order in which they are unpacked
    // below.
    const auto ids = runAndTakeIds (harness, R"(
        const k = korvane, g = k.graph, a = new k.Sampler(), b = new k.Sampler(), c = new k.Sampler(), d = new k.Sampler();
        for (const s of [a, b, c, d]) g.add(s);
        console.log(g.midiOut.id); console.log(a.id); console.log(b.id); console.log(c.id); console.log(d.id);

        // a: its channel 0 goes to output 1 instead, then also back to output 0.
        g.connect(a.output[0], g.output[1]);
        g.connect(a.output[0], g.output[0]);
        // a failed self-connection changes nothing of b.
        try { g.connect(b.output[0], b.midiIn); } catch (e) {}
        // c: arrays of 3 and 2 make two connections.
        g.connect([c.output[1], c.output[0], c.output[1]], [g.output[0], g.output[1]]);
        // d: a refused first pair (audio to MIDI) stops before the second, but
        // still drops the first source's default routes.
        g.connect([d.output[0], d.output[1]], [a.midiIn, g.output[0]]);
        g.connect(g.midiIn, b.midiIn);
    )");
    ASSERT_EQ (ids.size(), 5u);
    const auto m = ids[0], a = ids[1], b = ids[2], c = ids[3], d = ids[4];

    // The script's midiOut is a unit of its own between the graph's MIDI input and MIDI output
    // nodes, so it has one connection on each side.
    EXPECT_EQ (connectionsOf (harness, m), (std::set<Connection> { link (midiIn, midi, m, midi), link (m, midi, midiOut, midi) }));
    // Connecting channel 0 to output 1 removes its default route to output 0, and the second call
    // brings that route back as an explicit one. Channel 1 was not touched and keeps its default.
    EXPECT_EQ (connectionsOf (harness, a), (std::set<Connection> { link (midiIn, midi, a, midi), link (a, 0, audioOut, 1),
                                                                   link (a, 0, audioOut, 0), link (a, 1, audioOut, 1) }));
    EXPECT_EQ (connectionsOf (harness, b), (std::set<Connection> { link (midiIn, midi, b, midi), link (b, 0, audioOut, 0),
                                                                   link (b, 1, audioOut, 1) }));
    // The shorter array sets the number of pairs: 1 to 0 and 0 to 1 are made, and the third source
    // has no partner.
    EXPECT_EQ (connectionsOf (harness, c), (std::set<Connection> { link (midiIn, midi, c, midi), link (c, 1, audioOut, 0),
                                                                   link (c, 0, audioOut, 1) }));
    // Channel 0 has lost its default route to the refused pair. Channel 1 keeps its own, because
    // the second pair was not reached.
    EXPECT_EQ (connectionsOf (harness, d), (std::set<Connection> { link (midiIn, midi, d, midi), link (d, 1, audioOut, 1) }));

    // The explicit MIDI connection is recorded although the default wiring made it.
    EXPECT_EQ (midiConnections (harness), (std::set<Connection> { link (midiIn, midi, b, midi) }));
}

// connect returns false for a unit that was not added and for a connection already made
// explicitly, but true for one that so far exists only by default, as from midiIn to a. In the
// last case output 0 counts as new, since the earlier explicit connection dropped channel 0's
// default route to it. The conditional there passes a.midiIn only if midiOut has no outputs;
// otherwise the 0 would make the call fail.
TEST (Graph, ConnectResults)
{
    ScriptHarness harness;
    korvane::test::expectOutcomes (harness, "const k = korvane, g = k.graph, a = new k.Sampler(), b = new k.Sampler(); g.add(a);\n",
                                   {
                                       // b is no node of the unit graph yet.
                                       { "return g.connect(a.output[0], b.midiIn)", "ok:false" },
                                       { "return g.connect(a.output[0], g.output[1])", "ok:true" },
                                       { "return g.connect(a.output[0], g.output[1])", "ok:false" },
                                       { "return g.connect(g.midiIn, g.midiOut.output.length ? 0 : a.midiIn)", "ok:true" },
                                       { "return g.connect([a.output[0]], [g.output[0], g.output[1]])", "ok:true" },
                                   });
}

TEST (Graph, ReadOnlyAfterTheRun)
{
    ScriptHarness harness;
    // The outcome function is put into the script itself because later needs it after the run,
    // when the graph can no longer be changed. Event functions such as noteOff can still be set
    // then.
    ASSERT_TRUE (harness.runScript (roomy + std::string (ScriptHarness::outcomeFunction) + R"(
        const k = korvane, g = k.graph, s = new k.Sampler(); g.add(s);
        globalThis.later = () => {
            console.log(outcome(() => { g.add(new k.Sampler()); }));
            console.log(outcome(() => g.connect(s.output[0], g.output[1])));
            console.log(outcome(() => { k.noteOff = () => 2; return typeof k.noteOff; }));
        };
    )"));
    // Takes whatever the run logged, so that the comparison below sees just the three lines from
    // later.
    harness.takeTexts();
    ASSERT_TRUE (harness.callGlobal ("later"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "Error:Items cannot be added in this context.",
                                                                "Error:Connections cannot be modified in this context.",
                                                                "ok:function" }));
}

TEST (Graph, OutputFollowsTheProcessorsOutputChannels)
{
    // The application always plays its "Master" pair; the other pairs follow
    // the host's choice.
    for (const auto enabled : { true, false })
    {
        ScriptHarness harness;
        // Index 1 is the second output bus. It is switched before the script runs, and with it
        // enabled the graph offers 2 + 2 = 4 channels instead of 2.
        ASSERT_TRUE (harness.getProcessor().getBus (false, 1)->enable (enabled));
        ASSERT_TRUE (harness.runScript ("console.log(korvane.graph.output.length);"));
        EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { enabled ? "4" : "2" }));
    }
}

// Both runs import the same units.js. The ids of the first run are looked up in the graph of the
// second, so the test passes only if the module's objects keep their ids and are still given new
// nodes.
TEST (Graph, UnitsOfACachedModuleGetANodeInEveryRun)
{
    ScriptHarness harness;
    harness.write ("units.js", R"(
        export const s = new korvane.Sampler();
        export const r = new korvane.OSCReceiver(0);
    )");
    const auto script = "import { s, r } from './units.js'; korvane.graph.add(s); korvane.graph.add(r); console.log(s.id); console.log(r.id);";

    const auto first = runAndTakeIds (harness, script);
    ASSERT_EQ (first.size(), 2u);
    harness.write ("main.js", script);

    // The first run's graph (and its processor units) stays until the second succeeds.
    ASSERT_TRUE (harness.run (harness.getFolder().getChildFile ("main.js"), false));
    // Two lines show that the second run executed the script too, so currentGraph now belongs to
    // that run.
    const auto ids = harness.takeTexts();
    ASSERT_EQ (ids.size(), 2u);
    for (const auto id : first)
        EXPECT_EQ (connectionsOf (harness, id).count (link (midiIn, midi, id, midi)), id == first[0] ? 1u : 0u);

    // The receiver has no connections to look for, so its node is checked directly, together with
    // the sampler's.
    auto& context = harness.getContext();
    const juce::ScopedLock sl (context.graphLock);
    for (const auto id : first)
        EXPECT_NE (context.currentGraph->getUnitGraph().findNode (id), nullptr) << id;
}

// A receiver gets a node but no default wiring, and explicit connections are refused in both
// directions, for MIDI as well as audio.
TEST (Graph, AnOscReceiverTakesNoConnections)
{
    ScriptHarness harness;
    const auto ids = runAndTakeIds (harness, "const r = new korvane.OSCReceiver(0); korvane.graph.add(r); console.log(r.id);");
    ASSERT_EQ (ids.size(), 1u);
    const auto r = ids[0];
    EXPECT_TRUE (connectionsOf (harness, r).empty());

    auto& context = harness.getContext();
    // connectNode is called here from C++ and not by a script, so the test enters the context
    // itself before it takes the lock.
    scripting::js::Context::Scope scope (context);
    const juce::ScopedLock sl (context.graphLock);
    auto& graph = *context.currentGraph;
    EXPECT_FALSE (graph.connectNode ({ midiIn, midi }, { r, midi }));
    EXPECT_FALSE (graph.connectNode ({ r, midi }, { midiOut, midi }));
    EXPECT_FALSE (graph.connectNode ({ r, 0 }, { audioOut, 0 }));
    // A refused MIDI connection must leave no entry in the record either.
    EXPECT_TRUE (graph.midiConnections.empty());
}

// The units of one run may take 256 MB outside the script heap (3,000
// samplers took 4.3 GB and a minute): adding one more fails with an error the
// script can catch, and the next run starts from nothing again.
TEST (Graph, UnitsBeyondTheirMemoryBudgetAreRefused)
{
    // The expected count comes from the size of a real unit, so it follows changes to the sampler.
    // The base amount is set aside first and the division rounds down to whole samplers: with a
    // limit of 100, a base of 10 and 20 per sampler, (100 - 10) / 20 gives 4.
    const auto samplerBytes = SamplerProcessorUnit (1, "s").getNativeBytes();
    const auto fitting = (scripting::js::Graph::unitMemoryLimitBytes - ProcessorUnit::baseNativeBytes) / samplerBytes;

    ScriptHarness harness;
    // The loop has an upper bound so that it ends even if nothing is refused. added grows only
    // after add returns, so the refused sampler is not counted.
    const std::string script = R"(
        let added = 0;
        try {
            for (let i = 0; i < 3000; ++i) { korvane.graph.add(new korvane.Sampler('s')); ++added; }
        } catch (e) {
            console.log(added, e.message);
        }
    )";
    const auto expected = std::to_string (fitting) + " Not enough memory for another unit: the units of a script may take at most 256 MB.";
    // The second run reaches the same count only if the units of the first are no longer charged
    // to the budget.
    for (int run = 0; run < 2; ++run)
    {
        ASSERT_TRUE (harness.runScript (script));
        EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { expected }));
    }
    EXPECT_GT (fitting, 100u); // room for any real project
}
