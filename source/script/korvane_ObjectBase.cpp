/*
 * Ties script objects to the engine context they were made in and numbers them on demand. The weak
 * link lets an object outlive its context, so callers must test getContext for null.
 */
#include "script/korvane_ObjectBase.h"

#include "script/korvane_Context.h"

namespace korvane::scripting::js
{
namespace
{
juce::WeakReference<Context> currentContext()
{
    auto* isolate = v8::Isolate::TryGetCurrent();
    // Outside an entered context there is nothing to look up, so the object starts without one.
    if (isolate == nullptr || ! isolate->InContext())
        return {};

    return Context::context (isolate->GetCurrentContext());
}
} // namespace

ObjectBase::ObjectBase() : context (currentContext()) {}

ObjectBase::ObjectBase (juce::WeakReference<Context> c) : context (std::move (c)) {}

// A copy shares an identifier already assigned; one copied earlier draws its own.
ObjectBase::ObjectBase (const ObjectBase& other)
    : context (other.context), identifier (other.identifier), readonly (false)
{
}

ObjectBase& ObjectBase::operator= (const ObjectBase& other)
{
    context = other.context;
    identifier = other.identifier;
    readonly = false;
    return *this;
}

ObjectBase::~ObjectBase() = default;

Context* ObjectBase::getContext() const noexcept
{
    return context.get();
}

std::optional<uint32_t> ObjectBase::getIdentifier()
{
    if (! requiresIdentifier() || identifier.has_value())
        return identifier;

    auto* owner = context.get();
    if (owner == nullptr)
        return std::nullopt;

    // The counter runs downwards and is lowered before use: from 100, the first object gets 99 and
    // the next 98.
    identifier = --owner->identifierCounter;
    return identifier;
}
} // namespace korvane::scripting::js

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"

namespace korvane::scripting::js
{
void registerObjectBase (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<ObjectBase> objectBase (isolate, type::objectbase_t);
    objectBase.property (attribute::identifier, &ObjectBase::getIdentifier);
    korvane->Set (binding::toV8String (isolate, type::objectbase_t), objectBase.finish());
}
} // namespace korvane::scripting::js
