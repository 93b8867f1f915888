/*
 * Tests the object that pattern callbacks get as their argument, by running script callbacks
 * against contexts the host fills in. Steps travel from the script to the host, where stepsOf
 * unwraps them; the note and controller snapshots travel the other way and are read in the script.
 * The callbacks are loaded first and then called by name, and each logs all its outcomes as one
 * line, so the tests compare whole lines. The rest covers a context kept by the script after the
 * host object is gone, and the missing constructor.
 */
#include "script/binding/korvane_BindingConvert.h"
#include "script/korvane_Context.h"
#include "script/korvane_PatternContext.h"
#include "script/korvane_Step.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

using namespace korvane::scripting;
using korvane::test::ScriptHarness;

namespace
{
// Script functions taking a pattern context; each logs how its statements end.
const char* const callbacks = R"(
    const { Step } = korvane;
    const report = (...bodies) => console.log(bodies.map(outcome).join(" | "));
    const kept = new Step(new Map(), 3);

    globalThis.fill = (ctx) => {
        let added = 0;
        for (let i = 0; i < 128; ++i) { ctx.step(new Map()); ++added; }
        report(() => added, () => { ctx.step(kept); });
    };
    globalThis.addKinds = (ctx) => report(
        () => { ctx.step(); },
        () => { ctx.step(undefined, 2); },
        () => { ctx.step(5); },
        () => { ctx.step(null); },
        () => { ctx.step(new Map(), "4"); },
        () => { ctx.step(kept, "ignored"); },
        () => { ctx.step([], 2); },
        () => { ctx.step(new Map(), 8, 2); });
    globalThis.readSnapshot = (ctx) => report(
        () => ctx.note === undefined ? "none" : [ctx.note.key, ctx.note.velocity, ctx.note.on].join(),
        () => ctx.note === ctx.note,
        () => [ctx.isNoteOn, ctx.count].join(),
        () => ctx.controller && ctx.controller.number,
        () => ctx.pitchBend && ctx.pitchBend.value,
        () => ctx.aftertouch && ctx.aftertouch.amount,
        () => ctx.channelPressure && ctx.channelPressure.pressure,
        () => { ctx.note.key = 1; return ctx.note.key; });
    globalThis.keep = (ctx) => { globalThis.stale = ctx; };
    globalThis.useStale = () => report(
        () => { stale.step(new Map()); },
        () => stale.note,
        () => stale.count,
        () => stale instanceof korvane.PatternContext);
)";

// Unwraps the steps the script added, in the order of the calls. The pointers are not owned by the
// caller, and one is null if its element is no Step, so check it before use.
std::vector<js::Step*> stepsOf (ScriptHarness& harness, js::PatternContext& patternContext)
{
    std::vector<js::Step*> steps;
    js::Context::Scope scope (harness.getContext());
    auto* isolate = harness.getContext().isolate;
    auto list = patternContext.getSteps (isolate);
    // A context that takes no steps may have no list at all; an empty handle must not be
    // dereferenced.
    if (list.IsEmpty())
        return steps;
    for (uint32_t i = 0; i < list->Length(); ++i)
        steps.push_back (binding::unwrap<js::Step> (isolate, list->Get (scope.engineContext, i).ToLocalChecked()));
    return steps;
}
} // namespace

TEST (PatternContext, StepsAreLimitedTo128)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (std::string (ScriptHarness::outcomeFunction) + callbacks));

    js::PatternContext patternContext (true);
    ASSERT_TRUE (harness.callWithPatternContext ("fill", patternContext));
    // The 129th call fails although it passes a Step that already exists, so the limit is on the
    // list and not on the making of steps.
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "ok:128 | Error:128 maximum number of steps exceeded" }));
    EXPECT_EQ (stepsOf (harness, patternContext).size(), 128u);
}

