#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace korvane
{
namespace scripting::js
{
class Context;
}

// The sound of one pattern: it decides which notes and velocities start the
// pattern, from the pattern's key and velocity ranges as they are now.
class ScriptSynthesiserSound : public juce::SynthesiserSound
{
public:
    ScriptSynthesiserSound (scripting::js::Context* context, uint32_t patternId);

    bool appliesToNote (int midiNoteNumber) override;
    bool appliesToChannel (int) override { return true; }
    bool appliesToVelocity (int velocity);

    scripting::js::Context* const context;
    const uint32_t patternId;
};
} // namespace korvane
