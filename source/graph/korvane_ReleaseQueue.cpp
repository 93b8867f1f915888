/*
 * Passes objects from threads that must not block to one that may destroy them, through a
 * lock-free ring of pointers paired with destroy functions. A push claims a slot, or destroys the
 * object at once when the ring is full; a drain pops and destroys until no slot is ready. One
 * shared timer reaches the rings through weak pointers, and locking one keeps its State alive even
 * if its ReleaseQueue goes meanwhile.
 */
#include "graph/korvane_ReleaseQueue.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace korvane
{
// A bounded multi-producer, multi-consumer ring (Dmitry Vyukov's design): every slot
// carries a sequence number that tells producers and consumers whose turn it is, so
// neither side ever waits for the other.
struct ReleaseQueue::State
{
    explicit State (size_t capacity)
    {
        // Rounds up to a power of two so that `position & mask` picks the slot: 1000 gives 1024.
        // Two is the minimum, because in a one-slot ring a filled slot's sequence would equal the
        // next push position and look free.
        size_t size = 2;
        while (size < capacity)
            size <<= 1;

        slots = std::make_unique<Slot[]> (size);
        mask = size - 1;

        for (size_t i = 0; i < size; ++i)
            slots[i].sequence.store (i, std::memory_order_relaxed);
    }

    ~State() { drain(); }

    // A slot is free for position p when its sequence is p, and filled when it is p + 1. With 4
    // slots, position 5 uses slot 1: pushing sets its sequence to 6, popping sets it to 9, the
    // next position that maps there.
    bool tryPush (void* object, Destroy destroy) noexcept
    {
        auto position = enqueuePosition.load (std::memory_order_relaxed);

        for (;;)
        {
            auto& slot = slots[position & mask];
            const auto sequence = slot.sequence.load (std::memory_order_acquire);
            const auto difference = (std::ptrdiff_t) sequence - (std::ptrdiff_t) position;

            if (difference == 0)
            {
                // A failed exchange reloads `position`, so the loop simply retries. Relaxed order
                // is enough, since the slot's contents are handed over by its sequence.
                if (enqueuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    slot.object = object;
                    slot.destroy = destroy;
                    // Stored last, with release order, so a consumer that sees it also sees both
                    // fields.
                    slot.sequence.store (position + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (difference < 0)
            {
                // The slot still belongs to the previous lap, so the ring counts as full.
                return false;
            }
            else
            {
                position = enqueuePosition.load (std::memory_order_relaxed);
            }
        }
    }

    bool tryPop (void*& object, Destroy& destroy) noexcept
    {
        auto position = dequeuePosition.load (std::memory_order_relaxed);

        for (;;)
        {
            auto& slot = slots[position & mask];
            const auto sequence = slot.sequence.load (std::memory_order_acquire);
            const auto difference = (std::ptrdiff_t) sequence - (std::ptrdiff_t) (position + 1);

            if (difference == 0)
            {
                if (dequeuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    object = slot.object;
                    destroy = slot.destroy;
                    slot.sequence.store (position + mask + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (difference < 0)
            {
                // Either the ring is empty or a producer has claimed this slot without publishing
                // it yet; objects queued behind that slot then wait for a later drain.
                return false;
            }
            else
            {
                position = dequeuePosition.load (std::memory_order_relaxed);
            }
        }
    }

    void drain()
    {
        void* object = nullptr;
        Destroy destroy = nullptr;

        while (tryPop (object, destroy))
            destroy (object);
    }

    size_t getNumPending() const noexcept
    {
        // The two loads happen at different moments, so `out` can overtake `in`; the test returns
        // 0 instead of a wrapped, huge number.
        const auto in = enqueuePosition.load (std::memory_order_acquire);
        const auto out = dequeuePosition.load (std::memory_order_acquire);
        return in > out ? in - out : 0;
    }

    struct Slot
    {
        std::atomic<size_t> sequence { 0 };
        void* object = nullptr;
        Destroy destroy = nullptr;
    };

    std::unique_ptr<Slot[]> slots;
    size_t mask = 0;
    // Separate cache lines keep producers and consumers from slowing each other down.
    alignas (64) std::atomic<size_t> enqueuePosition { 0 };
    alignas (64) std::atomic<size_t> dequeuePosition { 0 };
};

namespace
{
// One message-thread timer drains every live queue. The queues are known by weak
// references, so a queue may be created and destroyed on any thread without
// racing with a timer callback that is draining it.
class ReleaseQueueTimer final : private juce::Timer,
                                public juce::DeletedAtShutdown
{
public:
    ~ReleaseQueueTimer() override
    {
        stopTimer();
        clearSingletonInstance();
    }

    void add (std::weak_ptr<ReleaseQueue::State> state)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        queues.push_back (std::move (state));

        if (! started)
        {
            started = true;
            startTimer (intervalMilliseconds);
        }
    }

    JUCE_DECLARE_SINGLETON (ReleaseQueueTimer, true)

private:
    static constexpr int intervalMilliseconds = 250;

    void timerCallback() override
    {
        // Drained only after the mutex is released: destroy functions may be slow, and one that
        // creates a ReleaseQueue would come back to add() and lock the same mutex.
        std::vector<std::shared_ptr<ReleaseQueue::State>> live;

        {
            const std::lock_guard<std::mutex> lock (mutex);

            for (auto it = queues.begin(); it != queues.end();)
            {
                if (auto state = it->lock())
                {
                    live.push_back (std::move (state));
                    ++it;
                }
                else
                {
                    it = queues.erase (it);
                }
            }
        }

        for (auto& state : live)
            state->drain();
    }

    std::mutex mutex;
    std::vector<std::weak_ptr<ReleaseQueue::State>> queues;
    bool started = false;
};

JUCE_IMPLEMENT_SINGLETON (ReleaseQueueTimer)
} // namespace

ReleaseQueue::ReleaseQueue (size_t capacity)
    : state (std::make_shared<State> (capacity))
{
    // Without a message manager no timer drains this queue, so its owner has to. getInstance()
    // gives null once the singleton was deleted at shutdown.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        if (auto* timer = ReleaseQueueTimer::getInstance())
            timer->add (state);
}

ReleaseQueue::~ReleaseQueue()
{
    // Done here because a timer pass may hold the state longer. An object that pass has already
    // popped may still be in destruction when this returns.
    drain();
}

void ReleaseQueue::drain()
{
    state->drain();
}

size_t ReleaseQueue::getNumPending() const noexcept
{
    return state->getNumPending();
}

void ReleaseQueue::pushOrDestroy (void* object, Destroy destroy) noexcept
{
    if (! state->tryPush (object, destroy))
    {
        // Nothing has drained the queue for a long time; destroying here is the
        // lesser fault than losing the object.
        jassertfalse;
        destroy (object);
    }
}
} // namespace korvane
