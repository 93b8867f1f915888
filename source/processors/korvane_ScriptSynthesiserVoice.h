#pragma once

#include "script/korvane_EmbedderData.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace korvane
{
// Plays one pattern for one held note.
class ScriptSynthesiserVoice : public juce::SynthesiserVoice
{
public:
    // In its slot while a pattern callback of a voice runs.
    class CallbackContext : public EmbedderData
    {
    public:
        static const int EmbedderDataIndex;
    };
};
} // namespace korvane
