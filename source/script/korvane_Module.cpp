/*
 * Puts the pattern functions and the six MIDI callback properties on the korvane object and guards
 * properties already there against assignment. The functions and accessors find the graph through
 * getGraph, which looks it up in the current context on each call, so no graph pointer is kept
 * here. A store by name first reaches setter, which lets a callback name through to its accessor
 * and writeCallback and rejects names from its readonly set. Stores made while the run job's
 * marker is in place pass unchecked.
 */
#include "script/korvane_Module.h"

#include "script/binding/korvane_BindingConvert.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"
#include "script/korvane_Names.h"

#include <mutex>
#include <set>

namespace korvane::scripting::js
{
namespace
{
v8::Local<v8::String> str (v8::Isolate* isolate, const std::string& text)
{
    return binding::toV8String (isolate, text);
}

// Shared by the six property getters. getGraph may throw, which is why the lookup runs inside
// guarded: a C++ exception must not travel through V8's frames.
void readCallback (const v8::PropertyCallbackInfo<v8::Value>& info, const char* name)
{
    auto* isolate = info.GetIsolate();
    binding::guarded (isolate, [&] {
        if (auto* graph = Module::getGraph (isolate))
            info.GetReturnValue().Set (graph->getCallback (isolate, name));
    });
}

// Shared by the six property setters. It catches by itself instead of using guarded, because a
// failed assignment is reported only when V8 asks for it: in strict mode the script gets the
// error, in sloppy mode the assignment is dropped silently.
void writeCallback (v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<void>& info, const char* name)
{
    auto* isolate = info.GetIsolate();
    try
    {
        if (auto* graph = Module::getGraph (isolate))
            graph->setCallback (isolate, name, value);
    }
    catch (...)
    {
        if (info.ShouldThrowOnError())
            binding::throwCurrentExceptionToScript (isolate);
    }
}

// DontDelete keeps a script from removing the accessor. It stays enumerable, which matters for the
// name scan in setter.
template <class Setter, class Getter>
void addCallbackAccessor (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane, const char* name, Getter getter,
                          Setter setter)
{
    korvane->SetAccessor (str (isolate, name), getter, setter, v8::Local<v8::Value>(), v8::DEFAULT, v8::DontDelete);
    binding::Registry::get (isolate).recordMember (module::korvane_t, name, binding::Registry::Member::Kind::property);
}
} // namespace

void Module::registerMembers (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    korvane->Set (str (isolate, attribute::add), v8::FunctionTemplate::New (isolate, &Module::addPattern));
    korvane->Set (str (isolate, attribute::get), v8::FunctionTemplate::New (isolate, &Module::getPattern));
    for (const auto* name : { attribute::add, attribute::get })
        binding::Registry::get (isolate).recordMember (module::korvane_t, name, binding::Registry::Member::Kind::function);

    addCallbackAccessor (isolate, korvane, attribute::controllerMoved, &getControllerMovedCallback, &setControllerMovedCallback);
    addCallbackAccessor (isolate, korvane, attribute::pitchWheelMoved, &getPitchWheelMovedCallback, &setPitchWheelMovedCallback);
    addCallbackAccessor (isolate, korvane, attribute::aftertouchChanged, &getAftertouchChangedCallback,
                         &setAftertouchChangedCallback);
    addCallbackAccessor (isolate, korvane, attribute::channelPressureChanged, &getChannelPressureChangedCallback,
                         &setChannelPressureChangedCallback);
    addCallbackAccessor (isolate, korvane, attribute::noteOn, &getNoteOnCallback, &setNoteOnCallback);
    addCallbackAccessor (isolate, korvane, attribute::noteOff, &getNoteOffCallback, &setNoteOffCallback);

    // The handler sees stores by name before the accessors above do, so setter has to let the
    // callback names pass.
    korvane->SetHandler (v8::NamedPropertyHandlerConfiguration (&Module::getter, &Module::setter));
}

// Returns the graph or throws, never null, so callers may use the result directly. The path runs
// from the global object to the korvane object to graphProperty, and a missing step ends in the
// same error.
Graph* Module::getGraph (v8::Isolate* isolate)
{
    auto context = isolate->GetCurrentContext();
    v8::Local<v8::Value> korvane, graph;
    if (context->Global()->Get (context, str (isolate, module::korvane_t)).ToLocal (&korvane) && korvane->IsObject()
        && korvane.As<v8::Object>()->Get (context, str (isolate, graphProperty)).ToLocal (&graph))
        if (auto* found = binding::unwrap<Graph> (isolate, graph))
            return found;

    throw binding::ScriptError ("The graph object cannot be found.");
}

void Module::addPattern (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    binding::guarded (isolate, [&] {
        auto* graph = getGraph (isolate);
        // Tested before the argument is looked at, so a readonly graph is never handed a pattern.
        if (graph->isReadonly())
            throw binding::ScriptError ("Patterns cannot be added in this context.");

        auto value = info.Length() > 0 ? info[0] : v8::Local<v8::Value> (v8::Undefined (isolate));
        info.GetReturnValue().Set (v8::Integer::NewFromUnsigned (isolate, graph->addPattern (isolate, value)));
    });
}

// Unlike addPattern this does not ask isReadonly, so patterns can be looked up in a readonly graph
// too.
void Module::getPattern (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    binding::guarded (isolate, [&] {
        auto* graph = getGraph (isolate);
        auto value = info.Length() > 0 ? info[0] : v8::Local<v8::Value> (v8::Undefined (isolate));
        const auto id = binding::fromJS<uint32_t> (isolate, value);
        info.GetReturnValue().Set (graph->getPatternObject (isolate, id));
    });
}

// This and the accessor functions after it only fix the property name; the one V8 passes is
// ignored. A further callback property needs such a pair, a call of addCallbackAccessor and an
// entry in ignoredProperties, or setter could take it for readonly.
void Module::getControllerMovedCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info)
{
    readCallback (info, attribute::controllerMoved);
}

