#pragma once

#include <v8.h>

#include <stdexcept>
#include <string>

namespace korvane::scripting::binding
{
// Errors of the binding layer itself (wrong argument count, wrong kind of value,
// a call on something that wraps nothing). They reach scripts as thrown strings.
class BindingError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Errors of the script classes' own checks. They reach scripts as Error objects
// with the message as given.
class ScriptError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A script TypeError with the given message.
class ScriptTypeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A script exception is already pending on the isolate (a conversion or a call
// into script threw); the binding returns to the engine without adding another.
class PendingException : public std::exception
{
public:
    const char* what() const noexcept override { return "script exception pending"; }
};

// The wrong-kind error: "expected <kind>, typeof=<typeof of value>".
BindingError invalidArgument (v8::Isolate* isolate, const std::string& expectedKind, v8::Local<v8::Value> value);

inline BindingError argumentCountMismatch()
{
    return BindingError ("argument count does not match function definition");
}

inline BindingError nullInstance()
{
    return BindingError ("method called on null instance");
}

// Throws whatever `e` (the exception being handled) is into the script, by the
// rules above. Must be called from inside a catch block.
void throwCurrentExceptionToScript (v8::Isolate* isolate) noexcept;

// Runs `body`; any C++ exception it raises becomes a script exception instead of
// crossing into the engine.
template <class Body>
void guarded (v8::Isolate* isolate, Body&& body) noexcept
{
    try
    {
        body();
    }
    catch (...)
    {
        throwCurrentExceptionToScript (isolate);
    }
}

// A script string, or a pending exception when the engine cannot make one.
v8::Local<v8::String> toV8String (v8::Isolate* isolate, const std::string& text);
} // namespace korvane::scripting::binding
