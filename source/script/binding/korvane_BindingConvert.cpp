/*
 * Moves text, option properties and raw bytes between V8 and host types. The header's string
 * conversions and map keys go through the trimming here, so they share one whitespace rule.
 */
#include "script/binding/korvane_BindingConvert.h"

#include <cstring>

namespace korvane::scripting::binding
{
std::string trimmedUtf8 (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    if (value.IsEmpty() || ! value->IsString())
        return {};

    v8::String::Utf8Value text (isolate, value);
    if (*text == nullptr)
        return {};

    std::string result (*text, (size_t) text.length());
    // Only ASCII whitespace counts; bytes of multi-byte UTF-8 characters are 0x80 or above and
    // never match.
    const auto isSpace = [] (unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t begin = 0, end = result.size();
    // For " \ta b\n", begin stops at 2 and end at 5, giving "a b"; all-whitespace text ends with
    // begin == end.
    while (begin < end && isSpace ((unsigned char) result[begin]))
        ++begin;
    while (end > begin && isSpace ((unsigned char) result[end - 1]))
        --end;
    return result.substr (begin, end - begin);
}

v8::Local<v8::Value> optionValue (v8::Isolate* isolate, v8::Local<v8::Object> options, const char* name)
{
    v8::Local<v8::Value> value;
    if (! options->Get (isolate->GetCurrentContext(), toV8String (isolate, name)).ToLocal (&value))
        throw PendingException();
    // Null is not undefined, so an explicit null comes back as a value.
    return value->IsUndefined() ? v8::Local<v8::Value>() : value;
}

v8::Local<v8::ArrayBuffer> newArrayBuffer (v8::Isolate* isolate, const void* data, size_t size)
{
    auto buffer = v8::ArrayBuffer::New (isolate, size);
    if (size > 0)
        std::memcpy (buffer->GetBackingStore()->Data(), data, size);
    return buffer;
}
} // namespace korvane::scripting::binding
