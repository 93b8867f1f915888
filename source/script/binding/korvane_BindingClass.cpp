/*
 * Receives the calls V8 makes for bound methods, accessors and constructors, and forwards each to
 * the callable or class record whose address travels in the callback's data value. Methods,
 * getters and constructors run inside guarded, while the setter catches for itself because it
 * reports a failure only on a condition.
 */
#include "script/binding/korvane_BindingClass.h"

namespace korvane::scripting::binding::detail
{
namespace
{
// An External holds an untyped pointer, so T has to be exactly the type whose address was
// registered with the callback.
template <class T, class Info>
T* dataOf (const Info& info)
{
    return static_cast<T*> (info.Data().template As<v8::External>()->Value());
}
} // namespace

void methodTrampoline (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* callable = dataOf<MethodCallable> (info);
    guarded (info.GetIsolate(), [&] { (*callable) (info); });
}

void getterTrampoline (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info)
{
    auto* accessor = dataOf<AccessorCallables> (info);
    guarded (info.GetIsolate(), [&] { accessor->getter (info); });
}

void setterTrampoline (v8::Local<v8::Name>, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<void>& info)
{
    auto* accessor = dataOf<AccessorCallables> (info);
    try
    {
        accessor->setter (value, info);
    }
    catch (...)
    {
        // Sloppy-mode assignments drop the failure, as the engine does for
        // read-only properties; strict code (every module) sees it.
        if (info.ShouldThrowOnError())
            throwCurrentExceptionToScript (info.GetIsolate());
    }
}

void constructorTrampoline (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    auto* classInfo = dataOf<ClassInfo> (info);

    guarded (isolate, [&] {
        if (! classInfo->create)
            throw BindingError (classInfo->name + " has no constructor");

        if (! info.IsConstructCall())
            throw BindingError (classInfo->name + " must be called with new");

        // Creation comes first: if it throws, wrap is not reached and nothing is attached to
        // This().
        auto* object = classInfo->create (info);
        Registry::get (isolate).wrap (*classInfo, object, true, info.This());
    });
}
} // namespace korvane::scripting::binding::detail