void Module::setControllerMovedCallback (v8::Local<v8::Name>, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<void>& info)
{
    writeCallback (value, info, attribute::controllerMoved);
}

void Module::getPitchWheelMovedCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info)
{
    readCallback (info, attribute::pitchWheelMoved);
}

void Module::setPitchWheelMovedCallback (v8::Local<v8::Name>, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<void>& info)
{
    writeCallback (value, info, attribute::pitchWheelMoved);
}

void Module::getAftertouchChangedCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info)
{
    readCallback (info, attribute::aftertouchChanged);
}

void Module::setAftertouchChangedCallback (v8::Local<v8::Name>, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<void>& info)
{
    writeCallback (value, info, attribute::aftertouchChanged);
}

void Module::getChannelPressureChangedCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info)
{
    readCallback (info, attribute::channelPressureChanged);
}

void Module::setChannelPressureChangedCallback (v8::Local<v8::Name>, v8::Local<v8::Value> value,
                                                const v8::PropertyCallbackInfo<void>& info)
{
    writeCallback (value, info, attribute::channelPressureChanged);
}

void Module::getNoteOnCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info)
{
    readCallback (info, attribute::noteOn);
}

void Module::setNoteOnCallback (v8::Local<v8::Name>, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<void>& info)
{
    writeCallback (value, info, attribute::noteOn);
}

void Module::getNoteOffCallback (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info)
{
    readCallback (info, attribute::noteOff);
}

void Module::setNoteOffCallback (v8::Local<v8::Name>, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<void>& info)
{
    writeCallback (value, info, attribute::noteOff);
}

// Leaving the return value unset makes V8 carry on with the normal lookup.
void Module::getter (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>&)
{
    // Reads are never intercepted.
}

// Leaving without a return value lets the store go on as usual, while setting one marks it as
// handled. A store to attribute::noteOn thus reaches its accessor, a new name is simply created,
// and a store to attribute::add ends in the error at the bottom.
void Module::setter (v8::Local<v8::Name> name, v8::Local<v8::Value>, const v8::PropertyCallbackInfo<v8::Value>& info)
{
    // Symbol keys are never in the readonly set.
    if (! name->IsString())
        return;

    auto* isolate = info.GetIsolate();
    auto context = isolate->GetCurrentContext();

    // The run job assigns "graph" while its marker is in place.
    if (EmbedderData::get<Context::GraphPropertyAssignmentContext> (context) != nullptr)
        return;

    // These names stay writable. They are enumerable on the object like the rest, so the scan
    // below has to leave them out.
    static const std::set<std::string> ignoredProperties { attribute::controllerMoved, attribute::pitchWheelMoved,
                                                           attribute::aftertouchChanged, attribute::channelPressureChanged,
                                                           attribute::noteOn, attribute::noteOff };

    // One set for the whole process, filled by the first store that gets this far. The handler
    // runs before the store, so a new name being assigned is not on the object yet. Names that
    // appear after the scan are not added and stay writable.
    static std::set<std::string> readonlyProperties;
    static std::once_flag readonlyPropertiesFilled;
    std::call_once (readonlyPropertiesFilled, [&] {
        // Swallows a script exception raised by the scan, so it does not surface from an unrelated
        // assignment.
        v8::TryCatch ignored (isolate);
        v8::Local<v8::Array> names;
        if (! info.This()->GetPropertyNames (context).ToLocal (&names))
            return;

        for (uint32_t i = 0; i < names->Length(); ++i)
        {
            v8::Local<v8::Value> entry;
            if (names->Get (context, i).ToLocal (&entry) && entry->IsString())
            {
                const auto text = binding::trimmedUtf8 (isolate, entry);
                if (ignoredProperties.count (text) == 0)
                    readonlyProperties.insert (text);
            }
        }
    });

    v8::String::Utf8Value utf (isolate, name);
    // The pointer is null when the conversion fails, and a std::string must not be built from
    // null.
    const std::string text (*utf == nullptr ? "" : *utf, (size_t) utf.length());
    if (readonlyProperties.count (text) == 0)
        return;

    // GetRealNamedProperty bypasses the handlers, so this read does not call getter. A name in the
    // set whose value is still undefined may be assigned.
    v8::Local<v8::Value> current;
    if (! info.This()->GetRealNamedProperty (context, name).ToLocal (&current) || current->IsUndefined())
        return;

    // The return value stops the store, so the old value remains. The error is thrown in strict
    // and sloppy mode alike, unlike in writeCallback.
    info.GetReturnValue().Set (current);
    isolate->ThrowException (v8::Exception::Error (str (isolate, fmt::format ("korvane.{} is readonly.", text))));
}
} // namespace korvane::scripting::js
