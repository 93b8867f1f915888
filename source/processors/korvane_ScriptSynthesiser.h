#pragma once

#include "script/korvane_EmbedderData.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace korvane
{
// The synthesiser of the main script processor: one sound per pattern, voices
// that play patterns, and the global MIDI callbacks of the script.
class ScriptSynthesiser : public juce::Synthesiser
{
public:
    // In its slot while a global MIDI callback of the script runs.
    class CallbackContext : public EmbedderData
    {
    public:
        static const int EmbedderDataIndex;
    };
};
} // namespace korvane
