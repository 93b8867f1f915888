#pragma once

#include "graph/korvane_AudioProcessorGraphBase.h"
#include "processors/korvane_ScriptAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>

namespace soul::patch
{
class SOULPatchAudioProcessor;
}

namespace korvane
{
namespace scripting::js
{
class Context;
}

class ProcessorUnitGraph;
class ScriptOSCProcessor;
class ScriptSOULProcessor;

// The root object of every instance of the system: it owns the loggers, the
// script engine context and the outer processing graph with the script
// processors, and everything one instance needs around them.
class PluginProcessor : public juce::AudioProcessor, public ScriptAudioProcessorListener
{
public:
    PluginProcessor();
    ~PluginProcessor() override;

    // Ids of the outer graph's boundary nodes.
    static constexpr AudioProcessorGraph::NodeID audioInputNodeId = 12289;
    static constexpr AudioProcessorGraph::NodeID audioOutputNodeId = 12290;
    static constexpr AudioProcessorGraph::NodeID midiInputNodeId = 12291;
    static constexpr AudioProcessorGraph::NodeID midiOutputNodeId = 12292;

    const juce::String getName() const override { return "Korvane"; }
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    scripting::js::Context& getContext() noexcept { return *context; }

    // The OSC processor of the outer graph; none before the first prepareToPlay.
    ScriptOSCProcessor* getOSCProcessor() const noexcept;

    // The SOUL processor of the outer graph; none before the first prepareToPlay.
    ScriptSOULProcessor* getSOULProcessor() const noexcept;

    // The node of the current unit graph whose SOUL patch unit plays instance;
    // none when there is no unit graph or no such unit. The counted node keeps
    // the unit alive after the lock is released.
    AudioProcessorGraph::Node::Ptr getSOULPatchProcessorUnit (soul::patch::SOULPatchAudioProcessor* instance);

    // Fills info from the host's play head, or with 120 bpm in 4/4 when it gives
    // no position, and passes it to the script processors of the outer graph.
    void updateCurrentTimeInfoFromHost (juce::AudioPlayHead::CurrentPositionInfo& info);

    void scriptWillChange (ScriptAudioProcessor* processor) override;
    void scriptDidChange (ScriptAudioProcessor* processor, const std::function<void()>& addSounds) override;

    // Script and system log ("korvane") and the log of SOUL patches ("soul"). Both
    // discard messages until a console attaches its own sink.
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::logger> soulLogger;
    std::unique_ptr<scripting::js::Context> context;
    std::unique_ptr<AudioProcessorGraphBase> graph;
    AudioProcessorGraph::Node::Ptr mainProcessorNode;
    AudioProcessorGraph::Node::Ptr oscProcessorNode;
    AudioProcessorGraph::Node::Ptr soulProcessorNode;

    // The unit graph that plays, set and read under the pending-graph lock.
    juce::CriticalSection pendingGraphLock;
    ProcessorUnitGraph* currentUnitGraph = nullptr;
    juce::MidiKeyboardState keyboardState;
    juce::MidiKeyboardState outputKeyboardState;
    juce::AudioPlayHead::CurrentPositionInfo positionInfo;

private:
    static BusesProperties makeBuses();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginProcessor)
};
} // namespace korvane
