/*
 * Builds an OSC message from script arguments or wraps one made by the host, and turns its
 * contents back into script values on request. The script constructor fills a message that can
 * still change and then stores it as shared and const; from then on the getters only read it.
 */
#include "script/korvane_OSCMessage.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"


namespace korvane::scripting::js
{
namespace
{
// With no arguments, info[0] is undefined, so a missing pattern is refused by the same check as
// one of the wrong type.
juce::OSCAddressPattern addressPatternOf (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    if (! info[0]->IsString())
        throw binding::invalidArgument (isolate, "String", info[0]);

    // Refused patterns throw the framework's OSCFormatError, whose text reaches
    // the script.
    return juce::OSCAddressPattern (binding::fromJS<juce::String> (isolate, info[0]));
}

juce::MemoryBlock bytesOf (v8::Local<v8::ArrayBuffer> buffer)
{
    // Holding the backing store keeps the memory alive while the bytes are copied into the block.
    auto store = buffer->GetBackingStore();
    if (store->Data() == nullptr || store->ByteLength() == 0)
        return {};
    return juce::MemoryBlock (store->Data(), store->ByteLength());
}
} // namespace

OSCMessage::OSCMessage (const juce::OSCMessage& m)
    : OSCMessage (std::make_shared<const juce::OSCMessage> (m))
{
}

// The empty reference keeps ObjectBase from picking up whichever context is current, so getContext
// returns null for these messages.
OSCMessage::OSCMessage (std::shared_ptr<const juce::OSCMessage> m)
    : ObjectBase (juce::WeakReference<Context>()), message (std::move (m))
{
}

OSCMessage::OSCMessage (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    auto made = std::make_shared<juce::OSCMessage> (addressPatternOf (info));
    for (int i = 1; i < info.Length(); ++i)
    {
        auto argument = info[i];
        // Script numbers become float32 even when whole, so precision can be lost: 16777217 is
        // stored as 16777216.
        if (argument->IsNumber())
            made->addFloat32 ((float) argument.As<v8::Number>()->Value());
        else if (argument->IsString())
            made->addString (binding::fromJS<juce::String> (isolate, argument));
        else if (argument->IsArrayBuffer())
            made->addBlob (bytesOf (argument.As<v8::ArrayBuffer>()));
    }
    message = std::move (made);
}

std::string OSCMessage::getAddressPattern() const
{
    return message->getAddressPattern().toString().toStdString();
}

v8::Local<v8::Value> OSCMessage::getArguments() const
{
    auto* isolate = v8::Isolate::GetCurrent();
    auto context = isolate->GetCurrentContext();
    // The array gets its full length up front, so an argument of another kind leaves a hole and
    // later arguments keep their index.
    auto array = v8::Array::New (isolate, message->size());

    for (int i = 0; i < message->size(); ++i)
    {
        const auto& argument = (*message)[i];
        v8::Local<v8::Value> element;
        if (argument.isInt32())
            element = v8::Integer::New (isolate, argument.getInt32());
        else if (argument.isFloat32())
            element = v8::Number::New (isolate, argument.getFloat32());
        else if (argument.isString())
            element = binding::toJS (isolate, argument.getString());
        else if (argument.isBlob())
            element = binding::newArrayBuffer (isolate, argument.getBlob().getData(), argument.getBlob().getSize());
        else
            continue;

        // Nothing means that V8 already holds an exception, so the method leaves at once instead
        // of returning a half-filled array.
        if (array->Set (context, (uint32_t) i, element).IsNothing())
            throw binding::PendingException();
    }
    return array;
}

void OSCMessage::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<OSCMessage> registration (isolate, type::oscmessage_t);
    registration.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new OSCMessage (info); })
        .property (attribute::addressPattern, &OSCMessage::getAddressPattern)
        .property (attribute::arguments, &OSCMessage::getArguments);
    korvane->Set (binding::toV8String (isolate, type::oscmessage_t), registration.finish());
}
} // namespace korvane::scripting::js
