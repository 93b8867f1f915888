/*
 * Turns C++ member functions and callables into members of a V8 class, choosing the conversions
 * from their signatures at compile time. Class fills a registry record and a function template
 * through chained calls, and finish links the parent last. Each method or accessor is stored as a
 * type-erased callable that the registry keeps, with its address handed to V8 as the data of a
 * plain trampoline function. When a script uses the member, the trampoline runs that callable,
 * which unwraps the receiver to a T, converts the arguments, invokes the function and converts the
 * result back.
 */
#pragma once

#include "script/binding/korvane_BindingConvert.h"

#include <functional>
#include <tuple>
#include <utility>

namespace korvane::scripting::binding
{
namespace detail
{
using MethodCallable = std::function<void (const v8::FunctionCallbackInfo<v8::Value>&)>;
using GetterCallable = std::function<void (const v8::PropertyCallbackInfo<v8::Value>&)>;
using SetterCallable = std::function<void (v8::Local<v8::Value>, const v8::PropertyCallbackInfo<void>&)>;

// V8 passes the same data value to both halves of an accessor, so getter and setter share one
// record and one External.
struct AccessorCallables
{
    GetterCallable getter;
    // Empty for a read-only accessor, in which case addAccessor gives V8 no setter trampoline.
    SetterCallable setter;
};

// V8 takes plain function pointers, which cannot capture state, so these recover their target from
// the callback data. What Class passes must match: a MethodCallable here, an AccessorCallables for
// both accessor functions, a ClassInfo for the constructor.
void methodTrampoline (const v8::FunctionCallbackInfo<v8::Value>& info);
void getterTrampoline (v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info);
void setterTrampoline (v8::Local<v8::Name>, v8::Local<v8::Value>, const v8::PropertyCallbackInfo<void>& info);
void constructorTrampoline (const v8::FunctionCallbackInfo<v8::Value>& info);

// The signature of a member function pointer or of a callable's call operator.
template <class F>
struct Signature : Signature<decltype (&F::operator())>
{
};

// The primary template sends a lambda here through its call operator, which must therefore be
// neither overloaded nor generic. For a lambda taking (Note&, int), Args is the tuple of Note& and
// int, object included.
template <class R, class C, class... A>
struct Signature<R (C::*) (A...)>
{
    using Result = R;
    using Args = std::tuple<A...>;
    using Owner = C;
    static constexpr bool isMember = true;
};

// Const and noexcept are part of a member function pointer's type, so each combination needs its
// own specialisation. They all inherit the unqualified one, which holds the actual definitions.
template <class R, class C, class... A>
struct Signature<R (C::*) (A...) const> : Signature<R (C::*) (A...)>
{
};

template <class R, class C, class... A>
struct Signature<R (C::*) (A...) noexcept> : Signature<R (C::*) (A...)>
{
};

template <class R, class C, class... A>
struct Signature<R (C::*) (A...) const noexcept> : Signature<R (C::*) (A...)>
{
};

// Strips references and qualifiers, so that a parameter declared const std::string& uses the
// converter for std::string.
template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
constexpr bool isCallInfo = std::is_same_v<Bare<T>, v8::FunctionCallbackInfo<v8::Value>>;

template <class T, class R>
void setResult (v8::Isolate* isolate, T returnValue, R&& result)
{
    using Plain = Bare<R>;
    // Anything that converts to a value handle, such as a Local<v8::String>, is passed on as it
    // is; other types go through Convert.
    if constexpr (std::is_convertible_v<Plain, v8::Local<v8::Value>>)
    {
        v8::Local<v8::Value> value = result;
        // A function may return an empty handle, which reaches the script as undefined.
        returnValue.Set (value.IsEmpty() ? v8::Local<v8::Value> (v8::Undefined (isolate)) : value);
    }
    else
    {
        returnValue.Set (Convert<Plain>::toJS (isolate, result));
    }
}

// Calls `function` (a member function pointer of T, or a callable taking T& first)
// on `self` with script arguments converted by their declared types. A function
// whose only argument is the call information receives it unconverted.
template <class T, class F, class... A, size_t... I>
decltype (auto) invokeConverted (T& self, F& function, const v8::FunctionCallbackInfo<v8::Value>& info,
                                 std::index_sequence<I...>)
{
    // C++ leaves the order in which arguments are evaluated open, so one conversion must not rely
    // on another having run. Converted temporaries die when this function returns, so the bound
    // function must not return a reference to one.
    auto* isolate = info.GetIsolate();
    if constexpr (std::is_member_function_pointer_v<F>)
        return (self.*function) (Convert<Bare<A>>::fromJS (isolate, info[(int) I])...);
    else
        return function (self, Convert<Bare<A>>::fromJS (isolate, info[(int) I])...);
}

template <class T, class F, class Args>
struct MethodCall;

template <class T, class F, class... A>
struct MethodCall<T, F, std::tuple<A...>>
{
    static void call (T& self, F& function, const v8::FunctionCallbackInfo<v8::Value>& info)
    {
        using Result = typename Signature<F>::Result;
        // The raw form applies only when the call information is the sole script parameter. Next
        // to other parameters it would be sent through Convert like them.
        if constexpr (sizeof... (A) == 1 && (isCallInfo<A> && ...))
        {
            if constexpr (std::is_void_v<Result>)
            {
                if constexpr (std::is_member_function_pointer_v<F>)
                    (self.*function) (info);
                else
                    function (self, info);
            }
            else
            {
                if constexpr (std::is_member_function_pointer_v<F>)
                    setResult (info.GetIsolate(), info.GetReturnValue(), (self.*function) (info));
                else
                    setResult (info.GetIsolate(), info.GetReturnValue(), function (self, info));
            }
        }
        else
        {
            // The count must match exactly: a function with two script parameters refuses one
            // argument and also three. The indices used for the conversion are therefore always
            // within the arguments passed.
            if (info.Length() != (int) sizeof... (A))
                throw argumentCountMismatch();

            // A void call has nothing to give setResult, so the return value stays untouched and
            // the script sees undefined.
            if constexpr (std::is_void_v<Result>)
                invokeConverted<T, F, A...> (self, function, info, std::index_sequence_for<A...>());
            else
                setResult (info.GetIsolate(), info.GetReturnValue(),
                           invokeConverted<T, F, A...> (self, function, info, std::index_sequence_for<A...>()));
        }
    }
};

// A lambda's first parameter is the object; drop it from the script arguments.
template <class Tuple>
struct DropFirst;

template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>>
{
    using type = std::tuple<Rest...>;
};

// Member functions without parameters have nothing to drop; the lambda branch
// of ScriptArgs is still formed for them.
template <>
struct DropFirst<std::tuple<>>
{
    using type = std::tuple<>;
};

// The number of script arguments follows from this tuple: a member function (int, bool) and a
// lambda (T&, int, bool) both yield int and bool, so both expect two.
template <class F>
using ScriptArgs = std::conditional_t<std::is_member_function_pointer_v<F>,
                                      typename Signature<F>::Args,
                                      typename DropFirst<typename Signature<F>::Args>::type>;

// Turns the script's receiver into the C++ object. A receiver that unwraps to null throws here, so
// callers can use the reference without a check.
template <class T>
T& self (v8::Isolate* isolate, v8::Local<v8::Object> receiver)
{
    auto* object = unwrap<T> (isolate, receiver);
    if (object == nullptr)
        throw nullInstance();
    return *object;
}
} // namespace detail

// Registers one script class T on an isolate: its constructor, members, statics
// and bases. The class template lives as long as the isolate's registry.
//
//     Class<Note> (isolate, "Note")
//         .inherit<MidiMessage>()
//         .constructor ([] (auto& info) { return new Note (info); })
//         .property ("key", &Note::getKey, &Note::setKey)
//         .method ("toString", &Note::toString);
template <class T>
class Class
{
public:
    Class (v8::Isolate* isolateToUse, const std::string& name)
        : isolate (isolateToUse), registry (Registry::get (isolateToUse)),
          info (registry.addClass (typeTagOf<T>(), name))
    {
        info.objectSize = sizeof (T);
        // These functions take void*, so each restores T before using the pointer. That is valid
        // only if the pointer was a T* when its type was erased, which the constructor wrapper
        // below sees to.
        info.keyOf = [] (void* object) { return objectKey (static_cast<T*> (object)); };
        // Without an accessible destructor the delete would not compile, so such a T leaves
        // info.destroy unset here.
        if constexpr (std::is_destructible_v<T>)
            info.destroy = [] (void* object) { delete static_cast<T*> (object); };

        // V8 keeps this address as callback data, so the record must not move while scripts can
        // reach the constructor.
        auto functionTemplate = v8::FunctionTemplate::New (isolate, &detail::constructorTrampoline,
                                                           v8::External::New (isolate, &info));
        functionTemplate->SetClassName (toV8String (isolate, name));
        functionTemplate->InstanceTemplate()->SetInternalFieldCount (2);
        info.functionTemplate.Reset (isolate, functionTemplate);
    }

