#include "core/korvane_PluginProcessor.h"

#include "processors/korvane_ScriptOSCProcessor.h"
#include "script/korvane_Context.h"

#include <spdlog/sinks/null_sink.h>

namespace korvane
{
juce::AudioProcessor::BusesProperties PluginProcessor::makeBuses()
{
    // Sixteen stereo outputs, of which only the first is enabled by default.
    BusesProperties buses;
    buses.addBus (false, "Master", juce::AudioChannelSet::stereo(), true);
    for (int pair = 1; pair < 16; ++pair)
        buses.addBus (false, "Output " + juce::String (pair * 2 + 1) + "-" + juce::String (pair * 2 + 2),
                      juce::AudioChannelSet::stereo(), false);
    return buses;
}

PluginProcessor::PluginProcessor() : juce::AudioProcessor (makeBuses())
{
    auto discard = std::make_shared<spdlog::sinks::null_sink_mt>();
    logger = std::make_shared<spdlog::logger> ("korvane", discard);
    soulLogger = std::make_shared<spdlog::logger> ("soul", discard);
    logger->set_level (spdlog::level::trace);
    soulLogger->set_level (spdlog::level::trace);

    context = std::make_unique<scripting::js::Context> (*this);
}

PluginProcessor::~PluginProcessor()
{
    oscProcessor.reset();
    context.reset();
}

void PluginProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    setRateAndBufferSizeDetails (sampleRate, samplesPerBlock);
    oscProcessor = std::make_unique<ScriptOSCProcessor> (context.get());
    oscProcessor->setRateAndBufferSizeDetails (sampleRate, samplesPerBlock);
}

ScriptOSCProcessor* PluginProcessor::getOSCProcessor() const noexcept
{
    return oscProcessor.get();
}

void PluginProcessor::scriptWillChange (ScriptAudioProcessor*)
{
}

void PluginProcessor::scriptDidChange (ScriptAudioProcessor*, const std::function<void()>& addSounds)
{
    // No graph node holds the script processor: its sounds are added at once.
    if (addSounds)
        addSounds();
}

void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}
} // namespace korvane
