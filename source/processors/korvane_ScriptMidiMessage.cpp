/*
 * Packs a MIDI message, a source id and typed values into one System Exclusive event and reads
 * such events back in two ways. create() builds the data block, puts the two sizes and the carried
 * message before it and escapes the result. extract() and decode() unescape the payload as a
 * whole, split it by those sizes and copy the parts out. The readers that take raw bytes step
 * through the escaped payload with EscapedReader instead, without an unescaped copy of the whole.
 * Both ways rely on the layout create() writes, so a layout change has to reach all three
 * together.
 */
#include "processors/korvane_ScriptMidiMessage.h"

#include <limits>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace korvane
{
namespace
{
using Bytes = std::vector<std::uint8_t>;

// Emits the lowest byte first, whatever the byte order of the machine: the 32-bit value 0x1234
// becomes 34 12 00 00.
template <typename Int>
void writeLittleEndian (Bytes& out, Int value)
{
    // Shifting the unsigned form brings in zero bits, and negative values keep their two's
    // complement bytes: -2 as a 32-bit value gives FE FF FF FF.
    auto bits = static_cast<std::make_unsigned_t<Int>> (value);

    for (size_t i = 0; i < sizeof (Int); ++i)
    {
        out.push_back (static_cast<std::uint8_t> (bits & 0xff));
        bits = static_cast<decltype (bits)> (bits >> 8);
    }
}

// Keys and strings end at their first zero byte on the wire.
void writeZeroTerminated (Bytes& out, std::string_view text)
{
    // Text after an embedded zero is dropped. If it were written, a reader would stop at that zero
    // and take the rest for the type code or the next entry.
    const auto end = text.find ('\0');
    const auto cut = end == std::string_view::npos ? text : text.substr (0, end);
    out.insert (out.end(), cut.begin(), cut.end());
    out.push_back (0);
}

// Writes a value's bytes without its type; create() puts the type code in front. It has one
// overload per alternative of Value, so a new alternative needs one here and a case in both
// findValue() and decodeData().
struct ValueWriter
{
    Bytes& out;

    void operator() (bool value) const            { out.push_back (value ? 1 : 0); }
    void operator() (std::int64_t value) const    { writeLittleEndian (out, value); }
    void operator() (const std::string& value) const { writeZeroTerminated (out, value); }

    void operator() (float value) const
    {
        // Copies the bit pattern instead of converting the number, so fractions survive: 1.0f is
        // 0x3f800000 and goes out as 00 00 80 3F.
        std::uint32_t bits;
        std::memcpy (&bits, &value, sizeof (bits));
        writeLittleEndian (out, bits);
    }
};

// The escape byte has to be escaped too, or a plain FD in the payload would swallow the byte after
// it. The masked forms, 77 and 7D, need no escaping themselves.
bool needsEscape (std::uint8_t byte) noexcept
{
    return byte == 0xf7 || byte == ScriptMidiMessage::escapeByte;
}

// Reads a byte span front to back; whatever is missing reads as 0.
class Reader
{
public:
    Reader (const std::uint8_t* d, size_t n) noexcept : data (d), size (n) {}

    // No method moves position past size, so this subtraction cannot wrap around.
    size_t remaining() const noexcept { return size - position; }
    bool atEnd() const noexcept { return position >= size; }

    template <typename UInt>
    UInt readUnsigned (bool& complete) noexcept
    {
        // A field that is only partly there uses up the rest of the span, so atEnd() becomes true
        // and decodeData() stops. With three bytes left, a 32-bit read returns 0 and does not hand
        // those bytes to the next field.
        complete = remaining() >= sizeof (UInt);

        if (! complete)
        {
            position = size;
            return 0;
        }

        UInt value = 0;

        // Each byte is widened to UInt before the shift, because a 64-bit field shifts by up to 56
        // bits, more than an int can take.
        for (size_t i = 0; i < sizeof (UInt); ++i)
            value = static_cast<UInt> (value | (static_cast<UInt> (data[position + i]) << (8 * i)));

        position += sizeof (UInt);
        return value;
    }

    template <typename UInt>
    UInt readUnsigned() noexcept
    {
        bool complete;
        return readUnsigned<UInt> (complete);
    }

    // Without a zero byte the text runs to the end of the span.
    std::string readZeroTerminated()
    {
        const auto start = position;

        while (position < size && data[position] != 0)
            ++position;

        std::string text (reinterpret_cast<const char*> (data + start), position - start);

        if (position < size)
            ++position; // the zero byte

        return text;
    }

    std::uint8_t readByte() noexcept
    {
        return atEnd() ? 0 : data[position++];
    }

private:
    const std::uint8_t* data;
    size_t size;
    size_t position = 0;
};

// Calls fn (payload, size) with the unescaped bytes between the first and the
// last byte of a System Exclusive message; false for any other message.
template <typename Fn>
bool withPayload (const juce::MidiMessage& wrapped, Fn&& fn)
{
    const auto* raw = wrapped.getRawData();
    const auto rawSize = wrapped.getRawDataSize();

    if (rawSize < 1 || raw[0] != 0xf0)
        return false;

    const auto* payload = raw + 1;
    // Leaves out the leading F0 and the last byte, whatever that last byte is. A lone F0 gives an
    // empty payload.
    const auto payloadSize = rawSize >= 2 ? (size_t) (rawSize - 2) : 0;

    // With no escape byte present, fn gets a pointer straight into the bytes of wrapped and
    // nothing is allocated. Otherwise it points into a local buffer, so fn must copy whatever it
    // wants to keep.
    if (std::memchr (payload, ScriptMidiMessage::escapeByte, payloadSize) == nullptr)
    {
        fn (payload, payloadSize);
        return true;
    }

    Bytes unescaped;
    unescaped.reserve (payloadSize);

    for (size_t i = 0; i < payloadSize; ++i)
    {
        // The ++i in the second condition moves on to the byte after the escape: FD 77 yields F7.
        // When FD is the last payload byte, i reaches payloadSize and nothing is added.
        if (payload[i] != ScriptMidiMessage::escapeByte)
            unescaped.push_back (payload[i]);
        else if (++i < payloadSize)
            unescaped.push_back (static_cast<std::uint8_t> (payload[i] ^ ScriptMidiMessage::escapeMask));
    }

    fn (unescaped.data(), unescaped.size());
    return true;
}

// Views into the payload given to splitPayload(); they own nothing and last only as long as that
// payload.
struct PayloadParts
{
    const std::uint8_t* message = nullptr;
    size_t messageSize = 0;
    const std::uint8_t* block = nullptr;
    size_t blockSize = 0;
};

// Cuts the declared sizes down to the bytes that are there, so both parts stay inside the payload.
// With 20 payload bytes, M = 5 and D = 100, the message is bytes 8 to 12 and the block is the
// remaining 7.
PayloadParts splitPayload (const std::uint8_t* payload, size_t size) noexcept
{
    Reader reader (payload, size);
    const auto declaredMessageSize = (size_t) reader.readUnsigned<std::uint32_t>();
    const auto declaredBlockSize = (size_t) reader.readUnsigned<std::uint32_t>();

    PayloadParts parts;
    // A payload shorter than the 8-byte header leaves both parts empty.
    const auto messageStart = juce::jmin (size, (size_t) 8);
    parts.message = payload + messageStart;
    parts.messageSize = juce::jmin (declaredMessageSize, size - messageStart);

    // Compares with the remaining size before adding, so a huge declared size cannot overflow
    // where size_t has 32 bits. With 20 payload bytes and M = 50, the message takes the 12 after
    // the header and the block is empty at the end.
    const auto blockStart = declaredMessageSize <= size - messageStart ? messageStart + declaredMessageSize : size;
    parts.block = payload + blockStart;
    parts.blockSize = juce::jmin (declaredBlockSize, size - blockStart);
    return parts;
}

juce::MidiMessage makeMessage (const std::uint8_t* bytes, size_t size, double timestamp)
{
    // An empty carried message is built from this readable byte with size 0, so the constructor
    // never gets a pointer to the very end of a payload.
    static constexpr std::uint8_t none = 0;
    return juce::MidiMessage (size > 0 ? bytes : &none, (int) size, timestamp);
}
} // namespace

//==============================================================================
struct ScriptMidiMessage::Data::Pimpl
{
    std::uint32_t sourceId = 0;
    Values values;
};

ScriptMidiMessage::Data::Data (std::uint32_t sourceId) : pimpl (std::make_unique<Pimpl>())
{
    pimpl->sourceId = sourceId;
}

// Defined here, after Pimpl is complete, because the unique_ptr has to be able to delete it.
ScriptMidiMessage::Data::~Data() = default;
// Moving hands over the pimpl and leaves the source with a null pointer. A moved-from Data may
// only be assigned to or destroyed, since the getters and set() dereference the pointer unchecked.
ScriptMidiMessage::Data::Data (Data&&) noexcept = default;
ScriptMidiMessage::Data& ScriptMidiMessage::Data::operator= (Data&&) noexcept = default;

std::uint32_t ScriptMidiMessage::Data::getSourceId() const noexcept
{
    return pimpl->sourceId;
}

const ScriptMidiMessage::Data::Values& ScriptMidiMessage::Data::getValues() const noexcept
{
    return pimpl->values;
}

void ScriptMidiMessage::Data::set (std::string_view key, Value value)
{
    // The map's transparent comparison looks the key up as a string_view, so replacing a value
    // builds no key string; only a new key does.
    if (auto it = pimpl->values.find (key); it != pimpl->values.end())
        it->second = std::move (value);
    else
        pimpl->values.emplace (std::string (key), std::move (value));
}

ScriptMidiMessage::Data ScriptMidiMessage::Data::withSourceId (std::uint32_t newSourceId) const
{
    // Data has no copy constructor, so the copy starts as an empty Data with the new id and takes
    // over the values by assignment.
    Data copy (newSourceId);
    copy.pimpl->values = pimpl->values;
    return copy;
}

//==============================================================================
std::optional<juce::MidiMessage> ScriptMidiMessage::create (const juce::MidiMessage& message, const Data& data)
{
    const auto& values = data.getValues();

    Bytes block;
    // 12 bytes are the 64-bit id and the 32-bit count. The 16 per entry is only an estimate, and
    // the block grows when keys or strings need more.
    block.reserve (12 + values.size() * 16);
    writeLittleEndian (block, (std::uint64_t) data.getSourceId());
    writeLittleEndian (block, (std::int32_t) values.size());

    for (const auto& [key, value] : values)
    {
        writeZeroTerminated (block, key);
        // The variant index serves as the type code, so the order of the alternatives in Value
        // must match the numbers in TypeCode.
        writeLittleEndian (block, (std::int32_t) value.index());
        std::visit (ValueWriter { block }, value);
    }

    const auto* messageBytes = message.getRawData();
    const auto messageSize = (size_t) message.getRawDataSize();

    Bytes payload;
    payload.reserve (8 + messageSize + block.size());
    // Both sizes are taken before escaping, so readers must count unescaped bytes when they apply
    // them.
    writeLittleEndian (payload, (std::uint32_t) messageSize);
    writeLittleEndian (payload, (std::uint32_t) block.size());
    payload.insert (payload.end(), messageBytes, messageBytes + messageSize);
    payload.insert (payload.end(), block.begin(), block.end());

    // Counts the final size before anything is escaped: F0 and F7 add two, and each escaped byte
    // adds one more. A payload of 10 bytes with a single F7 in it needs 13.
    size_t wireSize = payload.size() + 2;

    for (auto byte : payload)
        if (needsEscape (byte))
            ++wireSize;

    if (wireSize > (size_t) maxWireSize)
        return std::nullopt;

    Bytes wire;
    wire.reserve (wireSize);
    wire.push_back (0xf0);

    for (auto byte : payload)
    {
        // A carried System Exclusive message brings its own closing F7, which is escaped here like
        // any other. An inner F0 goes out unchanged.
        if (needsEscape (byte))
        {
            wire.push_back (escapeByte);
            wire.push_back (static_cast<std::uint8_t> (byte ^ escapeMask));
        }
        else
        {
            wire.push_back (byte);
        }
    }

    wire.push_back (0xf7);
    return juce::MidiMessage (wire.data(), (int) wire.size(), 0.0);
}

// message must not be the same object as wrapped, here and in decode(). Without escapes the block
// still points into the bytes of wrapped when message is assigned, and that assignment would
// replace them.
void ScriptMidiMessage::extract (const juce::MidiMessage& wrapped, juce::MidiMessage& message, juce::MemoryBlock& block)
{
    withPayload (wrapped, [&] (const std::uint8_t* payload, size_t size)
    {
        const auto parts = splitPayload (payload, size);
        message = makeMessage (parts.message, parts.messageSize, wrapped.getTimeStamp());
        block.replaceAll (parts.block, parts.blockSize);
    });
}

namespace
{
// Reads the unescaped payload bytes of a wrapped event (raw bytes, as a
// MidiBuffer holds it) one at a time; an escape byte that ends the payload
// reads as nothing.
class EscapedReader
{
public:
    // The caller must have checked that raw holds at least one byte and starts with F0. The reader
    // keeps the pointer, so the bytes must outlive it.
    EscapedReader (const std::uint8_t* raw, int rawSize) noexcept
        : payload (raw + 1), payloadSize (rawSize >= 2 ? (size_t) (rawSize - 2) : 0)
    {
    }

    bool next (std::uint8_t& byte) noexcept
    {
        if (position >= payloadSize)
            return false;
        byte = payload[position++];
        if (byte != ScriptMidiMessage::escapeByte)
            return true;
        // A lone FD at the end counts as the end of the payload, which matches how withPayload()
        // drops it.
        if (position >= payloadSize)
            return false;
        byte = (std::uint8_t) (payload[position++] ^ ScriptMidiMessage::escapeMask);
        return true;
    }

    // The length still counts escape bytes, so it is an upper limit for the unescaped bytes, not
    // their exact number.
    size_t size() const noexcept { return payloadSize; }

    // The header: the carried message's size, then the data block's. Reads as
    // much of it as there is; false when it was cut short.
    bool readMessageSize (size_t& messageSize) noexcept
    {
        // All eight header bytes are consumed so that the next read starts at the carried message,
        // though only the first four are used.
        std::uint8_t header[8] = {};
        bool complete = true;
        for (auto& byte : header)
            if (! next (byte))
            {
                complete = false;
                break;
            }

        messageSize = (size_t) header[0] | ((size_t) header[1] << 8) | ((size_t) header[2] << 16) | ((size_t) header[3] << 24);
        return complete;
    }

private:
    const std::uint8_t* payload;
    size_t payloadSize;
    size_t position = 0;
};
} // namespace

bool ScriptMidiMessage::getSourceId (const std::uint8_t* raw, int rawSize, std::uint32_t& sourceId) noexcept
{
    if (rawSize < 2 || raw[0] != 0xf0)
        return false;

    EscapedReader reader (raw, rawSize);
    const auto next = [&reader] (std::uint8_t& byte) { return reader.next (byte); };

    // Message size, block size, the carried message, then the id (the low 32
    // bits of a 64-bit little-endian value).
    size_t messageSize = 0;
    if (! reader.readMessageSize (messageSize))
        return false;

    std::uint8_t byte = 0;
    // The carried message has to be stepped through byte by byte: each escape inside it shifts
    // what follows, so the raw position of the id is not known in advance.
    for (size_t i = 0; i < messageSize; ++i)
        if (! next (byte))
            return false;

    // Collected in a local so that sourceId stays untouched when the event ends too early.
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i)
    {
        if (! next (byte))
            return false;
        id |= (std::uint32_t) byte << (8 * i);
    }

    sourceId = id;
    return true;
}

