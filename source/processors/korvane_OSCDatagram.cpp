/*
 * Parses bytes by recursive descent into JUCE OSC objects. The read entry point starts at depth 0,
 * the first byte of each element selects message or bundle, and a bundle passes each of its
 * elements back through the same choice one level deeper. A Reader is a cursor over one element,
 * so parsing a nested element cannot run into its neighbour. A failure at any level returns
 * nullopt through all the callers, so one bad element discards the whole datagram.
 */
#include "processors/korvane_OSCDatagram.h"

#include <cstdint>
#include <cstring>

namespace korvane
{
namespace
{
// A bounded view of the bytes of one element; every read checks what is left.
class Reader
{
public:
    // Borrows the bytes, which must outlive the reader and any pointer it gives out.
    Reader (const uint8_t* start, size_t length) noexcept : data (start), size (length) {}

    bool atEnd() const noexcept { return position == size; }
    // Cannot wrap, because position never passes size.
    size_t remaining() const noexcept { return size - position; }
    const uint8_t* here() const noexcept { return data + position; }

    bool skip (size_t count) noexcept
    {
        // Compares with what is left instead of adding to position, so a huge count cannot
        // overflow the test. A refused skip leaves position where it was.
        if (count > remaining())
            return false;
        position += count;
        return true;
    }

    bool readInt32 (int32_t& value) noexcept
    {
        if (remaining() < 4)
            return false;
        // Big-endian: 00 00 01 02 gives 258. Each byte is widened to unsigned first, so a top byte
        // of 0x80 or more is not shifted into a sign bit.
        value = (int32_t) (((uint32_t) data[position] << 24) | ((uint32_t) data[position + 1] << 16)
                           | ((uint32_t) data[position + 2] << 8) | (uint32_t) data[position + 3]);
        position += 4;
        return true;
    }

    bool readUint64 (uint64_t& value) noexcept
    {
        int32_t high = 0, low = 0;
        if (! readInt32 (high) || ! readInt32 (low))
            return false;
        // The low half goes through uint32_t because a negative int32_t would sign-extend and
        // overwrite the high half with ones.
        value = ((uint64_t) (uint32_t) high << 32) | (uint32_t) low;
        return true;
    }

    // Zeros up to the next multiple of four bytes, counted from the element's start.
    bool readPadding() noexcept
    {
        // After "abc" and its NUL position is 4 and nothing more is read; after "abcd" it is 5 and
        // three zeros must follow.
        while (position % 4 != 0)
        {
            if (atEnd() || data[position] != 0)
                return false;
            ++position;
        }
        return true;
    }

