#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_osc/juce_osc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace korvane
{
namespace scripting::js
{
class Context;
}

// The outer graph's OSC node: the store through which pattern voices hand OSC
// messages to the OSC sender units, and the process-wide table of shared ports.
// It has no audio and takes no MIDI.
class ScriptOSCProcessor : public juce::AudioProcessor
{
public:
    // One receiver per local port and one sender per host and port, shared by
    // every processor and unit of the process, and closed once only the table
    // holds them. Closing a receiver joins its receive thread, so the audio
    // thread's release pass only asks for it: the table's own release thread
    // polls for the request and closes them.
    class Shared : private juce::Thread
    {
    public:
        // A shared receiver. Its port is bound on every interface (OSC
        // controllers live on other machines), so its receive thread checks
        // each datagram (OSCDatagram) before anything is made of it and drops,
        // and counts, those that fail. What passes goes to the listeners
        // registered here, under a lock: a listener removed from any thread
        // is never called once remove() has returned.
        //
        // A burst of datagrams waits in the socket's receive buffer, which the
        // receiver asks to be large enough for several thousand messages; what
        // the kernel still drops when the buffer is full is counted (it tells
        // the count with the datagrams that follow, and when asked once the
        // socket has gone quiet).
        class Receiver : private juce::Thread
        {
        public:
            using Listener = juce::OSCReceiver::Listener<juce::OSCReceiver::RealtimeCallback>;

            // A listener that is also told, on the receive thread, when the
            // socket went quiet after traffic and once a second while traffic
            // lasts: the moments to say what was lost.
            class LossListener : public Listener
            {
            public:
                virtual void reportLosses() = 0;
            };

            // What the receiver asks for; Linux doubles it for its own
            // bookkeeping, which makes room for about 10,000 small messages
            // (a datagram of up to a few hundred bytes takes some 800 bytes
            // of the buffer).
            static constexpr int defaultReceiveBufferBytes = 4 * 1024 * 1024;

            explicit Receiver (int receiveBufferBytes = defaultReceiveBufferBytes);
            ~Receiver() override;

            // Binds the port, asks for the receive buffer and starts the
            // receive thread; false when the port cannot be bound.
            bool connect (int port);
            void disconnect();

            void add (Listener* listener);
            void remove (Listener* listener);

            // Checks one datagram and hands what it holds to the listeners.
            // The receive thread calls it for each datagram.
            void handleDatagram (const void* data, size_t size);

            // Datagrams that failed the check.
            std::uint64_t getNumDroppedDatagrams() const noexcept { return numDropped.load(); }

            // Datagrams the kernel dropped for want of room in the receive
            // buffer, as far as the receive thread has learnt of them.
            std::uint64_t getNumLostDatagrams() const noexcept { return numLost.load(); }

            // The receive buffer the system granted, in the kernel's
            // doubled measure (0 while not connected).
            int getReceiveBufferBytes() const noexcept { return grantedBufferBytes.load(); }

            // Once for a connected port whose buffer is smaller than asked
            // for: the console line that says so; afterwards, and for a port
            // that got its buffer, empty.
            juce::String takeBufferWarning();

        private:
            void run() override;

            // Receive thread: the kernel's running count of drops, a 32-bit
            // value that may wrap, into numLost.
            void noteKernelDrops (std::uint32_t count) noexcept;
            void askKernelDrops() noexcept;
            void reportLosses();

            const int requestedBufferBytes;
            int boundPort = 0;
            std::unique_ptr<juce::DatagramSocket> socket;
            juce::CriticalSection listenerLock;
            std::vector<Listener*> listeners;
            std::atomic<std::uint64_t> numDropped { 0 };
            std::atomic<std::uint64_t> numLost { 0 };
            std::uint32_t lastKernelDrops = 0;
            std::atomic<int> grantedBufferBytes { 0 };
            std::atomic<bool> bufferWarningTaken { false };
        };

        Shared();
        ~Shared() override;

        // The receiver of a local port; an empty pointer when it could not be
        // opened (not tried again until a release pass drops the empty entry).
        std::shared_ptr<Receiver> receiver (int port);

        // The sender to a host and port. The host name is resolved here, on the
        // caller's thread, so sending never looks a name up on the audio thread.
        std::shared_ptr<juce::OSCSender> sender (const juce::String& host, int port);

        // Drops every entry whose port failed to open or that only the table
        // holds, and closes those ports. Waits for the table: never on the
        // audio thread.
        void releaseUnused();

        // Asks the release thread for releaseUnused(). Any thread, the audio
        // thread included: it only sets a flag.
        void requestRelease() noexcept;

        // Requests made, and releases the release thread has completed; a
        // release counts every request made before it began.
        std::uint64_t getNumReleaseRequests() const noexcept { return numRequests.load(); }
        std::uint64_t getNumReleasesDone() const noexcept { return numReleasesDone.load(); }

        // The processors whose dropped messages the release thread frees.
        void add (ScriptOSCProcessor& processor);
        void remove (ScriptOSCProcessor& processor);

        // How often the release thread looks for a request: a port is closed
        // this long after the pass that found it unused, at most.
        static constexpr int releasePollMs = 50;

        std::map<int, std::shared_ptr<Receiver>> receivers;
        std::map<std::pair<juce::String, int>, std::shared_ptr<juce::OSCSender>> senders;
        juce::CriticalSection lock;

    private:
        void run() override;

        std::vector<ScriptOSCProcessor*> processors;
        std::atomic<std::uint64_t> numRequests { 0 };
        std::atomic<std::uint64_t> numReleasesDone { 0 };
    };

    using MessageKey = std::pair<unsigned int, long long>;

    explicit ScriptOSCProcessor (scripting::js::Context* context);
    ~ScriptOSCProcessor() override;

    // Room for this many messages between the voice that stores them and the
    // sender unit that takes them.
    static constexpr size_t storeSize = 4096;

    // Stores the message under (unit id, message id); a present key keeps its
    // message. Only the low 32 bits of the message id count. Allocates
    // nothing: each id has its slot, which a message stored storeSize ids
    // later takes over.
    void setOscMessage (const MessageKey& key, std::shared_ptr<const juce::OSCMessage> message) noexcept;
    void setOscMessage (const MessageKey& key, const juce::OSCMessage& message);

    // Takes the message stored under the key out of the store, or nothing.
    std::shared_ptr<const juce::OSCMessage> getOscMessage (const MessageKey& key) noexcept;

    // Takes the message stored under the key, or nothing, as getOscMessage
    // does, but leaves it in its slot: the release pass hands it to the release
    // thread, so the audio thread that sends it never frees it. Valid until the
    // next setOscMessage or release pass (the same thread's).
    const juce::OSCMessage* takeOscMessageInPlace (const MessageKey& key) noexcept;

    size_t getNumStoredMessages() const noexcept { return numStored; }

    const juce::String getName() const override { return "OSC Processor"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    scripting::js::Context* context;
    juce::SharedResourcePointer<Shared> shared;

    // The last message id handed out; a voice takes the incremented value.
    uint32_t messageCounter = 0;

    // Samples processed before the current block.
    int64_t sampleCounter = 0;

private:
    // The release pass, about once a second of audio: ports that only the table
    // holds are closed (by the table's release thread), and messages nobody will take are dropped (those for no
    // unit, and those stored before the previous pass: a sender takes its
    // message at the start of the step that carries it).
    void releasePass();

    struct StoredMessage
    {
        std::shared_ptr<const juce::OSCMessage> message;
        uint32_t unit = 0;
        uint32_t id = 0;
        uint64_t storedAfterPass = 0;
        // Taken in place: kept only for the release pass to drop.
        bool taken = false;
    };

    // Release thread: frees what the last pass dropped.
    void freeDropped();

    std::vector<StoredMessage> messages;
    // What a pass drops waits here, in the slot it left, for the release
    // thread; a pass while it still waits drops nothing (the next one does).
    std::vector<std::shared_ptr<const juce::OSCMessage>> dropped;
    std::atomic<bool> droppedWaiting { false };
    size_t numStored = 0;
    uint64_t passCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScriptOSCProcessor)
};
} // namespace korvane
