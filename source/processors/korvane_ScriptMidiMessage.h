#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvane
{
// A script event: one MIDI message, the id of the unit it is addressed to and a
// set of named values, carried through MIDI buffers as one System Exclusive
// message.
//
// Wire form (little-endian throughout):
//
//     F0 | M (u32) | D (u32) | the carried MIDI message (M bytes) | data block (D bytes) | F7
//
//     data block: source id (u64, upper half 0) | N (i32) | N entries in key order
//     entry:      key bytes, 00 | type code (i32) | value
//                 0 bool (1 byte), 1 int64 (8 bytes), 2 float (4 bytes, bit pattern),
//                 3 string (bytes, 00)
//
// Transport escaping: juce::MidiBuffer ends a System Exclusive message at its
// first inner F7 byte, so inside the payload (everything between the leading F0
// and the closing F7) the two bytes F7 and FD are written as FD followed by the
// byte XOR 0x80 (F7 -> FD 77, FD -> FD 7D). All sizes (M, D) count the unescaped
// bytes. A payload holding neither byte is sent as is, so foreign 7-bit System
// Exclusive messages decode exactly as their raw bytes read. The decoder reads
// an FD that ends the payload as nothing, and FD x as x XOR 0x80.
//
// A wrapped event must fit into one MidiBuffer event (at most 65535 bytes after
// escaping); create() returns nothing for a larger one, so the caller can drop
// and log it instead of sending a truncated event.
class ScriptMidiMessage
{
public:
    using Value = std::variant<bool, std::int64_t, float, std::string>;

    enum TypeCode : std::int32_t
    {
        boolType = 0,
        int64Type = 1,
        floatType = 2,
        stringType = 3
    };

    // The largest wrapped event that a juce::MidiBuffer carries whole.
    static constexpr int maxWireSize = 65535;

    static constexpr std::uint8_t escapeByte = 0xfd;
    static constexpr std::uint8_t escapeMask = 0x80;

    class Data
    {
    public:
        // Keys are byte strings ordered by byte-wise comparison.
        using Values = std::map<std::string, Value, std::less<>>;

        explicit Data (std::uint32_t sourceId = 0);
        ~Data();
        Data (Data&&) noexcept;
        Data& operator= (Data&&) noexcept;

        std::uint32_t getSourceId() const noexcept;
        const Values& getValues() const noexcept;

        // Stores the value under the key, replacing a value of any type stored there.
        void set (std::string_view key, Value value);
        void set (std::string_view key, bool value)              { set (key, Value (value)); }
        void set (std::string_view key, int value)               { set (key, Value (std::int64_t (value))); }
        void set (std::string_view key, long value)              { set (key, Value (std::int64_t (value))); }
        void set (std::string_view key, long long value)         { set (key, Value (std::int64_t (value))); }
        void set (std::string_view key, float value)             { set (key, Value (value)); }
        void set (std::string_view key, const char* value)       { set (key, Value (std::string (value))); }
        void set (std::string_view key, std::string_view value)  { set (key, Value (std::string (value))); }
        void set (std::string_view key, const std::string& value) { set (key, Value (value)); }

        // The value stored under the key when it has type T (bool, std::int64_t,
        // float or std::string); nullptr when absent or of another type.
        template <typename T>
        const T* get (std::string_view key) const
        {
            const auto& values = getValues();
            const auto it = values.find (key);
            return it != values.end() ? std::get_if<T> (&it->second) : nullptr;
        }

        // A copy of all values, addressed to another unit; this Data is unchanged.
        Data withSourceId (std::uint32_t newSourceId) const;

    private:
        struct Pimpl;
        std::unique_ptr<Pimpl> pimpl;

        JUCE_DECLARE_NON_COPYABLE (Data)
    };

    // The wire form of message and data, timestamp 0; nothing when the wrapped
    // event would exceed maxWireSize.
    static std::optional<juce::MidiMessage> create (const juce::MidiMessage& message, const Data& data);

    // Takes a wrapped event apart: the carried message (with the timestamp of
    // wrapped) goes into message, the unescaped data block into block. A message
    // that is not System Exclusive leaves both unchanged.
    static void extract (const juce::MidiMessage& wrapped, juce::MidiMessage& message, juce::MemoryBlock& block);

    // Decodes a data block, never reading past its end; fields cut short read as 0.
    static Data decodeData (const void* block, size_t numBytes);

    // Only the carried message of a wrapped event given as raw bytes (as a
    // MidiBuffer holds it), without decoding its values and, for carried
    // messages of up to 32 bytes, without allocating. False when the bytes are
    // not System Exclusive.
    static bool getCarriedMessage (const std::uint8_t* wrapped, int numBytes, juce::MidiMessage& message);

    // The carried message's bytes, written to `out` up to `capacity` bytes,
    // without allocating; returns its length (more than `capacity` when it did
    // not fit), or -1 when the bytes are not System Exclusive.
    static int getCarriedBytes (const std::uint8_t* wrapped, int numBytes, std::uint8_t* out, size_t capacity) noexcept;

    // The id of the unit a wrapped event (raw bytes, as a MidiBuffer holds
    // it) is for, read without decoding anything else and without allocating.
    // False when the bytes are not System Exclusive or too short to hold an id.
    static bool getSourceId (const std::uint8_t* wrapped, int numBytes, std::uint32_t& sourceId) noexcept;

    // Both steps at once: false (and nothing changed) when wrapped is not System Exclusive.
    static bool decode (const juce::MidiMessage& wrapped, juce::MidiMessage& message, Data& data);

    // One script event of a buffer, read in place: nothing is decoded ahead and
    // nothing is allocated, so units read their events on the audio thread
    // with it. Valid while the buffer is unchanged.
    class Event
    {
    public:
        Event (const std::uint8_t* data, int numBytes, int samplePosition) noexcept
            : data (data), numBytes (numBytes), samplePosition (samplePosition)
        {
        }

        // The id of the unit the event is for (0 when the bytes are too short).
        std::uint32_t getSourceId() const noexcept;

        // Copies up to `capacity` bytes of the carried message to dest; returns
        // the carried message's whole size.
        int copyCarriedMessage (std::uint8_t* dest, int capacity) const noexcept;

        // The value stored under the key when it has type T (bool, std::int64_t
        // or float); nothing when absent or of another type.
        template <typename T>
        std::optional<T> get (std::string_view key) const noexcept;

        const std::uint8_t* const data;
        const int numBytes;
        const int samplePosition;
    };

    // Walks a buffer: fn (const Event&) for every System Exclusive message
    // (each taken as a script event) and plain (metadata) for every other
    // message, in buffer order.
    template <typename Fn, typename Plain>
    static void forEach (const juce::MidiBuffer& buffer, Fn&& fn, Plain&& plain)
    {
        for (const auto metadata : buffer)
        {
            if (metadata.numBytes >= 1 && metadata.data[0] == 0xf0)
                fn (static_cast<const Event&> (Event (metadata.data, metadata.numBytes, metadata.samplePosition)));
            else
                plain (metadata);
        }
    }

    template <typename Fn>
    static void forEach (const juce::MidiBuffer& buffer, Fn&& fn)
    {
        forEach (buffer, std::forward<Fn> (fn), [] (const juce::MidiMessageMetadata&) {});
    }

    // Calls fn (const Event&) for every script event of the buffer addressed
    // to unitId, in buffer order, reading only the ids of the others.
    template <typename Fn>
    static void forEachFor (const juce::MidiBuffer& buffer, std::uint32_t unitId, Fn&& fn)
    {
        forEach (buffer, [&] (const Event& event) {
            std::uint32_t sourceId = 0;
            if (getSourceId (event.data, event.numBytes, sourceId) && sourceId == unitId)
                fn (event);
        });
    }

    ScriptMidiMessage() = delete;
};
} // namespace korvane
