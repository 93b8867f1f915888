#pragma once

#include "graph/korvane_AudioProcessorLevel.h"
#include "graph/korvane_LevelMeter.h"
#include "processors/korvane_ScriptMidiMessage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

namespace korvane
{
// The audio processor of one script unit inside a unit graph: it carries the
// unit's id (also its graph node's id), its name, a level stage and a meter.
// Concrete units supply prepareToPlay and processBlock. Script units keep weak
// references (juce::WeakReference<ProcessorUnit>) to the processor units they made.
class ProcessorUnit : public juce::AudioProcessor
{
public:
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

    const std::uint32_t unitId;
    const juce::String name;

    // Set on the audio thread when the unit graph holding this unit is swapped in
    // and the script connected the graph's MIDI input to it.
    std::atomic<bool> midiInputConnected { false };

    AudioProcessorLevel level;
    const LevelMeter::Ptr meter;

protected:
    // For each script event addressed to the unit, in buffer order: adds its
    // carried message to unitMidi at its position, takes its level values and
    // calls fn (data).
    template <typename Fn>
    void takeOwnEvents (const juce::MidiBuffer& midi, juce::MidiBuffer& unitMidi, Fn&& fn)
    {
        ScriptMidiMessage::forEachFor (midi, unitId, [&] (const juce::MidiMessageMetadata& metadata) {
            juce::MidiMessage carried;
            ScriptMidiMessage::Data data;
            ScriptMidiMessage::decode (metadata.getMessage(), carried, data);
            unitMidi.addEvent (carried, metadata.samplePosition);
            applyLevelValues (data);
            fn (static_cast<const ScriptMidiMessage::Data&> (data));
        });
    }

    // Takes an event's float values "gain", then "gainDecibels" (which wins over
    // a linear gain), then "pan" into the level.
    void applyLevelValues (const ScriptMidiMessage::Data& data);

    // Adds the plain messages of midi (no script events) to unitMidi when the
    // script connected the MIDI input to the unit: after the script events of
    // the same position.
    void addPlainMidiInput (const juce::MidiBuffer& midi, juce::MidiBuffer& unitMidi) const;

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (ProcessorUnit)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorUnit)
};
} // namespace korvane
