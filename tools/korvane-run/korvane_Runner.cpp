// korvane-run: runs a main script the way the main script processor does, with
// no display, sound card or network, and prints what the script logs; with
// --render it also plays the script as a host would and prints its MIDI output.

#include "core/korvane_PluginProcessor.h"
#include "processors/korvane_ScriptAudioProcessor.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "script/korvane_Context.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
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
    "       korvane-run --render SECONDS [--rate HZ] [--block N] [--bpm BPM] [--event SAMPLE:HEX]... MAIN.js\n";

struct Event
{
    int64_t sample;
    juce::MidiMessage message;
};

struct Options
{
    juce::File mainScript;
    std::vector<juce::File> again;

    bool render = false;
    double seconds = 0.0;
    double rate = 44100.0;
    int block = 512;
    double bpm = 120.0;
    std::vector<Event> events;
};

bool parseNumber (const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod (text, &end);
    return end != text && *end == '\0';
}

// SAMPLE:HEX, for example 1000:903c64.
bool parseEvent (const std::string& text, Event& event)
{
    const auto colon = text.find (':');
    if (colon == std::string::npos || colon == 0)
        return false;

    char* end = nullptr;
    event.sample = std::strtoll (text.c_str(), &end, 10);
    if (end != text.c_str() + colon || event.sample < 0)
        return false;

    const auto hex = text.substr (colon + 1);
    if (hex.empty() || hex.size() % 2 != 0 || hex.find_first_not_of ("0123456789abcdefABCDEF") != std::string::npos)
        return false;

    std::vector<juce::uint8> bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back ((juce::uint8) std::stoi (hex.substr (i, 2), nullptr, 16));

    event.message = juce::MidiMessage (bytes.data(), (int) bytes.size());
    return true;
}

bool parseArguments (int argc, char** argv, Options& options)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const auto value = [&] { return ++i < argc ? argv[i] : nullptr; };

        if (argument == "--again")
        {
            const auto* file = value();
            if (file == nullptr)
                return false;
            options.again.push_back (cwd.getChildFile (file));
        }
        else if (argument == "--render" || argument == "--rate" || argument == "--bpm")
        {
            const auto* text = value();
            double number = 0.0;
            if (text == nullptr || ! parseNumber (text, number) || number <= 0.0)
                return false;
            (argument == "--render" ? options.seconds : argument == "--rate" ? options.rate : options.bpm) = number;
            options.render = options.render || argument == "--render";
        }
        else if (argument == "--block")
        {
            const auto* text = value();
            double number = 0.0;
            if (text == nullptr || ! parseNumber (text, number) || number < 1.0 || number != (int) number)
                return false;
            options.block = (int) number;
        }
        else if (argument == "--event")
        {
            const auto* text = value();
            Event event;
            if (text == nullptr || ! parseEvent (text, event))
                return false;
            options.events.push_back (std::move (event));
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

    if (! options.render && (! options.events.empty()))
        return false;
    if (options.render && ! options.again.empty())
        return false;

    std::stable_sort (options.events.begin(), options.events.end(),
                      [] (const Event& a, const Event& b) { return a.sample < b.sample; });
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

int runScripts (korvane::PluginProcessor& processor, const Options& options)
{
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

//==============================================================================
// Hands a finished run to the plug-in processor, which (holding no graph node of
// this script processor) adds the sounds at once, and notes that it did.
class RenderListener : public korvane::ScriptAudioProcessorListener
{
public:
    explicit RenderListener (korvane::PluginProcessor& p) : processor (p) {}

    void scriptWillChange (korvane::ScriptAudioProcessor* source) override { processor.scriptWillChange (source); }

    void scriptDidChange (korvane::ScriptAudioProcessor* source, const std::function<void()>& addSounds) override
    {
        processor.scriptDidChange (source, addSounds);
        soundsAdded = true;
    }

    korvane::PluginProcessor& processor;
    bool soundsAdded = false;
};

std::string hex (const juce::uint8* bytes, int size)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < size; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

void printEvent (int64_t sample, const juce::MidiMessage& wrapped)
{
    juce::MidiMessage carried;
    korvane::ScriptMidiMessage::Data data;
    if (! korvane::ScriptMidiMessage::decode (wrapped, carried, data))
    {
        std::printf ("@%lld - %s\n", (long long) sample, hex (wrapped.getRawData(), wrapped.getRawDataSize()).c_str());
        return;
    }

    std::string line = fmt::format ("@{} {} {}", sample, data.getSourceId(), hex (carried.getRawData(), carried.getRawDataSize()));
    for (const auto& [key, value] : data.getValues())
    {
        line += " " + key + "=";
        if (auto* flag = std::get_if<bool> (&value))
            line += *flag ? "true" : "false";
        else if (auto* integer = std::get_if<std::int64_t> (&value))
            line += std::to_string (*integer);
        else if (auto* number = std::get_if<float> (&value))
            line += fmt::format ("{}", *number);
        else
            line += std::get<std::string> (value);
    }
    std::printf ("%s\n", line.c_str());
}

int renderScript (korvane::PluginProcessor& processor, const Options& options)
{
    auto& context = processor.getContext();

    // The outer graph gives the script engine its OSC processor.
    processor.setRateAndBufferSizeDetails (options.rate, options.block);
    processor.prepareToPlay (options.rate, options.block);

    korvane::ScriptAudioProcessor script (&context, juce::File(), nullptr);
    RenderListener listener (processor);
    script.addListener (&listener);
    script.setPlayConfigDetails (0, 0, options.rate, options.block);
    script.prepareToPlay (options.rate, options.block);

    juce::AudioPlayHead::CurrentPositionInfo position;
    position.resetToDefault();
    position.bpm = options.bpm;
    position.timeSigNumerator = 4;
    position.timeSigDenominator = 4;

    juce::AudioBuffer<float> buffer (1, options.block);
    juce::MidiBuffer midi;

    const auto renderBlock = [&] (int numSamples) {
        buffer.setSize (1, numSamples, false, false, true);
        script.setCurrentPositionInfo (position);
        script.processBlock (buffer, midi);
    };

    // Silent blocks, not counted, until the first run has ended and its sounds
    // are in place. A failed run never hands anything over.
    script.setFile (options.mainScript);
    for (;;)
    {
        midi.clear();
        renderBlock (options.block);
        if (listener.soundsAdded)
            break;

        if (context.waitUntilIdle (0))
        {
            midi.clear();
            renderBlock (options.block);
            if (! listener.soundsAdded)
                return 1;
            break;
        }
        juce::Thread::sleep (1);
    }

    const auto total = (int64_t) std::llround (options.seconds * options.rate);
    auto nextEvent = options.events.begin();

    for (int64_t start = 0; start < total; start += options.block)
    {
        const auto numSamples = (int) std::min<int64_t> (options.block, total - start);
        midi.clear();
        for (; nextEvent != options.events.end() && nextEvent->sample < start + numSamples; ++nextEvent)
            if (nextEvent->sample >= start)
                midi.addEvent (nextEvent->message, (int) (nextEvent->sample - start));

        renderBlock (numSamples);

        for (const auto metadata : midi)
            printEvent (start + metadata.samplePosition, metadata.getMessage());
    }

    std::fflush (stdout);
    context.waitUntilIdle (10000);
    return 0;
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

    return options.render ? renderScript (processor, options) : runScripts (processor, options);
}
