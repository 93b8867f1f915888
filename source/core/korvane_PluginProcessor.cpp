#include "core/korvane_PluginProcessor.h"

#include "core/korvane_ConsoleLog.h"
#include "core/korvane_GoogleAnalyticsDestination.h"
#include "core/korvane_Icons.h"
#include "core/korvane_LV2StateGuard.h"
#include "core/korvane_ProcessorScriptChangedJob.h"
#include "core/korvane_PropertiesFiles.h"
#include "core/korvane_XmlReader.h"
#include "graph/korvane_ProcessorUnit.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "processors/korvane_ScriptSOULProcessor.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"

#include <juce_analytics/juce_analytics.h>
#include <spdlog/sinks/dist_sink.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace korvane
{
namespace
{
constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;

// Moves a playing position on by numSamples at its own tempo: time, seconds,
// quarter notes, and the last bar start by the whole bars passed.
void advancePosition (juce::AudioPlayHead::CurrentPositionInfo& info, juce::int64 numSamples, double sampleRate)
{
    const auto seconds = (double) numSamples / sampleRate;
    info.timeInSamples += numSamples;
    info.timeInSeconds += seconds;

    if (! std::isfinite (info.bpm) || info.bpm <= 0.0)
        return;

    info.ppqPosition += seconds * info.bpm / 60.0;

    const auto barLength = info.timeSigDenominator > 0 ? 4.0 * info.timeSigNumerator / info.timeSigDenominator : 0.0;
    if (barLength > 0.0 && info.ppqPosition >= info.ppqPositionOfLastBarStart + barLength)
        info.ppqPositionOfLastBarStart += std::floor ((info.ppqPosition - info.ppqPositionOfLastBarStart) / barLength) * barLength;
}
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
      consoleLog (std::make_unique<ConsoleLog>()),
      propertiesFiles (std::make_unique<PropertiesFiles>()),
      graph (std::make_unique<AudioProcessorGraphBase>()),
      levelMeter (new LevelMeter())
{
    positionInfo.resetToDefault();
    MidiHold::reserveForMerging (mergedMidi);

    // Each logger writes into a distributing sink, which takes sinks in and out
    // safely while other threads log; the console's log is always among them.
    const auto distributing = [this] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        dist->add_sink (consoleLog->getSink());
        return dist;
    };
    logger = std::make_shared<spdlog::logger> ("korvane", distributing());
    soulLogger = std::make_shared<spdlog::logger> ("soul", distributing());
    logger->set_level (spdlog::level::trace);
    soulLogger->set_level (spdlog::level::trace);

    graphChangedUpdater = std::make_unique<GraphChangedUpdater> (*this);
    scriptChangeStarter.startThread();
    context = std::make_unique<scripting::js::Context> (*this);

    setProject (Project::create ("Untitled", juce::File()));
    commandManager = std::make_unique<juce::ApplicationCommandManager>();

    registerAnalytics();
}

PluginProcessor::~PluginProcessor()
{
    // A running job uses the pending-graph lock and the graph, which are
    // destroyed before the pool would be: stop it first, and what starts jobs
    // before it.
    scriptChangeStarter.stopThread (-1);
    jobPool.removeAllJobs (true, -1);

    graphChangedUpdater->cancelPendingUpdate();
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
    if (GoogleAnalyticsDestination::getNumLiveDestinations() == 0)
    {
        auto* settings = getAppProperties();
        const auto endpoint = settings != nullptr ? settings->getValue (analyticsEndpointKey).trim() : juce::String();
        const auto propertyId = settings != nullptr ? settings->getValue (analyticsPropertyIdKey).trim() : juce::String();
        const juce::URL url (endpoint);

        if (endpoint.isNotEmpty() && propertyId.isNotEmpty() && url.isWellFormed()
            && (endpoint.startsWithIgnoreCase ("http://") || endpoint.startsWithIgnoreCase ("https://")))
            analytics.addDestination (new GoogleAnalyticsDestination (url, propertyId, GoogleAnalyticsDestination::defaultUnsentEventsFile()));
    }

    juce::StringPairArray parameters;
    parameters.set ("version", Project::korvaneVersion);
    analytics.logEvent ("startup", parameters);
}

//==============================================================================
juce::AudioProcessorEditor* PluginProcessor::createEditor()
{
    return createPluginEditor (*this);
}

bool PluginProcessor::isMidiEffect() const
{
    return isPluginBuild;
}

bool PluginProcessor::hasEditor() const
{
    return true;
}

namespace
{
// Holds the message thread while a host's own thread touches the editor; on the
// message thread itself there is nothing to hold.
std::unique_ptr<juce::MessageManagerLock> lockMessageThreadIfNeeded()
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || juce::MessageManager::existsAndIsCurrentThread())
        return {};
    return std::make_unique<juce::MessageManagerLock>();
}
} // namespace