    // A NUL-terminated string and its padding; `text` and `length` point into the data.
    bool readString (const char*& text, size_t& length) noexcept
    {
        // The search stops at the element's end, so an unterminated string is refused rather than
        // read past.
        const auto* end = static_cast<const uint8_t*> (std::memchr (here(), 0, remaining()));
        if (end == nullptr)
            return false;
        text = reinterpret_cast<const char*> (here());
        length = (size_t) (end - here());
        position += length + 1;
        return readPadding();
    }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

bool isAddressPatternCharacter (char c) noexcept
{
    // Bytes above 127 fail whether char is signed (negative, below the blank) or unsigned (above
    // '~').
    return c > ' ' && c <= '~' && c != '#';
}

bool isValidText (const char* text, size_t length) noexcept
{
    // The cast to int holds because read refuses anything longer than maxSize.
    return juce::CharPointer_UTF8::isValidString (text, (int) length);
}

juce::String stringOf (const char* text, size_t length)
{
    return juce::String (juce::CharPointer_UTF8 (text), juce::CharPointer_UTF8 (text + length));
}

std::optional<juce::OSCBundle::Element> readElement (const uint8_t* data, size_t size, int depth);

std::optional<juce::OSCMessage> readMessage (const uint8_t* data, size_t size)
{
    Reader reader (data, size);

    const char* address = nullptr;
    size_t addressLength = 0;
    if (! reader.readString (address, addressLength) || addressLength == 0 || address[0] != '/')
        return std::nullopt;
    for (size_t i = 0; i < addressLength; ++i)
        if (! isAddressPatternCharacter (address[i]))
            return std::nullopt;

    const char* tags = nullptr;
    size_t tagCount = 0;
    // The tag string is required even without arguments, when it is a lone comma.
    if (! reader.readString (tags, tagCount) || tagCount == 0 || tags[0] != ',')
        return std::nullopt;

    juce::OSCMessage message { juce::OSCAddressPattern (stringOf (address, addressLength)) };

    for (size_t i = 1; i < tagCount; ++i)
    {
        int32_t number = 0;
        switch (tags[i])
        {
            case 'i':
                if (! reader.readInt32 (number))
                    return std::nullopt;
                message.addInt32 (number);
                break;

            case 'f':
            {
                if (! reader.readInt32 (number))
                    return std::nullopt;
                float value = 0.0f;
                // Reinterprets the bits, already in host order, without converting the number:
                // 0x3f800000 becomes 1.0f.
                std::memcpy (&value, &number, sizeof (value));
                message.addFloat32 (value);
                break;
            }

            case 'r':
                if (! reader.readInt32 (number))
                    return std::nullopt;
                message.addColour (juce::OSCColour::fromInt32 ((uint32_t) number));
                break;

            case 's':
            {
                const char* text = nullptr;
                size_t length = 0;
                if (! reader.readString (text, length) || ! isValidText (text, length))
                    return std::nullopt;
                message.addString (stringOf (text, length));
                break;
            }

            case 'b':
            {
                // A negative length would turn into a huge size_t. Zero is accepted and gives an
                // empty blob.
                if (! reader.readInt32 (number) || number < 0)
                    return std::nullopt;
                const auto* blob = reader.here();
                if (! reader.skip ((size_t) number) || ! reader.readPadding())
                    return std::nullopt;
                message.addBlob (juce::MemoryBlock (blob, (size_t) number));
                break;
            }

            default:
                // An unknown tag leaves its argument's length unknown, so the arguments after it
                // could not be located.
                return std::nullopt;
        }
    }

    // Nothing may follow the last argument.
    if (! reader.atEnd())
        return std::nullopt;
    return message;
}

std::optional<juce::OSCBundle> readBundle (const uint8_t* data, size_t size, int depth)
{
    // The outermost bundle has depth 0, so with a limit of 8 depth 7 is the last accepted. This
    // also bounds the recursion.
    if (depth >= OSCDatagram::maxBundleDepth)
        return std::nullopt;

    Reader reader (data, size);
    const char* tag = nullptr;
    size_t tagLength = 0;
    uint64_t timeTag = 0;
    // strcmp may run only after readString has found the NUL. "#bundle" with its NUL fills 8
    // bytes, so the time tag starts at 8 and the first element size at 16.
    if (! reader.readString (tag, tagLength) || std::strcmp (tag, "#bundle") != 0 || ! reader.readUint64 (timeTag))
        return std::nullopt;

    juce::OSCBundle bundle { juce::OSCTimeTag (timeTag) };
    // A bundle that ends right after its time tag is valid and has no elements.
    while (! reader.atEnd())
    {
        int32_t elementSize = 0;
        if (! reader.readInt32 (elementSize) || elementSize <= 0 || elementSize % 4 != 0)
            return std::nullopt;

        const auto* element = reader.here();
        if (! reader.skip ((size_t) elementSize))
            return std::nullopt;

        auto content = readElement (element, (size_t) elementSize, depth + 1);
        if (! content.has_value())
            return std::nullopt;
        bundle.addElement (*content);
    }
    return bundle;
}

std::optional<juce::OSCBundle::Element> readElement (const uint8_t* data, size_t size, int depth)
{
    // The empty case must be refused before data[0] is looked at.
    if (size == 0 || size % 4 != 0)
        return std::nullopt;

    if (data[0] == '/')
    {
        if (auto message = readMessage (data, size))
            return juce::OSCBundle::Element (*message);
    }
    else if (data[0] == '#')
    {
        if (auto bundle = readBundle (data, size, depth))
            return juce::OSCBundle::Element (*bundle);
    }
    return std::nullopt;
}
} // namespace

std::optional<juce::OSCBundle::Element> OSCDatagram::read (const void* data, size_t size)
{
    if (data == nullptr || size > maxSize)
        return std::nullopt;

    try
    {
        return readElement (static_cast<const uint8_t*> (data), size, 0);
    }
    catch (const juce::OSCException&)
    {
        // The grammar above leaves the framework nothing to refuse; should it
        // ever, the datagram is dropped like any other bad one.
        return std::nullopt;
    }
}
} // namespace korvane
