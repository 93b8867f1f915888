/*
 * Exercises the layer that exposes C++ classes to JavaScript by running short scripts and
 * comparing what they print with expected text. A test builds a ScriptHarness, adds its own
 * classes to the global object where it needs them, runs a script, then takes the console texts
 * gathered since the last take, which may span several runs. Outcomes of statements, thrown values
 * included, are turned into tagged strings by a script-side helper, so errors can be compared like
 * results. Naming, conversion and class lookup are also checked by calling the C++ side directly.
 * A static count of live test objects is shared by all tests, so a harness has to be destroyed
 * before that count can return to zero.
 */
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"
#include "script/korvane_NodeAndChannel.h"
#include "script/korvane_ObjectBase.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>
#include <juce_osc/juce_osc.h>

#include <atomic>

using namespace korvane::scripting;
using korvane::test::ScriptHarness;

namespace
{
// A class of the tests' own, registered through the binding layer like the
// system's classes, to check conversions, identifiers and ownership.
class Probe : public js::ObjectBase
{
public:
    // Every construction is counted, but a name is taken only when the first argument is a string
    // and a context is found; otherwise name stays empty. Taking a name also reserves it in the
    // context, so a second Probe asking for the same one gets a numbered variant.
    explicit Probe (const v8::FunctionCallbackInfo<v8::Value>& info)
    {
        ++live;
        if (info.Length() > 0 && info[0]->IsString())
            if (auto* context = getContext())
                name = context->getNonexistentObjectName (binding::fromJS<juce::String> (info.GetIsolate(), info[0]));
    }

    ~Probe() override { --live; }

    // Asks for the numeric id that the identifier test reads from script.
    bool requiresIdentifier() const override { return true; }

    juce::String getLabel() const { return label; }
    void setLabel (juce::String text) { label = std::move (text); }
    int getCount() const { return count; }
    void setCount (int value) { count = value; }
    bool getFlag() const { return flag; }
    void setFlag (bool value) { flag = value; }
    juce::String getName() const { return name; }
    // Typed parameters let the binding check a call before it gets here: add(2) is refused for its
    // argument count and add(2, '3') for its type. The argc method takes the raw call info instead
    // and accepts any number of arguments.
    int add (int a, int b) { return a + b; }

    // Instances currently alive across all contexts in the process, not per harness. The ownership
    // test relies on constructor and destructor keeping it balanced.
    static inline std::atomic<int> live { 0 };

private:
    juce::String label, name;
    int count = 0;
    bool flag = false;
};

// A class without a constructor.
class Fixed : public js::ObjectBase
{
};

// Has to run once for each harness whose scripts use Probe or Fixed, and before those scripts,
// because classes belong to one context. The Scope makes that context current while handles are
// created and ends on return.
void registerProbe (ScriptHarness& harness)
{
    auto& context = harness.getContext();
    js::Context::Scope scope (context);
    auto* isolate = context.isolate;

    binding::Class<Probe> probe (isolate, "Probe");
    probe.inherit<js::ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new Probe (info); })
        .property ("label", &Probe::getLabel, &Probe::setLabel)
        .property ("count", &Probe::getCount, &Probe::setCount)
        .property ("flag", &Probe::getFlag, &Probe::setFlag)
        .property ("name", &Probe::getName)
        .method ("add", &Probe::add)
        .method ("argc", [] (Probe&, const v8::FunctionCallbackInfo<v8::Value>& info) { return info.Length(); });

    // No constructor is given, so the class still appears in script as a function, but new Fixed()
    // throws.
    binding::Class<Fixed> fixed (isolate, "Fixed");
    fixed.inherit<js::ObjectBase>();

    auto global = scope.engineContext->Global();
    // finish() comes after the last property and method, since it yields the template the
    // script-visible function is made from. ToLocalChecked and Check abort the process on failure,
    // so a broken registration stops here and not in a later script.
    global->Set (scope.engineContext, binding::toV8String (isolate, "Probe"), probe.finish()->GetFunction (scope.engineContext).ToLocalChecked()).Check();
    global->Set (scope.engineContext, binding::toV8String (isolate, "Fixed"), fixed.finish()->GetFunction (scope.engineContext).ToLocalChecked()).Check();
}

