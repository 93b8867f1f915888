/*
 * Checks how raw bytes become OSC messages and bundles, and what happens to bytes that are
 * refused. Small builders put datagrams together by hand, the reader under test parses them, and
 * the result is either described as text or encoded back to bytes for comparison. The first test
 * pairs fixed datagrams with the text they must give, the second compares re-encoded mutations
 * with their input, and the last sends bad datagrams through a real socket. The encoder and the
 * builders share the same padding and integer helpers, so a change to those helpers affects both
 * the inputs and the round trip.
 */
#include "processors/korvane_OSCDatagram.h"
#include "processors/korvane_ScriptOSCProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

using korvane::OSCDatagram;
using korvane::ScriptOSCProcessor;

namespace
{
using Bytes = std::string;

// Writes the OSC 1.0 form of what was read, for the round trip below.
void padded (Bytes& out, const Bytes& text)
{
    out += text;
    // Adds one to four NULs, never none, because the string needs a terminator even when its
    // length is already a multiple of four: "/ok" gets one, "/abc" gets four.
    out.append (4 - text.size() % 4, '\0');
}

// Appends the value with its highest byte first, whatever the byte order of the machine: 440
// (0x1b8) becomes 00 00 01 b8.
void int32 (Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += (char) ((value >> shift) & 0xff);
}

// Rebuilds the bytes of one element and calls itself for the elements of a bundle. Sizes and
// padding are computed afresh rather than taken from the input, so a reader that let a wrong size
// or non-zero padding through would show up as a difference.
Bytes encode (const juce::OSCBundle::Element& element)
{
    Bytes out;
    if (element.isMessage())
    {
        const auto& message = element.getMessage();
        padded (out, message.getAddressPattern().toString().toStdString());
        Bytes tags = ",";
        // The tags have to be complete before any argument is written, hence two passes over the
        // same arguments.
        for (const auto& argument : message)
            tags += (char) argument.getType();
        padded (out, tags);
        for (const auto& argument : message)
        {
            if (argument.isInt32())
                int32 (out, (uint32_t) argument.getInt32());
            else if (argument.isColour())
                int32 (out, argument.getColour().toInt32());
            else if (argument.isFloat32())
            {
                const auto value = argument.getFloat32();
                uint32_t bits = 0;
                // Copies the bit pattern instead of converting the number, so 1.0f goes out as
                // 0x3f800000 and not as the integer 1.
                std::memcpy (&bits, &value, sizeof (bits));
                int32 (out, bits);
            }
            else if (argument.isString())
                padded (out, argument.getString().toStdString());
            else if (argument.isBlob())
            {
                const auto& blob = argument.getBlob();
                int32 (out, (uint32_t) blob.getSize());
                out.append (static_cast<const char*> (blob.getData()), blob.getSize());
                // Unlike a string, a blob has no terminator, so the outer remainder turns a
                // padding of four into none: five bytes get three NULs, four bytes get none.
                out.append ((4 - blob.getSize() % 4) % 4, '\0');
            }
        }
    }
    else
    {
        const auto& bundle = element.getBundle();
        padded (out, "#bundle");
        const auto timeTag = bundle.getTimeTag().getRawTimeTag();
        // The 64-bit time tag goes out as two words, the high one first, which keeps all eight
        // bytes in big-endian order.
        int32 (out, (uint32_t) (timeTag >> 32));
        int32 (out, (uint32_t) timeTag);
        for (const auto& inner : bundle)
        {
            // The element is encoded first because its size has to stand in front of it.
            const auto content = encode (inner);
            int32 (out, (uint32_t) content.size());
            out += content;
        }
    }
    return out;
}

// "/address arg,arg" for a message, "[...]" around the elements of a bundle.
std::string describe (const juce::OSCBundle::Element& element)
{
    if (element.isBundle())
    {
        std::string text = "[";
        // The text already holds the opening bracket, so a size above one means that an element
        // came before and a blank is due.
        for (const auto& inner : element.getBundle())
            text += (text.size() > 1 ? " " : "") + describe (inner);
        return text + "]";
    }

    const auto& message = element.getMessage();
    std::string text = message.getAddressPattern().toString().toStdString();
    bool first = true;
    for (const auto& argument : message)
    {
        text += first ? " " : ",";
        first = false;
        if (argument.isInt32())
            text += std::to_string (argument.getInt32());
        else if (argument.isFloat32())
            text += juce::String (argument.getFloat32()).toStdString();
        else if (argument.isString())
            text += argument.getString().toStdString();
        else if (argument.isBlob())
            text += "blob" + std::to_string (argument.getBlob().getSize());
        else if (argument.isColour())
            text += "colour";
    }
    return text;
}

// A refusal stays an empty optional, which keeps it distinct from any text, even from the "[]" of
// an empty bundle.
std::optional<std::string> readDescribed (const Bytes& bytes)
{
    const auto element = OSCDatagram::read (bytes.data(), bytes.size());
    if (! element.has_value())
        return std::nullopt;
    return describe (*element);
}

// Pads the address and the tags but takes the arguments as they are. The caller supplies the comma
// in the tags and any padding of the arguments, which lets a case leave either out on purpose.
Bytes message (const Bytes& address, const Bytes& tags, const Bytes& arguments = {})
{
    Bytes out;
    padded (out, address);
    padded (out, tags);
    return out + arguments;
}

Bytes bundle (const std::vector<Bytes>& elements)
{
    Bytes out;
    padded (out, "#bundle");
    // The time tag is eight bytes of 0x01, so the round trip has a value other than zero to
    // preserve.
    out.append (8, '\x01');
    for (const auto& element : elements)
    {
        // The size written here always matches the element. Cases that need a false size append it
        // by hand to an empty bundle.
        int32 (out, (uint32_t) element.size());
        out += element;
    }
    return out;
}

// One big-endian word, used for integers and also for blob sizes, colours, element sizes and the
// bits of a float.
Bytes intArgument (uint32_t value)
{
    Bytes out;
    int32 (out, value);
    return out;
}

juce::MemoryBlock fixture (const char* name)
{
    juce::MemoryBlock block;
    juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-input").getChildFile (name).loadFileAsData (block);
    return block;
}

Bytes fixtureBytes (const char* name)
{
    const auto block = fixture (name);
    return Bytes (static_cast<const char*> (block.getData()), block.getSize());
}

// Depth 0 gives the bare message, and each further level wraps one bundle around it, so the depth
// equals the number of brackets on either side in the described text.
Bytes nested (int depth)
{
    auto content = message ("/deep", ",");
    for (int i = 0; i < depth; ++i)
        content = bundle ({ content });
    return content;
}
} // namespace

