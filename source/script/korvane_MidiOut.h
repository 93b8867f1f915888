#pragma once

#include "script/korvane_AudioUnit.h"

#include <vector>

namespace korvane::scripting::js
{
// The run's MIDI output: the script events addressed to it leave the system as
// plain MIDI, on the chosen channels (or on their own when none are chosen).
// Scripts cannot make one; each run has its own.
class MidiOut : public AudioUnit
{
public:
    // Made by the run job, inside the run's engine context.
    MidiOut() = default;

    std::string getName() override { return "MidiOut"; }

    std::vector<int> getChannels() const { return channels; }

    // Each element clamped to 1..16; order and duplicates stay. Reaches the
    // running processor unit too.
    void setChannels (std::vector<int> newChannels);

    std::unique_ptr<ProcessorUnit> createProcessor() override;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    std::vector<int> channels;
};
} // namespace korvane::scripting::js
