#include "graph/korvane_OSCReceiverProcessorUnit.h"

#include "script/binding/korvane_BindingErrors.h"
#include "script/korvane_Context.h"
#include "script/korvane_OSCMessage.h"
#include "script/korvane_OSCReceiver.h"

namespace korvane
{
const int OSCReceiverProcessorUnit::CallbackContext::EmbedderDataIndex = EmbedderData::next_index();

OSCReceiverProcessorUnit::OSCReceiverProcessorUnit (std::uint32_t id, const juce::String& unitName,
                                                    scripting::js::OSCReceiver* unit)
    : ProcessorUnit (id, unitName), scriptUnit (unit)
{
    if (unit == nullptr)
        return;

    context = unit->getContextReference();
    receiver = shared->receiver (unit->getPort());
    if (receiver != nullptr)
        receiver->add (this);
}

OSCReceiverProcessorUnit::~OSCReceiverProcessorUnit()
{
    // Once remove() returns the receive thread is not inside this unit.
    if (receiver != nullptr)
        receiver->remove (this);
    receiver.reset();
}

void OSCReceiverProcessorUnit::oscMessageReceived (const juce::OSCMessage& message)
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

void OSCReceiverProcessorUnit::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    // Nothing received: the engine (and its lock, which a long run may hold) is
    // not touched.
    if (numQueued.load() == 0)
        return;

    auto* owner = context.get();
    if (owner == nullptr)
        return;

    using namespace scripting;
    js::Context::Scope scope (*owner);
    auto* isolate = owner->isolate;

    auto* unit = scriptUnit.get();
    if (unit == nullptr)
        return;

    auto callback = unit->getMessageReceivedCallback (isolate);
    if (callback.IsEmpty() || ! callback->IsFunction())
        return; // the messages wait for a callback

    {
        const juce::ScopedLock sl (queueLock);
        delivering.swap (queue);
        numQueued = 0;
    }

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