// Reports how a statement ends: "ok", "Error:<message>", "TypeError:<message>"
// or "<typeof>:<value>" for anything else thrown.
const char* const probeHelper = R"(
    globalThis.outcome = function (f) {
        try { const r = f(); return r === undefined ? "ok" : "ok:" + r; }
        catch (e) {
            if (e instanceof TypeError) return "TypeError:" + e.message;
            if (e instanceof Error) return "Error:" + e.message;
            return typeof e + ":" + e;
        }
    };
)";
} // namespace

TEST (Binding, BuiltInModuleExportsTheGlobalObjectButTheIgnoredClasses)
{
    ScriptHarness harness;
    // The expected export list is computed from the live global object, so a new member needs no
    // edit here. The fixed list then guards against both sides losing the same name. It tests with
    // "in" because a handler such as noteOff exists but reads as undefined until assigned. A
    // "missing" line would add an extra text and fail the comparison.
    ASSERT_TRUE (harness.runScript (R"(
        import * as k from "korvane";
        const expected = [];
        for (const name in korvane) if (name !== "ObjectBase" && name !== "NodeAndChannel") expected.push(name);
        console.log(Object.keys(k).sort().join(",") === expected.sort().join(","));
        for (const name of ["add", "get", "graph", "Graph", "Settings", "noteOn", "noteOff", "controllerMoved",
                            "pitchWheelMoved", "aftertouchChanged", "channelPressureChanged"])
            if (! (name in k)) console.log("missing " + name);
        console.log("ObjectBase" in k, "ObjectBase" in korvane);
    )"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "true", "false true" }));
}

TEST (Binding, ErrorKindsOfTheGlobalObject)
{
    // The cases share one script and run in order, so some depend on earlier ones. Assigning null
    // to noteOn is refused and leaves the previous function in place, which is why noteOn() still
    // returns 1. Likewise, new korvane.Settings() has to come before Settings is deleted and
    // replaced by 5.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "korvane.Graph = 1", "Error:korvane.Graph is readonly." },
        { "typeof korvane.Graph", "ok:function" },
        { "korvane.graph = {}", "Error:korvane.graph is readonly." },
        { "korvane.add = 1", "Error:korvane.add is readonly." },
        { "korvane.noteOn = function () { return 1; }", "ok" },
        { "korvane.noteOn = null", "string:expected Function, typeof=object" },
        { "korvane.noteOn()", "ok:1" },
        { "korvane.noteOff = 3", "string:expected Function, typeof=number" },
        { "typeof korvane.noteOff", "ok:undefined" },
        { "korvane.get('5')", "string:expected Number, typeof=string" },
        { "korvane.get()", "string:expected Number, typeof=undefined" },
        { "korvane.get(12345)", "ok" },
        { "korvane.add(5)", "string:expected Pattern, typeof=number" },
        { "korvane.add()", "string:expected Pattern, typeof=undefined" },
        { "new korvane.Graph()", "Error:Graph has no constructor" },
        { "new korvane.ObjectBase()", "string:ObjectBase has no constructor" },
        { "new korvane.Settings()", "string:Settings has no constructor" },
        { "korvane.mine = 1; korvane.mine = 2; return korvane.mine", "ok:2" },
        { "delete korvane.Settings; return typeof korvane.Settings", "ok:undefined" },
        { "korvane.Settings = 5; return korvane.Settings", "ok:5" },
    };

    std::string script = probeHelper;
    // A case gets a leading "return" only if that word appears nowhere in it. "typeof
    // korvane.Graph" becomes "return typeof korvane.Graph" and reports ok:function, while the
    // noteOn assignment contains "return" in its function body, stays a plain statement and
    // reports just ok.
    for (const auto& c : cases)
        script += "console.log(outcome(() => { " + (c.first.find ("return") == std::string::npos ? "return " + c.first : c.first) + "; }));\n";

    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (script));
    const auto texts = harness.takeTexts();
    // A fatal check, because the loop below indexes texts by case number and would read past the
    // end if the script stopped early.
    ASSERT_EQ (texts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ (texts[i], cases[i].second) << cases[i].first;
}

