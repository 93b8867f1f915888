#pragma once

#include "script/binding/korvane_BindingRegistry.h"

#include <juce_core/juce_core.h>
#include <v8.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace korvane::scripting::binding
{
// Value conversion between host and script values. A wrong kind of script value
// fails with the wrong-kind error; nothing is coerced (no strings to numbers, no
// numbers to booleans). Script strings arrive trimmed; any other value taken as a
// string arrives as the empty string.
template <class T, class Enable = void>
struct Convert;

// Marks the registered classes that cross by value (copied into a new wrapper).
// Specialised next to the classes themselves.
template <class T, class Enable = void>
struct IsWrapped : std::false_type
{
};

std::string trimmedUtf8 (v8::Isolate* isolate, v8::Local<v8::Value> value);

// The property `name` of an options object, or an empty handle when it is
// missing or undefined. A getter that throws leaves its exception pending.
v8::Local<v8::Value> optionValue (v8::Isolate* isolate, v8::Local<v8::Object> options, const char* name);

// A new ArrayBuffer holding a copy of the bytes; the engine owns its memory.
v8::Local<v8::ArrayBuffer> newArrayBuffer (v8::Isolate* isolate, const void* data, size_t size);

template <class T>
v8::Local<v8::Value> toJS (v8::Isolate* isolate, const T& value)
{
    return Convert<T>::toJS (isolate, value);
}

template <class T>
T fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    return Convert<T>::fromJS (isolate, value);
}

template <>
struct Convert<bool>
{
    static bool fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        if (value.IsEmpty() || ! value->IsBoolean())
            throw invalidArgument (isolate, "Boolean", value);
        return value->BooleanValue (isolate);
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, bool value) { return v8::Boolean::New (isolate, value); }
};

// Numbers: only script numbers are taken; integers go through the engine's
// integer conversions (fractions truncated toward zero).
template <class T>
struct Convert<T, std::enable_if_t<std::is_arithmetic_v<T> && ! std::is_same_v<T, bool>>>
{
    static T fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        if (value.IsEmpty() || ! value->IsNumber())
            throw invalidArgument (isolate, "Number", value);

        auto context = isolate->GetCurrentContext();
        if constexpr (std::is_floating_point_v<T>)
            return (T) value.As<v8::Number>()->Value();
        else if constexpr (sizeof (T) == 8)
            return (T) value->IntegerValue (context).FromMaybe (0);
        else if constexpr (std::is_unsigned_v<T>)
            return (T) value->Uint32Value (context).FromMaybe (0);
        else
            return (T) value->Int32Value (context).FromMaybe (0);
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, T value)
    {
        if constexpr (std::is_floating_point_v<T> || sizeof (T) == 8)
            return v8::Number::New (isolate, (double) value);
        else if constexpr (std::is_unsigned_v<T>)
            return v8::Integer::NewFromUnsigned (isolate, (uint32_t) value);
        else
            return v8::Integer::New (isolate, (int32_t) value);
    }
};

// The value as T when it is a script number (integers through the engine's
// conversions), otherwise empty: for optional arguments that are skipped, not
// refused, when they are not numbers.
template <class T>
std::optional<T> ifNumber (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    if (value.IsEmpty() || ! value->IsNumber())
        return std::nullopt;
    return Convert<T>::fromJS (isolate, value);
}

template <>
struct Convert<std::string>
{
    static std::string fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value) { return trimmedUtf8 (isolate, value); }
    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, const std::string& value) { return toV8String (isolate, value); }
};

template <>
struct Convert<juce::String>
{
    static juce::String fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        return juce::String::fromUTF8 (trimmedUtf8 (isolate, value).c_str());
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, const juce::String& value)
    {
        return toV8String (isolate, value.toStdString());
    }
};

template <class T>
struct Convert<std::optional<T>>
{
    static std::optional<T> fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        if (value.IsEmpty() || value->IsUndefined())
            return std::nullopt;
        return Convert<T>::fromJS (isolate, value);
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, const std::optional<T>& value)
    {
        if (! value.has_value())
            return v8::Undefined (isolate);
        return Convert<T>::toJS (isolate, *value);
    }
};

template <class T>
struct Convert<std::vector<T>>
{
    static std::vector<T> fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        if (value.IsEmpty() || ! value->IsArray())
            throw invalidArgument (isolate, "Array", value);

        auto array = value.As<v8::Array>();
        auto context = isolate->GetCurrentContext();
        std::vector<T> result;
        result.reserve (array->Length());
        for (uint32_t i = 0; i < array->Length(); ++i)
        {
            v8::Local<v8::Value> element;
            if (! array->Get (context, i).ToLocal (&element))
                throw PendingException();
            result.push_back (Convert<T>::fromJS (isolate, element));
        }
        return result;
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, const std::vector<T>& values)
    {
        auto context = isolate->GetCurrentContext();
        auto array = v8::Array::New (isolate, (int) values.size());
        for (size_t i = 0; i < values.size(); ++i)
            if (array->Set (context, (uint32_t) i, Convert<T>::toJS (isolate, values[i])).IsNothing())
                throw PendingException();
        return array;
    }
};

