#pragma once

#include "graph/korvane_ProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "script/korvane_EmbedderData.h"

#include <spdlog/logger.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace korvane
{
namespace scripting::js
{
class Context;
class OSCReceiver;
} // namespace scripting::js

// The processor unit of a script OSC receiver: once per block it hands each
// message that arrived on the receiver's port to the script's "messageReceived"
// function, oldest first.
class OSCReceiverProcessorUnit : public ProcessorUnit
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

    // What a script OSC receiver shares with its processor units: the messages
    // of its port, taken once however many units the receiver has (a receiver
    // kept by a cached module gets a new unit for each run's graph while the
    // old one plays on until the hand-over), and whether the script set a
    // callback, which the audio thread reads without the engine.
    //
    // Messages are dropped when the queue is full and, before they reach it,
    // by the kernel when the port's receive buffer is; both count in one
    // figure, and `logger` (when given) is told of them in one warning after a
    // burst, and once a second while one lasts.
    class Inbox : private ScriptOSCProcessor::Shared::Receiver::LossListener
    {
    public:
        // Opens (or shares) the receiver of the port; tells `logger` when the
        // system gave the port a smaller receive buffer than it asked for.
        explicit Inbox (int port, std::shared_ptr<spdlog::logger> logger = {});
        ~Inbox() override;

        bool isConnected() const noexcept { return receiver != nullptr; }

        // Set by the script unit; cleared when it goes.
        void setHasCallback (bool has) noexcept { callbackSet = has; }
        bool hasCallback() const noexcept { return callbackSet.load(); }

        // Messages waiting for delivery, and how many were dropped: for the
        // bound, and by the kernel while the inbox listened. Every message
        // sent to the port while it listens is delivered, queued or dropped.
        size_t getNumQueued() const noexcept { return numQueued.load(); }
        std::uint64_t getNumDropped() const noexcept;

        // Moves the waiting messages, oldest first, to the back of `into`.
        void takeAll (std::deque<juce::OSCMessage>& into);

    private:
        friend class OSCReceiverProcessorUnit;

        // The inbox listens on the port while it has units.
        void addUnit();
        void removeUnit();

        // Receive thread.
        void oscMessageReceived (const juce::OSCMessage& message) override;
        void oscBundleReceived (const juce::OSCBundle&) override {}
        void reportLosses() override;

        const int port;
        const std::shared_ptr<spdlog::logger> logger;
        juce::SharedResourcePointer<ScriptOSCProcessor::Shared> shared;
        std::shared_ptr<ScriptOSCProcessor::Shared::Receiver> receiver;

        std::mutex unitsLock;
        int numUnits = 0;
        bool listened = false;

        juce::CriticalSection queueLock;
        std::deque<juce::OSCMessage> queue;
        std::atomic<size_t> numQueued { 0 };
        std::atomic<std::uint64_t> numDropped { 0 };
        // The receiver's count of lost datagrams when the inbox began to listen.
        std::atomic<std::uint64_t> lostBefore { 0 };
        // Receive thread: what the warnings have told so far.
        std::uint64_t numReported = 0;
        std::atomic<bool> callbackSet { false };

        JUCE_DECLARE_NON_COPYABLE (Inbox)
    };

    // Takes the messages of the script unit's inbox.
    OSCReceiverProcessorUnit (std::uint32_t unitId, const juce::String& name, scripting::js::OSCReceiver* scriptUnit);
    ~OSCReceiverProcessorUnit() override;

    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    void prepareToPlay (double, int) override {}

    // Enters the engine only when something was received, the script has a
    // callback for it and the engine is free; otherwise the messages wait.
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override;

    size_t getNumQueuedMessages() const noexcept { return inbox != nullptr ? inbox->getNumQueued() : 0; }
    std::uint64_t getNumDroppedMessages() const noexcept { return inbox != nullptr ? inbox->getNumDropped() : 0; }

    bool isConnected() const noexcept { return inbox != nullptr && inbox->isConnected(); }

private:
    juce::WeakReference<scripting::js::Context> context;
    juce::WeakReference<scripting::js::OSCReceiver> scriptUnit;
    std::shared_ptr<Inbox> inbox;

    // Audio thread: the messages of the block being delivered.
    std::deque<juce::OSCMessage> delivering;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OSCReceiverProcessorUnit)
};
} // namespace korvane
