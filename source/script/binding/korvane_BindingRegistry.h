#pragma once

#include "script/binding/korvane_BindingErrors.h"

#include <v8.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace korvane::scripting::binding
{
class Registry;

// What the binding knows of one registered class, per isolate.
struct ClassInfo
{
    using Create = std::function<void* (const v8::FunctionCallbackInfo<v8::Value>&)>;
    using Destroy = void (*) (void*);
    using Upcast = void* (*) (void*);
    using KeyOf = const void* (*) (void*);

    struct Base
    {
        ClassInfo* info;
        Upcast upcast;
    };

    std::string name;
    const void* typeTag = nullptr;
    v8::Global<v8::FunctionTemplate> functionTemplate;
    Create create;
    Destroy destroy = nullptr;
    KeyOf keyOf = nullptr;
    size_t objectSize = 0;
    bool autoWrap = true;
    std::vector<Base> bases;
    ClassInfo* parent = nullptr;

    // The object as a pointer of `target`'s class, or null when this class does
    // not have `target` among its registered bases.
    void* castTo (const ClassInfo& target, void* object) const;
};

// The binding's per-isolate registry: class registrations and the table of live
// wrappers (host object to script object). Lives in the isolate's data slot 0.
// Touched only under the isolate's lock.
class Registry
{
public:
    static Registry& get (v8::Isolate* isolate);
    static Registry* find (v8::Isolate* isolate) noexcept;

    // Deletes every object a wrapper owns, forgets every wrapper and every class
    // registration, and frees the registry. Called when the engine context goes.
    static void destroy (v8::Isolate* isolate);

    ClassInfo& addClass (const void* typeTag, const std::string& name);
    ClassInfo* findClass (const void* typeTag) const noexcept;

    // Wraps `object` (the class's own pointer) in `target`, a fresh instance of
    // the class's template or the object a script constructor made.
    v8::Local<v8::Object> wrap (ClassInfo& info, void* object, bool owned, v8::Local<v8::Object> target = {});

    // The live wrapper of the object with this identity, or an empty handle.
    v8::Local<v8::Object> findWrapper (const void* key) const;

    // Drops the pair, so the wrapper leads nowhere; deletes the object when its
    // wrapper owned it.
    void forget (const void* key);

    // The host object behind `value` as a pointer of `target`'s class, or null.
    void* unwrap (const ClassInfo& target, v8::Local<v8::Value> value) const;

    // What scripts were given: every constructor, accessor, method, static and
    // function, by the class or object that carries it. Read by the test that
    // holds the API's description to the registrations.
    struct Member
    {
        enum class Kind
        {
            constructor,
            property,
            readonlyProperty,
            method,
            staticValue,
            function
        };

        std::string owner;
        std::string name;
        Kind kind;
    };

    void recordMember (const std::string& owner, const std::string& name, Member::Kind kind)
    {
        members.push_back ({ owner, name, kind });
    }

    const std::vector<Member>& registeredMembers() const noexcept { return members; }

    // Keeps native data of members (callables) alive as long as the registry.
    template <class T>
    T* keep (std::unique_ptr<T> item)
    {
        auto* raw = item.get();
        kept.push_back (std::unique_ptr<void, void (*) (void*)> (item.release(), [] (void* p) { delete static_cast<T*> (p); }));
        return raw;
    }

    size_t numLiveWrappers() const noexcept { return objects.size(); }

    ~Registry();

private:
    explicit Registry (v8::Isolate* isolate);

    struct Entry
    {
        Registry* registry;
        ClassInfo* info;
        void* object;
        const void* key;
        bool owned;
        v8::Global<v8::Object> handle;
    };

    static void weakCallback (const v8::WeakCallbackInfo<Entry>& data);
    void release (Entry& entry, bool deleteObject);
    void applyExternalMemoryChange();

    v8::Isolate* isolate;
    std::vector<std::unique_ptr<ClassInfo>> classes;
    std::unordered_map<const void*, ClassInfo*> classesByTag;
    std::unordered_map<const void*, std::unique_ptr<Entry>> objects;
    std::vector<std::unique_ptr<void, void (*) (void*)>> kept;
    std::vector<Member> members;
    int64_t pendingExternalMemory = 0;
};

template <class T>
const void* typeTagOf() noexcept
{
    static const char tag = 0;
    return &tag;
}

// The identity of an object in the wrapper table: its complete object, so a
// pointer to any of its bases finds the same wrapper.
template <class T>
const void* objectKey (const T* object) noexcept
{
    if constexpr (std::is_polymorphic_v<T>)
        return dynamic_cast<const void*> (object);
    else
        return object;
}
} // namespace korvane::scripting::binding
