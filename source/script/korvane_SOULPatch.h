#pragma once

#include "processors/korvane_ScriptSOULProcessor.h"
#include "script/korvane_AudioUnit.h"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace korvane::scripting::js
{
// A SOUL patch: a ".soulpatch" manifest played by a SOUL patch processor unit,
// with the patch's parameters readable and settable by the script.
class SOULPatch : public AudioUnit
{
public:
    using Parameters = std::map<std::string, float>;
    using ParametersChangedCallback = std::function<void (const Parameters& values, const std::set<std::string>& changedIds)>;

    // Script constructor: the patch file's path. Refused without a loader
    // library, without a path and for a path naming no file.
    explicit SOULPatch (const v8::FunctionCallbackInfo<v8::Value>& info);
    ~SOULPatch() override;

    const std::string& getFile() const noexcept { return file; }

    // The parameters of an instance of the patch (preferably the one a unit
    // plays) with their current values; empty without an instance.
    Parameters getParameters();

    // Stores the values of the patch's own parameters that differ and hands
    // them to the parameters-changed callback.
    void setParameters (Parameters values);

    // Installed by the processor unit; replaces any earlier one.
    void setParametersChangedCallback (ParametersChangedCallback callback) { parametersChanged = std::move (callback); }

    std::vector<NodeAndChannel> getInput() override { return stereoEndpoints(); }
    std::vector<NodeAndChannel> getOutput() override { return stereoEndpoints(); }
    std::optional<NodeAndChannel> getMidiInput() override;
    std::unique_ptr<ProcessorUnit> createProcessor() override;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

protected:
    // Until an instance gives the patch its name: the manifest's file name.
    std::string getDefaultName() const override;

private:
    // A pooled instance of the patch, else (outside host callbacks) a new one.
    ScriptSOULProcessor::Item findInstance (ScriptSOULProcessor& soul, std::optional<int> minUseCount);

    ParametersChangedCallback parametersChanged;
    std::string file;
    Parameters parameters;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SOULPatch)
};
} // namespace korvane::scripting::js