void PluginProcessor::getStateInformation (juce::MemoryBlock& block)
{
    // Hosts save from threads of their own (JUCE's LV2 store() does), while
    // the message thread edits and replaces the project, the view state and the
    // editor: the snapshot is taken under the message thread's lock, in one go.
    // The audio thread takes no part.
    std::unique_ptr<juce::XmlElement> xml;
    {
        const auto lock = lockMessageThreadIfNeeded();

        juce::ValueTree state (processor::pluginStateKey);
        if (project != nullptr)
        {
            state.appendChild (project->getProjectRoot().createCopy(), nullptr);
            if (project->getFile().getFullPathName().isNotEmpty())
                state.setProperty (processor::projectFileKey, project->getFile().getFullPathName(), nullptr);
        }

        xml = state.createXml();

        if (auto* editor = dynamic_cast<PluginProcessorEditor*> (getActiveEditor()))
            editor->storeViewState();

        for (const auto& [kept, tag] : { std::pair { treeViewState.get(), processor::treeViewStateKey },
                                         std::pair { documentListState.get(), processor::documentListStateKey } })
        {
            if (kept == nullptr)
                continue;
            auto copy = std::make_unique<juce::XmlElement> (*kept);
            copy->setTagName (tag);
            xml->addChildElement (copy.release());
        }

        if (windowState.has_value())
            xml->setAttribute (processor::windowStateKey, windowState->toString());

        if (const auto id = getPlayedMainTargetId(); id.isNotEmpty())
            xml->setAttribute (processor::mainTargetIdKey, id);
    }

    copyXmlToBinary (*xml, block);
}

juce::String PluginProcessor::getPlayedMainTargetId()
{
    if (project == nullptr)
        return {};

    // A restored id that plays in this project is what a restore must bring
    // back, even where the project itself marks another script as its main one.
    const auto mainGroup = project->getMainGroup();
    if (wrapperType != wrapperType_Standalone && mainTargetId.has_value() && mainGroup.findItemWithId (*mainTargetId).isValid())
        return *mainTargetId;

    return mainGroup.getMainTarget().getId();
}

namespace
{
// The framework's XML frame (magic number, text length, text, a zero byte),
// read so that no bytes can take it past the data: the whole text and its
// terminating zero must lie inside the block. The error says why a state is
// refused.
std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes, juce::String& error)
{
    constexpr juce::uint32 magicXmlNumber = 0x21324356;
    const auto* bytes = static_cast<const char*> (data);
    if (data == nullptr || sizeInBytes < 9 || juce::ByteOrder::littleEndianInt (bytes) != magicXmlNumber)
    {
        error = "It is not a saved state.";
        return {};
    }

    const auto length = (juce::uint64) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (length == 0 || length + 9 > (juce::uint64) sizeInBytes || bytes[8 + length] != 0)
    {
        error = "Its length does not match its data.";
        return {};
    }

    auto parsed = XmlReader::parse (bytes + 8, (size_t) length);
    if (parsed.xml == nullptr)
    {
        error = parsed.error;
        return {};
    }
    if (! parsed.xml->hasTagName (processor::pluginStateKey))
    {
        error = "It is the state of something else.";
        return {};
    }
    return std::move (parsed.xml);
}

// An integer token as the framework reads one (leading white space, a sign,
// digits up to the first other character), held to the int range.
int parseRectangleToken (const juce::String& token)
{
    auto s = token.getCharPointer().findEndOfWhitespace();
    const auto negative = *s == '-';
    if (negative)
        ++s;

    juce::int64 value = 0;
    for (auto c = *s; c >= '0' && c <= '9'; c = *++s)
        value = juce::jmin (value * 10 + (c - '0'), (juce::int64) std::numeric_limits<int>::max());

    return (int) (negative ? -value : value);
}

