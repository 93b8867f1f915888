#pragma once

#include "script/korvane_Context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane::test
{
// Holds a Context's isolate lock on a thread of its own, as a long run does,
// until released, or until `giveUpAfter` passes: a test that must not wait
// for the engine checks isHolding() once it is done, and a fault that waits
// shows as a holder that gave up instead of a test that hangs.
class EngineHolder
{
public:
    explicit EngineHolder (scripting::js::Context& context, std::chrono::milliseconds giveUpAfter = std::chrono::seconds (60))
        : thread ([this, &context, giveUpAfter] {
              std::unique_lock<std::mutex> lock (mutex);
              {
                  const scripting::js::IsolateLock engine (context.isolate);
                  holding = true;
                  changed.notify_all();
                  if (! changed.wait_for (lock, giveUpAfter, [this] { return released; }))
                      gaveUp = true;
                  holding = false;
              }
              changed.notify_all();
          })
    {
        std::unique_lock<std::mutex> lock (mutex);
        changed.wait (lock, [this] { return holding.load(); });
    }

    ~EngineHolder()
    {
        release();
        thread.join();
    }

    // Lets go of the lock and waits until it has.
    void release()
    {
        std::unique_lock<std::mutex> lock (mutex);
        released = true;
        changed.notify_all();
        changed.wait (lock, [this] { return ! holding.load(); });
    }

    // Still holding, not released and not given up.
    bool isHolding() const noexcept { return holding.load() && ! gaveUp.load(); }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> holding { false };
    std::atomic<bool> gaveUp { false };
    bool released = false;
    std::thread thread;
};
} // namespace korvane::test
