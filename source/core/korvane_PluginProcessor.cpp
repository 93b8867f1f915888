#include "core/korvane_PluginProcessor.h"

#include "core/korvane_GoogleAnalyticsDestination.h"
#include "core/korvane_Icons.h"
#include "core/korvane_ProcessorScriptChangedJob.h"
#include "core/korvane_PropertiesFiles.h"
#include "editor/korvane_PluginEditor.h"
#include "graph/korvane_ProcessorUnit.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"

#include <juce_analytics/juce_analytics.h>
#include <spdlog/sinks/null_sink.h>

namespace korvane
{
namespace
{
constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;

// Room for the held-back MIDI of pending blocks: a plain message is a few bytes
// plus the buffer's own 6 bytes of position and size.
constexpr int heldMidiBytes = PluginProcessor::maxHeldMidiEvents * 16;
} // namespace

juce::AudioProcessor::BusesProperties PluginProcessor::makeBuses()
{
    // The plug-in is a MIDI effect without audio buses.
    BusesProperties buses;
    if (isPluginBuild)
        return buses;

    // Sixteen stereo outputs, of which only the first is enabled by default.
    buses.addBus (false, "Master", juce::AudioChannelSet::stereo(), true);
    for (int pair = 1; pair < 16; ++pair)
        buses.addBus (false, "Output " + juce::String (pair * 2 + 1) + "-" + juce::String (pair * 2 + 2),
                      juce::AudioChannelSet::stereo(), false);
    return buses;
}

PluginProcessor::PluginProcessor()
    : juce::AudioProcessor (makeBuses()),
      propertiesFiles (std::make_unique<PropertiesFiles>()),
      graph (std::make_unique<AudioProcessorGraphBase>()),
      levelMeter (new LevelMeter())
{
    positionInfo.resetToDefault();
    heldMidi.ensureSize ((size_t) heldMidiBytes);
    mergedMidi.ensureSize ((size_t) heldMidiBytes * 2);

    auto discard = std::make_shared<spdlog::sinks::null_sink_mt>();
    logger = std::make_shared<spdlog::logger> ("korvane", discard);
    soulLogger = std::make_shared<spdlog::logger> ("soul", discard);
    logger->set_level (spdlog::level::trace);
    soulLogger->set_level (spdlog::level::trace);

    graphChangedUpdater = std::make_unique<GraphChangedUpdater> (*this);
    context = std::make_unique<scripting::js::Context> (*this);

    setProject (Project::create ("Untitled", juce::File()));
    commandManager = std::make_unique<juce::ApplicationCommandManager>();

    registerAnalytics();
}

PluginProcessor::~PluginProcessor()
{
    // A running job uses the pending-graph lock and the graph, which are
    // destroyed before the pool would be: stop it first.
    jobPool.removeAllJobs (true, -1);

    graphChangedUpdater->cancelPendingUpdate();
    consoleClearRequest.cancelPendingUpdate();
    Icons::deleteInstance();

    if (auto* analytics = juce::Analytics::getInstance())
        analytics->logEvent ("shutdown", juce::StringPairArray());

    if (auto* script = getMainScriptProcessor())
        script->removeListener (this);

    if (project != nullptr)
        project->removeListener (this);
}

void PluginProcessor::registerAnalytics()
{
    auto& analytics = *juce::Analytics::getInstance();
    analytics.setUserId ("anonymous");
    juce::StringPairArray properties (true);
    properties.set ("group", "beta");
    analytics.setUserProperties (properties);

    // Off unless the user's settings name where the events go: then one
    // destination serves the whole process, so each event is sent once.
    static std::atomic<bool> registered { false };
    if (! registered.load())
    {
        auto* settings = getAppProperties();
        const auto endpoint = settings != nullptr ? settings->getValue (analyticsEndpointKey).trim() : juce::String();
        const auto propertyId = settings != nullptr ? settings->getValue (analyticsPropertyIdKey).trim() : juce::String();
        const juce::URL url (endpoint);

        if (endpoint.isNotEmpty() && propertyId.isNotEmpty() && url.isWellFormed()
            && (endpoint.startsWithIgnoreCase ("http://") || endpoint.startsWithIgnoreCase ("https://"))
            && ! registered.exchange (true))
            analytics.addDestination (new GoogleAnalyticsDestination (url, propertyId, GoogleAnalyticsDestination::defaultUnsentEventsFile()));
    }

    juce::StringPairArray parameters;
    parameters.set ("version", Project::korvaneVersion);
    analytics.logEvent ("startup", parameters);
}

//==============================================================================
juce::AudioProcessorEditor* PluginProcessor::createEditor()
{
    return new PluginEditor (*this);
}

bool PluginProcessor::isMidiEffect() const
{
    return isPluginBuild;
}

bool PluginProcessor::hasEditor() const
{
    return true;
}

void PluginProcessor::getStateInformation (juce::MemoryBlock&)
{
}

void PluginProcessor::setStateInformation (const void*, int)
{
}

bool PluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (isPluginBuild)
        return true;