std::optional<juce::Rectangle<int>> parseWindowState (const juce::String& text)
{
    juce::StringArray tokens;
    tokens.addTokens (text.getCharPointer().findEndOfWhitespace(), ",; \t\r\n", "");

    const juce::Rectangle<int> bounds (parseRectangleToken (tokens[0]), parseRectangleToken (tokens[1]),
                                       parseRectangleToken (tokens[2]), parseRectangleToken (tokens[3]));

    const auto sensible = [] (int size) { return size > 0 && size <= processor::maxWindowSize; };
    if (! sensible (bounds.getWidth()) || ! sensible (bounds.getHeight()))
        return std::nullopt;
    return bounds;
}

// Only an absolute path to an existing project file names the project's file;
// anything else restores the project from its embedded copy, without a file.
juce::File projectFileFrom (const juce::String& path)
{
    if (! path.startsWithChar ('/'))
        return {};

    const juce::File file (path);
    if (! file.existsAsFile() || ! file.hasFileExtension (".korvaneproj"))
        return {};
    return file;
}
} // namespace

void PluginProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    juce::String error;
    const auto xml = readStateXml (data, sizeInBytes, error);
    if (xml == nullptr)
    {
        logger->error ("The host's saved state was not restored. {}", error.toStdString());
        return;
    }

    const juce::XmlElement* projectXml = nullptr;
    for (auto* child : xml->getChildIterator())
    {
        if (child->getTagName().equalsIgnoreCase (project::Ids::type::project.toString()))
        {
            projectXml = child;
            break;
        }
    }

    if (projectXml == nullptr)
        return;

    auto newProject = std::make_unique<Project> (projectFileFrom (xml->getStringAttribute (processor::projectFileKey)));
    if (const auto result = newProject->loadFromXml (*projectXml); result.failed())
    {
        // An empty project in place of the user's would lose their work.
        logger->error ("The saved project could not be restored: {}", result.getErrorMessage().toStdString());
        return;
    }

    // The editor's view must never outlive the project it shows, whichever
    // thread the host restores from.
    const auto lock = lockMessageThreadIfNeeded();
    auto* editor = dynamic_cast<PluginProcessorEditor*> (getActiveEditor());
    if (editor != nullptr)
        editor->clearProjectComponent (false);

    if (const auto id = xml->getStringAttribute (processor::mainTargetIdKey); id.isNotEmpty())
        mainTargetId = id;

    setProject (newProject.release());

    if (editor != nullptr)
        editor->createProjectComponent();

    const auto findChild = [&xml] (const juce::String& tag) -> const juce::XmlElement*
    {
        for (auto* child : xml->getChildIterator())
            if (child->getTagName().equalsIgnoreCase (tag))
                return child;
        return nullptr;
    };

    // The host state names both elements by their keys; the tree and the
    // history read them under their own tags, which they get back here.
    const auto* openness = findChild (processor::treeViewStateKey);
    if (openness != nullptr)
    {
        treeViewState = std::make_unique<juce::XmlElement> (*openness);
        treeViewState->setTagName ("OPEN");
    }

    const auto* documents = findChild (processor::documentListStateKey);
    if (documents != nullptr)
    {
        documentListState = std::make_unique<juce::XmlElement> (*documents);
        documentListState->setTagName ("recent_documents");
    }

    if (editor != nullptr)
        editor->restoreViewState (openness != nullptr ? treeViewState.get() : nullptr,
                                  documents != nullptr ? documentListState.get() : nullptr);

    if (xml->hasAttribute (processor::windowStateKey))
        if (const auto bounds = parseWindowState (xml->getStringAttribute (processor::windowStateKey)))
            windowState = bounds;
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
    // configuration. The pool lets go of a job a moment before the job itself
    // goes (and with it its claim that a change is pending): none is now.
    {
        const juce::ScopedLock sl (scriptChangeStartLock);
        requestedScriptChange.store (0);
        jobPool.removeAllJobs (true, -1);
        scriptChangePending.store (0);
    }

    updateCurrentTimeInfoFromHost (positionInfo);

    graph->setNonRealtime (isNonRealtime());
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

    // Nor does the SOUL processor.
    soulProcessorNode = graph->addNode (std::make_unique<ScriptSOULProcessor> (context.get()));
    graph->addConnection ({ { midiInputNodeId, midiChannel }, { soulProcessorNode->nodeID, midiChannel } });

    graph->buildRenderingSequence();

    if (auto* script = getMainScriptProcessor())
        script->addListener (this);

    mainTargetItemChangedInternal (project.get(), true);

    keyboardState.reset();
    outputKeyboardState.reset();

    levelMeter->setSampleRate (sampleRate);

    graphChangedUpdater->cancelPendingUpdate();

    heldMidi.clear();
}

void PluginProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    // Hosts say it before every block; the graph hears only of a change.
    if (isNonRealtime == this->isNonRealtime())
        return;

    // The audio thread may say it while a swap edits the graph's nodes: the
    // graph hears of it where no swap can run (the next block in the graph, a
    // swap, prepareToPlay).
    juce::AudioProcessor::setNonRealtime (isNonRealtime);
}

void PluginProcessor::releaseResources()
{
    // A script change's job may be swapping a unit graph in right now.
    const juce::ScopedLock sl (pendingGraphLock);
    graph->releaseResources();
}

void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Offline (an export, korvane-run) a block may wait for the engine and the
    // disk; in real time it never does.
    if (isNonRealtime())
        renderBlock (buffer, midi);
    else
        renderBlockInRealTime (buffer, midi);
}

void PluginProcessor::renderBlockInRealTime (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const RealTimeScope realTime;
    renderBlock (buffer, midi);
}

void PluginProcessor::renderBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    const AudioProcessorGraph::ScopedRenderingThread renderingThread;
    const auto numSamples = buffer.getNumSamples();

    // Every block counts, the silent ones of a script change too: a host's
    // position describes the start of the block that carried it.
    samplesSinceHostPosition += std::exchange (previousBlockLength, numSamples);

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, numSamples);

    keyboardState.processNextMidiBuffer (midi, 0, numSamples, true);
    readCurrentTimeInfoFromHost (positionInfo);

    // A swap edits the outer graph off this thread: it waits for this flag to
    // clear, and while it is waiting no block enters the graph.
    struct GraphUse
    {
        explicit GraphUse (std::atomic<bool>& f) : flag (f) { flag.store (true); }
        ~GraphUse() { flag.store (false); }
        std::atomic<bool>& flag;
    };
    const GraphUse graphUse { graphInUse };

    if (isScriptChangePending() || swapsWaiting.load() > 0)
    {
        // The graph does not run, but what arrived reaches it once it does, so
        // that no note-off is lost and every key pressed meanwhile plays the new
        // script. Nothing goes back to the host now: the graph's output later
        // is what it gets, so each note-on it receives has its note-off.
        heldMidi.hold (midi);
        midi.clear();
        return;
    }

    // Until the first prepareToPlay there is no graph to run.
    if (mainProcessorNode == nullptr)
        return;

    if (graph->isNonRealtime() != isNonRealtime())
        graph->setNonRealtime (isNonRealtime());

    sendCurrentTimeInfo (positionInfo);

    // The block's callbacks share one budget of script time.
    struct BlockScope
    {
        ~BlockScope() { context.endBlock(); }
        scripting::js::Context& context;
    };
    getContext().beginBlock (numSamples, getSampleRate(), ! isNonRealtime());
    const BlockScope blockScope { getContext() };

    if (heldMidi.isEmpty())
    {
        graph->processBlock (buffer, midi);
    }
    else
    {
        // The held MIDI first, in a buffer of our own; the host's buffer gets
        // the graph's output as in any block.
        heldMidi.release (midi, mergedMidi);
        graph->processBlock (buffer, mergedMidi);
        midi.clear();
        midi.addEvents (mergedMidi, 0, -1, 0);
    }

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

void PluginProcessor::swapInUnitGraph (std::unique_ptr<juce::AudioProcessor> incoming)
{
    // Dekker's handshake on two sequentially consistent atomics: once the
    // block in the graph has ended, every later block sees the swap waiting.
    ++swapsWaiting;
    while (graphInUse.load())
        juce::Thread::sleep (1);

    {
        const juce::ScopedLock sl (pendingGraphLock);
        swapUnitGraph (std::move (incoming));
    }

    --swapsWaiting;
}