bool ScriptMidiMessage::getCarriedMessage (const std::uint8_t* raw, int rawSize, juce::MidiMessage& message)
{
    if (rawSize < 1 || raw[0] != 0xf0)
        return false;

    EscapedReader reader (raw, rawSize);
    const auto next = [&reader] (std::uint8_t& byte) { return reader.next (byte); };

    size_t declaredSize = 0;
    // The result can be ignored: after a cut header nothing is left to read, so the loop below
    // stops at once and the carried message comes out empty.
    reader.readMessageSize (declaredSize);

    std::uint8_t small[32];
    Bytes large;
    auto* bytes = small;
    if (declaredSize > sizeof (small))
    {
        // Limited by the payload's own length, so a wrong declared size cannot cause a huge
        // allocation. A size of one million in a 50-byte payload allocates 50 bytes.
        large.resize (juce::jmin (declaredSize, reader.size()));
        bytes = large.data();
    }

    const auto capacity = declaredSize > sizeof (small) ? large.size() : declaredSize;
    size_t count = 0;
    // Ends at the declared size or at the end of the payload, whichever comes first; count is then
    // the number of bytes really read.
    while (count < capacity && next (bytes[count]))
        ++count;

    message = makeMessage (bytes, count, 0.0);
    return true;
}

int ScriptMidiMessage::getCarriedBytes (const std::uint8_t* raw, int rawSize, std::uint8_t* out, size_t capacity) noexcept
{
    if (rawSize < 1 || raw[0] != 0xf0)
        return -1;

    EscapedReader reader (raw, rawSize);
    size_t declaredSize = 0;
    reader.readMessageSize (declaredSize);

    size_t count = 0;
    // Keeps reading and counting after out is full, so the caller learns the length it needs. The
    // result counts bytes found, not bytes declared: with 10 declared and 6 present it is 6.
    for (std::uint8_t byte = 0; count < declaredSize && reader.next (byte); ++count)
        if (count < capacity)
            out[count] = byte;
    return (int) juce::jmin (count, (size_t) std::numeric_limits<int>::max());
}

