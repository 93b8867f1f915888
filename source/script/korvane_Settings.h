#pragma once

#include <v8.h>

namespace korvane::scripting::js
{
// The script class Settings: no instances, only the statics "latch" and
// "executionTimeout" (the callback time limit in ms), writable and not deletable.
class Settings
{
public:
    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

    // Gives the statics their initial values on the constructor function itself.
    static void initialiseStatics (v8::Local<v8::Context> context, v8::Local<v8::Object> korvane);
};
} // namespace korvane::scripting::js