void PluginProcessor::swapUnitGraph (std::unique_ptr<juce::AudioProcessor> incoming)
{
    // Off the audio thread, no block in the graph, with the pending-graph lock:
    // the only writer of unitGraphNode.
    if (unitGraphNode != nullptr)
        graph->disconnectNode (unitGraphNode->nodeID);

    // The new units run as the host asked last, which the graph may not have
    // heard of yet.
    if (graph->isNonRealtime() != isNonRealtime())
        graph->setNonRealtime (isNonRealtime());

    auto node = graph->addNode (std::move (incoming));
    if (node == nullptr)
        return;

    const auto carriesHeldInput = carrySynthesisersOver (*node);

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

        // A sampler carried over with keys the input holds down needs the
        // input for their note-offs, even where the new script connects none.
        if (! fromMidiInput.empty() || carriesHeldInput)
            graph->addConnection ({ { midiInputNodeId, midiChannel }, { nodeId, midiChannel } });

        if (! fromMidiInput.empty())
        {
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

    // The previous unit graph goes to the release queue's thread, which may
    // take its time over it: the job still has to finish.
    graph->getReleaseQueue().push (std::exchange (unitGraphNode, node));

    graphChangedUpdater->cancelPendingUpdate();
    graphChangedUpdater->triggerAsyncUpdate();
}

bool PluginProcessor::carrySynthesisersOver (AudioProcessorGraph::Node& incoming)
{
    // No block renders either graph during a swap, so the move waits for nobody.
    auto* incomingUnits = dynamic_cast<AudioProcessorGraph*> (incoming.getProcessor());
    auto* currentUnits = unitGraphNode != nullptr ? dynamic_cast<AudioProcessorGraph*> (unitGraphNode->getProcessor()) : nullptr;
    if (incomingUnits == nullptr)
        return false;

    bool holdsInput = false;

    for (const auto& node : incomingUnits->getNodes())
    {
        auto* sampler = dynamic_cast<SamplerProcessorUnit*> (node->getProcessor());
        if (sampler == nullptr || sampler->carryOverFrom == nullptr)
            continue;

        auto* previous = std::exchange (sampler->carryOverFrom, nullptr);
        bool playing = false;
        if (currentUnits != nullptr)
            for (const auto& current : currentUnits->getNodes())
                playing = playing || current->getProcessor() == previous;

        if (playing)
        {
            if (auto synthesiser = previous->takeSynthesiser())
            {
                holdsInput = holdsInput || synthesiser->heldFromInput.any();
                graph->getReleaseQueue().push (sampler->exchangeSynthesiser (std::move (synthesiser)));
            }
        }
    }
    return holdsInput;
}

void PluginProcessor::updateCurrentTimeInfoFromHost (juce::AudioPlayHead::CurrentPositionInfo& info)
{
    readCurrentTimeInfoFromHost (info);
    sendCurrentTimeInfo (info);
}

void PluginProcessor::sendCurrentTimeInfo (const juce::AudioPlayHead::CurrentPositionInfo& info)
{
    for (const auto& node : graph->getNodes())
        if (auto* script = dynamic_cast<ScriptAudioProcessor*> (node->getProcessor()))
            script->setCurrentPositionInfo (info);
}

void PluginProcessor::readCurrentTimeInfoFromHost (juce::AudioPlayHead::CurrentPositionInfo& info)
{
    if (hostPosition.has_value())
    {
        info = *hostPosition;
        if (info.isPlaying && samplesSinceHostPosition > 0 && getSampleRate() > 0.0)
            advancePosition (info, samplesSinceHostPosition, getSampleRate());
    }
    else
    {
        info.resetToDefault();
        info.bpm = 120.0;
        info.timeSigNumerator = 4;
        info.timeSigDenominator = 4;
    }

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
            if (const auto samples = position->getTimeInSamples())
                info.timeInSamples = *samples;
            if (const auto seconds = position->getTimeInSeconds())
                info.timeInSeconds = *seconds;
            if (const auto ppq = position->getPpqPosition())
                info.ppqPosition = *ppq;
            if (const auto barStart = position->getPpqPositionOfLastBarStart())
                info.ppqPositionOfLastBarStart = *barStart;
            info.isPlaying = position->getIsPlaying();
            info.isRecording = position->getIsRecording();
            info.isLooping = position->getIsLooping();

            hostPosition = info;
            samplesSinceHostPosition = 0;
        }
    }
}

