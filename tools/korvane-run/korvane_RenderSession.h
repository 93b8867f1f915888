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
// Plays a main script the way a host would: a real main script processor whose
// listener adds the sounds at once (as the plug-in processor does when no outer
// graph holds the script processor), fed with MIDI at absolute sample
// positions and rendered block by block. After each successful run it takes
// the run's unit graph, loads its samplers' sounds and renders it after the
// script processor, from that processor's MIDI. For the headless runner and tests.
class RenderSession
{
public:
    struct Settings
    {
        double sampleRate = 44100.0;
        int blockSize = 512;
        double bpm = 120.0;
    };

    struct InputEvent
    {
        int64_t sample;
        juce::MidiMessage message;
    };

    // One message of the script processor's output MIDI, or of the unit
    // graph's MIDI output.
    struct OutputEvent
    {
        int64_t sample;
        juce::MidiMessage message;
        bool fromUnitGraph = false;

        // "@SAMPLE UNIT HEX key=value ...": absolute position, target unit, the
        // carried MIDI bytes in lower-case hex and the named values; for the
        // unit graph's output "@SAMPLE midi HEX", the raw MIDI in lower-case hex.
        std::string line() const;
    };

    // Receives the unit graph's audio of each block (its first two channels,
    // silence where the graph has fewer).
    using AudioSink = std::function<void (const juce::AudioBuffer<float>& stereo, int numSamples)>;

    RenderSession (PluginProcessor& processor, Settings settings);
    ~RenderSession();

    // Sets the main script and renders silent, uncounted blocks until its first
    // run has ended and its sounds are in place. False when that run failed.
    bool start (const juce::File& mainScript);

    // Renders numSamples counted samples, feeding each input event into the block
    // that holds it. Block lengths come from nextBlockSize when given, else from
    // the settings.
    std::vector<OutputEvent> render (int64_t numSamples, const std::vector<InputEvent>& events = {},
                                     const std::function<int()>& nextBlockSize = {});

    ScriptAudioProcessor& getScriptProcessor() noexcept { return *script; }

    // The unit graph of the last successful run, once handed over.
    ProcessorUnitGraph* getUnitGraph() noexcept { return unitGraph.get(); }

    void setAudioSink (AudioSink sink) { audioSink = std::move (sink); }

    // Counted samples rendered so far.
    int64_t getPosition() const noexcept { return position; }

    // "SAMPLE:HEX" (for example "1000:903c64") as an input event.
    static bool parseInputEvent (const std::string& text, InputEvent& event);

private:
    class Listener;

    void renderBlock (int numSamples);

    // What the script-change job does for the plug-in: takes the current
    // graph's unit graph, loads the samplers' sounds, adds the pattern sounds
    // and builds the graph.
    void takeUnitGraph (const std::function<void()>& addSounds);

    PluginProcessor& processor;
    Settings settings;
    std::unique_ptr<ScriptAudioProcessor> script;
    std::unique_ptr<Listener> listener;
    juce::AudioPlayHead::CurrentPositionInfo positionInfo;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::unique_ptr<ProcessorUnitGraph> unitGraph;
    juce::AudioBuffer<float> unitAudio;
    juce::AudioBuffer<float> stereo;
    AudioSink audioSink;
    int64_t position = 0;
};
} // namespace korvane
