#pragma once

#include "script/korvane_AudioUnit.h"
#include "script/korvane_Sound.h"

#include <vector>

namespace korvane::scripting::js
{
// A stereo sampler: the sounds it plays (copies of script Sounds), and its
// gain and pan. The script-change job turns the sounds into streaming sampler
// sounds of its processor unit.
class Sampler : public AudioUnit
{
public:
    using AudioUnit::AudioUnit;

    // Copies of the stored sounds, in order.
    std::vector<Sound> getSounds() const { return sounds; }

    // Replaces the sounds by copies of the Sound elements of an array (others
    // are skipped). Refused once the run is over.
    void setSounds (v8::Local<v8::Value> list);

    // "add": an array of sounds, or one sound; allowed after the run too.
    void addSound (const v8::FunctionCallbackInfo<v8::Value>& info);

    std::vector<NodeAndChannel> getOutput() override { return stereoEndpoints(); }
    std::optional<NodeAndChannel> getMidiInput() override;
    std::unique_ptr<ProcessorUnit> createProcessor() override;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

protected:
    std::string getDefaultName() const override { return "Sampler"; }

private:
    void appendSounds (v8::Isolate* isolate, v8::Local<v8::Array> list);

    std::vector<Sound> sounds;
};
} // namespace korvane::scripting::js
