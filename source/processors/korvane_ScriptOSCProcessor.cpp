/*
 * Holds OSC messages in a fixed array of slots indexed by message id, and opens, shares and closes
 * the OSC ports. Incoming datagrams are read, checked and passed to listeners on each receiver's
 * own thread. About once per second of audio, processBlock moves taken or stale messages to a side
 * array and raises a request counter; the release thread polls that counter, frees the messages
 * and then closes unused ports. The droppedWaiting flag hands the side array back and forth
 * between those two threads, so that one at a time touches it.
 */
#include "processors/korvane_ScriptOSCProcessor.h"

#include "processors/korvane_OSCDatagram.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvane
{
namespace
{
// The numeric address of a host name (IPv4 preferred), or an empty string.
juce::String resolveHost (const juce::String& host)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;

    addrinfo* info = nullptr;
    if (getaddrinfo (host.toRawUTF8(), nullptr, &hints, &info) != 0 || info == nullptr)
        return {};

    // The first pass takes an IPv4 entry; the IPv6 pass finds something only if that left the
    // result empty, since a filled result ends the inner loop.
    juce::String result;
    for (const auto family : { AF_INET, AF_INET6 })
        for (auto* entry = info; entry != nullptr && result.isEmpty(); entry = entry->ai_next)
        {
            if (entry->ai_family != family)
                continue;

            // The IPv6 length also fits IPv4 text. Zeroed, so a failed conversion leaves an empty
            // string and the search goes on.
            char text[INET6_ADDRSTRLEN] = {};
            const void* address = family == AF_INET ? (const void*) &reinterpret_cast<sockaddr_in*> (entry->ai_addr)->sin_addr
                                                    : (const void*) &reinterpret_cast<sockaddr_in6*> (entry->ai_addr)->sin6_addr;
            inet_ntop (family, address, text, sizeof (text));
            result = text;
        }

    freeaddrinfo (info);
    return result;
}

// A custom deleter rules out make_shared, so the port is created as a raw pointer and wrapped at
// once.
template <class Port>
std::shared_ptr<Port> makePort (Port* created = new Port())
{
    // The last holder closes the port before deleting it.
    return std::shared_ptr<Port> (created, [] (Port* port) {
        port->disconnect();
        delete port;
    });
}

template <class Map>
void eraseUnused (Map& ports)
{
    // Empty entries go too, which lets a port that failed to open be tried again. Continuing from
    // what erase returns keeps the iterator valid.
    for (auto it = ports.begin(); it != ports.end();)
        it = (it->second == nullptr || it->second.use_count() == 1) ? ports.erase (it) : std::next (it);
}
} // namespace

//==============================================================================
ScriptOSCProcessor::Shared::Receiver::Receiver (int receiveBufferBytes)
    : juce::Thread ("OSC Receiver"), requestedBufferBytes (receiveBufferBytes)
{
}

ScriptOSCProcessor::Shared::Receiver::~Receiver()
{
    // The receive thread uses the members, so it must have ended before they are destroyed.
    disconnect();
}

bool ScriptOSCProcessor::Shared::Receiver::connect (int port)
{
    disconnect();

    socket = std::make_unique<juce::DatagramSocket> (false);
    if (! socket->bindToPort (port))
    {
        socket.reset();
        return false;
    }

    // For port 0 the system picks a free port, so the real number is read back for the warning
    // text.
    boundPort = socket->getBoundPort();
    const auto fd = socket->getRawSocketHandle();
    // A reduced size is no error here; reading the option back shows what was really granted.
    setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &requestedBufferBytes, sizeof (requestedBufferBytes));
    int granted = 0;
    socklen_t length = sizeof (granted);
    if (getsockopt (fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0)
        grantedBufferBytes = granted;

    // Each datagram comes with the count of those dropped before it.
    const int on = 1;
    setsockopt (fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof (on));
    // A new socket counts its drops from 0. numLost is not reset and keeps adding up over
    // reconnections.
    lastKernelDrops = 0;

    // Started last, because run reads the socket and lastKernelDrops without a lock.
    startThread();
    return true;
}