TEST (PatternContext, StepArguments)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (std::string (ScriptHarness::outcomeFunction) + callbacks));

    js::PatternContext patternContext (true);
    ASSERT_TRUE (harness.callWithPatternContext ("addKinds", patternContext));
    // Five calls fail and three succeed. A duration is checked only when the step is built from a
    // Map or an Array: "4" is refused with a Map, while "ignored" passes beside a ready Step.
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> {
                                        "string:expected Map | Array | Step, typeof=undefined | "
                                        "string:expected Map | Array | Step, typeof=undefined | "
                                        "string:expected Map | Array | Step, typeof=number | "
                                        "string:expected Map | Array | Step, typeof=object | "
                                        "string:expected number, typeof=string | ok | ok | ok" }));

    // The kept Step itself, then two steps built from the arguments; the failed
    // calls added nothing.
    const auto steps = stepsOf (harness, patternContext);
    // The lines below index three steps, so the count has to hold first.
    ASSERT_EQ (steps.size(), 3u);
    ASSERT_NE (steps[0], nullptr);
    EXPECT_EQ (steps[0]->getDuration(), 3);
    EXPECT_EQ (steps[1]->getDuration(), 2);
    // With no gate argument the gate equals the duration: ([], 2) gives 2 and 2, while (new Map(),
    // 8, 2) gives 8 and 2.
    EXPECT_EQ (steps[1]->getGate(), 2);
    EXPECT_EQ (steps[2]->getDuration(), 8);
    EXPECT_EQ (steps[2]->getGate(), 2);

    // Only the context given to "run" takes steps.
    js::PatternContext noSteps (false);
    ASSERT_TRUE (harness.callWithPatternContext ("addKinds", noSteps));
    const auto texts = harness.takeTexts();
    ASSERT_EQ (texts.size(), 1u);
    // The 48 characters cover the first outcome and its separator. That call passes no argument,
    // yet the error is about the context and not about the missing Map, so the context is checked
    // first.
    EXPECT_EQ (texts[0].substr (0, 48), "Error:Steps cannot be added in this context.. | ");
    EXPECT_TRUE (stepsOf (harness, noSteps).empty());
}

TEST (PatternContext, SnapshotsAreCopiedOnEveryRead)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (std::string (ScriptHarness::outcomeFunction) + callbacks));

    // Nothing is set here, so each snapshot reads as undefined. That also makes ctx.note ===
    // ctx.note true for this context, while the filled one gives a new object on each read and so
    // false.
    js::PatternContext empty;
    ASSERT_TRUE (harness.callWithPatternContext ("readSnapshot", empty));

    js::PatternContext full;
    // The snapshots are optional members, so each has to be emplaced before its setter is called.
    full.note.emplace();
    full.note->setKey (62);
    full.note->setVelocity (90);
    full.noteOn = true;
    full.count = 3;
    full.controller.emplace();
    full.controller->setNumber (11);
    full.pitchBend.emplace();
    full.pitchBend->setValue (100);
    full.aftertouch.emplace();
    full.aftertouch->setAmount (12);
    full.channelPressure.emplace();
    full.channelPressure->setPressure (13);
    ASSERT_TRUE (harness.callWithPatternContext ("readSnapshot", full));

    // The last outcome sets key to 1 on one copy and reads 62 from the next. A bare "ok" means
    // that the body gave undefined.
    EXPECT_EQ (harness.takeTexts(),
               (std::vector<std::string> {
                   "ok:none | ok:true | ok:false,0 | ok | ok | ok | ok | TypeError:Cannot set properties of undefined (setting 'key')",
                   "ok:62,90,true | ok:false | ok:true,3 | ok:11 | ok:100 | ok:12 | ok:13 | ok:62" }));
    // The write in the script must not reach the host's own note either.
    EXPECT_EQ (full.note->getKey(), 62);
}

TEST (PatternContext, KeptAfterItsCallbackFailsWithoutTouchingTheContext)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (std::string (ScriptHarness::outcomeFunction) + callbacks));

    {
        // The context ends with this block while the script still holds its wrapper in `stale`.
        js::PatternContext patternContext (true);
        // With a note set, the later failure of stale.note cannot come from an absent snapshot.
        patternContext.note.emplace();
        ASSERT_TRUE (harness.callWithPatternContext ("keep", patternContext));
    }

    ASSERT_TRUE (harness.callGlobal ("useStale"));
    // Calls and reads both throw once the host object is gone. instanceof still gives true, as it
    // looks only at the prototype chain of the wrapper.
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "string:method called on null instance | "
                                                                "string:method called on null instance | "
                                                                "string:method called on null instance | ok:true" }));
}

TEST (PatternContext, HasNoScriptConstructor)
{
    ScriptHarness harness;
    // The function stays visible on korvane so that scripts can use it with instanceof; only
    // calling it with new fails.
    korvane::test::expectOutcomes (harness, "", {
        { "new korvane.PatternContext()", "Error:PatternContext has no constructor" },
        { "return typeof korvane.PatternContext", "ok:function" },
    });
}