// What the grammar takes and what it refuses; a refused datagram gives nothing
// at all, not a part of it.
TEST (OSCDatagram, GrammarOfMessagesAndBundles)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        std::optional<std::string> read;
    };

    const auto none = std::nullopt;
    // Literals with NULs inside carry an explicit length, since building a string from a plain
    // literal stops at the first NUL. Most refused cases differ from a valid datagram in one
    // respect, so that a failure points to one rule.
    const Case cases[] {
        { "int", message ("/a", ",i", intArgument (7)), "/a 7" },
        { "no arguments", message ("/a/b", ","), "/a/b" },
        { "float, string, blob, colour", message ("/x", ",fsbr", intArgument (0x3f800000) + Bytes ("hi\0\0", 4) + intArgument (3) + Bytes ("abc\0", 4) + intArgument (1)),
          "/x 1,hi,blob3,colour" },
        { "empty blob", message ("/x", ",b", intArgument (0)), "/x blob0" },
        { "wildcards in the pattern", message ("/a/*/[0-9]{x,y}?!", ","), "/a/*/[0-9]{x,y}?!" },
        { "UTF-8 string", message ("/s", ",s", Bytes ("\xc3\xa9\0\0", 4)), "/s \xc3\xa9" },

        { "a lone byte 0xaf after the slash", fixtureBytes ("osc-slash-0xaf.bin"), none },
        { "blob size 2147483647", fixtureBytes ("osc-blob-size-intmax.bin"), none },
        { "negative blob size", message ("/x", ",b", intArgument (0xffffffff)), none },
        { "blob longer than the datagram", message ("/x", ",b", intArgument (8) + Bytes ("abcd")), none },
        { "blob padding not zero", message ("/x", ",b", intArgument (1) + Bytes ("aXYZ")), none },
        { "address without a slash", message ("a", ","), none },
        { "blank in the address", message ("/a b", ","), none },
        { "hash in the address", message ("/a#", ","), none },
        { "control character in the address", message ("/a\x01", ","), none },
        { "address padding not zero", Bytes ("/a\0x,\0\0\0", 8), none },
        { "no type tags", Bytes ("/abc\0\0\0\0", 8), none },
        { "type tags without a comma", message ("/a", "i", intArgument (1)), none },
        { "a tag the argument cannot hold", message ("/a", ",d", intArgument (0) + intArgument (0)), none },
        { "argument missing", message ("/a", ",ii", intArgument (1)), none },
        { "bytes after the last argument", message ("/a", ",i", intArgument (1) + intArgument (2)), none },
        { "string without its NUL", message ("/a", ",s", "abcd"), none },
        { "string that is not UTF-8", message ("/a", ",s", Bytes ("\xff\xfe\0\0", 4)), none },
        { "size not a multiple of four", message ("/a", ",i", intArgument (1)) + "x", none },
        { "empty datagram", Bytes(), none },
        { "neither a message nor a bundle", Bytes ("abcd"), none },

        { "bundle of two messages", bundle ({ message ("/a", ",i", intArgument (1)), message ("/b", ",") }), "[/a 1 /b]" },
        { "empty bundle", bundle ({}), "[]" },
        { "bundle within a bundle", bundle ({ bundle ({ message ("/in", ",") }), message ("/out", ",") }), "[[/in] /out]" },
        { "deepest nesting", nested (OSCDatagram::maxBundleDepth), std::string (OSCDatagram::maxBundleDepth, '[') + "/deep" + std::string (OSCDatagram::maxBundleDepth, ']') },
        { "one level too deep", nested (OSCDatagram::maxBundleDepth + 1), none },
        { "not #bundle", Bytes ("#bundlX\0", 8) + Bytes (8, '\0'), none },
        { "time tag cut short", Bytes ("#bundle\0\0\0\0\0", 12), none },
        { "element larger than the bundle", bundle ({}) + intArgument (64) + message ("/a", ","), none },
        { "element size zero", bundle ({}) + intArgument (0), none },
        { "element size not a multiple of four", bundle ({}) + intArgument (6) + Bytes ("/a\0\0,\0\0\0", 8), none },
        { "element that is bad inside", bundle ({ message ("/ok", ","), fixtureBytes ("osc-slash-0xaf.bin") }), none },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Two optionals are equal when both are empty or both hold the same text, so one
        // comparison covers refused and accepted cases alike.
        EXPECT_EQ (readDescribed (c.bytes), c.read);
    }
}

