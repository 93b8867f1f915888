#pragma once

#include "soulpatch/soulpatch_CompilerCacheFolder.h"
#include "soulpatch/soulpatch_PatchLibrary.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace soul::patch
{
// One SOUL patch, compiled by a loader library into a player that renders it.
//
// The first compile runs in the constructor, on the creating thread. Afterwards
// a thread of the instance watches the files the compile read and compiles the
// patch again when one changes; the new player waits until the reinitialise
// callback (called on the message thread) calls reinitialise(), or until the
// instance is next prepared. A new player that does not play (a compile error)
// leaves the last playable one in place, but its messages become the reported
// compile state.
//
// Parameter values are in the parameter's own range, not normalised.
class SOULPatchAudioProcessor : public juce::AudioPluginInstance
{
public:
    using ReinitialiseCallback = std::function<void (SOULPatchAudioProcessor&)>;

    class Parameter : public juce::HostedAudioProcessorParameter
    {
    public:
        explicit Parameter (const SOULPatchParameterInfo& info);

        juce::String getParameterID() const override { return paramID; }
        float getValue() const override { return value.load(); }
        void setValue (float newValue) override;
        float getDefaultValue() const override { return defaultValue; }
        juce::String getName (int maximumStringLength) const override;
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }
        juce::String getText (float v, int) const override { return juce::String (v); }

        // The id as the UTF-8 text that script events carry.
        const std::string id;
        const juce::String paramID;
        const float minValue, maxValue, defaultValue;

    private:
        friend class SOULPatchAudioProcessor;
        std::atomic<float> value;
        float lastSentValue; // audio thread

        JUCE_DECLARE_NON_COPYABLE (Parameter)
    };

    static constexpr const char* noPatchLoadedMessage = "No patch loaded";

    SOULPatchAudioProcessor (std::shared_ptr<PatchLibrary> library, const juce::File& manifestFile,
                             CompilerCacheFolder::Ptr cache, ReinitialiseCallback reinitialiseCallback,
                             double sampleRate, int blockSize);
    ~SOULPatchAudioProcessor() override;

    // The patch's manifest file.
    const juce::File& getPatchFile() const noexcept { return manifestFile; }

    // The compile messages of the last compile taken, one per line; empty for a
    // clean compile, "No patch loaded" when there is no player.
    juce::String getCompileError() const;

    // Whether the rendering player compiled without errors.
    bool isPlayable() const;

    // Takes the player of a newer compile, if there is one; not while the
    // instance renders.
    void reinitialise();

    // The patch's parameters in its order; replaced only by reinitialise() and
    // prepareToPlay(). Readers that may run meanwhile hold getParameterLock().
    const std::vector<Parameter*>& getPatchParameters() const noexcept { return patchParameters; }
    const juce::CriticalSection& getParameterLock() const noexcept { return parameterLock; }

    // Test seams: whether a compile started by a file change is running, and
    // how many such compiles have ended (their reinitialise request is queued).
    bool isCompiling() const noexcept { return compiling.load(); }
    int getNumRecompiles() const noexcept { return recompiles.load(); }

    void fillInPluginDescription (juce::PluginDescription& description) const override;
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override;
    using juce::AudioPluginInstance::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    struct Build;
    class Watcher;
    struct Anchor;

    std::unique_ptr<Build> compile() const;
    void install (std::unique_ptr<Build> build);
    void takePending();
    void compiledAgain (std::unique_ptr<Build> build);

    const std::shared_ptr<PatchLibrary> library;
    const SOULPatchBundle& bundle;
    const juce::File manifestFile;
    const CompilerCacheFolder::Ptr cache;
    const ReinitialiseCallback reinitialiseCallback;
    std::atomic<double> compileRate;
    std::atomic<int> compileBlockSize;

    // Guards the builds and the reported compile state.
    juce::CriticalSection stateLock;
    std::unique_ptr<Build> current;
    std::unique_ptr<Build> pending;
    juce::String compileError;
    juce::String name;
    bool instrument = false;

    juce::CriticalSection parameterLock;
    std::vector<Parameter*> patchParameters;

    // Held by processBlock (which only tries it) and by whoever swaps the player.
    juce::SpinLock playerLock;
    SOULPatchPlayer* player = nullptr;

    std::vector<SOULPatchMidiEvent> events;
    std::vector<float*> channels;

    std::atomic<bool> compiling { false };
    std::atomic<int> recompiles { 0 };
    std::shared_ptr<Anchor> anchor;
    std::unique_ptr<Watcher> watcher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SOULPatchAudioProcessor)
};
} // namespace soul::patch
