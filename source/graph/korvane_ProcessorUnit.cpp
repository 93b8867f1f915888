#include "graph/korvane_ProcessorUnit.h"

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
} // namespace korvane
