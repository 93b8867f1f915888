#pragma once

#include <v8.h>

namespace korvane
{
// Base of everything the host places in an engine context's embedder-data slots:
// the script engine context itself, the graph-assignment marker and the callback
// contexts around native-to-script calls. Each subclass has a static
// `EmbedderDataIndex` drawn once per process from next_index().
class EmbedderData
{
public:
    virtual ~EmbedderData() = default;

    // Increments the process-wide slot counter (starting at 100) and returns it.
    static int next_index() noexcept;

    // Every engine context has this many slots, all written when it is made, so
    // reading a slot never reads past the context's embedder-data array.
    static constexpr int numSlots = 128;

    // Writes an empty value into every slot of a new context.
    static void initialiseSlots (v8::Local<v8::Context> context);

    // The object in `index`, when the slot holds one of class T.
    template <class T>
    static T* get (v8::Local<v8::Context> context, int index) noexcept
    {
        return dynamic_cast<T*> (read (context, index));
    }

    template <class T>
    static T* get (v8::Local<v8::Context> context) noexcept
    {
        return get<T> (context, T::EmbedderDataIndex);
    }

    static void set (v8::Local<v8::Context> context, int index, EmbedderData* data);
    static void clear (v8::Local<v8::Context> context, int index) { set (context, index, nullptr); }

private:
    static EmbedderData* read (v8::Local<v8::Context> context, int index) noexcept;
};

// Places a host object in its slot for the lifetime of the scope, and empties the
// slot again afterwards.
template <class T>
class ScopedEmbedderData
{
public:
    ScopedEmbedderData (v8::Local<v8::Context> c, T& data) : context (c)
    {
        EmbedderData::set (context, T::EmbedderDataIndex, &data);
    }

    ~ScopedEmbedderData() { EmbedderData::clear (context, T::EmbedderDataIndex); }

    ScopedEmbedderData (const ScopedEmbedderData&) = delete;
    ScopedEmbedderData& operator= (const ScopedEmbedderData&) = delete;

private:
    v8::Local<v8::Context> context;
};
} // namespace korvane