TEST (Binding, GraphFunctionsAfterTheRun)
{
    ScriptHarness harness;
    // The functions are stored on globalThis so that C++ can call them once the run is over. The
    // braces in setLater discard the value of the assignment, giving "ok" and not the function's
    // source.
    ASSERT_TRUE (harness.runScript (std::string (probeHelper) + R"(
        globalThis.addLater = () => console.log(outcome(() => korvane.add(5)));
        globalThis.setLater = () => console.log(outcome(() => { korvane.noteOn = function () {}; }));
    )"));
    ASSERT_TRUE (harness.callGlobal ("addLater"));
    ASSERT_TRUE (harness.callGlobal ("setLater"));
    // During a run, add(5) fails with "expected Pattern"; here it reports the context instead, so
    // that check comes before the argument is converted. Setting a handler is still allowed after
    // a successful run.
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "Error:Patterns cannot be added in this context.", "ok" }));

    // A failed run leaves `korvane.graph` naming its discarded graph.
    EXPECT_FALSE (harness.runScript ("throw 1;\n", false));
    // Drops the output of the failed run, leaving only the two calls below to compare.
    harness.takeLines();
    ASSERT_TRUE (harness.callGlobal ("addLater"));
    ASSERT_TRUE (harness.callGlobal ("setLater"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "Error:The graph object cannot be found.",
                                                                "Error:The graph object cannot be found." }));
}

TEST (Binding, ValueConversions)
{
    // All cases use the same p, so values carry over: after two refused assignments count still
    // reads -2, the truncation of -2.9. Strings are trimmed and anything but a primitive string
    // becomes empty, whereas numbers and booleans are not coerced. Writing to name, which has no
    // setter, is silently ignored even though the script is strict code; it is strictness that
    // makes deleting label throw and not just return false.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "p.label = '  spaced out \\n'; return '[' + p.label + ']'", "ok:[spaced out]" },
        { "p.label = 5; return '[' + p.label + ']'", "ok:[]" },
        { "p.label = new String('boxed'); return '[' + p.label + ']'", "ok:[]" },
        { "p.count = 2.9; return p.count", "ok:2" },
        { "p.count = -2.9; return p.count", "ok:-2" },
        { "p.count = '3'", "string:expected Number, typeof=string" },
        { "p.count = true", "string:expected Number, typeof=boolean" },
        { "return p.count", "ok:-2" },
        { "p.flag = 1", "string:expected Boolean, typeof=number" },
        { "p.flag = true; return p.flag", "ok:true" },
        { "return p.add(2, 3)", "ok:5" },
        { "return p.add(2)", "string:argument count does not match function definition" },
        { "return p.add(2, '3')", "string:expected Number, typeof=string" },
        { "return p.argc(1, 2, 3)", "ok:3" },
        { "return Probe.prototype.add.call({}, 1, 2)", "string:method called on null instance" },
        { "return p instanceof korvane.ObjectBase", "ok:true" },
        { "p.name = 'x'; return '[' + p.name + ']'", "ok:[]" },
        { "delete Probe.prototype.label", "TypeError:Cannot delete property 'label' of #<Probe>" },
        { "new Fixed()", "string:Fixed has no constructor" },
        { "Probe()", "string:Probe must be called with new" },
    };

    ScriptHarness harness;
    registerProbe (harness);
    std::string script = std::string (probeHelper) + "const p = new Probe();\n";
    // No "return" is added here, so the cases written without one are those expected to throw.
    for (const auto& c : cases)
        script += "console.log(outcome(() => { " + c.first + "; }));\n";

    ASSERT_TRUE (harness.runScript (script));
    const auto texts = harness.takeTexts();
    ASSERT_EQ (texts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ (texts[i], cases[i].second) << cases[i].first;
}

TEST (Binding, IdentifiersAreHandedOutLazilyAndContinueAcrossRuns)
{
    ScriptHarness harness;
    registerProbe (harness);
    // Reading keep[1] first shows that ids follow the order of first access, not of construction:
    // it gets 4294967293, keep[0] gets the next lower value, and a second read of keep[1] repeats
    // the first.
    ASSERT_TRUE (harness.runScript ("globalThis.keep = [new Probe(), new Probe()];\n"
                                    "console.log(keep[1].id, keep[0].id, keep[1].id, korvane.graph.id);\n"));
    // The count goes on downwards in the next run and does not restart at 4294967293, so the kept
    // probes' ids are not reused.
    ASSERT_TRUE (harness.runScript ("console.log(new Probe().id);\n", false));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "4294967293 4294967292 4294967293 undefined", "4294967290" }));
}

