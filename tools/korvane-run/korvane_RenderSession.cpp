#include "korvane_RenderSession.h"

#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "processors/korvane_ScriptSOULProcessor.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"
#include "script/korvane_Sampler.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvane
{
class RenderSession::Listener : public ScriptAudioProcessorListener
{
public:
    explicit Listener (RenderSession& s) : session (s) {}

    void scriptWillChange (ScriptAudioProcessor* source) override { session.processor.scriptWillChange (source); }

    void scriptDidChange (ScriptAudioProcessor*, const std::function<void()>& addSounds) override
    {
        session.takeUnitGraph (addSounds);
        soundsAdded = true;
    }

    RenderSession& session;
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
    if (fromUnitGraph)
        return fmt::format ("@{} midi {}", sample, hex (message.getRawData(), message.getRawDataSize()));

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
    listener = std::make_unique<Listener> (*this);
    script->addListener (listener.get());
    script->setPlayConfigDetails (0, 0, settings.sampleRate, settings.blockSize);
    script->prepareToPlay (settings.sampleRate, settings.blockSize);

    positionInfo.resetToDefault();
    positionInfo.bpm = settings.bpm;
    positionInfo.timeSigNumerator = 4;
    positionInfo.timeSigDenominator = 4;

    buffer.setSize (1, settings.blockSize);
    stereo.setSize (2, settings.blockSize);
    midi.ensureSize (8192);
}

RenderSession::~RenderSession()
{
    script->removeListener (listener.get());
    processor.getContext().waitUntilIdle (120000);
    {
        const juce::ScopedLock sl (processor.pendingGraphLock);
        processor.currentUnitGraph = nullptr;
    }
    unitGraph.reset();
}

void RenderSession::takeUnitGraph (const std::function<void()>& addSounds)
{
    auto& context = processor.getContext();
    std::unique_ptr<ProcessorUnitGraph> graph;
    {
        scripting::js::Context::Scope scope (context);
        {
            const juce::ScopedLock sl (context.graphLock);
            if (context.currentGraph != nullptr)
            {
                graph = context.currentGraph->takeUnitGraph();
                if (graph == nullptr)
                    graph = context.currentGraph->createProcessor();
            }
        }

        // The previous run's SOUL patch units let go of their instances, so the
        // new units can take them.
        if (unitGraph != nullptr)
            for (const auto& node : unitGraph->getNodes())
                if (auto* soul = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
                    soul->setItem ({});

        if (graph != nullptr)
        {
            const auto units = context.getUnits();
            if (auto* soulProcessor = processor.getSOULProcessor())
            {
                for (const auto& node : graph->getNodes())
                {
                    if (auto* soul = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
                    {
                        const auto item = soulProcessor->getPluginInstance (juce::File (soul->patchFile), std::nullopt);
                        soul->setItem (item);
                        if (item != nullptr && item->getPatch() != nullptr && item->getPatch()->isPlayable())
                            soul->update();
                    }
                }
            }
            for (const auto& node : graph->getNodes())
                if (auto* sampler = dynamic_cast<SamplerProcessorUnit*> (node->getProcessor()))
                    if (const auto unit = units.find (sampler->unitId); unit != units.end())
                        if (auto* script = dynamic_cast<scripting::js::Sampler*> (unit->second))
                            sampler->loadSounds (script->getSounds(), processor.logger.get());
        }

        if (addSounds)
            addSounds();
    }

    if (graph != nullptr)
    {
        graph->buildRenderingSequence();
        unitAudio.setSize (juce::jmax (2, graph->getTotalNumInputChannels(), graph->getTotalNumOutputChannels()), settings.blockSize);
    }
    {
        const juce::ScopedLock sl (processor.pendingGraphLock);
        processor.currentUnitGraph = graph.get();
    }
    unitGraph = std::move (graph);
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

        // The unit graph plays the script processor's MIDI and replaces it by its own.
        stereo.setSize (2, blockLength, false, false, true);
        stereo.clear();
        if (unitGraph != nullptr)
        {
            unitAudio.setSize (unitAudio.getNumChannels(), blockLength, false, false, true);
            unitAudio.clear();
            unitGraph->processBlock (unitAudio, midi);

            for (const auto metadata : midi)
                output.push_back ({ position + metadata.samplePosition, metadata.getMessage(), true });

            for (int channel = 0; channel < juce::jmin (2, unitGraph->getTotalNumOutputChannels()); ++channel)
                stereo.copyFrom (channel, 0, unitAudio, channel, 0, blockLength);
        }
        if (audioSink)
            audioSink (stereo, blockLength);

        position += blockLength;
    }

    return output;
}
} // namespace korvane
