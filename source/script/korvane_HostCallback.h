#pragma once

#include <v8.h>

namespace korvane::scripting::js
{
// Tells whether a host callback (a pattern callback, an OSC receiver callback or
// a global MIDI callback) is running in an engine context. Patterns and units may
// only be made while a run executes, never inside those callbacks.
class HostCallback
{
public:
    static bool isRunning (v8::Local<v8::Context> context) noexcept;

    // Throws the Error "<className> objects cannot be created in this context..."
    // when a host callback is running in the isolate's current context.
    static void refuseObjectCreation (v8::Isolate* isolate, const char* className);
};
} // namespace korvane::scripting::js
