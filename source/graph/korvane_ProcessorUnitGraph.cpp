#include "graph/korvane_ProcessorUnitGraph.h"

namespace korvane
{
ProcessorUnitGraph::ProcessorUnitGraph (int numIns, int numOuts, double sampleRate, int blockSize)
{
    setPlayConfigDetails (numIns, numOuts, sampleRate, blockSize);
    prepareToPlay (sampleRate, blockSize);

    // Added in this order on an empty graph, they receive the ids 1 to 4.
    for (auto type : { AudioGraphIOProcessor::audioInput, AudioGraphIOProcessor::audioOutput,
                       AudioGraphIOProcessor::midiInput, AudioGraphIOProcessor::midiOutput })
        addNode (std::make_unique<AudioGraphIOProcessor> (type), 0);
}

ProcessorUnitGraph::~ProcessorUnitGraph() = default;
} // namespace korvane
