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
    for (int i = 0; i < numSlots; ++i)
        context->SetAlignedPointerInEmbedderData (i, nullptr);
}

void EmbedderData::set (v8::Local<v8::Context> context, int index, EmbedderData* data)
{
    // A plain pointer in the slot: a callback makes no engine object to say
    // which callback it is.
    context->SetAlignedPointerInEmbedderData (index, data);
}

EmbedderData* EmbedderData::read (v8::Local<v8::Context> context, int index) noexcept
{
    if (context.IsEmpty() || index < 0 || index >= (int) context->GetNumberOfEmbedderDataFields())
        return nullptr;

    return static_cast<EmbedderData*> (context->GetAlignedPointerFromEmbedderData (index));
}
} // namespace korvane
