#pragma once

#include "core/korvane_PluginProcessor.h"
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
// positions and rendered block by block. For the headless runner and tests.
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

    // One message of the script processor's output MIDI.
    struct OutputEvent
    {
        int64_t sample;
        juce::MidiMessage message;

        // "@SAMPLE UNIT HEX key=value ...": absolute position, target unit, the
        // carried MIDI bytes in lower-case hex and the named values.
        std::string line() const;
    };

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

    // Counted samples rendered so far.
    int64_t getPosition() const noexcept { return position; }

    // "SAMPLE:HEX" (for example "1000:903c64") as an input event.
    static bool parseInputEvent (const std::string& text, InputEvent& event);

private:
    class Listener;

    void renderBlock (int numSamples);

    PluginProcessor& processor;
    Settings settings;
    std::unique_ptr<ScriptAudioProcessor> script;
    std::unique_ptr<Listener> listener;
    juce::AudioPlayHead::CurrentPositionInfo positionInfo;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int64_t position = 0;
};
} // namespace korvane
