#include "script/binding/korvane_BindingConvert.h"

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
    const auto isSpace = [] (unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t begin = 0, end = result.size();
    while (begin < end && isSpace ((unsigned char) result[begin]))
        ++begin;
    while (end > begin && isSpace ((unsigned char) result[end - 1]))
        --end;
    return result.substr (begin, end - begin);
}
} // namespace korvane::scripting::binding
