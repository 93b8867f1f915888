/*
 * Tests the Pattern class as scripts create, change and add it and as the host reads it back.
 * Tables of script statements cover the options, the properties and the global add and get. One
 * test goes the other way: it finds an added pattern by its id in the context and reads its fields
 * and callbacks through C++, counting allocations for the reads done on the audio thread. The last
 * test calls a script function from within host callback contexts, where patterns and graph
 * objects must be refused.
 */
#include "graph/korvane_OSCReceiverProcessorUnit.h"
#include "processors/korvane_ScriptSynthesiser.h"
#include "processors/korvane_ScriptSynthesiserVoice.h"
#include "script/korvane_Context.h"
#include "script/korvane_Pattern.h"
#include "support/korvane_AllocationCounter.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

using namespace korvane::scripting;
using korvane::test::OutcomeCase;
using korvane::test::ScriptHarness;

namespace
{
// Puts the fields on one line in a fixed order, so a single string covers all the defaults. The
// last word is the type of run, "undefined" while no callback is set. f and g are two different
// functions, which lets a case tell which of two aliases won.
const char* const describePattern = R"(
    const { Pattern } = korvane;
    globalThis.describe = (p) => [p.name, p.cycle, p.oneShot, p.reversed, p.offset, p.keyRange.join("-"),
                                  p.velocityRange.join("-"), p.clockMultiplier, p.mutable, typeof p.run].join(" ");
    const f = () => 1, g = () => 2;
)";
} // namespace

// The cases share one harness and so one set of taken names, which makes their order matter: the
// second default pattern is Pattern(1), and 'Lead' is used twice in one case, so the next is
// Lead(2). Adding or moving a case that creates a named pattern shifts the numbers after it.
TEST (Pattern, DefaultsAndOptions)
{
    // Ranges are sorted, clamped to 0-127 and cut to two values; a single value gives the full
    // range. The clock multiplier is held between 1/32 = 0.03125 and 32, and NaN gives 1. Where
    // two aliases are passed, multiplier beats clockMultiplier, resequence beats mutable and
    // sequence beats run. The offset drops its fraction, so -2.7 gives -2. Passing oneShot leaves
    // cycle true. Unlike name, which turns a number into an empty string, the other options throw
    // on a wrong kind.
    const std::vector<OutcomeCase> cases {
        { "return describe(new Pattern())", "ok:Pattern true false false 0 0-127 0-127 1 true undefined" },
        { "return describe(new Pattern())", "ok:Pattern(1) true false false 0 0-127 0-127 1 true undefined" },
        { "return new Pattern('  Lead  ', { cycle: false }).name + ' ' + new Pattern('Lead').cycle", "ok:Lead true" },
        { "return new Pattern('Lead').name", "ok:Lead(2)" },
        { "return new Pattern(42).name", "ok:Pattern(2)" },
        { "return new Pattern({ name: 5 }).name === ''", "ok:true" },
        { "return describe(new Pattern({ name: 'Keys', cycle: false, reversed: true, offset: -2.7 }))",
          "ok:Keys false true true -2 0-127 0-127 1 true undefined" },
        { "return new Pattern({ keyRange: [100, 20] }).keyRange.join()", "ok:20,100" },
        { "return new Pattern({ keyRange: [-5, 300] }).keyRange.join()", "ok:0,127" },
        { "return new Pattern({ keyRange: [60] }).keyRange.join()", "ok:0,127" },
        { "return new Pattern({ keyRange: [1, 2, 3] }).keyRange.join()", "ok:1,2" },
        { "return new Pattern({ velocityRange: [90, 10] }).velocityRange.join()", "ok:10,90" },
        { "return new Pattern({ clockMultiplier: 100 }).clockMultiplier", "ok:32" },
        { "return new Pattern({ clockMultiplier: 0 }).clockMultiplier", "ok:0.03125" },
        { "return new Pattern({ clockMultiplier: -Infinity }).multiplier", "ok:0.03125" },
        { "return new Pattern({ clockMultiplier: 2, multiplier: 4 }).clockMultiplier", "ok:4" },
        { "return new Pattern({ clockMultiplier: NaN }).clockMultiplier", "ok:1" },
        { "return new Pattern({ mutable: false, resequence: true }).mutable", "ok:true" },
        { "return new Pattern({ resequence: false }).mutable", "ok:false" },
        { "return new Pattern({ run: f, sequence: g }).run === g", "ok:true" },
        { "return new Pattern({ arrange: f }).loop === f", "ok:true" },
        { "return new Pattern({ oneShot: true }).cycle", "ok:true" },
        { "return typeof new Pattern([1, 2]).name", "ok:string" },
        { "new Pattern({ cycle: 1 })", "string:expected Boolean, typeof=number" },
        { "new Pattern({ offset: '1' })", "string:expected Number, typeof=string" },
        { "new Pattern({ keyRange: 5 })", "string:expected Array, typeof=number" },
        { "new Pattern({ keyRange: [1, 'a'] })", "string:expected Number, typeof=string" },
        { "new Pattern({ clockMultiplier: '2' })", "string:expected Number, typeof=string" },
        { "new Pattern({ run: 5 })", "string:expected Function, typeof=number" },
        { "new Pattern({ noteOn: null })", "string:expected Function, typeof=object" },
        { "new Pattern({ get cycle() { throw new Error('getter'); } })", "Error:getter" },
        // A refused pattern takes no name.
        { "new Pattern('Solo'); try { new Pattern({ name: 'Solo', cycle: 1 }); } catch (e) {} return new Pattern('Solo').name",
          "ok:Solo(1)" },
        { "return Pattern()", "string:Pattern must be called with new" },
    };

    ScriptHarness harness;
    korvane::test::expectOutcomes (harness, describePattern, cases);
}