//==============================================================================
void PluginProcessor::scriptWillChange (ScriptAudioProcessor*)
{
    // The new run's lines are logged after this: the clear lands before them.
    consoleLog->clear();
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

    // Audio thread: the change is only asked for here. The starter makes the
    // job, stops a job still running and queues the new one. The callback is
    // the script processor's own member, alive as long as its node.
    // Generation 0 means "nothing pending".
    if (++lastScriptChangeGeneration == 0)
        ++lastScriptChangeGeneration;

    requestedCallback.store (&callback);
    scriptChangePending.store (lastScriptChangeGeneration);
    requestedScriptChange.store (lastScriptChangeGeneration);
}

void PluginProcessor::startRequestedScriptChange()
{
    const juce::ScopedLock sl (scriptChangeStartLock);
    const auto generation = requestedScriptChange.exchange (0);
    if (generation == 0)
        return;

    jobPool.removeAllJobs (true, 5000);

    const auto* callback = requestedCallback.load();
    auto job = std::make_unique<ProcessorScriptChangedJob> (*this, generation, callback != nullptr ? *callback : std::function<void()>());
    {
        const juce::ScopedLock gl (pendingGraphLock);
        if (unitGraphNode != nullptr)
            if (auto* units = dynamic_cast<AudioProcessorGraph*> (unitGraphNode->getProcessor()))
                for (const auto& node : units->getNodes())
                {
                    if (dynamic_cast<SamplerProcessorUnit*> (node->getProcessor()) != nullptr)
                        job->samplerNodes.push_back (node);
                    else if (dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()) != nullptr)
                        job->soulPatchNodes.push_back (node);
                }
    }

    // Every job runs on the pool thread, the first one too: loading sounds has
    // no place on the audio thread, and the outputs stay silent until it is done.
    jobPool.addJob (job.release(), true);
}

void PluginProcessor::ScriptChangeStarter::run()
{
    while (! threadShouldExit())
    {
        owner.startRequestedScriptChange();
        wait (2);
    }
}

int PluginProcessor::takeNumDroppedMidiEvents() noexcept
{
    auto* script = getMainScriptProcessor();
    return heldMidi.takeNumDropped() + (script != nullptr ? script->takeNumDroppedMidiEvents() : 0);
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
    consoleLog->clear();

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

ScriptSOULProcessor* PluginProcessor::getSOULProcessor() const noexcept
{
    return soulProcessorNode != nullptr ? dynamic_cast<ScriptSOULProcessor*> (soulProcessorNode->getProcessor()) : nullptr;
}

AudioProcessorGraph::Node::Ptr PluginProcessor::getSOULPatchProcessorUnit (soul::patch::SOULPatchAudioProcessor* instance)
{
    const juce::ScopedLock sl (pendingGraphLock);
    if (unitGraphNode == nullptr || instance == nullptr)
        return {};

    if (auto* unitGraph = dynamic_cast<AudioProcessorGraph*> (unitGraphNode->getProcessor()))
        for (const auto& node : unitGraph->getNodes())
            if (auto* unit = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
                if (unit->holdsInstance (instance))
                    return node;
    return {};
}

ScriptAudioProcessor* PluginProcessor::getMainScriptProcessor() const noexcept
{
    return mainProcessorNode != nullptr ? dynamic_cast<ScriptAudioProcessor*> (mainProcessorNode->getProcessor()) : nullptr;
}
} // namespace korvane

#if KORVANE_PLUGIN_BUILD
namespace korvane
{
namespace
{
// The LV2 entry point learns which processor an instance holds from the
// factory: the wrapper makes it on the thread that instantiates.
thread_local juce::AudioProcessor* madeOnThisThread = nullptr;
} // namespace

juce::AudioProcessor* LV2StateGuard::takeProcessorMadeOnThisThread()
{
    return std::exchange (madeOnThisThread, nullptr);
}

void LV2StateGuard::reportRefusedState (juce::AudioProcessor& processor, const juce::String& why)
{
    if (auto* plugin = dynamic_cast<PluginProcessor*> (&processor))
        plugin->logger->error ("The host's saved state was not restored. {}", why.toStdString());
}
} // namespace korvane

// The plug-in wrapper makes its processors here.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    auto* processor = new korvane::PluginProcessor();
    korvane::madeOnThisThread = processor;
    return processor;
}
#endif
