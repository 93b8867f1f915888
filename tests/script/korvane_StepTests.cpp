/*
 * Checks that steps made by scripts clamp their duration and gate, turn a map of units and events
 * into host-side event lists, and hand those lists on to copies. A script run through
 * ScriptHarness leaves steps on the global object; globalStep fetches them as host objects,
 * getEvents parses a copy, and the describe functions turn the result into text to compare. The
 * host reads steps with a js::Context::Scope open. A copy follows the live step's map until its
 * first getEvents and keeps its events from then on, so the order of script runs and getEvents
 * calls decides what a test sees.
 */
#include "script/binding/korvane_BindingConvert.h"
#include "script/korvane_AudioUnit.h"
#include "script/korvane_Context.h"
#include "script/korvane_GenericMessage.h"
#include "script/korvane_MidiMessage.h"
#include "script/korvane_OSCMessage.h"
#include "script/korvane_Step.h"
#include "support/korvane_AllocationCounter.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

using namespace korvane::scripting;
using korvane::test::OutcomeCase;
using korvane::test::ScriptHarness;

namespace
{
// A unit may have no id until one is asked for, so joining u1.id and u2.id fixes both in that
// order, which the labels in describe rely on. The units go on globalThis because a const does not
// become a property of the global object, and later scripts need to reach them.
const char* const units = R"(
    const { Step, Note, Controller, PitchBend, AfterTouch, ChannelPressure, OSCMessage, AudioUnit, MidiMessage } = korvane;
    globalThis.u1 = new AudioUnit("one");
    globalThis.u2 = new AudioUnit("two");
    globalThis.unitIds = [u1.id, u2.id].join(" ");
    const cc = (n) => new Controller(n, 0);
    const note = (k) => new Note(k);
)";

// Gives a tag plus the main values: n60 is a note with key 60, at60/5 an aftertouch with key 60
// and amount 5. Velocity and channel are left out, so notes that differ only there read the same
// and need direct checks.
std::string describe (const js::ObjectBase& event)
{
    using namespace js;
    if (auto* note = dynamic_cast<const Note*> (&event))
        return "n" + std::to_string (note->getKey());
    if (auto* controller = dynamic_cast<const Controller*> (&event))
        return "cc" + std::to_string (controller->getNumber());
    if (auto* pitchBend = dynamic_cast<const PitchBend*> (&event))
        return "pb" + std::to_string (pitchBend->getValue());
    if (auto* aftertouch = dynamic_cast<const AfterTouch*> (&event))
        return "at" + std::to_string (aftertouch->getKey()) + "/" + std::to_string (aftertouch->getAmount());
    if (auto* pressure = dynamic_cast<const ChannelPressure*> (&event))
        return "cp" + std::to_string (pressure->getPressure());
    if (auto* osc = dynamic_cast<const OSCMessage*> (&event))
        return "osc" + osc->getAddressPattern();
    if (auto* generic = dynamic_cast<const GenericMessage*> (&event))
    {
        std::string text;
        for (const auto& [name, value] : generic->values)
        {
            text += (text.empty() ? "" : ",") + name + "=";
            // juce::String keeps 1.0f short, so the text is gain=1, where std::to_string would
            // give 1.000000. Strings are quoted to tell them from numbers.
            if (const auto* number = std::get_if<float> (&value))
                text += juce::String (*number).toStdString();
            else
                text += "'" + std::get<std::string> (value) + "'";
        }
        return "{" + text + "}";
    }
    // Makes an event kind without a branch above visible in a failed comparison.
    return "?";
}

// "unit: event event; unit: event", units named u1 and u2 (ids 4294967293 and
// 4294967292, so u2 comes first) or by their id.
std::string describe (const js::StepEventMap& events)
{
    std::string text;
    for (const auto& [id, list] : events)
    {
        text += text.empty() ? "" : "; ";
        text += id == 4294967293u ? "u1" : id == 4294967292u ? "u2" : std::to_string (id);
        // Written even for an empty list, so an expected empty string means that no unit has an
        // entry at all.
        text += ":";
        for (const auto& event : list)
            text += " " + describe (*event);
    }
    return text;
}

