#pragma once

#include "graph/korvane_ProcessorUnit.h"
#include "processors/korvane_ScriptSOULProcessor.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace korvane
{
namespace scripting::js
{
class SOULPatch;
}

// The processor unit of a script SOULPatch: plays the patch instance attached
// to it as a stereo effect or instrument, fed with the MIDI of the script
// events addressed to it (and the plain incoming MIDI when the script connected
// the MIDI input to it), whose values may also set the patch's parameters.
// Without an instance it passes its input through the level stage.
//
// The callback lock guards the item off the audio thread; the audio thread
// never takes it: it plays the instance `playing` points at, which update()
// takes away while it prepares it. Detaching waits (off the audio thread) for
// the block in progress, so once setItem returns no block renders the
// previous instance, and none renders one while update() prepares it.
class SOULPatchProcessorUnit : public ProcessorUnit
{
public:
    // Takes the patch's id, name and file and installs its parameter handler
    // as the patch's parameters-changed callback.
    explicit SOULPatchProcessorUnit (scripting::js::SOULPatch& patch);
    ~SOULPatchProcessorUnit() override;

    // Attaches an instance (empty: detaches); the same item again does nothing.
    void setItem (ScriptSOULProcessor::Item newItem);

    // The attached item, read under the callback lock.
    ScriptSOULProcessor::Item getItem() const;

    // Whether the attached item holds that instance.
    bool holdsInstance (const juce::AudioPluginInstance* instance) const;

    // Takes the instance's description, prepares it when the unit is prepared
    // and sets every parameter to its default.
    void update();

    // The description update() took last.
    juce::PluginDescription getDescription() const;

    // The full path of the patch file.
    const juce::String patchFile;

    bool acceptsMidi() const override { return true; }
    bool isInstrument() const override { return instrument.load(); }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override;

private:
    void parametersChanged (const std::map<std::string, float>& values, const std::set<std::string>& changedIds);

    juce::WeakReference<scripting::js::SOULPatch> scriptUnit;
    ScriptSOULProcessor::Item item;
    juce::PluginDescription description;

    // The description's instrument flag, safe to read while update() runs.
    std::atomic<bool> instrument { false };

    // Detaches the playing instance and waits for the block using it.
    void stopPlaying() noexcept;

    // Audio thread: the attached instance, or none; `item` keeps it alive.
    std::atomic<ScriptSOULProcessor::PluginInstanceItem*> playing { nullptr };
    std::atomic<bool> rendering { false };

    juce::MidiBuffer unitMidi;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SOULPatchProcessorUnit)
};
} // namespace korvane
