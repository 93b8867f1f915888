#include "korvane_RenderSession.h"

#include "processors/korvane_ScriptMidiMessage.h"
#include "script/korvane_Context.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvane
{
class RenderSession::Listener : public ScriptAudioProcessorListener
{
public:
    explicit Listener (PluginProcessor& p) : processor (p) {}

    void scriptWillChange (ScriptAudioProcessor* source) override { processor.scriptWillChange (source); }

    void scriptDidChange (ScriptAudioProcessor* source, const std::function<void()>& addSounds) override
    {
        processor.scriptDidChange (source, addSounds);
        soundsAdded = true;
    }

    PluginProcessor& processor;
    bool soundsAdded = false;
};

namespace
{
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
} // namespace

std::string RenderSession::OutputEvent::line() const
{
    juce::MidiMessage carried;
    ScriptMidiMessage::Data data;
    if (! ScriptMidiMessage::decode (message, carried, data))
        return fmt::format ("@{} - {}", sample, hex (message.getRawData(), message.getRawDataSize()));

    auto text = fmt::format ("@{} {} {}", sample, data.getSourceId(), hex (carried.getRawData(), carried.getRawDataSize()));
    for (const auto& [key, value] : data.getValues())
    {
        text += " " + key + "=";
        if (auto* flag = std::get_if<bool> (&value))
            text += *flag ? "true" : "false";
        else if (auto* integer = std::get_if<std::int64_t> (&value))
            text += std::to_string (*integer);
        else if (auto* number = std::get_if<float> (&value))
            text += fmt::format ("{}", *number);
        else
            text += std::get<std::string> (value);
    }
    return text;
}

bool RenderSession::parseInputEvent (const std::string& text, InputEvent& event)
{
    const auto colon = text.find (':');
    if (colon == std::string::npos || colon == 0)
        return false;

    char* end = nullptr;
    event.sample = std::strtoll (text.c_str(), &end, 10);
    if (end != text.c_str() + colon || event.sample < 0)
        return false;

    const auto digits = text.substr (colon + 1);
    if (digits.empty() || digits.size() % 2 != 0 || digits.find_first_not_of ("0123456789abcdefABCDEF") != std::string::npos)
        return false;

    std::vector<juce::uint8> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back ((juce::uint8) std::stoi (digits.substr (i, 2), nullptr, 16));

    event.message = juce::MidiMessage (bytes.data(), (int) bytes.size());
    return true;
}

RenderSession::RenderSession (PluginProcessor& p, Settings s) : processor (p), settings (s)
{
    // The outer graph gives the script engine its OSC processor.
    processor.setRateAndBufferSizeDetails (settings.sampleRate, settings.blockSize);
    processor.prepareToPlay (settings.sampleRate, settings.blockSize);

    script = std::make_unique<ScriptAudioProcessor> (&processor.getContext(), juce::File(), nullptr);
    listener = std::make_unique<Listener> (processor);
    script->addListener (listener.get());
    script->setPlayConfigDetails (0, 0, settings.sampleRate, settings.blockSize);
    script->prepareToPlay (settings.sampleRate, settings.blockSize);

    positionInfo.resetToDefault();
    positionInfo.bpm = settings.bpm;
    positionInfo.timeSigNumerator = 4;
    positionInfo.timeSigDenominator = 4;

    buffer.setSize (1, settings.blockSize);
    midi.ensureSize (8192);
}

RenderSession::~RenderSession()
{
    script->removeListener (listener.get());
    processor.getContext().waitUntilIdle (120000);
}

void RenderSession::renderBlock (int numSamples)
{
    buffer.setSize (1, numSamples, false, false, true);
    script->setCurrentPositionInfo (positionInfo);
    script->processBlock (buffer, midi);
}

bool RenderSession::start (const juce::File& mainScript)
{
    auto& context = processor.getContext();
    script->setFile (mainScript);

    for (;;)
    {
        midi.clear();
        renderBlock (settings.blockSize);
        if (listener->soundsAdded)
            return true;

        // A run that ended without handing anything over in the next block failed.
        if (context.waitUntilIdle (0))
        {
            midi.clear();
            renderBlock (settings.blockSize);
            return listener->soundsAdded;
        }

        juce::Thread::sleep (1);
    }
}

std::vector<RenderSession::OutputEvent> RenderSession::render (int64_t numSamples, const std::vector<InputEvent>& events,
                                                               const std::function<int()>& nextBlockSize)
{
    auto sorted = events;
    std::stable_sort (sorted.begin(), sorted.end(), [] (const InputEvent& a, const InputEvent& b) { return a.sample < b.sample; });
    auto next = sorted.begin();

    std::vector<OutputEvent> output;
    const auto end = position + numSamples;

    while (position < end)
    {
        const auto wanted = nextBlockSize ? juce::jmax (1, nextBlockSize()) : settings.blockSize;
        const auto blockLength = (int) std::min<int64_t> (wanted, end - position);

        midi.clear();
        for (; next != sorted.end() && next->sample < position + blockLength; ++next)
            if (next->sample >= position)
                midi.addEvent (next->message, (int) (next->sample - position));

        renderBlock (blockLength);

        for (const auto metadata : midi)
            output.push_back ({ position + metadata.samplePosition, metadata.getMessage() });

        position += blockLength;
    }

    return output;
}
} // namespace korvane
