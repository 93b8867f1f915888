/*
 * Keeps the two-way link between host objects and their script wrappers. A wrapper leads to its
 * object through two internal fields, and the table leads back from the object's identity key to a
 * weak handle. Entries leave the table through an explicit forget, a second wrap of the same
 * object, garbage collection or teardown, and each path goes through `release`. A class needs its
 * `keyOf` set before its first wrap, and its template too when no target is passed.
 */
#include "script/binding/korvane_BindingRegistry.h"

#include <deque>

namespace korvane::scripting::binding
{
namespace
{
constexpr uint32_t registrySlot = 0;
constexpr int objectField = 0;
constexpr int classField = 1;
} // namespace

void* ClassInfo::castTo (const ClassInfo& target, void* object) const
{
    if (this == &target)
        return object;

    // Depth-first search through the bases. Each step adjusts the pointer with `upcast` before
    // going on, since a base subobject may sit at another address than the whole object.
    for (const auto& base : bases)
        if (auto* cast = base.info->castTo (target, base.upcast (object)))
            return cast;

    return nullptr;
}

Registry::Registry (v8::Isolate* i) : isolate (i) {}

Registry::~Registry() = default;

Registry* Registry::find (v8::Isolate* isolate) noexcept
{
    return static_cast<Registry*> (isolate->GetData (registrySlot));
}

Registry& Registry::get (v8::Isolate* isolate)
{
    // Created on first use; `find` never creates one, so it can tell whether a registry exists.
    if (auto* existing = find (isolate))
        return *existing;

    auto* created = new Registry (isolate);
    isolate->SetData (registrySlot, created);
    return *created;
}

void Registry::destroy (v8::Isolate* isolate)
{
    auto* registry = find (isolate);
    if (registry == nullptr)
        return;

    // Objects may hold script handles or other wrapped objects: release them one
    // at a time, so a destructor that forgets another wrapper finds a sane table.
    while (! registry->objects.empty())
    {
        auto it = registry->objects.begin();
        auto entry = std::move (it->second);
        registry->objects.erase (it);
        registry->release (*entry, entry->owned);
    }

    // The slot stays set while the objects are released, so their destructors can still reach this
    // registry through `find`.
    isolate->SetData (registrySlot, nullptr);
    delete registry;
}

ClassInfo& Registry::addClass (const void* typeTag, const std::string& name)
{
    auto info = std::make_unique<ClassInfo>();
    info->name = name;
    info->typeTag = typeTag;
    // Wrappers and base lists hold raw ClassInfo pointers; owning each one separately keeps its
    // address fixed as the vector grows.
    auto* raw = info.get();
    classes.push_back (std::move (info));
    classesByTag[typeTag] = raw;
    return *raw;
}

ClassInfo* Registry::findClass (const void* typeTag) const noexcept
{
    const auto it = classesByTag.find (typeTag);
    return it != classesByTag.end() ? it->second : nullptr;
}

void Registry::applyExternalMemoryChange()
{
    // Memory freed inside garbage-collector callbacks is reported later, from
    // ordinary code, where the engine may react to the change.
    if (pendingExternalMemory != 0)
    {
        isolate->AdjustAmountOfExternalAllocatedMemory (pendingExternalMemory);
        pendingExternalMemory = 0;
    }
}

v8::Local<v8::Object> Registry::wrap (ClassInfo& info, void* object, bool owned, v8::Local<v8::Object> target)
{
    auto context = isolate->GetCurrentContext();

    if (target.IsEmpty())
    {
        auto functionTemplate = info.functionTemplate.Get (isolate);
        if (! functionTemplate->InstanceTemplate()->NewInstance (context).ToLocal (&target))
        {
            // An owned object is destroyed on this failure too, so the caller must not delete it
            // after the throw.
            if (owned && info.destroy != nullptr)
                info.destroy (object);
            throw PendingException();
        }
    }

    const auto* key = info.keyOf (object);
    if (const auto it = objects.find (key); it != objects.end())
    {
        // The same object wrapped again: the old wrapper no longer leads to it.
        auto old = std::move (it->second);
        objects.erase (it);
        old->handle.Get (isolate)->SetAlignedPointerInInternalField (objectField, nullptr);
        // The object is not deleted, because the new entry is about to take it over; from here the
        // new `owned` flag decides its fate.
        release (*old, false);
    }

    target->SetAlignedPointerInInternalField (objectField, object);
    target->SetAlignedPointerInInternalField (classField, &info);

    auto entry = std::make_unique<Entry>();
    entry->registry = this;
    entry->info = &info;
    entry->object = object;
    entry->key = key;
    entry->owned = owned;
    entry->handle.Reset (isolate, target);
    // The weak handle lets the wrapper be collected. The callback receives the raw Entry pointer,
    // which stays valid when the table rehashes because the entry lives on the heap.
    entry->handle.SetWeak (entry.get(), &Registry::weakCallback, v8::WeakCallbackType::kParameter);

    if (owned)
        pendingExternalMemory += (int64_t) info.objectSize;

    objects[key] = std::move (entry);
    applyExternalMemoryChange();
    return target;
}

v8::Local<v8::Object> Registry::findWrapper (const void* key) const
{
    const auto it = objects.find (key);
    if (it == objects.end())
        return {};
    return it->second->handle.Get (isolate);
}

void Registry::forget (const void* key)
{
    const auto it = objects.find (key);
    if (it == objects.end())
        return;

    // The entry leaves the table before the destructor runs, so a nested `forget` can change the
    // table without invalidating anything used here.
    auto entry = std::move (it->second);
    objects.erase (it);

    v8::HandleScope scope (isolate);
    auto wrapper = entry->handle.Get (isolate);
    // A script may still hold the wrapper; with this field null, `unwrap` returns null instead of
    // a dangling pointer.
    wrapper->SetAlignedPointerInInternalField (objectField, nullptr);
    release (*entry, entry->owned);
    applyExternalMemoryChange();
}

void* Registry::unwrap (const ClassInfo& target, v8::Local<v8::Value> value) const
{
    if (value.IsEmpty() || ! value->IsObject())
        return nullptr;

    auto object = value.As<v8::Object>();
    // Wrappers carry exactly two internal fields, so plain script objects are turned away before
    // any field is read.
    if (object->InternalFieldCount() != 2)
        return nullptr;

    auto* native = object->GetAlignedPointerFromInternalField (objectField);
    auto* info = static_cast<ClassInfo*> (object->GetAlignedPointerFromInternalField (classField));
    if (native == nullptr || info == nullptr)
        return nullptr;

    return info->castTo (target, native);
}

void Registry::release (Entry& entry, bool deleteObject)
{
    entry.handle.Reset();

    if (deleteObject && entry.info->destroy != nullptr)
    {
        // Only noted here and passed to the engine later. An owned object of size 200 adds 200
        // when wrapped and takes 200 off when deleted.
        pendingExternalMemory -= (int64_t) entry.info->objectSize;
        entry.info->destroy (entry.object);
    }
}

void Registry::weakCallback (const v8::WeakCallbackInfo<Entry>& data)
{
    auto* entry = data.GetParameter();
    auto* registry = entry->registry;

    // The key may by now belong to a newer wrapper of the same object; only the entry this
    // callback was registered for may be removed.
    const auto it = registry->objects.find (entry->key);
    if (it == registry->objects.end() || it->second.get() != entry)
    {
        entry->handle.Reset();
        return;
    }

    auto owned = std::move (it->second);
    registry->objects.erase (it);
    // Resets the handle, as V8 requires of a weak callback, and deletes an owned object. The
    // memory change waits for the next `wrap` or successful `forget`.
    registry->release (*owned, owned->owned);
}
} // namespace korvane::scripting::binding