    // `create` makes the object from the constructor's call information; it may
    // throw to refuse construction.
    template <class Create>
    Class& constructor (Create create)
    {
        info.create = [create] (const v8::FunctionCallbackInfo<v8::Value>& callInfo) -> void* {
            // The inner cast matters when create returns a pointer to a class derived from T: it
            // adjusts the address to the T part before the type is lost.
            return static_cast<void*> (static_cast<T*> (create (callInfo)));
        };
        registry.recordMember (info.name, "constructor", Registry::Member::Kind::constructor);
        return *this;
    }

    // Registers B as a base; the last base registered is the class's parent for
    // scripts (prototype chain and instanceof).
    template <class B>
    Class& inherit()
    {
        // B has to be registered on this isolate before T, and the assertion checks that in debug
        // builds only.
        auto* base = classInfoOf<B> (isolate);
        jassert (base != nullptr);
        // Under multiple inheritance a base may lie at another address than the object. If B
        // starts 16 bytes into T, this returns the pointer moved by 16, which a plain reuse of the
        // void* would miss.
        info.bases.push_back ({ base, [] (void* object) -> void* {
                                   return static_cast<void*> (static_cast<B*> (static_cast<T*> (object)));
                               } });
        // Each call overwrites the parent while info.bases keeps growing. With several bases,
        // finish links only the last one, so the order of the inherit calls decides whose
        // prototype members scripts inherit.
        info.parent = base;
        return *this;
    }

