#pragma once

#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "processors/korvane_ScriptAudioProcessor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane
{
// Plays a project the way a host would: a real plug-in processor (application
// build) whose project's main target is the played script, fed with MIDI at
// absolute sample positions and rendered block by block. Renders do not depend
// on the machine's speed: after a block in which the script processor started a
// run, the session waits until that run, and the script-change job it leads
// to, have ended before it renders the next block. For the headless runner and
// tests.
class RenderSession
{
public:
    struct Settings
    {
        double sampleRate = 44100.0;
        int blockSize = 512;
        double bpm = 120.0;
        // How long the session waits for a run, or the script change it leads
        // to, before it gives up with a failure.
        int waitLimitMs = 120000;
    };

    struct InputEvent
    {
        int64_t sample;
        juce::MidiMessage message;
    };

    // `file` is copied over the played script before the block that holds `sample`.
    struct Edit
    {
        int64_t sample;
        juce::File file;
    };

    // One message of the main script processor's output MIDI, or of the
    // processor's MIDI output (what the unit graph sends).
    struct OutputEvent
    {
        int64_t sample;
        juce::MidiMessage message;
        bool fromUnitGraph = false;

        // "@SAMPLE UNIT HEX key=value ...": absolute position, target unit, the
        // carried MIDI bytes in lower-case hex and the named values; for the
        // processor's MIDI output "@SAMPLE midi HEX", the raw MIDI in lower-case hex.
        std::string line() const;
    };

    // Receives the main output pair of each block.
    using AudioSink = std::function<void (const juce::AudioBuffer<float>& stereo, int numSamples)>;

    RenderSession (PluginProcessor& processor, Settings settings);
    ~RenderSession();

    // Installs a project that plays `file`: a main script as its main target, or
    // a ".korvaneproj" project file as it is. Then renders silent, uncounted
    // blocks until the first run's unit graph plays. False when that run failed
    // or the project plays no script, or when the session failed (getFailure).
    bool start (const juce::File& file);

    // Renders numSamples counted samples, feeding each input event into the block
    // that holds it and making each edit before the block it falls in. Block
    // lengths come from nextBlockSize when given, else from the settings; a
    // length beyond the settings' block size is rendered in blocks of that size.
    // Stops at a failure (getFailure), with what it rendered before.
    std::vector<OutputEvent> render (int64_t numSamples, const std::vector<InputEvent>& events = {},
                                     const std::function<int()>& nextBlockSize = {},
                                     const std::vector<Edit>& edits = {});

    // Why the session could not go on, when it could not, and what it says.
    enum class Failure
    {
        none,
        projectNotLoaded, // the project model's own message
        nothingToPlay,    // a project without a main target
        editNotMade,      // an edit's file could not be copied over the script
        waitRanOut        // a run, or the script change it led to, did not end in time
    };
    Failure getFailure() const noexcept { return failure; }
    const juce::String& getFailureMessage() const noexcept { return failureMessage; }

    ScriptAudioProcessor& getScriptProcessor() noexcept { return *processor.getMainScriptProcessor(); }

    // The unit graph that plays, once one was handed over.
    ProcessorUnitGraph* getUnitGraph() noexcept;

    // The file the main script processor plays.
    juce::File getPlayedScript() const;

    void setAudioSink (AudioSink sink) { audioSink = std::move (sink); }

    // Counted samples rendered so far.
    int64_t getPosition() const noexcept { return position; }

    // "SAMPLE:HEX" (for example "1000:903c64") as an input event: one whole
    // MIDI message. When it is not, `error` (if given) says why.
    static bool parseInputEvent (const std::string& text, InputEvent& event, std::string* error = nullptr);

    // "SAMPLE:FILE" as an edit, the file relative to `folder`.
    static bool parseEdit (const std::string& text, const juce::File& folder, Edit& edit);

private:
    class Listener;
    class PlayHead;

    struct BlockOutcome
    {
        bool runStarted = false;
        bool runHandedOver = false;
    };

    // Renders one block; what the script processor and the processor sent goes
    // to `output` (at the session's position) when given.
    BlockOutcome renderBlock (int numSamples, std::vector<OutputEvent>* output);

    PluginProcessor& processor;
    Settings settings;
    std::unique_ptr<PlayHead> playHead;
    std::unique_ptr<Listener> listener;
    ScriptAudioProcessor* listenedTo = nullptr;
    juce::AudioBuffer<float> buffer;
    juce::AudioBuffer<float> stereo;
    juce::MidiBuffer midi;
    std::vector<juce::MidiMessage> scriptOutput;
    std::vector<int> scriptOutputPositions;
    bool collectingOutput = false;
    AudioSink audioSink;
    int64_t position = 0;
    Failure failure = Failure::none;
    juce::String failureMessage;

    void fail (Failure kind, const juce::String& message);
};
} // namespace korvane
