#include "script/korvane_Context.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

#include <algorithm>

using korvane::test::LogLine;
using korvane::test::ScriptHarness;

namespace
{
const LogLine outOfMemory { "error", "script stopped: out of memory (limit 1024 MB)" };
const LogLine terminated { "warning", "execution terminated" };

bool has (const std::vector<LogLine>& lines, const LogLine& line)
{
    return std::find (lines.begin(), lines.end(), line) != lines.end();
}

size_t usedHeapBytes (korvane::scripting::js::Context& context)
{
    korvane::scripting::js::Context::Scope scope (context);
    v8::HeapStatistics statistics;
    context.isolate->GetHeapStatistics (&statistics);
    return statistics.used_heap_size();
}

constexpr size_t MB = 1024 * 1024;
const char* const fillHeap = "const a = []; for (;;) a.push(new Array(1 << 16).fill(0.5));";
} // namespace

// A script that fills the heap is stopped, in a run and in a callback; the
// engine goes on, and the collector takes back what the script held.
TEST (MemoryLimits, AScriptThatFillsTheHeapIsStoppedAndItsMemoryComesBack)
{
    ScriptHarness harness;
    auto& context = harness.getContext();
    // This test is about the heap limit, not the run limit.
    context.timeoutThread->timeLimit = -1;

    EXPECT_FALSE (harness.runScript (fillHeap));
    auto lines = harness.takeLines();
    EXPECT_TRUE (has (lines, outOfMemory));
    EXPECT_TRUE (has (lines, terminated));

    ASSERT_TRUE (harness.runScript (std::string ("korvane.Settings.executionTimeout = 600000;\n"
                                                 "globalThis.fill = () => { ")
                                    + fillHeap + " };\nglobalThis.ok = () => 1;\n"));
    EXPECT_FALSE (harness.callGlobal ("fill"));
    EXPECT_TRUE (harness.callGlobal ("ok"));
    lines = harness.takeLines();
    EXPECT_EQ (std::count (lines.begin(), lines.end(), outOfMemory), 1);
    EXPECT_TRUE (has (lines, terminated));

    // The next run works normally, again and again.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_TRUE (harness.runScript ("console.log('fine');\n"));
        EXPECT_EQ (harness.takeLines(), (std::vector<LogLine> { { "info", "fine" } }));
    }
    EXPECT_LT (usedHeapBytes (context), 64 * MB);
}

// Buffers beyond the budget fail with a RangeError the script catches; the
// budget comes back once the buffers are garbage.
TEST (MemoryLimits, BuffersBeyondTheBudgetThrowARangeError)
{
    ScriptHarness harness;
    auto& allocator = *harness.getContext().arrayBufferAllocator;

    EXPECT_TRUE (harness.runScript (R"(
        const report = (what, f) => { try { f(); console.log(what, "ok"); } catch (e) { console.log(what, e.name, e.message); } };
        report("8 GB", () => new ArrayBuffer(8 * 1024 * 1024 * 1024));
        const kept = [];
        report("many", () => { for (;;) kept.push(new Uint8Array(64 * 1024 * 1024)); });
        console.log(kept.length);
        report("one more", () => new ArrayBuffer(64 * 1024 * 1024));
        kept.length = 0;
        report("after letting go", () => new ArrayBuffer(512 * 1024 * 1024));
    )"));

    EXPECT_EQ (harness.takeTexts(), (std::vector<std::string> { "8 GB RangeError Array buffer allocation failed",
                                                                "many RangeError Array buffer allocation failed", "16",
                                                                "one more RangeError Array buffer allocation failed",
                                                                "after letting go ok" }));

    ASSERT_TRUE (harness.runScript ("console.log('fine');\n"));
    EXPECT_LT (allocator.getBytesInUse(), allocator.getBudget() / 2);
}
