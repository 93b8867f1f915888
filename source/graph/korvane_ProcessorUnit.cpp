/*
 * Supplies what processor units have in common: neutral answers to the host's questions, a
 * mutex-guarded link back to the unit, and the helpers that turn script events into MIDI and level
 * changes. Constructors point the link at the unit and destruction clears it, so link holders find
 * null afterwards. In a block, takeOwnEvents passes each event to addCarriedMessage and then
 * applyLevelValues.
 */
#include "graph/korvane_ProcessorUnit.h"

#include "script/korvane_Names.h"

namespace korvane
{
ProcessorUnit::ProcessorUnit (std::uint32_t id, const juce::String& unitName)
    : unitId (id), name (unitName), meter (new LevelMeter())
{
    // No lock is needed: the link was made with this object's members, so nobody else holds it
    // yet.
    link->unit = this;
}

ProcessorUnit::ProcessorUnit (std::uint32_t id, const juce::String& unitName, const BusesProperties& buses)
    : juce::AudioProcessor (buses), unitId (id), name (unitName), meter (new LevelMeter())
{
    link->unit = this;
}

ProcessorUnit::~ProcessorUnit()
{
    unlink();
}

// Waits for a running Link::call, which holds the same mutex, so a unit must not be destroyed from
// inside its own link call. A second call only stores null again.
void ProcessorUnit::unlink() noexcept
{
    const std::lock_guard<std::mutex> guard (link->mutex);
    link->unit = nullptr;
}

const juce::String ProcessorUnit::getName() const                  { return name; }
void ProcessorUnit::releaseResources()                              {}
double ProcessorUnit::getTailLengthSeconds() const                  { return 0.0; }
bool ProcessorUnit::acceptsMidi() const                             { return true; }
bool ProcessorUnit::producesMidi() const                            { return false; }
juce::AudioProcessorEditor* ProcessorUnit::createEditor()           { return nullptr; }
bool ProcessorUnit::hasEditor() const                               { return false; }
int ProcessorUnit::getNumPrograms()                                 { return 1; }
int ProcessorUnit::getCurrentProgram()                              { return 0; }
void ProcessorUnit::setCurrentProgram (int)                         {}
const juce::String ProcessorUnit::getProgramName (int)              { return {}; }
void ProcessorUnit::changeProgramName (int, const juce::String&)    {}
void ProcessorUnit::getStateInformation (juce::MemoryBlock&)        {}
void ProcessorUnit::setStateInformation (const void*, int)          {}
bool ProcessorUnit::isInstrument() const                            { return false; }

// A value the event lacks leaves that setting alone.
void ProcessorUnit::applyLevelValues (const ScriptMidiMessage::Event& event)
{
    if (const auto gain = event.get<float> (scripting::js::attribute::gain))
        level.setGain (*gain);
    if (const auto decibels = event.get<float> (scripting::js::attribute::gainDecibels))
        level.setGainDecibels (*decibels);
    if (const auto pan = event.get<float> (scripting::js::attribute::pan))
        level.setPan (*pan);
}

void ProcessorUnit::addCarriedMessage (const ScriptMidiMessage::Event& event, juce::MidiBuffer& unitMidi)
{
    // The voices' events carry a few bytes; anything longer takes the slow road.
    std::uint8_t bytes[64];
    // A size above 64 means the message did not fit, so it is decoded again below into a
    // juce::MidiMessage, which may allocate.
    const auto size = event.copyCarriedMessage (bytes, (int) sizeof (bytes));
    if (size <= (int) sizeof (bytes))
    {
        unitMidi.addEvent (bytes, size, event.samplePosition);
        return;
    }

    juce::MidiMessage carried;
    ScriptMidiMessage::getCarriedMessage (event.data, event.numBytes, carried);
    unitMidi.addEvent (carried, event.samplePosition);
}

void ProcessorUnit::addPlainMidiInput (const juce::MidiBuffer& midi, juce::MidiBuffer& unitMidi) const
{
    // Every message starting with 0xf0 is skipped, so ordinary system exclusive input is left out
    // too, while a note-on (0x90) passes. The length test guards the read of data[0].
    if (midiInputConnected.load())
        for (const auto metadata : midi)
            if (metadata.numBytes > 0 && metadata.data[0] != 0xf0)
                unitMidi.addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);
}
} // namespace korvane