    if (layouts.outputBuses.isEmpty())
        return false;

    const auto main = layouts.getMainOutputChannelSet();
    return main == juce::AudioChannelSet::mono() || main == juce::AudioChannelSet::stereo();
}

//==============================================================================
void PluginProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    // A job still holding the old script processor must not finish into the new
    // configuration.
    jobPool.removeAllJobs (true, -1);

    updateCurrentTimeInfoFromHost (positionInfo);

    graph->setPlayConfigDetails (getTotalNumInputChannels(), getTotalNumOutputChannels(), sampleRate, samplesPerBlock);
    graph->prepareToPlay (sampleRate, samplesPerBlock);

    if (auto* script = getMainScriptProcessor())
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

    graph->buildRenderingSequence();

    if (auto* script = getMainScriptProcessor())
        script->addListener (this);

    mainTargetItemChangedInternal (project.get(), true);

    keyboardState.reset();
    outputKeyboardState.reset();

    levelMeter->setSampleRate (sampleRate);

    graphChangedUpdater->cancelPendingUpdate();

    std::unique_ptr<juce::AudioProcessor> dropped;
    {
        const juce::ScopedLock sl (pendingGraphLock);
        dropped = std::move (pendingGraph);
    }

    heldMidi.clear();
    numHeldMidiEvents = 0;
}

void PluginProcessor::releaseResources()
{
    graph->releaseResources();
}

void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    const AudioProcessorGraph::ScopedRenderingThread renderingThread;
    const auto numSamples = buffer.getNumSamples();

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, numSamples);

    keyboardState.processNextMidiBuffer (midi, 0, numSamples, true);

    if (isScriptChangePending())
    {
        // The graph does not run, but what arrived reaches it once it does, so
        // that no note-off is lost.
        for (const auto metadata : midi)
        {
            const auto bytes = heldMidi.data.size() + metadata.numBytes + 6;
            if (numHeldMidiEvents < maxHeldMidiEvents && bytes <= heldMidiBytes)
            {
                heldMidi.addEvent (metadata.data, metadata.numBytes, 0);
                ++numHeldMidiEvents;
            }
            else
            {
                droppedMidiEvents.fetch_add (1);
            }
        }
        return;
    }

    if (mainProcessorNode != nullptr)
    {
        const juce::ScopedTryLock sl (pendingGraphLock);
        if (sl.isLocked() && pendingGraph != nullptr)
            swapUnitGraph();
    }

    if (numHeldMidiEvents > 0)
    {
        mergedMidi.clear();
        mergedMidi.addEvents (heldMidi, 0, -1, 0);
        mergedMidi.addEvents (midi, 0, -1, 0);
        midi.swapWith (mergedMidi);
        heldMidi.clear();
        numHeldMidiEvents = 0;
    }

    updateCurrentTimeInfoFromHost (positionInfo);
    graph->processBlock (buffer, midi);

    if (! isPluginBuild)
    {
        const auto numMain = juce::jmin (getChannelCountOfBus (false, 0), buffer.getNumChannels());
        if (numMain > 0)
        {
            juce::AudioBuffer<float> main (buffer.getArrayOfWritePointers(), numMain, numSamples);
            level.process (main);
            levelMeter->updateLevels (main);
        }
    }
}

