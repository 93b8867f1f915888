#include "core/korvane_ProcessorScriptChangedJob.h"

#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "processors/korvane_ScriptSOULProcessor.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"
#include "script/korvane_Sampler.h"

#include <map>

namespace korvane
{
ProcessorScriptChangedJob::ProcessorScriptChangedJob (PluginProcessor& processor, std::uint32_t generationToUse,
                                                      std::function<void()> callback)
    : juce::ThreadPoolJob ("Script Changed Job"),
      pluginProcessor (processor),
      numInputChannels (processor.getTotalNumInputChannels()),
      numOutputChannels (processor.getTotalNumOutputChannels()),
      sampleRate (processor.getSampleRate()),
      blockSize (processor.getBlockSize()),
      scriptChangedCallback (std::move (callback)),
      generation (generationToUse)
{
}

ProcessorScriptChangedJob::~ProcessorScriptChangedJob()
{
    // What the job holds goes before the change counts as done: a render that
    // waits for the change must not find this thread still letting go of the
    // old graph's units.
    samplerNodes.clear();
    soulPatchNodes.clear();
    scriptChangedCallback = nullptr;

    auto expected = generation;
    pluginProcessor.scriptChangePending.compare_exchange_strong (expected, 0);
}

juce::ThreadPoolJob::JobStatus ProcessorScriptChangedJob::runJob()
{
    auto& context = pluginProcessor.getContext();

    // What the audio thread let go of since the last job goes here, off it.
    pluginProcessor.graph->drainReleaseQueue();

    std::map<std::uint32_t, SamplerProcessorUnit*> previousSamplers;
    for (const auto& node : samplerNodes)
        if (auto* sampler = dynamic_cast<SamplerProcessorUnit*> (node->getProcessor()))
            previousSamplers[sampler->unitId] = sampler;

    // The previous run's SOUL patch instances are let go, so the new units can
    // take them over.
    for (const auto& node : soulPatchNodes)
        if (auto* unit = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
            unit->setItem ({});

    // What the samplers of the new graph take from their script units, read
    // while the engine is held.
    struct SamplerWork
    {
        SamplerProcessorUnit* unit;
        SamplerProcessorUnit* carryOverFrom;
        float gain, pan;
        std::vector<scripting::js::Sound> sounds;
    };
    std::vector<SamplerWork> samplers;

    std::unique_ptr<ProcessorUnitGraph> unitGraph;
    {
        scripting::js::Context::Scope scope (context);

        scripting::js::Graph* scriptGraph = nullptr;
        {
            const juce::ScopedLock sl (context.graphLock);
            scriptGraph = context.currentGraph.get();
        }

        if (scriptGraph != nullptr)
        {
            unitGraph = scriptGraph->takeUnitGraph();
            if (unitGraph == nullptr)
                unitGraph = scriptGraph->createProcessor();
        }

        if (unitGraph != nullptr && ! PluginProcessor::isPluginBuild)
        {
            const auto units = context.getUnits();

            for (const auto& node : unitGraph->getNodes())
            {
                auto* sampler = dynamic_cast<SamplerProcessorUnit*> (node->getProcessor());
                if (sampler == nullptr)
                    continue;

                const auto unit = units.find (sampler->unitId);
                auto* script = unit != units.end() ? dynamic_cast<scripting::js::Sampler*> (unit->second) : nullptr;
                if (script == nullptr)
                    continue;

                // The synthesiser moves over when the graph is swapped in, so
                // the old unit plays on until then; one without a synthesiser
                // has nothing to give, and the sounds are loaded afresh.
                const auto key = script->getIdentifier();
                const auto previous = key.has_value() ? previousSamplers.find (*key) : previousSamplers.end();
                const auto carries = previous != previousSamplers.end() && previous->second->getSynthesiser() != nullptr;

                samplers.push_back ({ sampler, carries ? previous->second : nullptr, script->getGainLinear(), script->getPan(),
                                      carries ? std::vector<scripting::js::Sound>() : script->getSounds() });
            }
        }
    }

    // The rest needs nothing of the engine: SOUL patches compile and sounds
    // load while audio-thread callbacks and the next run go on using it.
    if (unitGraph != nullptr && ! PluginProcessor::isPluginBuild)
    {
        if (auto* soul = pluginProcessor.getSOULProcessor())
        {
            for (const auto& node : unitGraph->getNodes())
            {
                if (auto* patch = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
                {
                    const auto item = soul->getPluginInstance (juce::File (patch->patchFile), std::nullopt);
                    patch->setItem (item);
                    if (item != nullptr && item->getPatch() != nullptr && item->getPatch()->isPlayable())
                        patch->update();
                }
            }
        }

        const auto shouldStop = [this] { return shouldExit(); };
        for (auto& work : samplers)
        {
            if (work.carryOverFrom != nullptr)
            {
                work.unit->carryOverFrom = work.carryOverFrom;
                work.unit->level.setGain (work.gain);
                work.unit->level.setPan (juce::jlimit (-1.0f, 1.0f, work.pan));
                continue;
            }

            work.unit->loadSounds (work.sounds, pluginProcessor.logger, shouldStop);
        }
    }

    if (scriptChangedCallback)
        scriptChangedCallback();

    // A newer change stops this one: its graph is never played.
    if (unitGraph != nullptr && ! shouldExit())
    {
        unitGraph->buildRenderingSequence();
        pluginProcessor.swapInUnitGraph (std::move (unitGraph));
    }

    if (const auto dropped = pluginProcessor.takeNumDroppedMidiEvents(); dropped > 0)
        pluginProcessor.logger->warn ("{} MIDI events that arrived while the script changed were dropped", dropped);

    return jobHasFinished;
}
} // namespace korvane
