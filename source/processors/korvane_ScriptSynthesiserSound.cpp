/*
 * Decides whether a pattern starts on a note or velocity by looking it up by id on each call,
 * inside its context's scope; a missing context or a pattern no longer found answers no.
 */
#include "processors/korvane_ScriptSynthesiserSound.h"

#include "script/korvane_Context.h"
#include "script/korvane_Pattern.h"

namespace korvane
{
ScriptSynthesiserSound::ScriptSynthesiserSound (scripting::js::Context* c, uint32_t id) : context (c), patternId (id) {}

bool ScriptSynthesiserSound::appliesToNote (int midiNoteNumber)
{
    if (context == nullptr)
        return false;

    scripting::js::Context::Scope scope (*context);
    auto* pattern = context->getPattern (patternId);
    return pattern != nullptr && pattern->getKeys().contains (midiNoteNumber);
}

// Expects the velocity already scaled to 0 to 127, as the voice's startNote passes it.
bool ScriptSynthesiserSound::appliesToVelocity (int velocity)
{
    if (context == nullptr)
        return false;

    scripting::js::Context::Scope scope (*context);
    auto* pattern = context->getPattern (patternId);
    return pattern != nullptr && pattern->getVelocities().contains (velocity);
}
} // namespace korvane
