#pragma once

#include "graph/korvane_ProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"

#include <atomic>
#include <memory>

namespace korvane
{
namespace scripting::js
{
class Context;
class OSCSender;
} // namespace scripting::js

// The processor unit of a script OSC sender: sends the OSC message each script
// event addressed to it refers to (stored in the OSC processor's store).
class OSCSenderProcessorUnit : public ProcessorUnit
{
public:
    // Opens (or shares) the sender for the script unit's host and port.
    OSCSenderProcessorUnit (std::uint32_t unitId, const juce::String& name, scripting::js::OSCSender* scriptUnit);
    ~OSCSenderProcessorUnit() override;

    void prepareToPlay (double, int) override {}
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override;

    // Whether a sender could be opened.
    bool isConnected() const noexcept { return sender != nullptr; }

private:
    // Whether the script unit still exists: its events are ignored once it is gone.
    std::shared_ptr<const std::atomic<bool>> scriptUnitPresent;
    juce::WeakReference<scripting::js::Context> context;
    juce::SharedResourcePointer<ScriptOSCProcessor::Shared> shared;
    std::shared_ptr<juce::OSCSender> sender;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OSCSenderProcessorUnit)
};
} // namespace korvane
