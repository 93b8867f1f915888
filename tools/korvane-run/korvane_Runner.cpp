// korvane-run: runs a main script the way the main script processor does, with
// no display, sound card or network, and prints what the script logs.

#include "core/korvane_PluginProcessor.h"
#include "script/korvane_Context.h"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace
{
const char* const usage = "usage: korvane-run [--again FILE]... MAIN.js\n";

struct Options
{
    juce::File mainScript;
    std::vector<juce::File> again;
};

bool parseArguments (int argc, char** argv, Options& options)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--again")
        {
            if (++i >= argc)
                return false;
            options.again.push_back (cwd.getChildFile (argv[i]));
        }
        else if (argument.rfind ("--", 0) == 0 || options.mainScript != juce::File())
        {
            return false;
        }
        else
        {
            options.mainScript = cwd.getChildFile (argv[i]);
        }
    }
    return options.mainScript != juce::File();
}

// Prints every message as "[level] message" on standard output.
class PrintingSink : public spdlog::sinks::base_sink<std::mutex>
{
protected:
    void sink_it_ (const spdlog::details::log_msg& msg) override
    {
        std::string text (msg.payload.data(), msg.payload.size());
        while (! text.empty() && text.back() == '\n')
            text.pop_back();

        const auto level = spdlog::level::to_string_view (msg.level);
        std::fprintf (stdout, "[%.*s] %s\n", (int) level.size(), level.data(), text.c_str());
        std::fflush (stdout);
    }

    void flush_() override { std::fflush (stdout); }
};

// Runs the main script and waits for the run to end. A failed run calls nothing
// back, so the end of a run is the parse pool going idle.
bool runOnce (korvane::scripting::js::Context& context, const juce::File& mainScript, std::vector<uint32_t>& patternIds,
              bool clearModuleCache)
{
    std::atomic<bool> succeeded { false };
    context.parse (mainScript, patternIds, clearModuleCache, [&succeeded] { succeeded = true; });
    context.waitUntilIdle (60000);
    return succeeded;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parseArguments (argc, argv, options))
    {
        std::fputs (usage, stderr);
        return 2;
    }

    korvane::PluginProcessor processor;
    processor.logger->sinks().push_back (std::make_shared<PrintingSink>());

    std::vector<uint32_t> patternIds;
    auto& context = processor.getContext();

    // The first run after a script is set clears the module cache; later runs of
    // an edited file keep it.
    bool succeeded = runOnce (context, options.mainScript, patternIds, true);
    for (const auto& next : options.again)
    {
        if (! next.copyFileTo (options.mainScript))
        {
            std::fprintf (stderr, "cannot copy %s over %s\n", next.getFullPathName().toRawUTF8(),
                          options.mainScript.getFullPathName().toRawUTF8());
            return 2;
        }
        succeeded = runOnce (context, options.mainScript, patternIds, false);
    }

    return succeeded ? 0 : 1;
}