// Looks up a property of the script's global object and unwraps it to the host step behind it.
// Call it with a js::Context::Scope open, since it works with V8 local handles. The caller does
// not own the result and must check for nullptr, which a failed lookup returns.
js::Step* globalStep (ScriptHarness& harness, const std::string& name)
{
    auto& context = harness.getContext();
    auto engineContext = context.engineContext.Get (context.isolate);
    v8::Local<v8::Value> value;
    if (! engineContext->Global()->Get (engineContext, binding::toV8String (context.isolate, name)).ToLocal (&value))
        return nullptr;
    return binding::unwrap<js::Step> (context.isolate, value);
}

// The events of a new copy of the global step `name`, as the pattern voice
// parses the copies it plays.
std::string parseCopyOf (ScriptHarness& harness, const std::string& name)
{
    js::Context::Scope scope (harness.getContext());
    auto* step = globalStep (harness, name);
    if (step == nullptr)
        return "no step " + name;

    // Parsing a fresh copy leaves the global step itself unparsed, so a later call sees what the
    // map holds by then.
    js::Step copy (*step);
    return describe (copy.getEvents (harness.getContext().isolate));
}
} // namespace

TEST (Step, ConstructorArgumentsAndSetters)
{
    // Duration is cut to a whole number and kept at 1 or more; gate is kept between 0 and
    // duration. A missing gate starts from the duration argument before its clamp: 0 gives
    // duration 1 but gate 0, while 2.9 gives 2 and 2. Lowering duration pulls gate down for good,
    // so 4,4 becomes 2,2 at duration 2 and gate stays 2 when duration goes to 8. Wrong types throw
    // plain strings, not Error objects, and leave the old value in place.
    const std::vector<OutcomeCase> cases {
        { "const s = new Step(); return [s.duration, s.gate, s.map instanceof Map, s.map.size].join()", "ok:4,4,true,0" },
        { "return show(new Step(m, 8))", "ok:8,8" },
        { "return show(new Step(m, 0))", "ok:1,0" },
        { "return show(new Step(m, -5))", "ok:1,0" },
        { "return show(new Step(m, 2.9))", "ok:2,2" },
        { "return show(new Step(m, 2, 5))", "ok:2,2" },
        { "return show(new Step(m, 8, -1))", "ok:8,0" },
        { "return show(new Step(undefined, undefined, 2))", "ok:4,2" },
        { "return show(new Step(m, 3, undefined, 'ignored'))", "ok:3,3" },
        { "return new Step(m).map === m", "ok:true" },
        { "new Step(m, '4')", "string:expected number, typeof=string" },
        { "new Step(m, null)", "string:expected number, typeof=object" },
        { "new Step(m, 4, '2')", "string:expected number, typeof=string" },
        { "new Step(null)", "string:expected Map | Array, typeof=object" },
        { "new Step(5)", "string:expected Map | Array, typeof=number" },
        { "new Step({})", "string:expected Map | Array, typeof=object" },
        { "new Step(new Step())", "string:expected Map | Array, typeof=object" },
        { "const s = new Step([u1, 1, u2]); return [s.map.size, s.map.get(u1), s.map.has(u2), s.map.get(u2)].join()", "ok:2,1,true," },
        { "const s = new Step(m); s.duration = 2; const g = s.gate; s.duration = 8; return [g, s.gate].join()", "ok:2,2" },
        { "const s = new Step(m); s.duration = 0; return show(s)", "ok:1,1" },
        { "const s = new Step(m, 4); s.gate = 10; const a = s.gate; s.gate = -1; return [a, s.gate].join()", "ok:4,0" },
        { "new Step(m).duration = 'x'", "string:expected Number, typeof=string" },
        { "new Step(m).gate = undefined", "string:expected Number, typeof=undefined" },
        { "const s = new Step(m); try { s.map = 5; } catch (e) { return e + ' ' + (s.map === m); }", "ok:expected Map | Array, typeof=number true" },
        { "const s = new Step(m); s.map = [u1, 1, u2, 2]; return s.map !== m && s.map.size", "ok:2" },
        { "const s = new Step(); s.map = m; return s.map === m", "ok:true" },
        { "return new Step().id", "ok" },
    };

    ScriptHarness harness;
    // The cases share this m, which is why they can test for identity with it.
    korvane::test::expectOutcomes (harness, std::string (units) + R"(
        const m = new Map();
        const show = (s) => [s.duration, s.gate].join();
    )", cases);
}