    // A read-only accessor on the prototype; not deletable.
    template <class Getter>
    Class& property (const char* name, Getter getter)
    {
        addAccessor (name, makeGetter (getter), nullptr);
        return *this;
    }

    // A read-write accessor on the prototype; not deletable.
    template <class Getter, class Setter>
    Class& property (const char* name, Getter getter, Setter setter)
    {
        addAccessor (name, makeGetter (getter), makeSetter (setter));
        return *this;
    }

    // A method on the prototype. Fixed parameters are converted by their types
    // and their count is checked; a method taking the call information gets it raw.
    template <class Method>
    Class& method (const char* name, Method function)
    {
        // The lambda captures the function but not this, because the Class builder is usually a
        // temporary that is gone when scripts call. It is mutable so that callables with a
        // non-const call operator work, and state inside one persists between calls.
        auto* callable = registry.keep (std::make_unique<detail::MethodCallable> (
            [function] (const v8::FunctionCallbackInfo<v8::Value>& callInfo) mutable {
                auto& object = detail::self<T> (callInfo.GetIsolate(), callInfo.This());
                detail::MethodCall<T, Method, detail::ScriptArgs<Method>>::call (object, function, callInfo);
            }));
        // No signature is given to V8, so a script can call the method on any receiver; the check
        // in self is what stops a foreign one.
        functionTemplate()->PrototypeTemplate()->Set (
            toV8String (isolate, name),
            v8::FunctionTemplate::New (isolate, &detail::methodTrampoline, v8::External::New (isolate, callable)));
        registry.recordMember (info.name, name, Registry::Member::Kind::method);
        return *this;
    }