void PluginProcessor::swapUnitGraph()
{
    // Called with pendingGraphLock held, on the audio thread.
    if (unitGraphNode != nullptr)
        graph->disconnectNode (unitGraphNode->nodeID);

    auto node = graph->addNode (std::move (pendingGraph));
    if (node == nullptr)
        return;

    const auto nodeId = node->nodeID;
    graph->addConnection ({ { mainProcessorNode->nodeID, midiChannel }, { nodeId, midiChannel } });
    graph->addConnection ({ { nodeId, midiChannel }, { midiOutputNodeId, midiChannel } });

    if (auto* units = dynamic_cast<AudioProcessorGraphBase*> (node->getProcessor()))
    {
        if (auto output = units->getIONode (AudioProcessorGraph::AudioGraphIOProcessor::audioOutput))
        {
            for (const auto& connection : units->getConnections())
            {
                if (connection.destination.nodeID != output->nodeID)
                    continue;

                const AudioProcessorGraph::Connection outer { { nodeId, connection.destination.channelIndex },
                                                              { audioOutputNodeId, connection.destination.channelIndex } };
                if (! graph->hasConnection (outer))
                    graph->addConnection (outer);
            }
        }

        std::set<scripting::js::Graph::Connection> fromMidiInput;
        {
            const juce::ScopedLock gl (context->graphLock);
            if (context->currentGraph != nullptr)
                fromMidiInput = context->currentGraph->midiConnections;
        }

        if (! fromMidiInput.empty())
        {
            graph->addConnection ({ { midiInputNodeId, midiChannel }, { nodeId, midiChannel } });
            for (const auto& connection : fromMidiInput)
                if (auto* unitNode = units->findNode (connection.destination.nodeID))
                    if (auto* unit = dynamic_cast<ProcessorUnit*> (unitNode->getProcessor()))
                        unit->midiInputConnected = true;
        }
    }

    if (unitGraphNode != nullptr)
    {
        graph->removeNode (unitGraphNode->nodeID);
        if (auto* old = dynamic_cast<AudioProcessorGraphBase*> (unitGraphNode->getProcessor()))
            old->releaseResources();
    }

    graph->buildRenderingSequence();

    // The previous unit graph goes to a thread that may take its time over it.
    graph->getReleaseQueue().push (std::exchange (unitGraphNode, node));

    graphChangedUpdater->cancelPendingUpdate();
    graphChangedUpdater->triggerAsyncUpdate();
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

//==============================================================================
void PluginProcessor::scriptWillChange (ScriptAudioProcessor*)
{
    consoleClearRequest.triggerAsyncUpdate();
}

void PluginProcessor::ConsoleClearRequest::handleAsyncUpdate()
{
    PluginEditor::clearConsoleOfActiveEditor (owner);
}

void PluginProcessor::scriptDidChange (ScriptAudioProcessor* source, const std::function<void()>& callback)
{
    bool held = false;
    for (const auto& node : graph->getNodes())
        held = held || node->getProcessor() == source;

    if (! held)
    {
        if (callback)
            callback();
        return;
    }

    jobPool.removeAllJobs (true, 5000);

    {
        // Dropped off the audio thread: a unit graph may take its time to go.
        const juce::ScopedLock sl (pendingGraphLock);
        graph->getReleaseQueue().push (std::move (pendingGraph));
    }

    // Generation 0 means "nothing pending".
    if (++lastScriptChangeGeneration == 0)
        ++lastScriptChangeGeneration;

    auto job = std::make_unique<ProcessorScriptChangedJob> (*this, lastScriptChangeGeneration, callback);
    if (unitGraphNode != nullptr)
    {
        if (auto* units = dynamic_cast<AudioProcessorGraph*> (unitGraphNode->getProcessor()))
            for (const auto& node : units->getNodes())
                if (dynamic_cast<SamplerProcessorUnit*> (node->getProcessor()) != nullptr)
                    job->samplerNodes.push_back (node);
    }

    scriptChangePending.store (lastScriptChangeGeneration);

    // Every job runs on the pool thread, the first one too: loading sounds has
    // no place on the audio thread, and the outputs stay silent until it is done.
    jobPool.addJob (job.release(), true);
}

bool PluginProcessor::waitUntilScriptChangeDone (int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (isScriptChangePending() || jobPool.getNumJobs() > 0)
    {
        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

//==============================================================================
void PluginProcessor::setProject (Project* newProject)
{
    std::unique_ptr<Project> owned (newProject);
    const juce::ScopedLock sl (getCallbackLock());

    if (project != nullptr)
    {
        project->removeListener (this);
        project.reset();
    }

    project = std::move (owned);

    if (project != nullptr)
    {
        project->removeListener (this);
        project->addListener (this);
        mainTargetItemChangedInternal (project.get(), false);
    }

    treeViewState.reset();
    documentListState.reset();
}

void PluginProcessor::mainTargetItemChanged (Project* changed)
{
    // The user chose a main target: it wins over one the host state restored.
    mainTargetId.reset();
    mainTargetItemChangedInternal (changed, false);
}

void PluginProcessor::mainTargetItemChangedInternal (Project* target, bool preparing)
{
    const juce::ScopedLock sl (getCallbackLock());

    // Called from prepareToPlay too, on whatever thread starts the device.
    consoleClearRequest.triggerAsyncUpdate();

    auto* script = getMainScriptProcessor();
    if (script == nullptr)
        return;

    Project::Item item (target, {});
    if (target != nullptr)
    {
        const auto mainGroup = target->getMainGroup();
        if (wrapperType != wrapperType_Standalone && mainTargetId.has_value())
            item = mainGroup.findItemWithId (*mainTargetId);
        else
            item = mainGroup.getMainTarget();
    }

    if (item.isValid())
        script->setFile (item.getFile());
    else if (! preparing)
        script->setFile (juce::File());
}

void PluginProcessor::fileRenamed (const juce::File&, const juce::File& newFile)
{
    if (project == nullptr)
        return;

    const auto item = project->getMainGroup().findItemForFile (newFile);
    if (item.isValid() && item.isScript())
        mainTargetItemChangedInternal (project.get(), false);
}

juce::Array<ProcessorUnit*> PluginProcessor::getProcessorUnits()
{
    juce::Array<ProcessorUnit*> units;
    const juce::ScopedLock sl (pendingGraphLock);

    if (unitGraphNode != nullptr)
        if (auto* unitGraph = dynamic_cast<AudioProcessorGraph*> (unitGraphNode->getProcessor()))
            for (const auto& node : unitGraph->getNodes())
                if (auto* unit = dynamic_cast<ProcessorUnit*> (node->getProcessor()))
                    units.add (unit);

    return units;
}

//==============================================================================
void PluginProcessor::addListener (PluginProcessorListener* listener)
{
    listeners.add (listener);
}

void PluginProcessor::removeListener (PluginProcessorListener* listener)
{
    listeners.remove (listener);
}

void PluginProcessor::GraphChangedUpdater::handleAsyncUpdate()
{
    owner.listeners.call ([this] (PluginProcessorListener& l) { l.processorGraphChanged (&owner); });
}

juce::PropertiesFile* PluginProcessor::getAppProperties()
{
    return propertiesFiles->getAppProperties();
}

juce::PropertiesFile* PluginProcessor::getProjectProperties (const juce::String& projectId)
{
    return propertiesFiles->getProjectProperties (projectId);
}

juce::RecentlyOpenedFilesList PluginProcessor::getRecentlyOpenedFilesList()
{
    return propertiesFiles->getRecentlyOpenedFilesList();
}

void PluginProcessor::addFileToRecentlyOpenedFilesList (const juce::File& file)
{
    propertiesFiles->addFileToRecentlyOpenedFilesList (file);
}

juce::File PluginProcessor::getMostRecentlyOpenedFile()
{
    return propertiesFiles->getMostRecentlyOpenedFile();
}

ScriptOSCProcessor* PluginProcessor::getOSCProcessor() const noexcept
{
    return oscProcessorNode != nullptr ? dynamic_cast<ScriptOSCProcessor*> (oscProcessorNode->getProcessor()) : nullptr;
}

ScriptAudioProcessor* PluginProcessor::getMainScriptProcessor() const noexcept
{
    return mainProcessorNode != nullptr ? dynamic_cast<ScriptAudioProcessor*> (mainProcessorNode->getProcessor()) : nullptr;
}
} // namespace korvane
