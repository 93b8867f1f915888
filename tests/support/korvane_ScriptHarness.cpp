/*
 * Runs scripts in a real plugin processor and collects what they log, so that tests can compare
 * lines or outcomes. Scripts are written to a folder of the harness's own, run through the context
 * and waited for until it is idle; sinks on the two loggers hold the lines until a take call
 * empties them. Direct calls of global functions skip the run queue and enter the engine on the
 * calling thread.
 */
#include "support/korvane_ScriptHarness.h"

#include "processors/korvane_ScriptSynthesiserVoice.h"
#include "script/korvane_PatternContext.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>

namespace korvane::test
{
const int TestCallbackContext::EmbedderDataIndex = EmbedderData::next_index();

// The base class holds `mutex_` while it calls sink_it_, so take() locks the same mutex to
// exchange the lines while other threads log.
class ScriptHarness::Sink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<LogLine> take()
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return std::exchange (lines, {});
    }

protected:
    void sink_it_ (const spdlog::details::log_msg& msg) override
    {
        const auto level = spdlog::level::to_string_view (msg.level);
        // The message only views its text, which may be gone after this call, so both parts are
        // copied into strings.
        lines.push_back ({ std::string (level.data(), level.size()), std::string (msg.payload.data(), msg.payload.size()) });
    }

    void flush_() override {}

private:
    std::vector<LogLine> lines;
};

ScriptHarness::ScriptHarness (Limits limits)
{
    // The counter is shared by all harnesses in the process, so two alive at once never write to
    // the same folder.
    static std::atomic<int> counter { 0 };
    folder = juce::File (testRoot().string()).getChildFile ("scripts-" + juce::String (++counter));
    folder.createDirectory();
    mainScript = folder.getChildFile ("main.js");

    sink = std::make_shared<Sink>();
    processor = std::make_unique<PluginProcessor>();
    processor->logger->sinks().push_back (sink);
    soulSink = std::make_shared<Sink>();
    processor->soulLogger->sinks().push_back (soulSink);

    if (limits == Limits::relaxed)
    {
        getContext().timeoutThread->timeLimit = 60000;
        getContext().executionProcess->timeoutScale = 100.0;
    }
}

ScriptHarness::~ScriptHarness()
{
    // The processor goes first, so that it no longer exists when its script files are deleted.
    processor.reset();
    folder.deleteRecursively();
}

juce::File ScriptHarness::write (const std::string& relativePath, const std::string& content)
{
    auto file = folder.getChildFile (relativePath);
    file.getParentDirectory().createDirectory();
    file.replaceWithText (content);
    return file;
}

bool ScriptHarness::run (const juce::File& script, bool clearModuleCache)
{
    std::atomic<bool> succeeded { false };
    // The callback holds a reference to the local flag, so this function must not return before
    // the run is over. The wait of 120 s is twice the relaxed run limit. Without the callback the
    // flag stays false.
    getContext().parse (script, patternIds, clearModuleCache, [&succeeded] { succeeded = true; });
    getContext().waitUntilIdle (120000);
    return succeeded;
}

bool ScriptHarness::runScript (const std::string& source, bool clearModuleCache)
{
    mainScript.replaceWithText (source);
    return run (mainScript, clearModuleCache);
}

std::ostream& operator<< (std::ostream& out, const LogLine& line)
{
    return out << "[" << line.level << "] " << line.text;
}

std::vector<LogLine> ScriptHarness::takeLines (bool waitForRuns)
{
    if (waitForRuns)
        getContext().waitUntilIdle (120000);
    return sink->take();
}

std::vector<LogLine> ScriptHarness::takeSoulLines()
{
    return soulSink->take();
}

std::vector<std::string> ScriptHarness::takeTexts()
{
    std::vector<std::string> texts;
    for (auto& line : takeLines())
        texts.push_back (line.text);
    return texts;
}

bool ScriptHarness::callGlobal (const std::string& name)
{
    TestCallbackContext callbackContext;
    return callGlobal (name, TestCallbackContext::EmbedderDataIndex, callbackContext, {});
}

// The scope has to be entered before any V8 handle is made, and it covers the arguments and the
// call. A missing global or one that is not a function gives false before `makeArguments` runs. A
// function that returns undefined still counts as called, since only an empty result means
// failure.
bool ScriptHarness::callGlobal (const std::string& name, int slot, EmbedderData& callbackContext,
                                const ArgumentMaker& makeArguments)
{
    auto& context = getContext();
    scripting::js::Context::Scope scope (context);
    auto* isolate = context.isolate;
    auto engineContext = scope.engineContext;

    v8::Local<v8::Value> function;
    if (! engineContext->Global()->Get (engineContext, v8::String::NewFromUtf8 (isolate, name.c_str()).ToLocalChecked()).ToLocal (&function)
        || ! function->IsFunction())
        return false;

    auto arguments = makeArguments ? makeArguments (isolate) : std::vector<v8::Local<v8::Value>>();
    auto result = context.callFunction (slot, callbackContext, function.As<v8::Function>(), engineContext->Global(),
                                        (int) arguments.size(), arguments.data());
    return ! result.IsEmpty();
}

bool ScriptHarness::callWithPatternContext (const std::string& name, scripting::js::PatternContext& patternContext)
{
    std::unique_ptr<scripting::js::PatternContext::ScriptObject> argument;
    const auto called = callGlobalWith<ScriptSynthesiserVoice::CallbackContext> (name, [&] (v8::Isolate* isolate) {
        argument = std::make_unique<scripting::js::PatternContext::ScriptObject> (isolate, patternContext);
        return std::vector<v8::Local<v8::Value>> { argument->get() };
    });

    // The argument stays null when the function was not found. Otherwise it outlives the scope of
    // the call, so a new scope is entered to release its script object.
    if (argument != nullptr)
    {
        scripting::js::Context::Scope scope (getContext());
        argument.reset();
    }
    return called;
}

// TypeError is tested first because it is also an Error; a RangeError comes out as "Error:" and
// its message. Throwing 3 gives "number:3", and returning 3 gives "ok:3".
const char* const ScriptHarness::outcomeFunction = R"(
globalThis.outcome = function (body) {
    let result;
    try {
        result = body();
    } catch (e) {
        if (e instanceof TypeError) return "TypeError:" + e.message;
        if (e instanceof Error) return "Error:" + e.message;
        return typeof e + ":" + e;
    }
    return result === undefined ? "ok" : "ok:" + result;
};
)";

std::vector<std::string> ScriptHarness::outcomes (const std::string& prelude, const std::vector<std::string>& statements)
{
    std::string script = std::string (outcomeFunction) + prelude + "\n";
    // Each statement becomes the body of its own function, so its `return` and local names stay
    // inside it. The line break before the closing brace keeps a trailing // comment from
    // swallowing it.
    for (const auto& statement : statements)
        script += "console.log(outcome(() => { " + statement + "\n}));\n";

    // A failed run leaves its error report as the only text.
    runScript (script);
    return takeTexts();
}

void expectOutcomes (ScriptHarness& harness, const std::string& prelude, const std::vector<OutcomeCase>& cases)
{
    std::vector<std::string> statements;
    for (const auto& c : cases)
        statements.push_back (c.statement);

    const auto results = harness.outcomes (prelude, statements);
    // Stops here on a different count, as the loop indexes both lists together. The first text is
    // shown because after a failed run it is the error report.
    ASSERT_EQ (results.size(), cases.size()) << (results.empty() ? std::string() : results.front());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ (results[i], cases[i].expected) << cases[i].statement;
}
} // namespace korvane::test
