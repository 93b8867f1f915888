/*
 * Opens a local port for a script and keeps the functions that the script assigns for incoming
 * messages and bundles. The constructor creates a shared inbox bound to the port, and assigning a
 * message function tells that inbox that there is someone to deliver to. createProcessor makes the
 * unit for the graph, which is given this object. Callback access needs the isolate lock, since it
 * touches V8 handles.
 */
#include "script/korvane_OSCReceiver.h"

#include "graph/korvane_OSCReceiverProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_Names.h"

#include <fmt/format.h>

namespace korvane::scripting::js
{
OSCReceiver::OSCReceiver (const v8::FunctionCallbackInfo<v8::Value>& info) : AudioUnit (info.GetIsolate())
{
    auto* isolate = info.GetIsolate();
    // A port given as a string such as "8000" is not converted; it leaves -1 in place and is
    // refused below.
    if (info[0]->IsNumber())
        port = binding::fromJS<int> (isolate, info[0]);

    if (port == -1)
        throw binding::ScriptError ("Port undefined.");

    // Without a context there is no logger, and a failed connection is not reported as a script
    // error.
    inbox = std::make_shared<OSCReceiverProcessorUnit::Inbox> (port, getContext() != nullptr ? getContext()->logger : nullptr);
    if (getContext() != nullptr && ! inbox->isConnected())
        throw binding::ScriptError (fmt::format ("OSC receiver could not connect to port {}.", port));
}

OSCReceiver::~OSCReceiver()
{
    // Units that outlive the receiver deliver nothing more.
    if (inbox != nullptr)
        inbox->setHasCallback (false);
}

v8::Local<v8::Value> OSCReceiver::getMessageReceivedCallback (v8::Isolate* isolate) const
{
    if (messageCallback.IsEmpty())
        return v8::Undefined (isolate);
    return messageCallback.Get (isolate);
}

void OSCReceiver::setMessageReceivedCallback (v8::Local<v8::Function> function)
{
    // The function is stored before the inbox is told, so the flag does not announce a callback
    // that is not there yet.
    messageCallback.Reset (function->GetIsolate(), function);
    if (inbox != nullptr)
        inbox->setHasCallback (! function.IsEmpty());
}

v8::Local<v8::Value> OSCReceiver::getBundleReceivedCallback (v8::Isolate* isolate) const
{
    if (bundleCallback.IsEmpty())
        return v8::Undefined (isolate);
    return bundleCallback.Get (isolate);
}

void OSCReceiver::setBundleReceivedCallback (v8::Local<v8::Function> function)
{
    bundleCallback.Reset (function->GetIsolate(), function);
}

std::unique_ptr<ProcessorUnit> OSCReceiver::createProcessor()
{
    // The unit carries this object's identifier, so none is made while no identifier can be had,
    // for instance after the context has gone.
    const auto id = getIdentifier();
    if (! id.has_value())
        return nullptr;
    return std::make_unique<OSCReceiverProcessorUnit> (*id, juce::String::fromUTF8 (getName().c_str()), this);
}

void OSCReceiver::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    // Scripts see only the graph-node members.
    binding::Class<OSCReceiver> registration (isolate, type::oscreceiver_t);
    // The callback properties use lambdas because their getters take an isolate, which is looked
    // up at each access.
    registration.inherit<ObjectBase>()
        .inherit<GraphNode>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new OSCReceiver (info); })
        .property (attribute::port, &OSCReceiver::getPort)
        .property (
            attribute::messageReceived,
            [] (OSCReceiver& receiver) { return receiver.getMessageReceivedCallback (v8::Isolate::GetCurrent()); },
            [] (OSCReceiver& receiver, v8::Local<v8::Function> f) { receiver.setMessageReceivedCallback (f); })
        .property (
            attribute::bundleReceived,
            [] (OSCReceiver& receiver) { return receiver.getBundleReceivedCallback (v8::Isolate::GetCurrent()); },
            [] (OSCReceiver& receiver, v8::Local<v8::Function> f) { receiver.setBundleReceivedCallback (f); });
    korvane->Set (binding::toV8String (isolate, type::oscreceiver_t), registration.finish());
}
} // namespace korvane::scripting::js