juce::String ScriptOSCProcessor::Shared::Receiver::takeBufferWarning()
{
    // The kernel doubles what it is asked for, up to twice net.core.rmem_max.
    const auto granted = grantedBufferBytes.load();
    // The exchange stands last, so the single warning is used up only when one is due. With 4096
    // KB requested, 8192 KB is expected; a grant of 416 KB is reported.
    if (granted <= 0 || granted >= 2 * requestedBufferBytes || bufferWarningTaken.exchange (true))
        return {};

    return fmt::format ("The system gave the OSC receiver on port {} a receive buffer of {} KB instead of {} KB: a burst of "
                        "messages overflows it sooner, and what does not fit is lost (net.core.rmem_max sets the limit).",
                        boundPort, granted / 1024, 2 * requestedBufferBytes / 1024);
}

void ScriptOSCProcessor::Shared::Receiver::noteKernelDrops (std::uint32_t count) noexcept
{
    // A count read from the socket may be newer than one that came with a
    // datagram read after it.
    const auto ahead = (std::int32_t) (count - lastKernelDrops);
    // The signed difference survives a wrap: from 4294967294 to 1 gives 3 new drops. An older
    // count, such as 5 after 7, gives -2 and is ignored.
    if (ahead <= 0)
        return;

    numLost += (std::uint64_t) ahead;
    lastKernelDrops = count;
}

void ScriptOSCProcessor::Shared::Receiver::askKernelDrops() noexcept
{
    // The kernel sets length to what it filled in; if that ends before the drop counter, nothing
    // is noted.
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof (info);
    if (getsockopt (socket->getRawSocketHandle(), SOL_SOCKET, SO_MEMINFO, info, &length) == 0
        && length > SK_MEMINFO_DROPS * sizeof (std::uint32_t))
        noteKernelDrops (info[SK_MEMINFO_DROPS]);
}

void ScriptOSCProcessor::Shared::Receiver::reportLosses()
{
    const juce::ScopedLock sl (listenerLock);
    // Plain listeners fail the cast and are skipped.
    for (auto* listener : listeners)
        if (auto* losses = dynamic_cast<LossListener*> (listener))
            losses->reportLosses();
}

void ScriptOSCProcessor::Shared::Receiver::disconnect()
{
    if (socket == nullptr)
        return;

    // Shutting the socket down wakes the receive thread; its descriptor is
    // closed only once the thread has stopped, which reads from it directly.
    signalThreadShouldExit();
    ::shutdown (socket->getRawSocketHandle(), SHUT_RDWR);
    stopThread (10000);
    socket.reset();
}

void ScriptOSCProcessor::Shared::Receiver::add (Listener* listener)
{
    const juce::ScopedLock sl (listenerLock);
    // Adding a listener twice has no effect, so it gets each message once.
    if (std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back (listener);
}

void ScriptOSCProcessor::Shared::Receiver::remove (Listener* listener)
{
    const juce::ScopedLock sl (listenerLock);
    listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
}

void ScriptOSCProcessor::Shared::Receiver::handleDatagram (const void* data, size_t size)
{
    // Parsed once, before the lock is taken; the listeners then share the result.
    const auto content = OSCDatagram::read (data, size);
    if (! content.has_value())
    {
        ++numDropped;
        return;
    }

    // Held during the callbacks, which is what makes remove wait for them. A callback must not add
    // or remove listeners: the lock is recursive, so the change would go through and invalidate
    // this loop's iterators.
    const juce::ScopedLock sl (listenerLock);
    for (auto* listener : listeners)
    {
        if (content->isMessage())
            listener->oscMessageReceived (content->getMessage());
        else
            listener->oscBundleReceived (content->getBundle());
    }
}

void ScriptOSCProcessor::Shared::Receiver::run()
{
    std::vector<char> buffer (OSCDatagram::maxSize);
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (std::uint32_t))];
    const auto fd = socket->getRawSocketHandle();
    bool readSinceQuiet = false;
    auto nextReport = juce::Time::getMillisecondCounter() + 1000;

    while (! threadShouldExit())
    {
        // The timeout sets how soon the loop notices that the socket has gone quiet.
        const auto ready = socket->waitUntilReady (true, 100);
        if (ready < 0 || threadShouldExit())
            return;

        if (ready == 0)
        {
            // Quiet after traffic: the last datagrams of a burst that were
            // dropped are told by no datagram after them.
            if (readSinceQuiet)
            {
                // Asked before reporting, so that listeners see the final count of the burst.
                askKernelDrops();
                reportLosses();
                readSinceQuiet = false;
            }
            continue;
        }

        iovec data { buffer.data(), buffer.size() };
        msghdr header {};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        // recvmsg overwrites this length with what it used, so the header is built anew for each
        // datagram.
        header.msg_controllen = sizeof (control);

        // A socket reported as ready may still have nothing to read; without this flag the thread
        // would block here and miss the exit check.
        const auto bytesRead = recvmsg (fd, &header, MSG_DONTWAIT);
        if (bytesRead < 0)
            continue;

        for (auto* message = CMSG_FIRSTHDR (&header); message != nullptr; message = CMSG_NXTHDR (&header, message))
        {
            if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SO_RXQ_OVFL
                && message->cmsg_len >= CMSG_LEN (sizeof (std::uint32_t)))
            {
                std::uint32_t count;
                // Copied bytewise, as the control data need not be aligned for a 32-bit read.
                std::memcpy (&count, CMSG_DATA (message), sizeof (count));
                noteKernelDrops (count);
            }
        }

        // An empty datagram is not passed on or counted as dropped, but still counts as traffic
        // below.
        if (bytesRead > 0)
            handleDatagram (buffer.data(), (size_t) bytesRead);

        readSinceQuiet = true;
        if (const auto now = juce::Time::getMillisecondCounter(); (int) (now - nextReport) >= 0)
        {
            reportLosses();
            nextReport = now + 1000;
        }
    }
}

