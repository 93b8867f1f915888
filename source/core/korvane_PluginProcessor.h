#pragma once

#include "core/korvane_Project.h"
#include "graph/korvane_AudioProcessorGraphBase.h"
#include "graph/korvane_AudioProcessorLevel.h"
#include "graph/korvane_LevelMeter.h"
#include "graph/korvane_RealTime.h"
#include "processors/korvane_MidiHold.h"
#include "processors/korvane_ScriptAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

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

class ConsoleLog;
class PluginProcessor;
class ProcessorScriptChangedJob;
class ProcessorUnit;
class PropertiesFiles;
class ScriptOSCProcessor;
class ScriptSOULProcessor;

// Names in the host state ("pluginState").
namespace processor
{
inline const juce::String pluginStateKey ("pluginState");
inline const juce::String projectFileKey ("projectFile");
inline const juce::String windowStateKey ("windowState");
inline const juce::String mainTargetIdKey ("mainTargetIdKey");
inline const juce::String treeViewStateKey ("treeViewState");
inline const juce::String documentListStateKey ("documentListState");

// The largest editor width or height a restored state may ask for.
inline constexpr int maxWindowSize = 16384;
} // namespace processor

// What the processor asks of the editor it made, which implements it: the core
// never reaches into the editor's own classes. Message thread.
class PluginProcessorEditor
{
public:
    virtual ~PluginProcessorEditor() = default;

    // The project view's tree openness and open-document history, and the
    // window's size, go where they are kept.
    virtual void storeViewState() = 0;

    // Around replacing the project: the project view goes before, and one for
    // the processor's new project comes after.
    virtual void clearProjectComponent (bool saveViewState) = 0;
    virtual void createProjectComponent() = 0;

    // A restored host state's tree openness and open-document history (either
    // may be missing) reach the project view.
    virtual void restoreViewState (const juce::XmlElement* treeOpenness, const juce::XmlElement* documentList) = 0;
};

// Makes the editor of a processor; the editor's own code provides it.
juce::AudioProcessorEditor* createPluginEditor (PluginProcessor& processor);

// Told on the message thread after the audio thread swapped in a new unit graph.
class PluginProcessorListener
{
public:
    virtual ~PluginProcessorListener() = default;
    virtual void processorGraphChanged (PluginProcessor* processor) = 0;
};