// Thousands of mutations of valid datagrams: none may read out of bounds (the
// sanitizer build checks), and whatever is taken is exactly what the grammar
// says, so writing it again gives the same bytes.
TEST (OSCDatagram, MutatedDatagramsAreReadSafelyAndExactly)
{
    const std::vector<Bytes> seeds {
        message ("/synth/1/freq", ",ifsbr",
                 intArgument (440) + intArgument (0x43dc0000) + Bytes ("sine\0\0\0\0", 8) + intArgument (5) + Bytes ("\x01\x02\x03\x04\x05\0\0\0", 8)
                     + intArgument (0xff00ff00)),
        bundle ({ message ("/a", ",s", Bytes ("x\0\0\0", 4)), bundle ({ message ("/b/*", ",ii", intArgument (1) + intArgument (2)) }),
                  message ("/c", ",b", intArgument (0)) }),
        nested (OSCDatagram::maxBundleDepth),
    };
    // Values around the edges of signed and unsigned sizes. 0xfffffffc is a multiple of four and
    // yet -4 when read as signed, so a check of alignment alone would not stop it.
    const uint32_t extremes[] { 0u, 1u, 3u, 4u, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xfffffffcu, 0x10000u };

    // The fixed seed makes a run repeatable, so the round and seed index in a failure message lead
    // back to the same bytes.
    std::mt19937 random (31);
    int accepted = 0, tried = 0;
    for (const auto& seed : seeds)
    {
        for (int round = 0; round < 3000; ++round)
        {
            auto bytes = seed;
            const auto mutations = 1 + (int) (random() % 4);
            // An earlier mutation may have emptied the datagram, and the remainder by its size
            // below would then divide by zero.
            for (int m = 0; m < mutations && ! bytes.empty(); ++m)
            {
                const auto at = random() % bytes.size();
                switch (random() % 6)
                {
                    case 0: bytes[at] = (char) (random() & 0xff); break;
                    case 1: bytes[at] = (char) (bytes[at] ^ (1 << (random() % 8))); break;
                    case 2: bytes.resize (at); break;
                    case 3: bytes.insert (at, (size_t) (1 + random() % 8), (char) (random() & 0xff)); break;
                    case 4:
                    {
                        // Rounds down to a multiple of four, where the size fields of a valid
                        // datagram lie: position 14 gives 12.
                        const auto word = at & ~(size_t) 3;
                        Bytes value;
                        int32 (value, extremes[random() % std::size (extremes)]);
                        // Earlier mutations can leave a last word shorter than four bytes. With 14
                        // bytes and word 12, two bytes are replaced by four and the datagram grows
                        // to 16.
                        bytes.replace (word, std::min<size_t> (4, bytes.size() - word), value);
                        break;
                    }
                    default: bytes.erase (at, std::min<size_t> (bytes.size() - at, 4)); break;
                }
            }

            ++tried;
            const auto element = OSCDatagram::read (bytes.data(), bytes.size());
            if (! element.has_value())
                continue;
            ++accepted;
            // The framework drops the slashes that end a pattern ("/a/" is
            // "/a"); then what was read must at least read back the same.
            const auto written = encode (*element);
            // The search covers the whole datagram, so a slash before a NUL in an argument also
            // selects the weaker comparison.
            if (bytes.find (Bytes ("/\0", 2)) == Bytes::npos)
                ASSERT_EQ (written, bytes) << "mutation " << round << " of seed " << (&seed - seeds.data());
            else
                ASSERT_EQ (readDescribed (written), describe (*element)) << "mutation " << round << " of seed " << (&seed - seeds.data());
        }
    }

    // Both roads were taken: some mutations keep a valid datagram.
    EXPECT_GT (accepted, 50);
    // Three seeds of 3000 rounds make 9000 tries, so fewer than 4500 may be accepted.
    EXPECT_LT (accepted, tried / 2);
}

