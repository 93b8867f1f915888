/*
 * Puts the class on the korvane template, then gives its constructor function two starting values.
 * registerClass must run before an object is made from the template, because initialiseStatics
 * looks the constructor up on that finished object and returns quietly when it is not there.
 */
#include "script/korvane_Settings.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"

namespace korvane::scripting::js
{
void Settings::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<Settings> settings (isolate, type::settings_t);
    settings.autoWrap (false);
    korvane->Set (binding::toV8String (isolate, type::settings_t), settings.finish());
}

void Settings::initialiseStatics (v8::Local<v8::Context> context, v8::Local<v8::Object> korvane)
{
    auto* isolate = context->GetIsolate();
    v8::Local<v8::Value> constructor;
    if (! korvane->Get (context, binding::toV8String (isolate, type::settings_t)).ToLocal (&constructor)
        || ! constructor->IsObject())
        return;

    auto object = constructor.As<v8::Object>();
    object->DefineOwnProperty (context, binding::toV8String (isolate, attribute::latch), v8::False (isolate), v8::DontDelete)
        .Check();
    object->DefineOwnProperty (context, binding::toV8String (isolate, attribute::executionTimeout),
                               v8::Number::New (isolate, 5), v8::DontDelete)
        .Check();
    // The values were defined straight on the constructor, not through binding::Class, so they are
    // entered in the registry by hand.
    for (const auto* name : { attribute::latch, attribute::executionTimeout })
        binding::Registry::get (isolate).recordMember (type::settings_t, name, binding::Registry::Member::Kind::staticValue);
}
} // namespace korvane::scripting::js
