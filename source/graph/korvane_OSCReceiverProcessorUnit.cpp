#include "graph/korvane_OSCReceiverProcessorUnit.h"

#include "script/binding/korvane_BindingErrors.h"
#include "script/korvane_Context.h"
#include "script/korvane_OSCMessage.h"
#include "script/korvane_OSCReceiver.h"

namespace korvane
{
const int OSCReceiverProcessorUnit::CallbackContext::EmbedderDataIndex = EmbedderData::next_index();

//==============================================================================
OSCReceiverProcessorUnit::Inbox::Inbox (int portNumber, std::shared_ptr<spdlog::logger> log)
    : port (portNumber), logger (std::move (log)), receiver (shared->receiver (portNumber))
{
    if (receiver == nullptr || logger == nullptr)
        return;
    if (const auto warning = receiver->takeBufferWarning(); warning.isNotEmpty())
        logger->warn (warning.toStdString());
}

// Every unit took itself off: the inbox no longer listens.
OSCReceiverProcessorUnit::Inbox::~Inbox() = default;

void OSCReceiverProcessorUnit::Inbox::addUnit()
{
    const std::lock_guard<std::mutex> guard (unitsLock);
    if (numUnits++ == 0 && receiver != nullptr)
    {
        // What the port lost before the inbox first listened is none of its.
        if (! listened)
            lostBefore = receiver->getNumLostDatagrams();
        listened = true;
        receiver->add (this);
    }
}

// Once remove() returns the receive thread is not inside this inbox.
void OSCReceiverProcessorUnit::Inbox::removeUnit()
{
    const std::lock_guard<std::mutex> guard (unitsLock);
    if (--numUnits == 0 && receiver != nullptr)
        receiver->remove (this);
}

void OSCReceiverProcessorUnit::Inbox::oscMessageReceived (const juce::OSCMessage& message)
{
    const juce::ScopedLock sl (queueLock);
    if (queue.size() >= maxQueuedMessages)
    {
        queue.pop_front();
        ++numDropped;
    }
    queue.push_back (message);
    numQueued = queue.size();
}

std::uint64_t OSCReceiverProcessorUnit::Inbox::getNumDropped() const noexcept
{
    const auto lost = receiver != nullptr ? receiver->getNumLostDatagrams() - lostBefore.load() : 0;
    return numDropped.load() + lost;
}

void OSCReceiverProcessorUnit::Inbox::reportLosses()
{
    const auto dropped = getNumDropped();
    if (dropped == numReported)
        return;

    if (logger != nullptr)
        logger->warn ("{} OSC messages to port {} were dropped: more came at once than could wait for the script.",
                      dropped - numReported, port);
    numReported = dropped;
}

void OSCReceiverProcessorUnit::Inbox::takeAll (std::deque<juce::OSCMessage>& into)
{
    const juce::ScopedLock sl (queueLock);
    if (into.empty())
        into.swap (queue);
    else
        for (auto& message : queue)
            into.push_back (std::move (message));
    queue.clear();
    numQueued = 0;
}

//==============================================================================
OSCReceiverProcessorUnit::OSCReceiverProcessorUnit (std::uint32_t id, const juce::String& unitName,
                                                    scripting::js::OSCReceiver* unit)
    : ProcessorUnit (id, unitName), scriptUnit (unit)
{
    if (unit == nullptr)
        return;

    context = unit->getContextReference();
    inbox = unit->getInbox();
    if (inbox != nullptr)
        inbox->addUnit();
}

OSCReceiverProcessorUnit::~OSCReceiverProcessorUnit()
{
    if (inbox != nullptr)
        inbox->removeUnit();
}

void OSCReceiverProcessorUnit::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    // Nothing received, or nobody to hand it to: the engine (and its lock,
    // which a long run may hold) is not touched, and the messages wait.
    if (inbox == nullptr || inbox->getNumQueued() == 0 || ! inbox->hasCallback())
        return;

    auto* owner = context.get();
    if (owner == nullptr)
        return;

    // While another thread holds the engine the messages wait for a later block.
    using namespace scripting;
    js::Context::TryScope scope (*owner);
    if (! scope.isEntered())
        return;

    auto* isolate = owner->isolate;
    auto* unit = scriptUnit.get();
    if (unit == nullptr)
        return;

    auto callback = unit->getMessageReceivedCallback (isolate);
    if (callback.IsEmpty() || ! callback->IsFunction())
        return;

    inbox->takeAll (delivering);

    auto self = binding::findWrapper (isolate, unit);
    while (! delivering.empty())
    {
        try
        {
            v8::Local<v8::Value> arguments[] = { binding::wrap (isolate, new js::OSCMessage (delivering.front()), true) };
            owner->callFunction<CallbackContext> (callback.As<v8::Function>(), self, 1, arguments);
        }
        catch (...)
        {
            // A message object that cannot be made means no call.
        }
        delivering.pop_front();
    }
}
} // namespace korvane
