#pragma once

#include "graph/korvane_ProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "script/korvane_EmbedderData.h"

#include <atomic>
#include <deque>
#include <memory>

namespace korvane
{
namespace scripting::js
{
class Context;
class OSCReceiver;
} // namespace scripting::js

// The processor unit of a script OSC receiver: collects the messages that
// arrive on its port and, once per block, hands each to the script's
// "messageReceived" function, oldest first.
class OSCReceiverProcessorUnit : public ProcessorUnit,
                                 private juce::OSCReceiver::Listener<juce::OSCReceiver::RealtimeCallback>
{
public:
    // In its slot while an OSC receiver callback of the script runs.
    class CallbackContext : public EmbedderData
    {
    public:
        static const int EmbedderDataIndex;
    };

    // The network fills the queue while nothing drains it (no callback set):
    // beyond this many messages the oldest go.
    static constexpr size_t maxQueuedMessages = 1024;

    // Listens on the shared receiver of the script unit's port.
    OSCReceiverProcessorUnit (std::uint32_t unitId, const juce::String& name, scripting::js::OSCReceiver* scriptUnit);
    ~OSCReceiverProcessorUnit() override;

    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    void prepareToPlay (double, int) override {}

    // Enters the engine only when something was received.
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override;

    // Messages waiting for delivery, and how many were dropped for the bound.
    size_t getNumQueuedMessages() const noexcept { return numQueued.load(); }
    std::uint64_t getNumDroppedMessages() const noexcept { return numDropped.load(); }

    bool isConnected() const noexcept { return receiver != nullptr; }

private:
    // Receive thread.
    void oscMessageReceived (const juce::OSCMessage& message) override;
    void oscBundleReceived (const juce::OSCBundle&) override {}

    juce::WeakReference<scripting::js::Context> context;
    juce::WeakReference<scripting::js::OSCReceiver> scriptUnit;

    juce::CriticalSection queueLock;
    std::deque<juce::OSCMessage> queue;
    std::atomic<size_t> numQueued { 0 };
    std::atomic<std::uint64_t> numDropped { 0 };

    // Audio thread: the messages of the block being delivered.
    std::deque<juce::OSCMessage> delivering;

    juce::SharedResourcePointer<ScriptOSCProcessor::Shared> shared;
    std::shared_ptr<ScriptOSCProcessor::Shared::Receiver> receiver;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OSCReceiverProcessorUnit)
};
} // namespace korvane