// The shared receiver, on a real port: the two datagrams that once broke the
// framework's reader are dropped and counted, and the next message arrives.
TEST (OSCDatagram, ReceiverDropsBadDatagramsCountedAndListensOn)
{
    struct Listener : juce::OSCReceiver::Listener<juce::OSCReceiver::RealtimeCallback>
    {
        void oscMessageReceived (const juce::OSCMessage& message) override
        {
            if (message.getAddressPattern().toString() == "/ok")
                ++received;
        }
        void oscBundleReceived (const juce::OSCBundle&) override {}
        // Atomic because the test thread polls it while the callback may run on another thread.
        std::atomic<int> received { 0 };
    };

    juce::SharedResourcePointer<ScriptOSCProcessor::Shared> shared;
    juce::DatagramSocket probe;
    ASSERT_TRUE (probe.bindToPort (0, "127.0.0.1"));
    const auto port = probe.getBoundPort();
    // Port 0 let the system pick a free port. The probe has to release it before the receiver can
    // bind to it.
    probe.shutdown();

    auto receiver = shared->receiver (port);
    ASSERT_NE (receiver, nullptr);
    Listener listener;
    receiver->add (&listener);

    juce::DatagramSocket sender;
    for (const auto* name : { "osc-slash-0xaf.bin", "osc-blob-size-intmax.bin" })
    {
        const auto bytes = fixture (name);
        ASSERT_EQ (sender.write ("127.0.0.1", port, bytes.getData(), (int) bytes.getSize()), (int) bytes.getSize());
    }
    // Sent last, so its arrival shows that the receiver still listens after the bad datagrams.
    const auto ok = message ("/ok", ",");
    ASSERT_EQ (sender.write ("127.0.0.1", port, ok.data(), (int) ok.size()), (int) ok.size());

    // An upper limit of two minutes for a slow machine; the loop ends as soon as the message has
    // arrived.
    const auto end = juce::Time::getMillisecondCounter() + 120000;
    while (listener.received.load() == 0 && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (5);
    EXPECT_EQ (listener.received.load(), 1);
    EXPECT_EQ (receiver->getNumDroppedDatagrams(), 2u);
    // The listener is a local declared after the receiver and is destroyed first, so it has to be
    // unregistered before the test ends.
    receiver->remove (&listener);
}
