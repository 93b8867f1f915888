#pragma once

#include "script/korvane_ObjectBase.h"

#include <juce_osc/juce_osc.h>
#include <v8.h>

#include <memory>

namespace korvane::scripting::js
{
// The script's OSC message: an address pattern and its arguments, held as the
// framework's OSC message that travels to an OSC sender. A message does not
// change once made, so copies share it: handing it on allocates nothing.
class OSCMessage : public ObjectBase
{
public:
    // A host copy, without a context and without an identifier (the step
    // parser's events, the OSC receiver's messages).
    explicit OSCMessage (const juce::OSCMessage& message);
    explicit OSCMessage (std::shared_ptr<const juce::OSCMessage> message);

    // Script constructor: an address pattern (a string the framework accepts),
    // then arguments: numbers become float32, strings strings, array buffers
    // blobs; anything else is dropped.
    explicit OSCMessage (const v8::FunctionCallbackInfo<v8::Value>& info);

    // The address pattern without trailing slashes.
    std::string getAddressPattern() const;

    // One element per argument: numbers for int32 and float32, strings, a new
    // ArrayBuffer copy of each blob; other kinds leave their position undefined.
    v8::Local<v8::Value> getArguments() const;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

    const juce::OSCMessage& getMessage() const noexcept { return *message; }
    const std::shared_ptr<const juce::OSCMessage>& getSharedMessage() const noexcept { return message; }

private:
    std::shared_ptr<const juce::OSCMessage> message;
};
} // namespace korvane::scripting::js
