#include "script/korvane_AudioUnit.h"

#include "graph/korvane_ProcessorUnit.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_Names.h"

namespace korvane::scripting::js
{
AudioUnit::AudioUnit (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    refuseInsideCallbacks (isolate);

    if (info[0]->IsString())
    {
        setStoredName (binding::fromJS<std::string> (isolate, info[0]));
    }
    else if (info[0]->IsObject())
    {
        if (auto name = binding::optionValue (isolate, info[0].As<v8::Object>(), attribute::name); ! name.IsEmpty())
            setStoredName (binding::fromJS<std::string> (isolate, name));
    }
}

void AudioUnit::setStoredName (std::optional<std::string> newName)
{
    storedName = std::move (newName);
    nameIsUnique = false;
}

std::string AudioUnit::getName()
{
    auto* owner = getContext();
    if (owner == nullptr)
        return storedName.value_or (std::string());

    if (! nameIsUnique)
    {
        const auto name = storedName.value_or (getDefaultName());
        storedName = owner->getNonexistentObjectName (juce::String::fromUTF8 (name.c_str())).toStdString();
        nameIsUnique = true;
    }
    return *storedName;
}

std::unique_ptr<ProcessorUnit> AudioUnit::createProcessor()
{
    return nullptr;
}

void AudioUnit::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<AudioUnit> registration (isolate, type::audiounit_t);
    registration.inherit<ObjectBase>()
        .inherit<GraphNode>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new AudioUnit (info); })
        .property (attribute::name, &AudioUnit::getName);
    korvane->Set (binding::toV8String (isolate, type::audiounit_t), registration.finish());
}
} // namespace korvane::scripting::js
