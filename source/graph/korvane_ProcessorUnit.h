#pragma once

#include "graph/korvane_AudioProcessorLevel.h"
#include "graph/korvane_LevelMeter.h"
#include "processors/korvane_ScriptMidiMessage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvane
{
// The audio processor of one script unit inside a unit graph: it carries the
// unit's id (also its graph node's id), its name, a level stage and a meter.
// Concrete units supply prepareToPlay and processBlock. Script units keep the
// links of the processor units they made.
class ProcessorUnit : public juce::AudioProcessor
{
public:
    // What others keep of a unit that may be destroyed on another thread at any
    // moment (a unit graph goes in the release queue's drain): the unit while it
    // lives.
    class Link
    {
    public:
        // Calls fn (unit) while the unit lives; false once it is gone. The unit's
        // destruction waits for a call in progress, so keep calls short.
        template <typename Fn>
        bool call (Fn&& fn)
        {
            const std::lock_guard<std::mutex> guard (mutex);
            if (unit == nullptr)
                return false;
            fn (*unit);
            return true;
        }

        bool isAlive()
        {
            const std::lock_guard<std::mutex> guard (mutex);
            return unit != nullptr;
        }

    private:
        friend class ProcessorUnit;
        std::mutex mutex;
        ProcessorUnit* unit = nullptr;
    };

    // The framework's default buses (stereo "Input" and "Output", both disabled).
    ProcessorUnit (std::uint32_t unitId, const juce::String& name);
    ProcessorUnit (std::uint32_t unitId, const juce::String& name, const BusesProperties& buses);
    ~ProcessorUnit() override;

    const juce::String getName() const override;
    void releaseResources() override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    // Whether the unit makes sound by itself rather than process its input.
    virtual bool isInstrument() const;

    // About what the unit holds outside the script heap, for the budget of a
    // script's units: its node, level, meter and buffers, plus what a kind
    // keeps of its own.
    static constexpr size_t baseNativeBytes = (size_t) 64 * 1024;
    virtual size_t getNativeBytes() const noexcept { return baseNativeBytes; }

    const std::uint32_t unitId;
    const juce::String name;

    // Set on the audio thread when the unit graph holding this unit is swapped in
    // and the script connected the graph's MIDI input to it.
    std::atomic<bool> midiInputConnected { false };

    AudioProcessorLevel level;
    const LevelMeter::Ptr meter;

    const std::shared_ptr<Link>& getLink() const noexcept { return link; }

protected:
    // Ends the link. The base's destructor does it; a unit whose link calls
    // reach members of its own does it first in its destructor.
    void unlink() noexcept;

    // For each script event addressed to the unit, in buffer order: adds its
    // carried message to unitMidi at its position, takes its level values and
    // calls fn (event). Allocates nothing while unitMidi has room.
    template <typename Fn>
    void takeOwnEvents (const juce::MidiBuffer& midi, juce::MidiBuffer& unitMidi, Fn&& fn)
    {
        ScriptMidiMessage::forEachFor (midi, unitId, [&] (const ScriptMidiMessage::Event& event) {
            addCarriedMessage (event, unitMidi);
            applyLevelValues (event);
            fn (event);
        });
    }

    // Takes an event's float values "gain", then "gainDecibels" (which wins over
    // a linear gain), then "pan" into the level.
    void applyLevelValues (const ScriptMidiMessage::Event& event);

    // Adds the plain messages of midi (no script events) to unitMidi when the
    // script connected the MIDI input to the unit: after the script events of
    // the same position.
    void addPlainMidiInput (const juce::MidiBuffer& midi, juce::MidiBuffer& unitMidi) const;

private:
    static void addCarriedMessage (const ScriptMidiMessage::Event& event, juce::MidiBuffer& unitMidi);

    const std::shared_ptr<Link> link = std::make_shared<Link>();

    JUCE_DECLARE_WEAK_REFERENCEABLE (ProcessorUnit)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorUnit)
};
} // namespace korvane
