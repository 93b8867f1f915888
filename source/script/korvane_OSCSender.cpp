/*
 * Checks the host and port that a script asks for and creates the graph unit that sends to them.
 * The constructor settles both values once, and scripts can read them but not assign them. Opening
 * the port there turns a bad target into a script error at construction.
 */
#include "script/korvane_OSCSender.h"

#include "graph/korvane_OSCSenderProcessorUnit.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_Names.h"

#include <fmt/format.h>

namespace korvane::scripting::js
{
OSCSender::OSCSender (const v8::FunctionCallbackInfo<v8::Value>& info) : AudioUnit (info.GetIsolate())
{
    auto* isolate = info.GetIsolate();
    if (info[0]->IsString())
        hostname = binding::fromJS<std::string> (isolate, info[0]);
    // Arguments of the wrong type are skipped, not converted, so they end in the same errors as
    // missing ones.
    if (info[1]->IsNumber())
        port = binding::fromJS<int> (isolate, info[1]);

    // The host is checked first, so a call without arguments reports the hostname and not the
    // port.
    if (hostname.empty())
        throw binding::ScriptError ("Remote hostname undefined.");
    if (port == -1)
        throw binding::ScriptError ("Port undefined.");

    // Only checks that the port opens; the processor unit takes its own share.
    if (getContext() != nullptr)
        if (juce::SharedResourcePointer<ScriptOSCProcessor::Shared>()->sender (juce::String::fromUTF8 (hostname.c_str()), port)
            == nullptr)
            throw binding::ScriptError (fmt::format ("OSC sender could not connect to hostname {} port {}.", hostname, port));
}

// Returns null when the object has no identifier; otherwise the unit receives that identifier, the
// display name and a pointer back to this sender.
std::unique_ptr<ProcessorUnit> OSCSender::createProcessor()
{
    const auto id = getIdentifier();
    if (! id.has_value())
        return nullptr;
    return std::make_unique<OSCSenderProcessorUnit> (*id, juce::String::fromUTF8 (getName().c_str()), this);
}

void OSCSender::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    // Scripts see only the graph-node members.
    binding::Class<OSCSender> registration (isolate, type::oscsender_t);
    registration.inherit<ObjectBase>()
        .inherit<GraphNode>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new OSCSender (info); })
        .property (attribute::hostname, [] (OSCSender& sender) { return sender.getHostname(); })
        .property (attribute::port, &OSCSender::getPort);
    korvane->Set (binding::toV8String (isolate, type::oscsender_t), registration.finish());
}
} // namespace korvane::scripting::js