TEST (Pattern, PropertiesAndAliases)
{
    // All cases work on the same p, so a case can check that a refused value changed nothing:
    // after p.run = null throws, p.run is still f, and cycle stays false after the 1. Here oneShot
    // can be set and is the opposite of cycle, unlike in the constructor. An offset of 2 ** 31
    // wraps to -2147483648 as a 32-bit integer. Setting name is ignored without an error.
    const std::vector<OutcomeCase> cases {
        { "p.clockMultiplier = 2; return p.multiplier", "ok:2" },
        { "p.multiplier = 1000; return p.clockMultiplier", "ok:32" },
        { "p.multiplier = NaN; return p.clockMultiplier", "ok:1" },
        { "p.run = f; return [p.arrange, p.loop, p.sequence].every((x) => x === f)", "ok:true" },
        { "p.run = null", "string:expected Function, typeof=object" },
        { "return p.run === f", "ok:true" },
        { "p.oneShot = true; return p.cycle", "ok:false" },
        { "p.cycle = 1", "string:expected Boolean, typeof=number" },
        { "return p.cycle", "ok:false" },
        { "p.resequence = false; return p.mutable", "ok:false" },
        { "p.keyRange = [7]; return p.keyRange.join()", "ok:0,127" },
        { "p.keyRange = [50, 40]; return p.keyRange.join()", "ok:40,50" },
        { "p.offset = 2 ** 31; return p.offset", "ok:-2147483648" },
        { "p.name = 'x'; return p.name", "ok:Pattern" },
        { "return p.noteOff", "ok" },
        { "p.noteOff = g; p.ended = f; return p.noteOff === g && p.ended === f", "ok:true" },
        { "const a = p.id; return a === p.id && a === 4294967293", "ok:true" },
    };

    ScriptHarness harness;
    korvane::test::expectOutcomes (harness, std::string (describePattern) + "const p = new Pattern();", cases);
}

