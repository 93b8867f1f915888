/*
 * Recognises a running host callback by the callback context found in the V8 context's embedder
 * data, and turns that into a script error for constructors.
 */
#include "script/korvane_HostCallback.h"

#include "graph/korvane_OSCReceiverProcessorUnit.h"
#include "processors/korvane_ScriptSynthesiser.h"
#include "processors/korvane_ScriptSynthesiserVoice.h"
#include "script/binding/korvane_BindingErrors.h"

#include <fmt/format.h>

namespace korvane::scripting::js
{
bool HostCallback::isRunning (v8::Local<v8::Context> context) noexcept
{
    return EmbedderData::get<ScriptSynthesiserVoice::CallbackContext> (context) != nullptr
        || EmbedderData::get<OSCReceiverProcessorUnit::CallbackContext> (context) != nullptr
        || EmbedderData::get<ScriptSynthesiser::CallbackContext> (context) != nullptr;
}

void HostCallback::refuseObjectCreation (v8::Isolate* isolate, const char* className)
{
    // InContext is asked first because without an entered context there is no embedder data to
    // read; creation is then not refused.
    if (isolate->InContext() && isRunning (isolate->GetCurrentContext()))
        throw binding::ScriptError (fmt::format ("{} objects cannot be created in this context...", className));
}
} // namespace korvane::scripting::js
