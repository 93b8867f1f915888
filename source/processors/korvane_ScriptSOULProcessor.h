#pragma once

#include "soulpatch/soulpatch_CompilerCacheFolder.h"
#include "soulpatch/soulpatch_SOULPatchAudioPluginFormat.h"
#include "soulpatch/soulpatch_SOULPatchAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace korvane
{
namespace scripting::js
{
class Context;
}

class PluginProcessor;

// What the SOUL processor needs of the console: taking away the SOUL compile
// error message that carries an id. The processor's console log implements it.
class SOULMessageConsole
{
public:
    virtual ~SOULMessageConsole() = default;
    virtual void removeMessage (int id) = 0;
};

// The node of the outer graph that runs SOUL patches: it finds the loader
// library, keeps the compiler cache, pools the patch instances per patch file
// for the SOUL patch units and the script, releases free ones now and then,
// and reacts to a patch compiled again (reinstalling it in the unit that plays
// it, logging its compile errors and taking them away once it compiles cleanly).
// No audio, no MIDI.
class ScriptSOULProcessor : public juce::AudioProcessor
{
public:
    // One patch instance, shared by the pool and the unit that plays it. An item
    // only the pool holds (use count 1) is free.
    struct PluginInstanceItem
    {
        explicit PluginInstanceItem (std::unique_ptr<juce::AudioPluginInstance> i) : instance (std::move (i)) {}

        soul::patch::SOULPatchAudioProcessor* getPatch() const noexcept
        {
            return dynamic_cast<soul::patch::SOULPatchAudioProcessor*> (instance.get());
        }

        const std::unique_ptr<juce::AudioPluginInstance> instance;
    };

    using Item = std::shared_ptr<PluginInstanceItem>;

    static constexpr const char* libraryFileName = "SOUL_PatchLoader.so";

    // A full path to the loader library, looked at before the usual places.
    static constexpr const char* libraryVariable = "KORVANE_SOUL_PATCH_LOADER";

    static constexpr uint32_t maxCacheFiles = 32;
    static constexpr const char* messageIdTag = "__soul_log_msg_id__:";

    explicit ScriptSOULProcessor (scripting::js::Context* context);
    ~ScriptSOULProcessor() override;

    // The loader library: the file the variable names, else "SOUL_PatchLoader.so"
    // in the executable's folder, its "lib" folder, the folder of the shared
    // object holding this code (the plug-in bundle) and the one above it, the
    // home folder and the desktop. The empty file when none exists.
    static juce::File lookForSOULPatchDLL();

    // A pooled instance of the patch, or a new one; empty when none can be made.
    // Without minUseCount: a free instance. With it: one whose use count is at
    // least minUseCount, else a free one. Only when neither exists is a new
    // instance compiled, and never when mayCompile is false (callers on the audio
    // thread).
    Item getPluginInstance (const juce::File& patchFile, std::optional<int> minUseCount, bool mayCompile = true);

    // Whether the loader library was found and accepted.
    bool hasFormat() const noexcept { return format != nullptr && format->hasLoadedLibrary(); }

    // The console message ids remembered for a patch (its manifest's full path).
    std::set<int> getMessageIds (const juce::String& patchPath) const;

    // The number of pooled instances of a patch.
    size_t getNumInstances (const juce::String& patchPath) const;

    // The processor's console log (whichever editor shows it, if any). Tests
    // put their own in.
    std::function<SOULMessageConsole*()> findConsole;

    // The release pass: about every two seconds of audio, one free instance per
    // patch goes (destroyed later, off the audio thread). Buffers are untouched.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    // Destroys the instances the release pass let go of. Not on the audio thread.
    void destroyReleasedInstances();

    const juce::String getName() const override { return "SOUL Processor"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}

private:
    struct Anchor;
    class Drainer;

    void initializePatchFormat();
    void reinitialise (soul::patch::SOULPatchAudioProcessor& instance);

    scripting::js::Context* const context;
    std::unique_ptr<soul::patch::SOULPatchAudioPluginFormat> format;
    std::map<juce::String, std::vector<Item>> instances;
    juce::CriticalSection lock;
    soul::patch::CompilerCacheFolder::Ptr compilerCache;
    std::atomic<uint32_t> messageIdCounter { 0 };
    std::map<juce::String, std::set<int>> messageIdsByPatch;
    uint32_t sampleCounter = 0;

    // Instances the release pass took out of the pool, destroyed off the audio
    // thread; never grows beyond its first capacity.
    std::vector<Item> released;

    std::shared_ptr<Anchor> anchor;
    std::unique_ptr<Drainer> drainer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScriptSOULProcessor)
};
} // namespace korvane