//==============================================================================
ScriptOSCProcessor::Shared::Shared() : juce::Thread ("OSC Port Release")
{
    startThread();
}

ScriptOSCProcessor::Shared::~Shared()
{
    // Waits without a limit, since the thread uses the tables and the processor list that are
    // destroyed next.
    stopThread (-1);
}

void ScriptOSCProcessor::Shared::run()
{
    // Polled rather than signalled: waking a thread takes a mutex, which the
    // audio thread never does.
    std::uint64_t served = 0;
    while (! threadShouldExit())
    {
        if (const auto requested = numRequests.load(); requested != served)
        {
            {
                // Held while the messages are freed, so a processor being destroyed waits in
                // remove until its arrays are no longer in use.
                const juce::ScopedLock sl (lock);
                for (auto* processor : processors)
                    processor->freeDropped();
            }
            releaseUnused();
            // Takes the value read before the work, not the current one: if 7 was read and an
            // eighth request came meanwhile, the next poll serves it.
            served = requested;
            numReleasesDone = requested;
        }
        wait (releasePollMs);
    }
}

void ScriptOSCProcessor::Shared::add (ScriptOSCProcessor& processor)
{
    const juce::ScopedLock sl (lock);
    processors.push_back (&processor);
}

void ScriptOSCProcessor::Shared::remove (ScriptOSCProcessor& processor)
{
    const juce::ScopedLock sl (lock);
    processors.erase (std::remove (processors.begin(), processors.end(), &processor), processors.end());
}

void ScriptOSCProcessor::Shared::requestRelease() noexcept
{
    ++numRequests;
}

std::shared_ptr<ScriptOSCProcessor::Shared::Receiver> ScriptOSCProcessor::Shared::receiver (int port)
{
    const juce::ScopedLock sl (lock);

    if (receivers.find (port) == receivers.end())
    {
        auto created = makePort<Receiver>();
        if (created->connect (port) && receivers.find (port) == receivers.end())
            receivers[port] = created;
    }

    // After a failure, operator[] adds the empty entry that makes later calls return without
    // binding again.
    return receivers[port];
}

std::shared_ptr<juce::OSCSender> ScriptOSCProcessor::Shared::sender (const juce::String& host, int port)
{
    const juce::ScopedLock sl (lock);
    // The key is the host name as given, so two names for one machine get two senders.
    const auto key = std::make_pair (host, port);

    if (senders.find (key) == senders.end())
    {
        auto created = makePort<juce::OSCSender>();
        const auto address = resolveHost (host);
        if (address.isNotEmpty() && created->connect (address, port) && senders.find (key) == senders.end())
            senders[key] = created;
    }

    return senders[key];
}

void ScriptOSCProcessor::Shared::releaseUnused()
{
    // Closed under the lock, so that a port asked for again meanwhile is
    // bound only once the old socket is gone.
    const juce::ScopedLock sl (lock);
    // A use count of 1 cannot rise meanwhile, because receiver and sender copy their entries under
    // this same lock.
    eraseUnused (receivers);
    eraseUnused (senders);
}

