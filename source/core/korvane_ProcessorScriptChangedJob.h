#pragma once

#include "graph/korvane_AudioProcessorGraph.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace korvane
{
class PluginProcessor;

// Turns the script's new graph object into a running unit graph off the audio
// thread: takes the run's processor units, carries samplers over from the
// previous run by id (their sounds and sounding voices with them), loads the
// sounds of new samplers, and swaps the finished graph in between two blocks.
class ProcessorScriptChangedJob : public juce::ThreadPoolJob
{
public:
    ProcessorScriptChangedJob (PluginProcessor& processor, std::uint32_t generation, std::function<void()> callback);
    ~ProcessorScriptChangedJob() override;

    JobStatus runJob() override;

    PluginProcessor& pluginProcessor;
    const int numInputChannels;
    const int numOutputChannels;
    const double sampleRate;
    const int blockSize;
    std::function<void()> scriptChangedCallback;
    std::vector<AudioProcessorGraph::Node::Ptr> samplerNodes;
    std::vector<AudioProcessorGraph::Node::Ptr> soulPatchNodes;

private:
    // Which script change this job carries out; its end clears the pending mark
    // only while no newer change was made.
    const std::uint32_t generation;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorScriptChangedJob)
};
} // namespace korvane