//==============================================================================
namespace
{
// Reads an event's payload up to its values: past the header and the carried
// message, then the source id and the count. False when it is cut short.
bool skipToValues (EscapedReader& reader, std::uint32_t& sourceId, std::int32_t& count) noexcept
{
    size_t messageSize = 0;
    if (! reader.readMessageSize (messageSize))
        return false;

    std::uint8_t byte = 0;
    for (size_t i = 0; i < messageSize; ++i)
        if (! reader.next (byte))
            return false;

    // The 64-bit id followed by the 32-bit count. Bytes 4 to 7, the upper half of the id, are read
    // only to get past them.
    std::uint8_t fields[12];
    for (auto& field : fields)
        if (! reader.next (field))
            return false;

    sourceId = (std::uint32_t) fields[0] | ((std::uint32_t) fields[1] << 8) | ((std::uint32_t) fields[2] << 16)
             | ((std::uint32_t) fields[3] << 24);
    count = (std::int32_t) ((std::uint32_t) fields[8] | ((std::uint32_t) fields[9] << 8) | ((std::uint32_t) fields[10] << 16)
                            | ((std::uint32_t) fields[11] << 24));
    return true;
}

// Finds the entry under key with the given type and copies its value's bytes
// (up to 8; missing bytes read as 0). As decodeData reads a block: the last
// entry under a key decides, an unknown type carries no value, and a block cut
// short ends the search.
bool findValue (const std::uint8_t* raw, int rawSize, std::string_view key, ScriptMidiMessage::TypeCode type,
                std::uint8_t (&value)[8]) noexcept
{
    if (rawSize < 2 || raw[0] != 0xf0)
        return false;

    EscapedReader reader (raw, rawSize);
    std::uint32_t sourceId = 0;
    std::int32_t count = 0;
    if (! skipToValues (reader, sourceId, count))
        return false;

    bool found = false;
    std::uint8_t byte = 0;
    // A zero or negative count skips the loop, so nothing is found.
    for (std::int32_t entry = 0; entry < count; ++entry)
    {
        // The key, compared as it is read.
        size_t length = 0;
        bool matches = true;
        for (;;)
        {
            if (! reader.next (byte))
                return false;
            if (byte == 0)
                break;
            // The length check comes first and keeps key[length] in range. A stored "gains" fails
            // against "gain" at its fifth byte.
            matches = matches && length < key.size() && (std::uint8_t) key[length] == byte;
            ++length;
        }
        // Rules out a stored key that is only the beginning of the wanted one: "ga" agrees with
        // "gain" byte for byte but has length 2, not 4.
        matches = matches && length == key.size();

        std::int32_t entryType = 0;
        for (int i = 0; i < 4; ++i)
        {
            if (! reader.next (byte))
                return false;
            entryType |= (std::int32_t) ((std::uint32_t) byte << (8 * i));
        }

        // Entries that do not match must still be consumed in full, or the next key would be read
        // from the middle of a value. Strings are skipped up to and including their zero byte, so
        // size stays 0 for them.
        size_t size = 0;
        switch (entryType)
        {
            case ScriptMidiMessage::boolType:   size = 1; break;
            case ScriptMidiMessage::int64Type:  size = 8; break;
            case ScriptMidiMessage::floatType:  size = 4; break;
            case ScriptMidiMessage::stringType:
                while (reader.next (byte) && byte != 0) {}
                break;
            default: break;
        }

        // Read into a temporary so that an entry with another key or type leaves the caller's
        // value alone.
        std::uint8_t read[8] = {};
        bool complete = true;
        for (size_t i = 0; i < size && complete; ++i)
            complete = reader.next (read[i]);

        if (matches)
        {
            // Assigned, not combined with the earlier result: an int64 entry followed by a float
            // entry under the same key leaves an int64 search empty-handed, just as set() would
            // have replaced the first value.
            found = entryType == type;
            if (found)
                std::copy (std::begin (read), std::end (read), std::begin (value));
        }

        if (! complete)
            break;
    }

    return found;
}
} // namespace

