#include "core/korvane_PluginProcessor.h"

#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "processors/korvane_ScriptSOULProcessor.h"
#include "script/korvane_Context.h"

#include <spdlog/sinks/null_sink.h>

namespace korvane
{
namespace
{
constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;
} // namespace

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
    graph = std::make_unique<AudioProcessorGraphBase>();
    positionInfo.resetToDefault();

    auto discard = std::make_shared<spdlog::sinks::null_sink_mt>();
    logger = std::make_shared<spdlog::logger> ("korvane", discard);
    soulLogger = std::make_shared<spdlog::logger> ("soul", discard);
    logger->set_level (spdlog::level::trace);
    soulLogger->set_level (spdlog::level::trace);

    context = std::make_unique<scripting::js::Context> (*this);
}

PluginProcessor::~PluginProcessor()
{
    if (mainProcessorNode != nullptr)
        if (auto* script = dynamic_cast<ScriptAudioProcessor*> (mainProcessorNode->getProcessor()))
            script->removeListener (this);

    soulProcessorNode = nullptr;
    oscProcessorNode = nullptr;
    mainProcessorNode = nullptr;
    graph.reset();
    context.reset();
}

void PluginProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    updateCurrentTimeInfoFromHost (positionInfo);

    graph->setPlayConfigDetails (getTotalNumInputChannels(), getTotalNumOutputChannels(), sampleRate, samplesPerBlock);
    graph->prepareToPlay (sampleRate, samplesPerBlock);

    if (mainProcessorNode != nullptr)
        if (auto* script = dynamic_cast<ScriptAudioProcessor*> (mainProcessorNode->getProcessor()))
            script->removeListener (this);

    graph->clear();

    using IO = AudioProcessorGraph::AudioGraphIOProcessor;
    graph->addNode (std::make_unique<IO> (IO::audioInput), audioInputNodeId);
    graph->addNode (std::make_unique<IO> (IO::audioOutput), audioOutputNodeId);
    graph->addNode (std::make_unique<IO> (IO::midiInput), midiInputNodeId);
    graph->addNode (std::make_unique<IO> (IO::midiOutput), midiOutputNodeId);

    mainProcessorNode = graph->addNode (std::make_unique<ScriptAudioProcessor> (context.get(), juce::File(), &outputKeyboardState));
    graph->addConnection ({ { midiInputNodeId, midiChannel }, { mainProcessorNode->nodeID, midiChannel } });

    // The OSC processor takes no MIDI: the connection is refused.
    oscProcessorNode = graph->addNode (std::make_unique<ScriptOSCProcessor> (context.get()));
    graph->addConnection ({ { midiInputNodeId, midiChannel }, { oscProcessorNode->nodeID, midiChannel } });

    // Nor does the SOUL processor.
    soulProcessorNode = graph->addNode (std::make_unique<ScriptSOULProcessor> (context.get()));
    graph->addConnection ({ { midiInputNodeId, midiChannel }, { soulProcessorNode->nodeID, midiChannel } });

    graph->buildRenderingSequence();

    if (auto* script = dynamic_cast<ScriptAudioProcessor*> (mainProcessorNode->getProcessor()))
        script->addListener (this);

    keyboardState.reset();
    outputKeyboardState.reset();
}

void PluginProcessor::releaseResources()
{
    graph->releaseResources();
}

void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    const AudioProcessorGraph::ScopedRenderingThread renderingThread;

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, buffer.getNumSamples());

    keyboardState.processNextMidiBuffer (midi, 0, buffer.getNumSamples(), true);

    updateCurrentTimeInfoFromHost (positionInfo);
    graph->processBlock (buffer, midi);
}

ScriptOSCProcessor* PluginProcessor::getOSCProcessor() const noexcept
{
    return oscProcessorNode != nullptr ? dynamic_cast<ScriptOSCProcessor*> (oscProcessorNode->getProcessor()) : nullptr;
}

ScriptSOULProcessor* PluginProcessor::getSOULProcessor() const noexcept
{
    return soulProcessorNode != nullptr ? dynamic_cast<ScriptSOULProcessor*> (soulProcessorNode->getProcessor()) : nullptr;
}

AudioProcessorGraph::Node::Ptr PluginProcessor::getSOULPatchProcessorUnit (soul::patch::SOULPatchAudioProcessor* instance)
{
    const juce::ScopedLock sl (pendingGraphLock);
    if (currentUnitGraph == nullptr || instance == nullptr)
        return {};

    for (const auto& node : currentUnitGraph->getNodes())
        if (auto* unit = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
            if (unit->holdsInstance (instance))
                return node;
    return {};
}

void PluginProcessor::updateCurrentTimeInfoFromHost (juce::AudioPlayHead::CurrentPositionInfo& info)
{
    info.resetToDefault();
    info.bpm = 120.0;
    info.timeSigNumerator = 4;
    info.timeSigDenominator = 4;

    if (auto* playHead = getPlayHead())
    {
        if (const auto position = playHead->getPosition())
        {
            if (const auto bpm = position->getBpm())
                info.bpm = *bpm;
            if (const auto signature = position->getTimeSignature())
            {
                info.timeSigNumerator = signature->numerator;
                info.timeSigDenominator = signature->denominator;
            }
            info.timeInSamples = position->getTimeInSamples().orFallback (0);
            info.timeInSeconds = position->getTimeInSeconds().orFallback (0.0);
            info.ppqPosition = position->getPpqPosition().orFallback (0.0);
            info.ppqPositionOfLastBarStart = position->getPpqPositionOfLastBarStart().orFallback (0.0);
            info.isPlaying = position->getIsPlaying();
            info.isRecording = position->getIsRecording();
            info.isLooping = position->getIsLooping();
        }
    }

    for (const auto& node : graph->getNodes())
        if (auto* script = dynamic_cast<ScriptAudioProcessor*> (node->getProcessor()))
            script->setCurrentPositionInfo (info);
}

void PluginProcessor::scriptWillChange (ScriptAudioProcessor*)
{
    // The console is cleared here once an editor shows one.
}

void PluginProcessor::scriptDidChange (ScriptAudioProcessor*, const std::function<void()>& addSounds)
{
    // A script processor that no node of the outer graph holds gets its sounds at
    // once. For the graph's own one the script-change job will build the unit
    // graph first; until it exists, the sounds are added at once as well.
    if (addSounds)
        addSounds();
}
} // namespace korvane
