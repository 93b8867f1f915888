#pragma once

#include "graph/korvane_AudioProcessorGraphBase.h"

namespace korvane
{
/** The unit graph of one script run: one node per unit, under the unit's id, and
    the four boundary nodes audio input, audio output, MIDI input and MIDI output
    with the ids 1 to 4.

    It is prepared at construction with no nodes, so its sequences render nothing
    until the first buildRenderingSequence after the units are added. */
class ProcessorUnitGraph : public AudioProcessorGraphBase
{
public:
    static constexpr NodeID audioInputNodeID = 1;
    static constexpr NodeID audioOutputNodeID = 2;
    static constexpr NodeID midiInputNodeID = 3;
    static constexpr NodeID midiOutputNodeID = 4;

    ProcessorUnitGraph (int numIns, int numOuts, double sampleRate, int blockSize);
    ~ProcessorUnitGraph() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorUnitGraph)
};
} // namespace korvane