TEST (Pattern, HostReadsFieldsAndCallbacksOfTheCurrentGraph)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (R"(
        const p = new korvane.Pattern({ keyRange: [40, 50], velocityRange: [1, 2], clockMultiplier: 0.5, cycle: false,
                                        reversed: true, offset: 3, mutable: false, loop: () => [] });
        globalThis.id = korvane.add(p);
        korvane.add(new korvane.Pattern());
    )"));

    // Ids count down: p was made first and has 4294967293, the second pattern has one less. The
    // list is in rising order of ids, not in the order of adding.
    ASSERT_EQ (harness.patternIds, (std::vector<uint32_t> { 4294967292u, 4294967293u }));
    auto& context = harness.getContext();
    auto* pattern = context.getPattern (4294967293u);
    ASSERT_NE (pattern, nullptr);
    // An id that no pattern has gives null, so callers must check the result.
    EXPECT_EQ (context.getPattern (12345u), nullptr);

    // getCallback returns engine handles, which need the entered context for as long as they are
    // used.
    js::Context::Scope scope (context);
    EXPECT_EQ (pattern->getName(), std::optional<std::string> ("Pattern"));
    // Both ends of the range belong to it: 40 and 50 are inside, 51 is not.
    EXPECT_TRUE (pattern->getKeys().contains (40) && pattern->getKeys().contains (50) && ! pattern->getKeys().contains (51));
    EXPECT_EQ (pattern->getVelocities().low, 1);
    EXPECT_EQ (pattern->getVelocities().high, 2);
    EXPECT_EQ (pattern->getClockMultiplier(), 0.5);
    EXPECT_FALSE (pattern->shouldCycle());
    EXPECT_TRUE (pattern->isReversed());
    EXPECT_EQ (pattern->getOffset(), 3);
    EXPECT_FALSE (pattern->getMutable());
    // The script set this function under the alias `loop`; the host finds it as "run". A callback
    // that is not set and a name that does not exist both give an empty handle.
    EXPECT_FALSE (pattern->getCallback (context.isolate, "run").IsEmpty());
    EXPECT_TRUE (pattern->getCallback (context.isolate, "advanced").IsEmpty());
    EXPECT_TRUE (pattern->getCallback (context.isolate, "no such callback").IsEmpty());

    // What the voice reads on the audio thread allocates nothing, also for the
    // longest callback name.
    korvane::test::AllocationCounter counter;
    const auto keys = pattern->getKeys();
    const auto multiplier = pattern->getClockMultiplier();
    // At 22 characters this name would outgrow the small buffer of some standard libraries'
    // strings, so a lookup that copied it into a std::string could allocate and be counted.
    const auto callback = pattern->getCallback (context.isolate, "channelPressureChanged");
    EXPECT_EQ (counter.count(), 0u);
    EXPECT_EQ (keys.low, 40);
    EXPECT_EQ (multiplier, 0.5);
    EXPECT_TRUE (callback.IsEmpty());
}

TEST (Pattern, GlobalObjectAddsAndGetsRealPatterns)
{
    // The order matters again: p is added by the first case, so get finds it in the second and the
    // third is refused as a copy. Looking up q before it is added gives nothing and does not get
    // in the way of adding it. An unknown id gives undefined, not an error.
    const std::vector<OutcomeCase> cases {
        { "return korvane.add(p) === p.id", "ok:true" },
        { "return korvane.get(p.id) === p", "ok:true" },
        { "korvane.add(p)", "Error:Cannot add two copies of the same object" },
        { "return korvane.get(p.id + 1)", "ok" },
        { "const q = new korvane.Pattern(); korvane.get(q.id); return korvane.add(q) === q.id", "ok:true" },
        { "korvane.add(new korvane.Note())", "string:expected Pattern, typeof=object" },
        { "korvane.Pattern = 1", "Error:korvane.Pattern is readonly." },
        { "return korvane.Pattern === Pattern && typeof korvane.Pattern", "ok:function" },
        { "korvane.Step = {}", "Error:korvane.Step is readonly." },
    };

    ScriptHarness harness;
    korvane::test::expectOutcomes (harness, "const { Pattern } = korvane; const p = new Pattern();", cases);
}

TEST (Pattern, PatternsAndUnitsAreRefusedInsideHostCallbacks)
{
    ScriptHarness harness;
    // The script calls make itself once while it loads, which shows that all four objects can be
    // made outside a callback.
    ASSERT_TRUE (harness.runScript (std::string (ScriptHarness::outcomeFunction) + R"(
        globalThis.make = () => console.log([outcome(() => { new korvane.Pattern(); }),
                                             outcome(() => { new korvane.GraphNode(); }),
                                             outcome(() => { new korvane.AudioUnit('u'); }),
                                             outcome(() => { new korvane.Note(); })].join(" | "));
        make();
    )"));

    EXPECT_TRUE (harness.callGlobalWith<korvane::ScriptSynthesiserVoice::CallbackContext> ("make"));
    EXPECT_TRUE (harness.callGlobalWith<korvane::OSCReceiverProcessorUnit::CallbackContext> ("make"));
    EXPECT_TRUE (harness.callGlobalWith<korvane::ScriptSynthesiser::CallbackContext> ("make"));
    // Called without a callback context again, to show that the refusal ends with the callback and
    // leaves nothing behind.
    EXPECT_TRUE (harness.callGlobal ("make"));

    // An AudioUnit is refused under the name GraphNode. A Note can still be made, since callbacks
    // need messages for their steps.
    const std::string refused = "Error:Pattern objects cannot be created in this context... | "
                                "Error:GraphNode objects cannot be created in this context... | "
                                "Error:GraphNode objects cannot be created in this context... | ok";
    // Five lines: one from loading the script, one for each of the three callback contexts, and
    // one from the plain call at the end.
    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "ok | ok | ok | ok", refused, refused, refused, "ok | ok | ok | ok" }));
}