// A map from name to number is a plain object with one property per entry.
template <class Number>
struct Convert<std::map<std::string, Number>>
{
    static std::map<std::string, Number> fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        if (value.IsEmpty() || ! value->IsObject())
            throw invalidArgument (isolate, "Object", value);

        auto object = value.As<v8::Object>();
        auto context = isolate->GetCurrentContext();
        v8::Local<v8::Array> names;
        if (! object->GetOwnPropertyNames (context).ToLocal (&names))
            throw PendingException();

        std::map<std::string, Number> result;
        for (uint32_t i = 0; i < names->Length(); ++i)
        {
            v8::Local<v8::Value> name, entry;
            if (! names->Get (context, i).ToLocal (&name) || ! object->Get (context, name).ToLocal (&entry))
                throw PendingException();
            result[trimmedUtf8 (isolate, name)] = Convert<Number>::fromJS (isolate, entry);
        }
        return result;
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, const std::map<std::string, Number>& values)
    {
        auto context = isolate->GetCurrentContext();
        auto object = v8::Object::New (isolate);
        for (const auto& [name, number] : values)
            if (object->Set (context, toV8String (isolate, name), Convert<Number>::toJS (isolate, number)).IsNothing())
                throw PendingException();
        return object;
    }
};

// Script values pass through as they are; a function is checked for its kind.
template <>
struct Convert<v8::Local<v8::Value>>
{
    static v8::Local<v8::Value> fromJS (v8::Isolate*, v8::Local<v8::Value> value) { return value; }
    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        return value.IsEmpty() ? v8::Local<v8::Value> (v8::Undefined (isolate)) : value;
    }
};

template <>
struct Convert<v8::Local<v8::Function>>
{
    static v8::Local<v8::Function> fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        if (value.IsEmpty() || ! value->IsFunction())
            throw invalidArgument (isolate, "Function", value);
        return value.As<v8::Function>();
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, v8::Local<v8::Function> value)
    {
        return value.IsEmpty() ? v8::Local<v8::Value> (v8::Undefined (isolate)) : v8::Local<v8::Value> (value);
    }
};

template <>
struct Convert<v8::Local<v8::Object>>
{
    static v8::Local<v8::Object> fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        if (value.IsEmpty() || ! value->IsObject())
            throw invalidArgument (isolate, "Object", value);
        return value.As<v8::Object>();
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, v8::Local<v8::Object> value)
    {
        return value.IsEmpty() ? v8::Local<v8::Value> (v8::Undefined (isolate)) : v8::Local<v8::Value> (value);
    }
};

//==============================================================================
// Wrapped classes. Each registered class T converts in two ways:
// - by pointer: a host object reaches scripts through its existing wrapper, or
//   as undefined when it has none (never wrapped anew);
// - by value: the value is copied into a new wrapper that owns the copy.
template <class T>
ClassInfo* classInfoOf (v8::Isolate* isolate) noexcept
{
    if (auto* registry = Registry::find (isolate))
        return registry->findClass (typeTagOf<T>());
    return nullptr;
}

template <class T>
std::string classNameOf (v8::Isolate* isolate)
{
    if (auto* info = classInfoOf<T> (isolate))
        return info->name;
    return "object";
}

// The host object a script value wraps, as a T, or null.
template <class T>
T* unwrap (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    auto* info = classInfoOf<T> (isolate);
    if (info == nullptr)
        return nullptr;
    return static_cast<T*> (Registry::get (isolate).unwrap (*info, value));
}

// The existing wrapper of a host object, or undefined.
template <class T>
v8::Local<v8::Value> findWrapper (v8::Isolate* isolate, const T* object)
{
    if (object != nullptr)
        if (auto* registry = Registry::find (isolate))
        {
            auto wrapper = registry->findWrapper (objectKey (object));
            if (! wrapper.IsEmpty())
                return wrapper;
        }
    return v8::Undefined (isolate);
}

// Gives a host-made object a wrapper, owning it (deleted with the wrapper) or not.
template <class T>
v8::Local<v8::Object> wrap (v8::Isolate* isolate, T* object, bool owned)
{
    auto* info = classInfoOf<T> (isolate);
    if (info == nullptr)
    {
        if (owned)
            delete object;
        throw BindingError ("class is not registered");
    }
    return Registry::get (isolate).wrap (*info, static_cast<void*> (object), owned);
}

// Drops the pair of a host object and its wrapper (deleting an owned object).
template <class T>
void forget (v8::Isolate* isolate, const T* object)
{
    if (object != nullptr)
        if (auto* registry = Registry::find (isolate))
            registry->forget (objectKey (object));
}

template <class T>
struct Convert<T*, std::enable_if_t<std::is_class_v<T>>>
{
    static T* fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        if (auto* object = unwrap<T> (isolate, value))
            return object;
        throw invalidArgument (isolate, classNameOf<T> (isolate), value);
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, const T* object) { return findWrapper (isolate, object); }
};

template <class T>
struct Convert<T, std::enable_if_t<IsWrapped<T>::value>>
{
    static T fromJS (v8::Isolate* isolate, v8::Local<v8::Value> value)
    {
        return T (*Convert<T*>::fromJS (isolate, value));
    }

    static v8::Local<v8::Value> toJS (v8::Isolate* isolate, const T& value)
    {
        return wrap (isolate, new T (value), true);
    }
};
} // namespace korvane::scripting::binding