std::uint32_t ScriptMidiMessage::Event::getSourceId() const noexcept
{
    // Stays 0 when no id can be read, so 0 does not tell a missing id from a real one.
    // forEachFor() calls the static getSourceId() for that reason and skips unreadable events even
    // for unit 0.
    std::uint32_t id = 0;
    ScriptMidiMessage::getSourceId (data, numBytes, id);
    return id;
}

// Differs from getCarriedBytes() in returning 0, not -1, for bytes that are no wrapped event. A
// capacity of 0 writes nothing and just measures the message.
int ScriptMidiMessage::Event::copyCarriedMessage (std::uint8_t* dest, int capacity) const noexcept
{
    if (numBytes < 2 || data[0] != 0xf0)
        return 0;

    EscapedReader reader (data, numBytes);
    size_t declaredSize = 0;
    reader.readMessageSize (declaredSize);

    int count = 0;
    std::uint8_t byte = 0;
    while ((size_t) count < declaredSize && reader.next (byte))
    {
        if (count < capacity)
            dest[count] = byte;
        ++count;
    }
    return count;
}

// Types must match exactly, here and in the two specializations below; a stored int64 of 1 is not
// found as a bool.
template <>
std::optional<bool> ScriptMidiMessage::Event::get<bool> (std::string_view key) const noexcept
{
    // Needs no initial value, because findValue() fills all eight bytes whenever it returns true.
    std::uint8_t value[8];
    if (! findValue (data, numBytes, key, boolType, value))
        return std::nullopt;
    return value[0] != 0;
}