// The root object of every instance of the system: it owns the loggers, the
// current project, the script engine context and the outer processing graph
// with the script processors, builds each run's unit graph on its job thread
// and swaps it in between two blocks.
class PluginProcessor : public juce::AudioProcessor,
                        public ScriptAudioProcessorListener,
                        public ProjectListener
{
public:
   #ifdef KORVANE_PLUGIN_BUILD
    // The plug-in build (a MIDI effect without buses) is compiled with
    // KORVANE_PLUGIN_BUILD=1, the application with 0. Only code compiled once
    // per build may ask.
    static constexpr bool isPluginBuild = KORVANE_PLUGIN_BUILD != 0;
   #endif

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
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Offline rendering (a host's export, korvane-run) reaches every processor
    // of the outer graph and of the unit graphs swapped in later: streaming
    // voices then wait for their reads.
    void setNonRealtime (bool isNonRealtime) noexcept override;

    void scriptWillChange (ScriptAudioProcessor* processor) override;
    void scriptDidChange (ScriptAudioProcessor* processor, const std::function<void()>& callback) override;

    // The project's main target changed (the project calls this): a main target
    // the user sets replaces one restored from the host state.
    void mainTargetItemChanged (Project* project) override;
    void fileRenamed (const juce::File& oldFile, const juce::File& newFile) override;

    // Installs the project, which the processor owns from then on (may be null).
    // Message thread.
    void setProject (Project* newProject);
    void setProject (std::unique_ptr<Project> newProject) { setProject (newProject.release()); }

    // Gives the main script processor the main target's file.
    void mainTargetItemChangedInternal (Project* project, bool preparing);

    // The processor units of the current unit graph in node order; plain
    // pointers, valid while that graph is current. Message thread.
    juce::Array<ProcessorUnit*> getProcessorUnits();

    // Fills info from the host's play head and passes it to the script
    // processors of the outer graph. Real hosts give a position only when their
    // transport changes: in a block without one the last position a host gave
    // goes on (advanced by the blocks since, while playing), and what a new
    // position leaves out keeps its last value. A host that never gave one
    // gets 120 bpm in 4/4, stopped.
    void updateCurrentTimeInfoFromHost (juce::AudioPlayHead::CurrentPositionInfo& info);

    // The first half of the above: fills info and keeps a position the host
    // gave. Every block does it, the ones a script change keeps silent too: the
    // host does not say it again, and the play head forgets it after the block.
    void readCurrentTimeInfoFromHost (juce::AudioPlayHead::CurrentPositionInfo& info);

    void addListener (PluginProcessorListener* listener);
    void removeListener (PluginProcessorListener* listener);

    // The settings files this processor opened.
    juce::PropertiesFile* getAppProperties();
    juce::PropertiesFile* getProjectProperties (const juce::String& projectId);
    juce::RecentlyOpenedFilesList getRecentlyOpenedFilesList();
    void addFileToRecentlyOpenedFilesList (const juce::File& file);
    juce::File getMostRecentlyOpenedFile();

    scripting::js::Context& getContext() noexcept { return *context; }

    // The OSC processor of the outer graph; none before the first prepareToPlay.
    ScriptOSCProcessor* getOSCProcessor() const noexcept;

    // The SOUL processor of the outer graph; none before the first prepareToPlay.
    ScriptSOULProcessor* getSOULProcessor() const noexcept;

    // The node of the current unit graph whose SOUL patch unit plays instance;
    // none when there is no unit graph or no such unit. The counted node keeps
    // the unit alive after the lock is released. Any thread.
    AudioProcessorGraph::Node::Ptr getSOULPatchProcessorUnit (soul::patch::SOULPatchAudioProcessor* instance);

    // The main script processor; none before the first prepareToPlay.
    ScriptAudioProcessor* getMainScriptProcessor() const noexcept;

    // Whether a script change is queued or running (blocks stay silent meanwhile).
    bool isScriptChangePending() const noexcept { return scriptChangePending.load() != 0; }

    // Blocks until no script-change job is queued or running, or the timeout
    // passes. For hosts without real-time needs and tests; never the audio thread.
    bool waitUntilScriptChangeDone (int timeoutMs);

    // MIDI events dropped since the last call because more arrived than a
    // script change holds back (MidiHold::maxEvents), here or in the main
    // script processor.
    int takeNumDroppedMidiEvents() noexcept;

    // Application settings keys that turn usage analytics on: both must be set.
    static constexpr const char* analyticsEndpointKey = "analyticsEndpoint";
    static constexpr const char* analyticsPropertyIdKey = "analyticsPropertyId";

    //==============================================================================
    // Members in the order they are built (and destroyed in reverse).
    // What the console shows, kept here so that no line waits for an editor.
    std::unique_ptr<ConsoleLog> consoleLog;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::logger> soulLogger;
    std::unique_ptr<Project> project;
    std::unique_ptr<PropertiesFiles> propertiesFiles;
    std::unique_ptr<juce::XmlElement> treeViewState;
    std::unique_ptr<juce::XmlElement> documentListState;
    std::optional<juce::Rectangle<int>> windowState;
    std::optional<juce::String> mainTargetId;
    std::unique_ptr<juce::ApplicationCommandManager> commandManager;
    std::unique_ptr<scripting::js::Context> context;
    std::unique_ptr<AudioProcessorGraphBase> graph;
    AudioProcessorGraph::Node::Ptr mainProcessorNode;
    AudioProcessorGraph::Node::Ptr oscProcessorNode;
    AudioProcessorGraph::Node::Ptr soulProcessorNode;
    AudioProcessorGraph::Node::Ptr unitGraphNode;
    juce::MidiKeyboardState keyboardState;
    juce::MidiKeyboardState outputKeyboardState;
    juce::AudioPlayHead::CurrentPositionInfo positionInfo;
    LevelMeter::Ptr levelMeter;
    AudioProcessorLevel level;
    juce::ThreadPool jobPool { 1 };
    // Held by whoever writes unitGraphNode (a swap, off the audio thread) and
    // by those that read its units off the audio thread.
    juce::CriticalSection pendingGraphLock;
    // The generation of the script change that is queued or running, 0 when none:
    // only the newest job's end clears it.
    std::atomic<std::uint32_t> scriptChangePending { 0 };
    juce::ListenerList<PluginProcessorListener> listeners;

    class GraphChangedUpdater : public juce::AsyncUpdater
    {
    public:
        explicit GraphChangedUpdater (PluginProcessor& o) : owner (o) {}
        void handleAsyncUpdate() override;
        PluginProcessor& owner;
    };
    std::unique_ptr<GraphChangedUpdater> graphChangedUpdater;

    // Swaps a unit graph in between two blocks, off the audio thread: waits for
    // the block that renders now to end, holds the graph back from the blocks
    // that follow until the swap is done (their MIDI reaches it then), builds
    // the outer graph's sequence here, and lets go of the previous unit graph
    // here. The script-change job calls it; never the audio thread.
    void swapInUnitGraph (std::unique_ptr<juce::AudioProcessor> incoming);

private:
    friend class ProcessorScriptChangedJob;

    static BusesProperties makeBuses();

    // One block; the real-time entry is where a host's real-time thread enters.
    void renderBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    void renderBlockInRealTime (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    void swapUnitGraph (std::unique_ptr<juce::AudioProcessor> incoming);
    // Starts the job of the script change the audio thread asked for last, if
    // any. Off the audio thread.
    void startRequestedScriptChange();
    // Moves the synthesisers of samplers kept by the new run into their new
    // units; true when one of them holds keys the MIDI input pressed.
    bool carrySynthesisersOver (AudioProcessorGraph::Node& incoming);

    // The id of the script item that plays: a restored id found in the project
    // (outside the standalone application), else the project's main target.
    juce::String getPlayedMainTargetId();
    void registerAnalytics();

    std::uint32_t lastScriptChangeGeneration = 0;

    // Passes info to the script processors of the outer graph.
    void sendCurrentTimeInfo (const juce::AudioPlayHead::CurrentPositionInfo& info);

    // The host's position as of the start of the block that last carried one,
    // and the samples played since that block started. Audio thread.
    std::optional<juce::AudioPlayHead::CurrentPositionInfo> hostPosition;
    juce::int64 samplesSinceHostPosition = 0;
    int previousBlockLength = 0;

    // MIDI of the blocks a pending script change kept from the graph, and the
    // block that hands it over (ours, reserved: the host's buffer keeps its own).
    MidiHold heldMidi;
    juce::MidiBuffer mergedMidi;

    // The audio thread is inside the outer graph (set before it looks at
    // swapsWaiting, cleared at the block's end); a swap waits for it to clear.
    std::atomic<bool> graphInUse { false };
    std::atomic<int> swapsWaiting { 0 };

    // A script change the audio thread asked for and whose job is not started
    // yet (its generation, 0 when none), and the processor's own callback for
    // it. The audio thread only stores them; the starter polls.
    std::atomic<std::uint32_t> requestedScriptChange { 0 };
    std::atomic<const std::function<void()>*> requestedCallback { nullptr };
    juce::CriticalSection scriptChangeStartLock;

    // Polls for script changes asked for on the audio thread, which must not
    // wait for the pool or allocate a job, every 2 ms (as the engine's pollers).
    class ScriptChangeStarter : public juce::Thread
    {
    public:
        explicit ScriptChangeStarter (PluginProcessor& o) : juce::Thread ("Script Change Starter"), owner (o) {}
        void run() override;
        PluginProcessor& owner;
    };
    ScriptChangeStarter scriptChangeStarter { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginProcessor)
};
} // namespace korvane
