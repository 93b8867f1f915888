/*
 * Connects a script's patch object to the instances that the SOUL processor pools for the same
 * file. The constructor only stores a checked path; an instance is looked up, or compiled, when
 * parameters are read or a processor unit is made. Parameter writes go to a stored copy, which is
 * first refreshed from the instance, and reach the unit through the callback it installed.
 */
#include "script/korvane_SOULPatch.h"

#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_AudioProcessorGraph.h"
#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "processors/korvane_ScriptSOULProcessor.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_File.h"
#include "script/korvane_HostCallback.h"
#include "script/korvane_Names.h"

namespace korvane::scripting::js
{
namespace
{
ScriptSOULProcessor* soulProcessorOf (Context* context)
{
    return context != nullptr ? context->processor.getSOULProcessor() : nullptr;
}

// Host callbacks run on the audio thread, where no patch may be compiled.
bool mayCompileHere()
{
    auto* isolate = v8::Isolate::GetCurrent();
    return isolate == nullptr || ! isolate->InContext() || ! HostCallback::isRunning (isolate->GetCurrentContext());
}
} // namespace

ScriptSOULProcessor::Item SOULPatch::findInstance (ScriptSOULProcessor& soul, std::optional<int> minUseCount)
{
    const auto patchFile = File::fileAt (file);
    if (auto pooled = soul.getPluginInstance (patchFile, minUseCount, false); pooled != nullptr || ! mayCompileHere())
        return pooled;

    // A compile takes as long as the patch needs and nothing of the engine:
    // the engine is let go meanwhile, and a run's time limit does not count it.
    std::optional<Context::ScopedEngineRelease> release;
    if (auto* context = getContext(); context != nullptr && context->isolateMutex.isHeldByCurrentThread())
        release.emplace (*context);
    // The release object is declared outside the if, so the engine stays let go until this call
    // has returned.
    return soul.getPluginInstance (patchFile, minUseCount, true);
}

// The library is checked before the path, so a script that lacks both hears about the library
// first.
SOULPatch::SOULPatch (const v8::FunctionCallbackInfo<v8::Value>& info) : AudioUnit (info.GetIsolate())
{
    const auto library = ScriptSOULProcessor::lookForSOULPatchDLL();
    if (library.getFullPathName().isEmpty() || ! library.existsAsFile())
        throw binding::ScriptError ("Can't find the SOUL patch DLL!");

    file = File::existingFilePath (*this, info.GetIsolate(), info[0]);
}

SOULPatch::~SOULPatch() = default;

std::string SOULPatch::getDefaultName() const
{
    return File::fileAt (file).getFileNameWithoutExtension().toStdString();
}

// A patch without an identifier gives node 0 here, while createProcessor() makes no unit for it.
std::optional<NodeAndChannel> SOULPatch::getMidiInput()
{
    return NodeAndChannel { getIdentifier().value_or (0), AudioProcessorGraph::midiChannelIndex };
}

// Without a processor, an instance or a loaded patch the result is empty, and it also replaces the
// values stored before. Outside host callbacks a plain read may compile the patch and take that
// long.
SOULPatch::Parameters SOULPatch::getParameters()
{
    // Filled aside: while a compile has let the engine go, a callback may read
    // this patch's parameters too.
    Parameters read;

    if (auto* soul = soulProcessorOf (getContext()))
    {
        if (const auto item = findInstance (*soul, 2))
        {
            if (auto* patch = item->getPatch())
            {
                // The lock covers the whole loop, so the values belong together.
                const juce::ScopedLock pl (patch->getParameterLock());
                for (auto* parameter : patch->getPatchParameters())
                    read[parameter->id] = parameter->getValue();
            }
        }
    }

    parameters = std::move (read);
    return parameters;
}

void SOULPatch::setParameters (Parameters values)
{
    // Refreshes the stored values, so the comparison below is against what the instance holds now.
    getParameters();

    // With a at 0.5 and b at 1 stored, assigning a 0.7, b 1 and c 3 changes only a: b is equal and
    // c is not a parameter of the patch. The callback runs even when this set stays empty.
    std::set<std::string> changed;
    for (const auto& [id, value] : values)
    {
        const auto stored = parameters.find (id);
        // Any difference counts, a value that is not a number included.
        if (stored != parameters.end() && ! (stored->second == value))
        {
            stored->second = value;
            changed.insert (id);
        }
    }

    if (parametersChanged)
        parametersChanged (parameters, changed);
}

std::unique_ptr<ProcessorUnit> SOULPatch::createProcessor()
{
    auto* soul = soulProcessorOf (getContext());
    if (soul == nullptr || ! getIdentifier().has_value())
        return nullptr;

    const auto item = findInstance (*soul, std::nullopt);
    if (item == nullptr)
        return nullptr;

    // The instance knows the patch's real name, so it is stored before the unit is built from this
    // object.
    setStoredName (item->instance->getName().toStdString());
    return std::make_unique<SOULPatchProcessorUnit> (*this);
}

void SOULPatch::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<SOULPatch> registration (isolate, type::soulpatch_t);
    registration.inherit<ObjectBase>()
        .inherit<GraphNode>()
        .inherit<AudioUnit>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new SOULPatch (info); })
        .property (attribute::gain, &AudioUnit::getGainLinear, &AudioUnit::setGainLinear)
        .property (attribute::gainDecibels, &AudioUnit::getGainDecibels, &AudioUnit::setGainDecibels)
        .property (attribute::pan, &AudioUnit::getPan, &AudioUnit::setPan)
        .property (attribute::parameters, &SOULPatch::getParameters, &SOULPatch::setParameters);
    korvane->Set (binding::toV8String (isolate, type::soulpatch_t), registration.finish());
}
} // namespace korvane::scripting::js