// Notes are appended while other events go to the front of the list, so cc1, n60, cc2, n61 is
// filed as cc2 cc1 n60 n61 and controllers precede the notes of the same step. An array key files
// the events once for each element, even for a repeated unit. Objects that are no units, and
// undefined, count as id 0; strings, numbers, booleans and null are skipped, which is why n7
// appears nowhere.
TEST (Step, ParserFilesEventsByUnit)
{
    struct Case
    {
        std::string name;
        std::string step;
        std::string events;
    };

    // Generic events keep number and string properties with enumerable names, inherited ones
    // included; index and symbol keys and other value types are dropped. In failingReads, an
    // object whose keys cannot be listed yields no event, while a property that throws is just
    // left out. The last proxy is therefore the {} printed first, as later events go to the front.
    const std::vector<Case> cases {
        { "readingOrder", "new Step(new Map([[u1, [cc(1), note(60), cc(2), note(61)]]]))", "u1: cc2 cc1 n60 n61" },
        { "everyKind", "new Step(new Map([[u1, [new PitchBend(), new AfterTouch(60, 5), new ChannelPressure(7), "
                       "new OSCMessage('/a'), note(60), { gain: 1 }]]]))",
          "u1: {gain=1} osc/a cp7 at60/5 pb8192 n60" },
        { "unitArray", "new Step(new Map([[[u1, u2], [note(60), cc(3)]]]))", "u2: cc3 n60; u1: cc3 n60" },
        { "sameUnitTwice", "new Step(new Map([[[u1, u1], note(60)]]))", "u1: n60 n60" },
        { "otherKeys", "new Step(new Map([['s', note(1)], [5, note(2)], [true, note(3)], [null, note(4)], [{}, note(5)], "
                       "[undefined, note(6)], [[1, 'x', null], note(7)], [[{}, undefined, note(0)], note(8)]]))",
          "0: n5 n6 n8 n8 n8" },
        { "valuesThatAreNoObjects", "new Step(new Map([[u1, 5], [u2, [1, 'a', null, undefined]]]))", "" },
        { "arrayAsEvent", "new Step(new Map([[u1, [[1, 2]]]]))", "u1: {}" },
        { "genericValues", "new Step(new Map([[u1, { gain: 0.5, label: 'x', on: true, nested: {}, none: null, 0: 1, "
                           "[Symbol('s')]: 2, f() {} }]]))",
          "u1: {gain=0.5,label='x'}" },
        { "inheritedAndHidden", "new Step(new Map([[u1, Object.create({ inherited: 1 }, { own: { value: 2, enumerable: true }, "
                                "hidden: { value: 3, enumerable: false } })]]))",
          "u1: {inherited=1,own=2}" },
        { "plainMidiMessage", "new Step(new Map([[u1, new MidiMessage()]]))", "u1: {channel=1}" },
        { "failingReads", "new Step(new Map([[u1, [new Proxy({}, { ownKeys() { throw 1; } }), { get a() { throw 2; }, b: 2 }, "
                          "new Proxy({ c: 3 }, { get() { throw 3; } })]]]))",
          "u1: {} {b=2}" },
        { "arrayForm", "new Step([u1, note(60), u2])", "u1: n60" },
        { "empty", "new Step()", "" },
    };

    std::string script = std::string (units) + "console.log(unitIds);\n";
    // The case name becomes a global property, so it must be a valid identifier, unique, and
    // different from the names the units script sets.
    for (const auto& c : cases)
        script += "globalThis." + c.name + " = " + c.step + ";\n";

    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (script));
    // Pins the two ids that describe has built in; if they shift, this fails and explains the
    // wrong labels below.
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "4294967293 4294967292" }));

    for (const auto& c : cases)
        EXPECT_EQ (parseCopyOf (harness, c.name), c.events) << c.name;
}