TEST (Binding, UniqueNames)
{
    struct Case
    {
        juce::String asked;
        std::vector<juce::String> used;
        juce::String result;
    };

    // A free name is returned as asked. Otherwise a trailing number in brackets is split off and
    // counted up until the name is free: "Bass(3)" tries 4, which is taken, then 5. Empty brackets
    // count as zero, leading zeros are dropped, and brackets with no text before them or with
    // non-digits inside are kept as part of the stem. Comparison is case-sensitive, and a huge
    // number is capped at the largest 64-bit unsigned value.
    const std::vector<Case> cases {
        { "Pattern", {}, "Pattern" },
        { "Pattern", { "Pattern" }, "Pattern(1)" },
        { "Pattern(1)", { "Pattern", "Pattern(1)" }, "Pattern(2)" },
        { "Bass(3)", { "Bass(3)", "Bass(4)" }, "Bass(5)" },
        { "Lead (2)", { "Lead (2)" }, "Lead (3)" },
        { "Lead(2) ", { "Lead(2) " }, "Lead(3)" },
        { "(2)", { "(2)" }, "(2)(1)" },
        { "A(x)", { "A(x)" }, "A(x)(1)" },
        { "A()", { "A()" }, "A(1)" },
        { "pad", { "Pad" }, "pad" },
        { "007(007)", { "007(007)" }, "007(8)" },
        { "B(99999999999999999999999)", { "B(99999999999999999999999)" }, "B(18446744073709551615)" },
    };

    ScriptHarness harness;
    auto& context = harness.getContext();
    for (const auto& c : cases)
    {
        // Replaces the whole set, so names from one case cannot affect the next.
        context.usedNames = std::set<juce::String> (c.used.begin(), c.used.end());
        EXPECT_EQ (context.getNonexistentObjectName (c.asked), c.result) << c.asked;
        EXPECT_EQ (context.usedNames.count (c.result), 1u);
    }

    // Each result is recorded, and every run starts with no names used.
    context.usedNames.clear();
    EXPECT_EQ (context.getNonexistentObjectName ("Pattern"), "Pattern");
    EXPECT_EQ (context.getNonexistentObjectName ("Pattern"), "Pattern(1)");
    EXPECT_EQ (context.getNonexistentObjectName ("Pattern(1)"), "Pattern(2)");

    registerProbe (harness);
    // Conversion trims '  Drums ' before the name is looked up, so it collides with the first and
    // becomes Drums(1).
    ASSERT_TRUE (harness.runScript ("console.log(new Probe('Drums').name, new Probe('  Drums ').name);\n"));
    ASSERT_TRUE (harness.runScript ("console.log(new Probe('Drums').name);\n"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "Drums Drums(1)", "Drums" }));
}

TEST (Binding, CollectedAndDestroyedObjectsAreDeleted)
{
    // Held by pointer so that the context can be destroyed before the last check.
    auto harness = std::make_unique<ScriptHarness>();
    registerProbe (*harness);

    // A run makes a million wrapped objects and keeps none: the collector must
    // delete what it frees as the loop goes.
    ASSERT_TRUE (harness->runScript ("let p; for (let i = 0; i < 1000000; ++i) p = new Probe();\n"
                                     "globalThis.kept = [new Probe(), new Probe()];\n"));
    harness->takeLines();
    // Of 1,000,002 probes made, fewer than half may remain, which needs collection during the
    // loop. The lower bound covers the two held by globalThis.kept.
    EXPECT_LT (Probe::live.load(), 500000);
    EXPECT_GE (Probe::live.load(), 2);

    // Destroying the context deletes every object a wrapper still owns.
    harness.reset();
    EXPECT_EQ (Probe::live.load(), 0);
}

