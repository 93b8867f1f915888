#pragma once

#include <v8.h>

namespace korvane::scripting::js
{
class Graph;

// The functions of the global object `korvane`: "add" and "get" for patterns, the
// six global MIDI callback accessors, and the guard that keeps scripts from
// overwriting the API. All act on the run graph that `korvane.graph` names.
class Module
{
public:
    static constexpr const char* graphProperty = "graph";

    // Adds the module's own members to the template of `korvane`.
    static void registerMembers (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

    // The run graph, or null after raising "The graph object cannot be found.".
    static Graph* getGraph (v8::Isolate* isolate);

    static void addPattern (const v8::FunctionCallbackInfo<v8::Value>& info);
    static void getPattern (const v8::FunctionCallbackInfo<v8::Value>& info);

    static void getControllerMovedCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>&);
    static void setControllerMovedCallback (v8::Local<v8::Name>, v8::Local<v8::Value>, const v8::PropertyCallbackInfo<void>&);
    static void getPitchWheelMovedCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>&);
    static void setPitchWheelMovedCallback (v8::Local<v8::Name>, v8::Local<v8::Value>, const v8::PropertyCallbackInfo<void>&);
    static void getAftertouchChangedCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>&);
    static void setAftertouchChangedCallback (v8::Local<v8::Name>, v8::Local<v8::Value>, const v8::PropertyCallbackInfo<void>&);
    static void getChannelPressureChangedCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>&);
    static void setChannelPressureChangedCallback (v8::Local<v8::Name>, v8::Local<v8::Value>, const v8::PropertyCallbackInfo<void>&);
    static void getNoteOnCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>&);
    static void setNoteOnCallback (v8::Local<v8::Name>, v8::Local<v8::Value>, const v8::PropertyCallbackInfo<void>&);
    static void getNoteOffCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>&);
    static void setNoteOffCallback (v8::Local<v8::Name>, v8::Local<v8::Value>, const v8::PropertyCallbackInfo<void>&);

    // The named-property interceptor of `korvane`: reads pass, assignments of
    // existing API members are refused with "korvane.{} is readonly.".
    static void getter (v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
    static void setter (v8::Local<v8::Name> name, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<v8::Value>& info);
};
} // namespace korvane::scripting::js