    // A value on the constructor function.
    Class& staticValue (const char* name, v8::Local<v8::Value> value, v8::PropertyAttribute attributes)
    {
        // V8 accepts only primitive values and templates on a template, so an ordinary object
        // cannot be passed here.
        functionTemplate()->Set (toV8String (isolate, name), value, attributes);
        registry.recordMember (info.name, name, Registry::Member::Kind::staticValue);
        return *this;
    }

    Class& autoWrap (bool shouldWrap)
    {
        info.autoWrap = shouldWrap;
        return *this;
    }

    // Call once every base and member is in place.
    v8::Local<v8::FunctionTemplate> finish()
    {
        // V8 wants the parent set before a function is made from the template, so finish must come
        // before the first use of the class by scripts.
        auto functionTemplate = info.functionTemplate.Get (isolate);
        if (info.parent != nullptr)
            functionTemplate->Inherit (info.parent->functionTemplate.Get (isolate));
        return functionTemplate;
    }

    // Makes a new local handle at each call, so a handle scope must be open here and in the
    // registration calls that use it.
    v8::Local<v8::FunctionTemplate> functionTemplate() const { return info.functionTemplate.Get (isolate); }

private:
    template <class Getter>
    detail::GetterCallable makeGetter (Getter getter)
    {
        // The getter's signature is never inspected, so unlike a method or setter it may be a
        // generic lambda.
        return [getter] (const v8::PropertyCallbackInfo<v8::Value>& callInfo) mutable {
            auto* iso = callInfo.GetIsolate();
            auto& object = detail::self<T> (iso, callInfo.This());
            if constexpr (std::is_member_function_pointer_v<Getter>)
                detail::setResult (iso, callInfo.GetReturnValue(), (object.*getter)());
            else
                detail::setResult (iso, callInfo.GetReturnValue(), getter (object));
        };
    }

    template <class Setter>
    detail::SetterCallable makeSetter (Setter setter)
    {
        // The value's type comes from the setter's signature. It is the first parameter of a
        // member function but the second of a lambda, whose first is the object: (T&, int)
        // converts the value to int.
        return [setter] (v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<void>& callInfo) mutable {
            auto* iso = callInfo.GetIsolate();
            auto& object = detail::self<T> (iso, callInfo.This());
            using Args = typename detail::Signature<Setter>::Args;
            if constexpr (std::is_member_function_pointer_v<Setter>)
            {
                using Value = detail::Bare<std::tuple_element_t<0, Args>>;
                (object.*setter) (Convert<Value>::fromJS (iso, value));
            }
            else
            {
                using Value = detail::Bare<std::tuple_element_t<1, Args>>;
                setter (object, Convert<Value>::fromJS (iso, value));
            }
        };
    }

    void addAccessor (const char* name, detail::GetterCallable getter, detail::SetterCallable setter)
    {
        auto* accessor = registry.keep (std::make_unique<detail::AccessorCallables> (
            detail::AccessorCallables { std::move (getter), std::move (setter) }));
        auto data = v8::External::New (isolate, accessor);
        // The setter is tested through the stored record because the parameter has been moved from
        // by now. Without a setter, V8 gets a null pointer and treats the property as read-only.
        functionTemplate()->PrototypeTemplate()->SetAccessor (
            toV8String (isolate, name), &detail::getterTrampoline,
            accessor->setter ? &detail::setterTrampoline : nullptr, data, v8::DEFAULT, v8::DontDelete);
        registry.recordMember (info.name, name,
                               accessor->setter ? Registry::Member::Kind::property : Registry::Member::Kind::readonlyProperty);
    }

    // Members are initialised in the order declared, and info is obtained by calling registry, so
    // registry must stay before it.
    v8::Isolate* isolate;
    Registry& registry;
    ClassInfo& info;
};
} // namespace korvane::scripting::binding
