#pragma once

#include "script/binding/korvane_BindingConvert.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace korvane::scripting::js
{
class Context;

// Base of every script-visible object: a weak link to the script engine context
// that was current when it was made, an identifier handed out on first need (only
// to the classes that require one), and a read-only flag set after a run.
class ObjectBase
{
public:
    // Takes the context of the engine context current on this thread, if any.
    ObjectBase();
    explicit ObjectBase (juce::WeakReference<Context> context);

    // Copies keep the context and the identifier state but start writable.
    ObjectBase (const ObjectBase& other);
    ObjectBase& operator= (const ObjectBase& other);

    virtual ~ObjectBase();
    virtual bool requiresIdentifier() const { return false; }
    virtual void setReadonly() { readonly = true; }

    // The identifier, assigned first from the context's counter when the class
    // requires one and none is set; empty when the context is gone.
    std::optional<uint32_t> getIdentifier();

    bool isReadonly() const noexcept { return readonly; }

    Context* getContext() const noexcept;
    const juce::WeakReference<Context>& getContextReference() const noexcept { return context; }

private:
    juce::WeakReference<Context> context;
    std::optional<uint32_t> identifier;
    bool readonly = false;
};
} // namespace korvane::scripting::js

namespace korvane::scripting::binding
{
template <class T>
struct IsWrapped<T, std::enable_if_t<std::is_base_of_v<js::ObjectBase, T>>> : std::true_type
{
};
} // namespace korvane::scripting::binding

namespace korvane::scripting::js
{
// The script registration of ObjectBase (no constructor, the read-only "id").
void registerObjectBase (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);
} // namespace korvane::scripting::js