TEST (Step, ParsedEventsAreHostCopies)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (std::string (units) + R"(
        globalThis.unnamed = new AudioUnit();
        const osc = new OSCMessage('/o', 1, 'two');
        globalThis.step = new Step(new Map([[unnamed, [osc, new Note(64, 10, 3)]]]));
    )"));

    auto& context = harness.getContext();
    // The counter runs downwards and an id is the value after the step down, hence the minus 1 in
    // the checks below.
    const auto counterBefore = context.identifierCounter;
    js::Context::Scope scope (context);
    auto* step = globalStep (harness, "step");
    ASSERT_NE (step, nullptr);
    // Set on the source only, to show that a copy does not inherit the flag.
    step->setReadonly();

    js::Step copy (*step);
    EXPECT_FALSE (copy.isReadonly());
    const auto& events = copy.getEvents (context.isolate);

    // The unit without an id took the next one when the step was parsed.
    EXPECT_EQ (context.identifierCounter, counterBefore - 1);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events.begin()->first, counterBefore - 1);

    const auto& list = events.begin()->second;
    ASSERT_EQ (list.size(), 2u);
    auto* osc = dynamic_cast<js::OSCMessage*> (list[0].get());
    auto* note = dynamic_cast<js::Note*> (list[1].get());
    ASSERT_NE (osc, nullptr);
    ASSERT_NE (note, nullptr);
    // A copy made by the parser is tied to no script context, unlike an object a script holds.
    EXPECT_EQ (osc->getContext(), nullptr);
    EXPECT_EQ (osc->getMessage().size(), 2);
    EXPECT_EQ (osc->getMessage()[1].getString(), "two");
    EXPECT_EQ (note->getChannel(), 3);
    EXPECT_EQ (note->getVelocity(), 10);

    // The copies outlive the script objects they were made from.
    ASSERT_TRUE (scope.engineContext->Global()->Delete (scope.engineContext, binding::toV8String (context.isolate, "step")).FromJust());
    // Asks V8 for a full collection now that the global no longer refers to the step. The raw step
    // pointer must not be used from here on.
    context.isolate->LowMemoryNotification();
    EXPECT_EQ (describe (*note), "n64");
    EXPECT_EQ (osc->getAddressPattern(), "/o");
}

TEST (Step, CopyIsParsedOnceAndSharesTheMapUntilThen)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (std::string (units) + R"(
        globalThis.m = new Map([[u1, note(60)]]);
        globalThis.live = new Step(m);
    )"));

    auto& context = harness.getContext();
    // Declared outside the scopes because both copies must live through the script runs that
    // follow.
    std::unique_ptr<js::Step> parsed, unparsed;
    {
        js::Context::Scope scope (context);
        parsed = std::make_unique<js::Step> (*globalStep (harness, "live"));
        unparsed = std::make_unique<js::Step> (*globalStep (harness, "live"));
        EXPECT_EQ (describe (parsed->getEvents (context.isolate)), "u1: n60");
    }

    // Passing false lets this script still find the m and u1 of the first run.
    ASSERT_TRUE (harness.runScript ("m.set(u1, new korvane.Note(61));\n", false));
    EXPECT_EQ (parseCopyOf (harness, "live"), "u1: n61");

    ASSERT_TRUE (harness.runScript ("live.map = new Map([[u2, new korvane.Note(62)]]);\n", false));
    {
        js::Context::Scope scope (context);
        EXPECT_EQ (describe (parsed->getEvents (context.isolate)), "u1: n60");
        // The unparsed copy follows even a replaced map, not just changes inside the old one, so
        // it reads n62 from u2 while the parsed copy stays at n60.
        EXPECT_EQ (describe (unparsed->getEvents (context.isolate)), "u2: n62");

        // Copies of a parsed copy share its events; replays allocate nothing.
        js::Step again (*parsed);
        EXPECT_EQ (again.parsedEvents, parsed->parsedEvents);
        // Starts after the copy is made, so only the repeated getEvents is measured.
        korvane::test::AllocationCounter counter;
        EXPECT_EQ (&again.getEvents (context.isolate), parsed->parsedEvents.get());
        EXPECT_EQ (counter.count(), 0u);

        // Frees the copies while the context is still entered, instead of at the end of the test
        // after the scope has closed.
        parsed.reset();
        unparsed.reset();
    }
}