template <>
std::optional<std::int64_t> ScriptMidiMessage::Event::get<std::int64_t> (std::string_view key) const noexcept
{
    std::uint8_t value[8];
    if (! findValue (data, numBytes, key, int64Type, value))
        return std::nullopt;

    // Put together unsigned and converted at the end, so the top byte can set the sign: eight FF
    // bytes give -1.
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= (std::uint64_t) value[i] << (8 * i);
    return (std::int64_t) bits;
}

template <>
std::optional<float> ScriptMidiMessage::Event::get<float> (std::string_view key) const noexcept
{
    std::uint8_t value[8];
    if (! findValue (data, numBytes, key, floatType, value))
        return std::nullopt;

    // Reverses ValueWriter's float case: the bytes are joined into the bit pattern, which is then
    // copied into the float.
    const auto bits = (std::uint32_t) value[0] | ((std::uint32_t) value[1] << 8) | ((std::uint32_t) value[2] << 16)
                    | ((std::uint32_t) value[3] << 24);
    float number;
    std::memcpy (&number, &bits, sizeof (number));
    return number;
}

ScriptMidiMessage::Data ScriptMidiMessage::decodeData (const void* blockData, size_t numBytes)
{
    Reader reader (static_cast<const std::uint8_t*> (blockData), numBytes);
    // Reads all 64 bits of the id to reach the count and keeps the lower 32.
    Data data (static_cast<std::uint32_t> (reader.readUnsigned<std::uint64_t>()));

    bool complete;
    const auto count = static_cast<std::int32_t> (reader.readUnsigned<std::uint32_t> (complete));

    if (! complete || count <= 0)
        return data;

    // The atEnd() check stops a count larger than the block: with a count of one million and two
    // entries present, the loop runs twice.
    for (std::int32_t entry = 0; entry < count && ! reader.atEnd(); ++entry)
    {
        auto key = reader.readZeroTerminated();
        const auto type = static_cast<std::int32_t> (reader.readUnsigned<std::uint32_t>());

        // Each case must consume exactly the bytes ValueWriter wrote for that type, since the next
        // key starts right behind them. Repeated keys go through set(), so the later value
        // replaces the earlier.
        switch (type)
        {
            case boolType:   data.set (key, Value (reader.readByte() != 0)); break;
            case int64Type:  data.set (key, Value (static_cast<std::int64_t> (reader.readUnsigned<std::uint64_t>()))); break;
            case floatType:
            {
                const auto bits = reader.readUnsigned<std::uint32_t>();
                float value;
                std::memcpy (&value, &bits, sizeof (value));
                data.set (key, Value (value));
                break;
            }
            case stringType: data.set (key, Value (reader.readZeroTerminated())); break;
            // The length of an unknown type's value cannot be told, so none of its bytes are
            // consumed and the next key is read right after the type code.
            default:         break;
        }
    }

    return data;
}

// True only says that wrapped is System Exclusive. A foreign F0 01 02 F7 also gives true, with an
// empty message, id 0 and no values, because its two payload bytes do not fill a header.
bool ScriptMidiMessage::decode (const juce::MidiMessage& wrapped, juce::MidiMessage& message, Data& data)
{
    return withPayload (wrapped, [&] (const std::uint8_t* payload, size_t size)
    {
        const auto parts = splitPayload (payload, size);
        message = makeMessage (parts.message, parts.messageSize, wrapped.getTimeStamp());
        data = decodeData (parts.block, parts.blockSize);
    });
}
} // namespace korvane
