#pragma once

#include "script/korvane_AudioUnit.h"

#include <string>

namespace korvane::scripting::js
{
// Sends the OSC messages of the steps addressed to it to a remote host and port.
class OSCSender : public AudioUnit
{
public:
    // Script constructor: host name and port; refused when either is missing or
    // no sender can be opened for them.
    explicit OSCSender (const v8::FunctionCallbackInfo<v8::Value>& info);

    std::string getName() override { return "OSC Sender"; }
    const std::string& getHostname() const noexcept { return hostname; }
    int getPort() const noexcept { return port; }

    std::unique_ptr<ProcessorUnit> createProcessor() override;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    std::string hostname;
    int port = -1;

    JUCE_DECLARE_WEAK_REFERENCEABLE (OSCSender)
};
} // namespace korvane::scripting::js