TEST (Binding, ContextsKeepSeparateRegistries)
{
    // Both contexts are alive at once, so anything registered in the first could show up in the
    // second if the registry were shared.
    ScriptHarness first, second;
    registerProbe (first);
    ASSERT_TRUE (first.runScript ("console.log(typeof Probe, new Probe().id);\n"));
    ASSERT_TRUE (second.runScript ("console.log(typeof Probe);\n"));
    EXPECT_EQ (first.takeTexts(), (std::vector<std::string> { "function 4294967293" }));
    EXPECT_EQ (second.takeTexts(), (std::vector<std::string> { "undefined" }));

    auto* firstGraph = binding::Registry::find (first.getContext().isolate)->findClass (binding::typeTagOf<js::Graph>());
    auto* secondGraph = binding::Registry::find (second.getContext().isolate)->findClass (binding::typeTagOf<js::Graph>());
    // Without the null checks, one failed lookup would still make the two pointers differ and the
    // final comparison pass.
    ASSERT_NE (firstGraph, nullptr);
    ASSERT_NE (secondGraph, nullptr);
    EXPECT_NE (firstGraph, secondGraph);
}

TEST (Binding, NoCppExceptionCrossesIntoTheEngine)
{
    ScriptHarness harness;
    {
        auto& context = harness.getContext();
        js::Context::Scope scope (context);
        auto* isolate = context.isolate;

        // Registers Probe under another name, in a harness where registerProbe has not been
        // called. Its methods throw one kind of exception each: ScriptError and ScriptTypeError
        // become real Error and TypeError objects, other exceptions become plain strings with
        // their message, and a thrown int, having no message, becomes "unknown exception".
        binding::Class<Probe> thrower (isolate, "Thrower");
        thrower.inherit<js::ObjectBase>()
            .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new Probe (info); })
            .method ("alloc", [] (Probe&) { throw std::bad_alloc(); })
            .method ("osc", [] (Probe&) { throw juce::OSCFormatError ("OSC format error: address string cannot be empty."); })
            .method ("other", [] (Probe&) { throw 42; })
            .method ("script", [] (Probe&) { throw binding::ScriptError ("own check"); })
            .method ("type", [] (Probe&) { throw binding::ScriptTypeError ("argument types do not match"); });
        scope.engineContext->Global()
            ->Set (scope.engineContext, binding::toV8String (isolate, "Thrower"),
                   thrower.finish()->GetFunction (scope.engineContext).ToLocalChecked())
            .Check();
    }

    ASSERT_TRUE (harness.runScript (std::string (probeHelper) + R"(
        const t = new Thrower();
        for (const m of ["alloc", "osc", "other", "script", "type"]) console.log(outcome(() => t[m]()));
    )"));
    // The text "std::bad_alloc" is what libstdc++ and libc++ report; the C++ standard leaves the
    // wording to the library.
    EXPECT_EQ (harness.takeTexts(),
               (std::vector<std::string> { "string:std::bad_alloc", "string:OSC format error: address string cannot be empty.",
                                           "string:unknown exception", "Error:own check",
                                           "TypeError:argument types do not match" }));
}

TEST (Binding, NodeAndChannelValuesOnlyPassThroughScripts)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (std::string (probeHelper) + R"(
        import * as k from "korvane";
        console.log(typeof korvane.NodeAndChannel, "NodeAndChannel" in k, outcome(() => new korvane.NodeAndChannel()));
    )"));
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "function false string:NodeAndChannel has no constructor" }));

    // By value: each conversion makes a new wrapper owning a copy.
    auto& context = harness.getContext();
    // The conversions below create V8 values outside any script run, so the context has to be
    // entered by hand.
    js::Context::Scope scope (context);
    auto* isolate = context.isolate;
    const js::NodeAndChannel endpoint { 4294967293u, 4096 };
    const auto value = binding::toJS (isolate, endpoint);
    EXPECT_EQ (binding::fromJS<js::NodeAndChannel> (isolate, value), endpoint);
    // Comparing handles compares object identity, so two conversions of equal endpoints give
    // different objects, although each converts back to the same value.
    EXPECT_NE (value, binding::toJS (isolate, endpoint));
    // Called directly from C++, a failed conversion arrives as a BindingError; only a call made
    // from script turns it into a thrown script value.
    EXPECT_THROW (binding::fromJS<js::NodeAndChannel> (isolate, v8::Number::New (isolate, 1)), binding::BindingError);
}
