#pragma once

// The plug-in's own message thread, for the LV2 wrapper. JUCE's polls its event
// loop and sleeps a millisecond whenever there is nothing to do, which wakes an
// idle instance about a thousand times a second. Ours sleeps in poll() on the
// event loop's file descriptors (the message queue, to which timers and
// posted messages write, and the display's connection once there is one) and
// on a wake-up descriptor of its own, so it runs only when there is work.
// It keeps the wrapper's names and interface (MessageThread, HostDrivenEventLoop).
// Included inside the wrapper's translation unit, after JUCE's modules.

#if JUCE_LINUX || JUCE_BSD

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// The event loop's descriptors and their callbacks (part of juce_events).
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <cstdint>
#include <vector>

namespace juce
{

// In juce_events' Linux event loop.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);

class MessageThread : public Thread,
                      private LinuxEventLoopInternal::Listener
{
public:
    MessageThread() : Thread ("JUCE Plugin Message Thread")
    {
        start();
    }

    ~MessageThread() override
    {
        MessageManager::getInstance()->stopDispatchLoop();
        stop();

        if (wakeFd >= 0)
            ::close (wakeFd);
    }

    void start()
    {
        startThread (Priority::high);

        // The wrapper goes on once this thread is the message thread.
        threadInitialised.wait (10000);
    }

    void stop()
    {
        signalThreadShouldExit();
        wake();
        stopThread (-1);
    }

    bool isRunning() const noexcept { return isThreadRunning(); }

    void run() override
    {
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        XWindowSystem::getInstance();
        LinuxEventLoopInternal::registerLinuxEventLoopListener (*this);

        threadInitialised.signal();

        std::vector<pollfd> fds;

        while (! threadShouldExit())
        {
            // Everything that is ready now, then sleep until a descriptor has more.
            if (dispatchNextMessageOnSystemQueue (true))
                continue;

            fds.clear();
            fds.push_back ({ wakeFd, POLLIN, 0 });

            for (auto fd : LinuxEventLoopInternal::getRegisteredFds())
                fds.push_back ({ fd, POLLIN, 0 });

            // Without a wake-up descriptor the thread falls back to short naps.
            if (wakeFd < 0)
            {
                Thread::sleep (1);
                continue;
            }

            if (::poll (fds.data(), (nfds_t) fds.size(), -1) > 0 && (fds.front().revents & POLLIN) != 0)
            {
                uint64_t count = 0;
                [[maybe_unused]] auto numBytes = ::read (wakeFd, &count, sizeof (count));
            }
        }

        LinuxEventLoopInternal::deregisterLinuxEventLoopListener (*this);
    }

private:
    // A descriptor registered or removed while the thread sleeps joins the next poll.
    void fdCallbacksChanged() override { wake(); }

    void wake() const noexcept
    {
        if (wakeFd >= 0)
        {
            const uint64_t one = 1;
            [[maybe_unused]] auto numBytes = ::write (wakeFd, &one, sizeof (one));
        }
    }

    const int wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    WaitableEvent threadInitialised;

    JUCE_DECLARE_NON_MOVEABLE (MessageThread)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MessageThread)
};

// While a host drives the editor's event loop from its own thread (the LV2
// UI's idle calls), that thread is the message thread and ours rests.
class HostDrivenEventLoop
{
public:
    HostDrivenEventLoop()
    {
        messageThread->stop();
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    ~HostDrivenEventLoop()
    {
        messageThread->start();
    }

    void processPendingEvents()
    {
        MessageManager::getInstance()->setCurrentThreadAsMessageThread();

        while (dispatchNextMessageOnSystemQueue (true))
        {
        }
    }

private:
    SharedResourcePointer<MessageThread> messageThread;
};

} // namespace juce

#endif
