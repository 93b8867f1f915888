#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

namespace korvane
{
/** Keeps objects that the audio thread lets go of alive until a thread that may
    block destroys them.

    Destroying a rendering sequence or a removed node can take a long time: a unit
    graph's sampler units wait on their loader threads' locks, which are held across
    disk reads. The audio thread therefore pushes what it drops here, and another
    thread drains the queue later.

    - `push` never allocates, never blocks and may be called from any thread.
      When the queue is full (it holds `capacity` objects) the object is destroyed
      on the calling thread instead, which is a fault of the caller: something has
      not drained the queue for a very long time.
    - `drain` destroys everything queued so far, on the calling thread. Never call
      it on the audio thread. Several threads may drain at once.
    - While a juce::MessageManager exists when the queue is created, a message-thread
      timer drains it a few times per second.
    - Destroying the queue drains it.
*/
class ReleaseQueue
{
public:
    explicit ReleaseQueue (size_t capacity = 1024);
    ~ReleaseQueue();

    /** Queues an owned object; an empty pointer is ignored. */
    template <typename Type>
    void push (std::unique_ptr<Type> object) noexcept
    {
        if (object != nullptr)
            pushOrDestroy (object.release(), [] (void* p) noexcept { delete static_cast<Type*> (p); });
    }

    /** Queues one reference to a reference-counted object; the object is destroyed
        by the drain when that was its last reference. An empty pointer is ignored. */
    template <typename Type>
    void push (juce::ReferenceCountedObjectPtr<Type> object) noexcept
    {
        if (auto* raw = object.get())
        {
            raw->incReferenceCount();
            object = nullptr;
            pushOrDestroy (raw, [] (void* p) noexcept { static_cast<Type*> (p)->decReferenceCount(); });
        }
    }

    /** Destroys every queued object on the calling thread (never the audio thread). */
    void drain();

    /** The number of objects waiting; exact only while nobody pushes or drains. */
    size_t getNumPending() const noexcept;

    ReleaseQueue (const ReleaseQueue&) = delete;
    ReleaseQueue& operator= (const ReleaseQueue&) = delete;

    struct State;

private:
    using Destroy = void (*) (void*) noexcept;

    void pushOrDestroy (void* object, Destroy destroy) noexcept;

    std::shared_ptr<State> state;
};
} // namespace korvane
