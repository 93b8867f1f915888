#pragma once

#include "processors/korvane_MidiBlockWriter.h"
#include "processors/korvane_MidiHold.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvane
{
class FileModificationDetector;
class ScriptAudioProcessor;
class ScriptSynthesiser;

namespace scripting::js
{
class Context;
}

// Told before the main script runs again and after a run succeeded.
class ScriptAudioProcessorListener
{
public:
    virtual ~ScriptAudioProcessorListener() = default;

    // Audio thread, just before the engine is asked to run the file again.
    virtual void scriptWillChange (ScriptAudioProcessor* processor) = 0;

    // Audio thread, in the first block after a successful run. addSounds gives
    // the synthesiser one sound per pattern of the run; call it exactly once,
    // once the new unit graph is built (from any thread, also with the isolate
    // lock held).
    virtual void scriptDidChange (ScriptAudioProcessor* processor, const std::function<void()>& addSounds) = 0;
};

// The outer graph's node that hosts the main script. Each block it checks the
// script file now and then (every 0.5 s of audio) and has the engine run it
// again when it changed, hands a finished run to its listeners, turns the
// block's MIDI into script callbacks and pattern playback, and replaces the
// block's MIDI with the wrapped script events its patterns release. No audio.
class ScriptAudioProcessor : public juce::AudioProcessor
{
public:
    ScriptAudioProcessor (scripting::js::Context* context, const juce::File& file, juce::MidiKeyboardState* keyboardState);
    ~ScriptAudioProcessor() override;

    // Selects the script file; the next file check runs it with the module cache
    // cleared (the empty file runs at the next block). Message thread, with the
    // owner's audio callback lock held.
    void setFile (const juce::File& file);
    const juce::File& getFile() const noexcept { return file; }

    // The host position for the coming block. Audio thread.
    void setCurrentPositionInfo (const juce::AudioPlayHead::CurrentPositionInfo& info);

    void addListener (ScriptAudioProcessorListener* listener);
    void removeListener (ScriptAudioProcessorListener* listener);

    const juce::String getName() const override { return "Script Processor"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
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

    ScriptSynthesiser& getSynthesiser() noexcept { return *synthesiser; }

    scripting::js::Context* const context;

    // Sees each block's output MIDI on the audio thread, for tools that show
    // what the script plays; empty in the product.
    std::function<void (const juce::MidiBuffer&)> outputTap;

    // Samples processed before the current block.
    int64_t getSampleCounter() const noexcept { return sampleCounter; }

    // Input events dropped since the last call because more arrived while the
    // script changed than are held back (MidiHold::maxEvents). Any thread.
    int takeNumDroppedMidiEvents() noexcept { return heldInput.takeNumDropped(); }

    // Whether input waits for a script change or has yet to be handed over
    // after one. Audio thread.
    bool isHoldingInput() const noexcept { return holdingInput || ! heldInput.isEmpty(); }

private:
    // Whether the script file changed since the last check (and takes its new state).
    bool scriptFileChanged();

    // What one run reads and fills: its own copy of the file and its own pattern
    // id list, shared by the run job and this processor, so neither a new
    // setFile nor the next change touches what a run still uses.
    struct Run
    {
        juce::File file;
        std::vector<uint32_t> patternIds;
        uint64_t id = 0; // counts from 1; tags the run's sounds
    };

    // Shared with the runs' completion functions and addSounds, which may outlive
    // this processor.
    struct RunState
    {
        std::atomic<bool> scriptParsed { false };
        juce::SpinLock lock;
        std::shared_ptr<Run> completed;
    };

    void changeScript();

    // Gives a note that starts and ends at one sample (a tap held through a
    // script change, handed over at the block's start) some length, drops a
    // press that a change repeated when its key's release follows it there,
    // and notes which keys the synthesiser is given as down.
    const juce::MidiBuffer& prepareInput (const juce::MidiBuffer& input, int numSamples);
    void noteKeys (const juce::MidiBuffer& input);

    juce::File file;
    juce::MidiKeyboardState* keyboardState;
    std::atomic<bool> forceReparse { false };
    std::atomic<bool> fileChanged { false };
    std::unique_ptr<FileModificationDetector> fileDetector;
    int64_t sampleCounter = 0;
    std::unique_ptr<ScriptSynthesiser> synthesiser;
    juce::ListenerList<ScriptAudioProcessorListener> listeners;
    std::shared_ptr<RunState> runState;
    std::function<void()> addSounds;

    juce::AudioBuffer<float> synthesiserBuffer;
    juce::MidiBuffer synthesiserOutput;
    MidiBlockWriter keyboardNotes { 2048, 8192 };
    juce::MidiBuffer keyboardMessages;

    // From a change of the script until its run's sounds are installed (or the
    // run ended without success), incoming MIDI waits here instead of reaching
    // a synthesiser with no sounds: the new script gets every key pressed
    // meanwhile, in the first block it plays.
    bool holdingInput = false;
    uint64_t lastRunId = 0;         // the newest run's id
    std::weak_ptr<Run> newestRun;   // expired once it ended without success
    MidiHold heldInput;
    juce::MidiBuffer mergedInput;

    // The keys the synthesiser was last given as down (their velocity, 0 when
    // up), by channel and key: a change presses them again for the new run,
    // ahead of what it holds, so that a held key plays the new script.
    std::array<std::array<juce::uint8, 128>, 16> keysDown {};
    std::array<std::array<bool, 128>, 16> repressed {};
    std::array<std::array<bool, 128>, 16> skipRelease {};
    std::array<std::array<int, 128>, 16> releaseAt {};
    MidiHold spareInput;
    juce::MidiBuffer preparedInput;
    const juce::MidiBuffer noInput;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScriptAudioProcessor)
};
} // namespace korvane
