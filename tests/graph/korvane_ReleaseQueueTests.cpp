/*
 * Counts destructor calls to pin down when a ReleaseQueue lets go of what is pushed to it. Owned
 * and reference-counted objects wait in the queue until a drain, which may come from a direct call
 * or from a timer on the message thread. The queue's destructor releases the rest, and a push to a
 * full queue destroys its object at once.
 */
#include "graph/korvane_ReleaseQueue.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvane::test
{
namespace
{
struct Counted
{
    // Holds a reference, so the counter must outlive the objects. The tests declare it before the
    // queue, whose destructor may still destroy some.
    explicit Counted (std::atomic<int>& counter) : destroyed (counter) {}
    ~Counted() { ++destroyed; }

    std::atomic<int>& destroyed;
};

struct SharedCounted : juce::ReferenceCountedObject, Counted
{
    using Counted::Counted;
};
} // namespace

TEST (ReleaseQueue, KeepsObjectsAliveUntilDrained)
{
    std::atomic<int> destroyed { 0 };
    ReleaseQueue queue;

    queue.push (std::make_unique<Counted> (destroyed));
    queue.push (juce::ReferenceCountedObjectPtr<SharedCounted> (new SharedCounted (destroyed)));

    juce::ReferenceCountedObjectPtr<SharedCounted> stillHeld (new SharedCounted (destroyed));
    queue.push (stillHeld);

    // Null pointers take no slot: five pushes leave 3 pending.
    queue.push (std::unique_ptr<Counted>());
    queue.push (juce::ReferenceCountedObjectPtr<SharedCounted>());

    EXPECT_EQ (queue.getNumPending(), 3u);
    EXPECT_EQ (destroyed.load(), 0);

    queue.drain();
    EXPECT_EQ (queue.getNumPending(), 0u);
    // Draining drops the queue's references. Two objects had no other owner and go; the third
    // lives on through stillHeld.
    EXPECT_EQ (destroyed.load(), 2);
    EXPECT_EQ (stillHeld->getReferenceCount(), 1);

    stillHeld = nullptr;
    EXPECT_EQ (destroyed.load(), 3);
}

TEST (ReleaseQueue, DestroysWhatIsLeftWhenItGoes)
{
    std::atomic<int> destroyed { 0 };

    {
        ReleaseQueue queue;
        queue.push (std::make_unique<Counted> (destroyed));
        queue.push (std::make_unique<Counted> (destroyed));
    }

    EXPECT_EQ (destroyed.load(), 2);
}

TEST (ReleaseQueue, DestroysOnTheSpotWhenFull)
{
    std::atomic<int> destroyed { 0 };
    ReleaseQueue queue (2);

    queue.push (std::make_unique<Counted> (destroyed));
    queue.push (std::make_unique<Counted> (destroyed));
    EXPECT_EQ (destroyed.load(), 0);

    queue.push (std::make_unique<Counted> (destroyed));
    EXPECT_EQ (destroyed.load(), 1);

    // Draining makes room again.
    queue.drain();
    queue.push (std::make_unique<Counted> (destroyed));
    // One was destroyed by the push to the full queue and two by the drain; the fourth is still
    // pending.
    EXPECT_EQ (destroyed.load(), 3);
    EXPECT_EQ (queue.getNumPending(), 1u);
}

TEST (ReleaseQueue, IsDrainedByAMessageThreadTimer)
{
    std::atomic<int> destroyed { 0 };
    // Declared before the queue, so JUCE's message system is there for the queue's whole life.
    const juce::ScopedJuceInitialiser_GUI juce;
    ReleaseQueue queue;

    std::thread ([&] { queue.push (std::make_unique<Counted> (destroyed)); }).join();

    auto* messageManager = juce::MessageManager::getInstance();

    // Gives the timer up to 100 turns of 20 ms, about 2 seconds, and stops at the first sign of
    // destruction.
    for (int i = 0; i < 100 && destroyed.load() == 0; ++i)
        messageManager->runDispatchLoopUntil (20);

    EXPECT_EQ (destroyed.load(), 1);
}

TEST (ReleaseQueue, ConcurrentPushAndDrainStress)
{
    constexpr int producers = 4, perProducer = 20000;
    std::atomic<int> destroyed { 0 };
    std::atomic<bool> producing { true };
    ReleaseQueue queue (256);

    std::vector<std::thread> drainers;

    for (int i = 0; i < 2; ++i)
        drainers.emplace_back ([&]
        {
            while (producing.load())
                queue.drain();
        });

    std::vector<std::thread> pushers;

    for (int i = 0; i < producers; ++i)
        pushers.emplace_back ([&]
        {
            for (int n = 0; n < perProducer; ++n)
            {
                if (n % 2 == 0)
                    queue.push (std::make_unique<Counted> (destroyed));
                else
                    queue.push (juce::ReferenceCountedObjectPtr<SharedCounted> (new SharedCounted (destroyed)));
            }
        });

    for (auto& t : pushers)
        t.join();

    producing = false;

    for (auto& t : drainers)
        t.join();

    // The drainers may see the flag drop while objects are still queued, so a last drain comes
    // after all threads have joined. The total is then exactly 4 * 20000 = 80000, which a lost or
    // doubly destroyed object would change.
    queue.drain();
    EXPECT_EQ (destroyed.load(), producers * perProducer);
}
} // namespace korvane::test
