#pragma once

#include "core/korvane_PluginProcessor.h"
#include "script/korvane_Context.h"

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace korvane::scripting::js
{
class PatternContext;
}

namespace korvane::test
{
// One logged line: spdlog's level name and the message as written.
struct LogLine
{
    std::string level;
    std::string text;

    bool operator== (const LogLine& other) const { return level == other.level && text == other.text; }
};

std::ostream& operator<< (std::ostream& out, const LogLine& line);

// A processor with a script engine, a folder for script files and a sink that
// keeps every line the "korvane" logger writes.
class ScriptHarness
{
public:
    // A shared CI machine can stop a thread for longer than the product gives a
    // run (3000 ms) or a callback (5 ms by default). Tests that are not about
    // those limits get relaxed ones: runs 60 s, callbacks 100 times their
    // setting. Tests of the limits themselves ask for the product's.
    enum class Limits
    {
        relaxed,
        product
    };

    explicit ScriptHarness (Limits limits = Limits::relaxed);
    ~ScriptHarness();

    PluginProcessor& getProcessor() { return *processor; }
    scripting::js::Context& getContext() { return processor->getContext(); }
    const juce::File& getFolder() const { return folder; }

    // Writes a file below the harness folder (creating folders) and returns it.
    juce::File write (const std::string& relativePath, const std::string& content);

    // Runs a main script as the main script processor does and waits for the
    // run, and its log lines, to finish. True when the run succeeded.
    bool run (const juce::File& mainScript, bool clearModuleCache = true);

    // Writes `source` to main.js and runs it.
    bool runScript (const std::string& source, bool clearModuleCache = true);

    // The lines logged so far, after every queued run and log line has finished
    // (or at once, when `waitForRuns` is false).
    std::vector<LogLine> takeLines (bool waitForRuns = true);
    std::vector<std::string> takeTexts();

    // The lines the "soul" logger wrote so far (it writes at once).
    std::vector<LogLine> takeSoulLines();

    // Calls the global function `name` through the callback call sequence, as
    // an audio-thread caller does. False when it produced no result.
    bool callGlobal (const std::string& name);

    // Makes the arguments of a call, inside the call's scope.
    using ArgumentMaker = std::function<std::vector<v8::Local<v8::Value>> (v8::Isolate*)>;

    // callGlobal with the caller's own callback context type in its slot (for
    // example a pattern voice's) and arguments.
    template <class CallbackContextType>
    bool callGlobalWith (const std::string& name, const ArgumentMaker& makeArguments = {})
    {
        CallbackContextType callbackContext;
        return callGlobal (name, CallbackContextType::EmbedderDataIndex, callbackContext, makeArguments);
    }

    // Calls the global function `name` with a host-made pattern context as its
    // argument, as a pattern voice does: the script does not own the context,
    // and its script object is detached when the call returns.
    bool callWithPatternContext (const std::string& name, scripting::js::PatternContext& patternContext);

    // Runs `prelude`, then each statement (a function body) in one script, and
    // returns how each one ended: "ok", "ok:<returned value>", "Error:<message>",
    // "TypeError:<message>", or "<typeof>:<value>" for anything else thrown.
    std::vector<std::string> outcomes (const std::string& prelude, const std::vector<std::string>& statements);

    // The source of the global function `outcome (f)` that outcomes() uses.
    static const char* const outcomeFunction;

    std::vector<uint32_t> patternIds;

private:
    class Sink;

    bool callGlobal (const std::string& name, int slot, EmbedderData& callbackContext, const ArgumentMaker& makeArguments);

    juce::File folder;
    juce::File mainScript;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<Sink> soulSink;
    std::unique_ptr<PluginProcessor> processor;
};

// A statement (a function body) and how it must end, in the form outcomes() gives.
struct OutcomeCase
{
    std::string statement;
    std::string expected;
};

// Runs the statements after `prelude` in one script and checks each outcome.
void expectOutcomes (ScriptHarness& harness, const std::string& prelude, const std::vector<OutcomeCase>& cases);

// A callback context of the tests' own, standing in for an audio-thread caller.
class TestCallbackContext : public EmbedderData
{
public:
    static const int EmbedderDataIndex;
};
} // namespace korvane::test