//==============================================================================
ScriptOSCProcessor::ScriptOSCProcessor (scripting::js::Context* c) : context (c), messages (storeSize), dropped (storeSize)
{
    // Comes after the arrays are built, as the release thread may call freeDropped from here on.
    shared->add (*this);
}

ScriptOSCProcessor::~ScriptOSCProcessor()
{
    shared->remove (*this);
}

void ScriptOSCProcessor::freeDropped()
{
    // Pairs with the release store in releasePass, which makes the moved pointers visible to this
    // thread.
    if (! droppedWaiting.load (std::memory_order_acquire))
        return;

    for (auto& message : dropped)
        message = nullptr;
    // Cleared only after all entries are null: from here the audio thread may fill the array
    // again.
    droppedWaiting.store (false, std::memory_order_release);
}

void ScriptOSCProcessor::setOscMessage (const MessageKey& key, std::shared_ptr<const juce::OSCMessage> message) noexcept
{
    static_assert ((storeSize & (storeSize - 1)) == 0);
    const auto id = (uint32_t) key.second;
    // The mask works as a modulo because the size is a power of two: ids 1 and 4097 both use slot
    // 1, so the id must be compared as well.
    auto& slot = messages[id & (storeSize - 1)];
    if (slot.message != nullptr && ! slot.taken && slot.unit == key.first && slot.id == id)
        return;

    // Replacing a message still waiting leaves the count as it was; only an empty or taken slot
    // adds one.
    if (slot.message == nullptr || slot.taken)
        ++numStored;
    slot = { std::move (message), key.first, id, passCount, false };
    // A null message leaves the slot empty, so the count is taken back.
    if (slot.message == nullptr)
        --numStored;
}

void ScriptOSCProcessor::setOscMessage (const MessageKey& key, const juce::OSCMessage& message)
{
    setOscMessage (key, std::make_shared<const juce::OSCMessage> (message));
}

std::shared_ptr<const juce::OSCMessage> ScriptOSCProcessor::getOscMessage (const MessageKey& key) noexcept
{
    const auto id = (uint32_t) key.second;
    auto& slot = messages[id & (storeSize - 1)];
    if (slot.message == nullptr || slot.taken || slot.unit != key.first || slot.id != id)
        return {};

    --numStored;
    // The move leaves the slot's pointer null, which marks it as empty.
    return std::move (slot.message);
}

const juce::OSCMessage* ScriptOSCProcessor::takeOscMessageInPlace (const MessageKey& key) noexcept
{
    const auto id = (uint32_t) key.second;
    auto& slot = messages[id & (storeSize - 1)];
    if (slot.message == nullptr || slot.taken || slot.unit != key.first || slot.id != id)
        return nullptr;

    --numStored;
    // No longer counted or found, but the pointer stays so that the returned address remains
    // valid.
    slot.taken = true;
    return slot.message.get();
}

void ScriptOSCProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numSamples = buffer.getNumSamples();
    const auto interval = (int64_t) getSampleRate();

    // At 48000 Hz with blocks of 512, a counter of 48128 leaves 128 and runs a pass; 47616 does
    // not. A rate of 0 is excluded because it would divide by zero.
    if (interval > 0 && sampleCounter % interval <= numSamples)
        releasePass();

    sampleCounter += numSamples;
}

void ScriptOSCProcessor::releasePass()
{
    // Raised even when the side array is still occupied, so messages keep ageing and the next free
    // pass catches up.
    ++passCount;

    // The audio thread frees no message: the release thread does.
    if (! droppedWaiting.load (std::memory_order_acquire))
    {
        auto any = false;
        for (size_t i = 0; i < messages.size(); ++i)
        {
            auto& slot = messages[i];
            // A message stored at pass count 5 survives the pass that makes it 6 and is dropped by
            // the one that makes it 7.
            if (slot.message != nullptr && (slot.taken || slot.unit == 0 || slot.storedAfterPass + 1 < passCount))
            {
                dropped[i] = std::move (slot.message);
                // A message taken in place was already subtracted when taken. The exchange also
                // resets the flag for the slot's next use.
                if (! std::exchange (slot.taken, false))
                    --numStored;
                any = true;
            }
        }
        if (any)
            droppedWaiting.store (true, std::memory_order_release);
    }

    // Asked even if no message was dropped, as ports may have become unused. It follows the flag,
    // so a thread that sees this request also finds the messages.
    shared->requestRelease();
}
} // namespace korvane
