#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace korvane
{
// The plug-in's LV2 entry point is the framework's wrapper with a check of our
// own in front of its state interface: a state text the host hands back is
// checked before the framework decodes it, and a bad one restores nothing.
// The entry point itself lives in the LV2 module; the plug-in build of the
// processor answers these two.
struct LV2StateGuard
{
    // The processor the plug-in's factory made last on the calling thread;
    // taken, so a second call gives none.
    static juce::AudioProcessor* takeProcessorMadeOnThisThread();

    // Tells the processor's console that the host's state was not restored, and why.
    static void reportRefusedState (juce::AudioProcessor& processor, const juce::String& why);
};
} // namespace korvane
