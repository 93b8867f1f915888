#pragma once

#include "graph/korvane_OSCReceiverProcessorUnit.h"
#include "script/korvane_AudioUnit.h"

#include <memory>

namespace korvane::scripting::js
{
// Listens on a local port; every message that arrives is handed to the
// script's "messageReceived" function on the audio thread.
class OSCReceiver : public AudioUnit
{
public:
    // Script constructor: the local port; refused when it is missing or cannot
    // be opened.
    explicit OSCReceiver (const v8::FunctionCallbackInfo<v8::Value>& info);
    ~OSCReceiver() override;

    std::string getName() override { return "OSC Receiver"; }
    int getPort() const noexcept { return port; }

    // The function, or undefined when none was set. Under the isolate lock.
    v8::Local<v8::Value> getMessageReceivedCallback (v8::Isolate* isolate) const;
    void setMessageReceivedCallback (v8::Local<v8::Function> function);
    v8::Local<v8::Value> getBundleReceivedCallback (v8::Isolate* isolate) const;
    void setBundleReceivedCallback (v8::Local<v8::Function> function);

    std::unique_ptr<ProcessorUnit> createProcessor() override;

    // Where the port's messages wait for this receiver's processor units.
    const std::shared_ptr<OSCReceiverProcessorUnit::Inbox>& getInbox() const noexcept { return inbox; }

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    int port = -1;
    v8::Global<v8::Function> messageCallback;
    v8::Global<v8::Function> bundleCallback;
    std::shared_ptr<OSCReceiverProcessorUnit::Inbox> inbox;

    JUCE_DECLARE_WEAK_REFERENCEABLE (OSCReceiver)
};
} // namespace korvane::scripting::js
