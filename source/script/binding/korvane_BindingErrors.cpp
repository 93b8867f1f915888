/*
 * Turns C++ failures into script exceptions and builds the texts they carry. Throwing code raises
 * one of the binding's exception types, `guarded` catches it at the engine boundary, and the
 * dispatcher here picks the script form from its C++ type.
 */
#include "script/binding/korvane_BindingErrors.h"

#include <juce_osc/juce_osc.h>

namespace korvane::scripting::binding
{
BindingError invalidArgument (v8::Isolate* isolate, const std::string& expectedKind, v8::Local<v8::Value> value)
{
    std::string typeName = "undefined";
    if (! value.IsEmpty())
    {
        // The string "5" where a number is wanted gives "expected Number, typeof=string"; null
        // reports as "object", as typeof does in scripts.
        v8::String::Utf8Value text (isolate, value->TypeOf (isolate));
        if (*text != nullptr)
            typeName = *text;
    }
    return BindingError ("expected " + expectedKind + ", typeof=" + typeName);
}

v8::Local<v8::String> toV8String (v8::Isolate* isolate, const std::string& text)
{
    v8::Local<v8::String> result;
    if (! v8::String::NewFromUtf8 (isolate, text.data(), v8::NewStringType::kNormal, (int) text.size()).ToLocal (&result))
        throw PendingException();
    return result;
}

void throwCurrentExceptionToScript (v8::Isolate* isolate) noexcept
{
    const auto throwString = [isolate] (const std::string& text)
    {
        v8::Local<v8::String> message;
        // If even the message string cannot be made, undefined is thrown, so the script still sees
        // a failure.
        if (v8::String::NewFromUtf8 (isolate, text.data(), v8::NewStringType::kNormal, (int) text.size()).ToLocal (&message))
            isolate->ThrowException (message);
        else
            isolate->ThrowException (v8::Undefined (isolate));
    };

    const auto messageOf = [isolate] (const char* text) -> v8::Local<v8::String>
    {
        v8::Local<v8::String> message;
        if (! v8::String::NewFromUtf8 (isolate, text).ToLocal (&message))
            message = v8::String::Empty (isolate);
        return message;
    };

    // Rethrows the exception being handled to sort it by type. The specific handlers must stay
    // ahead of std::exception, which would otherwise catch them first. BindingError has no handler
    // of its own and so arrives as a plain string.
    try
    {
        // With no exception in flight, this would terminate the process.
        throw;
    }
    catch (const PendingException&)
    {
        // The engine already holds the exception.
    }
    catch (const ScriptTypeError& e)
    {
        isolate->ThrowException (v8::Exception::TypeError (messageOf (e.what())));
    }
    catch (const ScriptError& e)
    {
        isolate->ThrowException (v8::Exception::Error (messageOf (e.what())));
    }
    catch (const juce::OSCException& e)
    {
        // JUCE keeps the text of its OSC format errors in `description`.
        throwString (e.description.toStdString());
    }
    catch (const std::exception& e)
    {
        throwString (e.what());
    }
    catch (...)
    {
        throwString ("unknown exception");
    }
}
} // namespace korvane::scripting::binding
