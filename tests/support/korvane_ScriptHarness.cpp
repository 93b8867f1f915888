#include "support/korvane_ScriptHarness.h"

#include "support/korvane_TestEnvironment.h"

#include <spdlog/sinks/base_sink.h>

#include <atomic>

namespace korvane::test
{
const int TestCallbackContext::EmbedderDataIndex = EmbedderData::next_index();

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
        lines.push_back ({ std::string (level.data(), level.size()), std::string (msg.payload.data(), msg.payload.size()) });
    }

    void flush_() override {}

private:
    std::vector<LogLine> lines;
};

ScriptHarness::ScriptHarness()
{
    static std::atomic<int> counter { 0 };
    folder = juce::File (testRoot().string()).getChildFile ("scripts-" + juce::String (++counter));
    folder.createDirectory();
    mainScript = folder.getChildFile ("main.js");

    sink = std::make_shared<Sink>();
    processor = std::make_unique<PluginProcessor>();
    processor->logger->sinks().push_back (sink);
}

ScriptHarness::~ScriptHarness()
{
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
    getContext().parse (script, patternIds, clearModuleCache, [&succeeded] { succeeded = true; });
    getContext().waitUntilIdle (30000);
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
        getContext().waitUntilIdle (30000);
    return sink->take();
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
    auto& context = getContext();
    scripting::js::Context::Scope scope (context);
    auto* isolate = context.isolate;
    auto engineContext = scope.engineContext;

    v8::Local<v8::Value> function;
    if (! engineContext->Global()->Get (engineContext, v8::String::NewFromUtf8 (isolate, name.c_str()).ToLocalChecked()).ToLocal (&function)
        || ! function->IsFunction())
        return false;

    auto result = context.callFunction<TestCallbackContext> (function.As<v8::Function>(), engineContext->Global(), 0, nullptr);
    return ! result.IsEmpty();
}
} // namespace korvane::test
