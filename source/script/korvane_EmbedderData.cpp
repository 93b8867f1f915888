#include "script/korvane_EmbedderData.h"

#include <atomic>
#include <cassert>

namespace korvane
{
int EmbedderData::next_index() noexcept
{
    static std::atomic<int> counter { 100 };
    const auto index = ++counter;
    assert (index < numSlots);
    return index;
}

void EmbedderData::initialiseSlots (v8::Local<v8::Context> context)
{
    auto* isolate = context->GetIsolate();
    for (int i = 0; i < numSlots; ++i)
        context->SetEmbedderData (i, v8::External::New (isolate, nullptr));
}

void EmbedderData::set (v8::Local<v8::Context> context, int index, EmbedderData* data)
{
    context->SetEmbedderData (index, v8::External::New (context->GetIsolate(), data));
}

EmbedderData* EmbedderData::read (v8::Local<v8::Context> context, int index) noexcept
{
    if (context.IsEmpty() || index < 0 || index >= (int) context->GetNumberOfEmbedderDataFields())
        return nullptr;

    auto value = context->GetEmbedderData (index);
    if (value.IsEmpty() || ! value->IsExternal())
        return nullptr;

    return static_cast<EmbedderData*> (value.As<v8::External>()->Value());
}
} // namespace korvane
