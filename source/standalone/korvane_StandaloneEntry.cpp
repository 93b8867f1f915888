#include "core/korvane_PluginProcessor.h"
#include "standalone/korvane_StandaloneFilterApp.h"

// The framework's program entry asks for the application object here.
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new korvane::StandaloneFilterApp();
}

// The framework's wrapper code may ask for a processor this way; the holder
// makes its own.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new korvane::PluginProcessor();
}
