#include "graph/korvane_ProcessorUnit.h"

#include "script/korvane_Names.h"

namespace korvane
{
ProcessorUnit::ProcessorUnit (std::uint32_t id, const juce::String& unitName)
    : unitId (id), name (unitName), meter (new LevelMeter())
{
}

ProcessorUnit::ProcessorUnit (std::uint32_t id, const juce::String& unitName, const BusesProperties& buses)
    : juce::AudioProcessor (buses), unitId (id), name (unitName), meter (new LevelMeter())
{
}

ProcessorUnit::~ProcessorUnit() = default;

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

void ProcessorUnit::applyLevelValues (const ScriptMidiMessage::Data& data)
{
    if (const auto* gain = data.get<float> (scripting::js::attribute::gain))
        level.setGain (*gain);
    if (const auto* decibels = data.get<float> (scripting::js::attribute::gainDecibels))
        level.setGainDecibels (*decibels);
    if (const auto* pan = data.get<float> (scripting::js::attribute::pan))
        level.setPan (*pan);
}

void ProcessorUnit::addPlainMidiInput (const juce::MidiBuffer& midi, juce::MidiBuffer& unitMidi) const
{
    if (midiInputConnected.load())
        for (const auto metadata : midi)
            if (metadata.numBytes > 0 && metadata.data[0] != 0xf0)
                unitMidi.addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);
}
} // namespace korvane
