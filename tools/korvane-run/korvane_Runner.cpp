// korvane-run: runs a main script the way the main script processor does, with
// no display, sound card or network, and prints what the script logs; with
// --render it also plays the script as a host would, with the unit graph the
// run built, through a real plug-in processor, and prints its MIDI output (and
// writes its audio with --wav).

#include "core/korvane_PluginProcessor.h"
#include "korvane_RenderSession.h"
#include "script/korvane_Context.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace
{
const char* const usage =
    "usage: korvane-run [--again FILE]... MAIN.js\n"
    "       korvane-run --render SECONDS [--rate HZ] [--block N] [--bpm BPM] [--event SAMPLE:HEX]... [--edit SAMPLE:FILE]...\n"
    "                   [--wav FILE] [--again FILE]... (MAIN.js | --project FILE.korvaneproj)\n";

struct Options
{
    juce::File mainScript;
    juce::File project;
    std::vector<juce::File> again;

    bool render = false;
    double seconds = 0.0;
    korvane::RenderSession::Settings settings;
    std::vector<korvane::RenderSession::InputEvent> events;
    std::vector<korvane::RenderSession::Edit> edits;
    juce::File wav;

    // An argument that is well formed but cannot be used: said instead of the usage.
    std::string error;
};

bool parseNumber (const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod (text, &end);
    return end != text && *end == '\0';
}

bool parseArguments (int argc, char** argv, Options& options)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const auto* value = (argument.rfind ("--", 0) == 0 && i + 1 < argc) ? argv[i + 1] : nullptr;
        double number = 0.0;

        if (argument == "--again" && value != nullptr)
        {
            options.again.push_back (cwd.getChildFile (value));
            ++i;
        }
        else if ((argument == "--render" || argument == "--rate" || argument == "--bpm") && value != nullptr
                 && parseNumber (value, number) && number > 0.0)
        {
            if (argument == "--render")
            {
                options.render = true;
                options.seconds = number;
            }
            else
            {
                (argument == "--rate" ? options.settings.sampleRate : options.settings.bpm) = number;
            }
            ++i;
        }
        else if (argument == "--block" && value != nullptr && parseNumber (value, number) && number >= 1.0
                 && number == (double) (int) number)
        {
            options.settings.blockSize = (int) number;
            ++i;
        }
        else if (argument == "--wav" && value != nullptr)
        {
            options.wav = cwd.getChildFile (value);
            ++i;
        }
        else if (argument == "--event" && value != nullptr)
        {
            korvane::RenderSession::InputEvent event;
            if (! korvane::RenderSession::parseInputEvent (value, event, &options.error))
                return false;
            options.events.push_back (std::move (event));
            ++i;
        }
        else if (argument == "--edit" && value != nullptr)
        {
            korvane::RenderSession::Edit edit;
            if (! korvane::RenderSession::parseEdit (value, cwd, edit))
                return false;

            // An edit that cannot be made must not pass for one that was.
            if (! edit.file.existsAsFile() || ! juce::FileInputStream (edit.file).openedOk())
            {
                options.error = "cannot read " + edit.file.getFullPathName().toStdString();
                return false;
            }
            options.edits.push_back (std::move (edit));
            ++i;
        }
        else if (argument == "--project" && value != nullptr && options.project == juce::File())
        {
            options.project = cwd.getChildFile (value);
            ++i;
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

    // Events, edits, projects and the audio file belong to rendering.
    if (! options.render
        && (! options.events.empty() || ! options.edits.empty() || options.wav != juce::File() || options.project != juce::File()))
        return false;

    // A project plays its own main target; --again runs need a main script.
    if (options.project != juce::File())
        return options.mainScript == juce::File() && options.again.empty();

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

// Copies each --again file over the main script in turn and runs it, keeping
// imported modules; the main script gets its own text back at the end. The exit
// code of the last run, or that of `succeeded` when there is none.
int runAgain (korvane::PluginProcessor& processor, const Options& options, std::vector<uint32_t>& patternIds, bool succeeded)
{
    if (options.again.empty())
        return succeeded ? 0 : 1;

    juce::MemoryBlock original;
    if (! options.mainScript.loadFileAsData (original))
    {
        std::fprintf (stderr, "cannot read %s\n", options.mainScript.getFullPathName().toRawUTF8());
        return 2;
    }

    auto& context = processor.getContext();
    int result = 0;
    for (const auto& next : options.again)
    {
        if (! next.copyFileTo (options.mainScript))
        {
            std::fprintf (stderr, "cannot copy %s over %s\n", next.getFullPathName().toRawUTF8(),
                          options.mainScript.getFullPathName().toRawUTF8());
            result = 2;
            break;
        }
        succeeded = runOnce (context, options.mainScript, patternIds, false);
    }

    if (! options.mainScript.replaceWithData (original.getData(), original.getSize()))
    {
        std::fprintf (stderr, "cannot restore %s\n", options.mainScript.getFullPathName().toRawUTF8());
        return 2;
    }
    return result != 0 ? result : (succeeded ? 0 : 1);
}

int runScripts (korvane::PluginProcessor& processor, const Options& options)
{
    std::vector<uint32_t> patternIds;

    // The first run after a script is set clears the module cache; later runs of
    // an edited file keep it.
    const bool succeeded = runOnce (processor.getContext(), options.mainScript, patternIds, true);
    return runAgain (processor, options, patternIds, succeeded);
}

int renderScript (korvane::PluginProcessor& processor, const Options& options)
{
    {
        korvane::RenderSession session (processor, options.settings);

        // The main output pair, as 32-bit float stereo.
        std::unique_ptr<juce::AudioFormatWriter> writer;
        if (options.wav != juce::File())
        {
            options.wav.deleteFile();
            auto stream = options.wav.createOutputStream();
            if (stream != nullptr)
                writer.reset (juce::WavAudioFormat().createWriterFor (stream.get(), options.settings.sampleRate, 2, 32, {}, 0));
            if (writer == nullptr)
            {
                std::fprintf (stderr, "cannot write %s\n", options.wav.getFullPathName().toRawUTF8());
                return 2;
            }
            stream.release(); // the writer owns it now
            session.setAudioSink ([&writer] (const juce::AudioBuffer<float>& stereo, int numSamples) {
                writer->writeFromAudioSampleBuffer (stereo, 0, numSamples);
            });
        }

        // A failure says what failed; a failed run has said so through the log.
        const auto sayFailure = [&session] {
            const auto message = session.getFailureMessage();
            if (message.isNotEmpty())
                std::fprintf (stderr, "%s\n", message.toRawUTF8());
            return session.getFailure() == korvane::RenderSession::Failure::editNotMade ? 2 : 1;
        };

        if (! session.start (options.project != juce::File() ? options.project : options.mainScript))
            return sayFailure();

        // Edits overwrite the played script; it gets its own text back afterwards.
        const auto played = session.getPlayedScript();
        juce::MemoryBlock original;
        if (! options.edits.empty() && ! played.loadFileAsData (original))
        {
            std::fprintf (stderr, "cannot read %s\n", played.getFullPathName().toRawUTF8());
            return 2;
        }

        const auto total = (int64_t) std::llround (options.seconds * options.settings.sampleRate);
        const auto output = session.render (total, options.events, {}, options.edits);

        // What the callbacks logged is written before the MIDI lines, whenever
        // the log pool gets to it.
        int failed = 0;
        if (session.getFailure() != korvane::RenderSession::Failure::none)
        {
            failed = sayFailure();
        }
        else if (! processor.getContext().waitUntilIdle (options.settings.waitLimitMs))
        {
            std::fprintf (stderr, "the script's log lines were not written within %d s\n", options.settings.waitLimitMs / 1000);
            failed = 1;
        }

        if (failed == 0)
            for (const auto& event : output)
                std::printf ("%s\n", event.line().c_str());

        std::fflush (stdout);

        if (! options.edits.empty() && ! played.replaceWithData (original.getData(), original.getSize()))
        {
            std::fprintf (stderr, "cannot restore %s\n", played.getFullPathName().toRawUTF8());
            return 2;
        }
        if (failed != 0)
            return failed;
    }

    // Runs after the rendering, once its script processor is gone.
    std::vector<uint32_t> patternIds;
    return runAgain (processor, options, patternIds, true);
}
} // namespace

int main (int argc, char** argv)
{
    // The processor's command manager brings up the framework's desktop, which
    // opens an X display (":0" when DISPLAY is unset). A display name that
    // cannot be parsed fails before any connection is tried: this runner
    // never touches a display.
    setenv ("DISPLAY", "none", 1);

    Options options;
    if (! parseArguments (argc, argv, options))
    {
        if (options.error.empty())
            std::fputs (usage, stderr);
        else
            std::fprintf (stderr, "%s\n", options.error.c_str());
        return 2;
    }

    korvane::PluginProcessor processor;
    processor.logger->sinks().push_back (std::make_shared<PrintingSink>());

    return options.render ? renderScript (processor, options) : runScripts (processor, options);
}
