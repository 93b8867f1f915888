/*
 * Pins down, byte for byte, how a MIDI message, a source id and named values are packed into one
 * system exclusive message and read back. Data holds the id and the values, create() packs them
 * with a carried message, and decode(), extract(), getCarriedMessage() and the events passed on by
 * forEach() unpack them. The tests fix the wire layout first, then the reading rules, then the
 * limits: bytes that need escaping, the largest size and input cut short. Several pass the packed
 * message through a juce::MidiBuffer, because that is where a stray F7 or an oversized event would
 * be lost.
 */
#include "processors/korvane_ScriptMidiMessage.h"
#include "support/korvane_AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using korvane::ScriptMidiMessage;
using Data = ScriptMidiMessage::Data;
using Bytes = std::vector<int>;

namespace
{
Bytes bytesOf (const juce::MidiMessage& m)
{
    return Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize());
}

Bytes bytesOf (const juce::MemoryBlock& block)
{
    const auto* p = static_cast<const juce::uint8*> (block.getData());
    return Bytes (p, p + block.getSize());
}

// Fails the test when create() refuses the event, but then returns an empty message instead of
// reading an empty optional, so the remaining checks still run. The test that expects a refusal
// calls create() itself.
juce::MidiMessage wrap (const juce::MidiMessage& m, const Data& data)
{
    auto wrapped = ScriptMidiMessage::create (m, data);
    EXPECT_TRUE (wrapped.has_value());
    return wrapped.value_or (juce::MidiMessage());
}

float floatFromBits (std::uint32_t bits)
{
    float f;
    std::memcpy (&f, &bits, sizeof (f));
    return f;
}

const auto noteOn = juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100); // 90 3C 64

Bytes carriedBytes (const ScriptMidiMessage::Event& event)
{
    std::uint8_t bytes[256];
    const auto size = event.copyCarriedMessage (bytes, (int) sizeof (bytes));
    // The returned size is capped at the buffer's size before it serves as a length, so a longer
    // carried message could not make the vector read beyond the array. With nothing carried the
    // result is empty.
    return Bytes (bytes, bytes + juce::jmin (size, (int) sizeof (bytes)));
}
} // namespace

TEST (ScriptMidiMessage, NoteOnToUnitSevenIsTheGoldenTwentyFiveBytes)
{
    const auto wrapped = wrap (noteOn, Data (7));

    // F0 is followed by two 32-bit little-endian sizes: 3 for the carried message and 12 for the
    // data block. Then come the note-on, the block with source id 7, four zero bytes and an entry
    // count of 0, and F7: 1 + 4 + 4 + 3 + 12 + 1 = 25.
    EXPECT_EQ (bytesOf (wrapped), (Bytes { 0xf0, 0x03, 0, 0, 0, 0x0c, 0, 0, 0, 0x90, 0x3c, 0x64,
                                           0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf7 }));
    EXPECT_EQ (wrapped.getTimeStamp(), 0.0);
}

TEST (ScriptMidiMessage, OscMessageIdEntryAddsKeyTypeAndEightBytes)
{
    Data data (7);
    data.set ("OSCMessageIDKey", std::int64_t (5));
    const auto wrapped = bytesOf (wrap (noteOn, data));

    // The 28 extra bytes are the key's 15 characters, its terminating zero, a 32-bit type number
    // (1 for an integer) and a 64-bit value. The 12 bytes at the start of the block now end in a
    // count of 1.
    Bytes expected { 0xf0, 0x03, 0, 0, 0, 12 + 28, 0, 0, 0, 0x90, 0x3c, 0x64,
                     0x07, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0 };
    for (char c : std::string ("OSCMessageIDKey"))
        expected.push_back (c);
    expected.insert (expected.end(), { 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0xf7 });

    EXPECT_EQ (wrapped, expected);
}

TEST (ScriptMidiMessage, EachValueTypeHasItsLayoutAndEntriesFollowKeyOrder)
{
    Data data (1);
    // In C++ a string literal converts to bool more readily than to a string class, so set() has
    // to pick the string type for it; the entry expected below has type 3.
    data.set ("s", "hi");
    data.set ("pan", 0.5f);          // 0x3F000000
    data.set ("gain", 2);            // set as int, stored as 64-bit
    data.set ("b", true);
    data.set ("gain", -1.0f);        // replaces the integer: 0xBF800000
    data.set ("ba", false);          // a key's prefix comes first

    const auto wrapped = bytesOf (wrap (juce::MidiMessage (0xf8), data));

    // The type numbers are 0 for a bool with one byte, 2 for a float with four and 3 for a
    // zero-terminated string. The count is 5 although set() ran six times, because the second
    // "gain" replaced the first. The block is 12 + 7 + 8 + 13 + 12 + 9 = 61 bytes long.
    const Bytes block { 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,
                        'b', 0, 0, 0, 0, 0, 1,
                        'b', 'a', 0, 0, 0, 0, 0, 0,
                        'g', 'a', 'i', 'n', 0, 2, 0, 0, 0, 0x00, 0x00, 0x80, 0xbf,
                        'p', 'a', 'n', 0, 2, 0, 0, 0, 0x00, 0x00, 0x00, 0x3f,
                        's', 0, 3, 0, 0, 0, 'h', 'i', 0 };
    Bytes expected { 0xf0, 1, 0, 0, 0, (int) block.size(), 0, 0, 0, 0xf8 };
    expected.insert (expected.end(), block.begin(), block.end());
    expected.push_back (0xf7);

    EXPECT_EQ (wrapped, expected);
}

TEST (ScriptMidiMessage, DataSetReplacesAcrossTypesAndWithSourceIdCopies)
{
    Data data (42);
    data.set ("gain", 0.25f);
    data.set ("x", std::int64_t (3));
    data.set ("x", "three");

    ASSERT_NE (data.get<std::string> ("x"), nullptr);
    EXPECT_EQ (*data.get<std::string> ("x"), "three");
    // A key has one value of one type: once the string has replaced the integer, asking for the
    // integer yields null rather than a conversion.
    EXPECT_EQ (data.get<std::int64_t> ("x"), nullptr);
    EXPECT_EQ (data.getValues().size(), 2u);

    const auto copy = data.withSourceId (0);
    EXPECT_EQ (copy.getSourceId(), 0u);
    EXPECT_EQ (data.getSourceId(), 42u);
    ASSERT_NE (copy.get<float> ("gain"), nullptr);
    EXPECT_EQ (*copy.get<float> ("gain"), 0.25f);
    EXPECT_EQ (copy.getValues(), data.getValues());
}

TEST (ScriptMidiMessage, ZeroBytesCutKeysAndStrings)
{
    Data data (1);
    // The explicit lengths 4 and 3 carry the inner zeros into set(); converted as plain literals,
    // the texts would be cut before they got there. Keys and strings end with a zero on the wire,
    // so bytes written after an inner zero would be read as a type number or as the next entry.
    data.set (std::string_view ("ab\0c", 4), std::string_view ("x\0y", 3));

    juce::MidiMessage carried;
    Data decoded;
    ASSERT_TRUE (ScriptMidiMessage::decode (wrap (noteOn, data), carried, decoded));
    ASSERT_NE (decoded.get<std::string> ("ab"), nullptr);
    EXPECT_EQ (*decoded.get<std::string> ("ab"), "x");
}

TEST (ScriptMidiMessage, ForEachCallsBackForEventsAndPassesTheRestInOrder)
{
    Data data (9);
    data.set ("gain", 0.5f);

    juce::MidiBuffer buffer;
    buffer.addEvent (noteOn, 3);
    buffer.addEvent (wrap (juce::MidiMessage::noteOff (2, 61), data), 10);
    buffer.addEvent (juce::MidiMessage::controllerEvent (1, 7, 99), 20);

    int calls = 0;
    std::vector<juce::MidiMessage> others;
    ScriptMidiMessage::forEach (
        buffer,
        [&] (const ScriptMidiMessage::Event& event)
        {
            ++calls;
            EXPECT_EQ (carriedBytes (event), bytesOf (juce::MidiMessage::noteOff (2, 61)));
            EXPECT_EQ (event.samplePosition, 10);
            EXPECT_EQ (event.getSourceId(), 9u);
            EXPECT_EQ (event.get<float> ("gain"), 0.5f);
        },
        [&] (const juce::MidiMessageMetadata& metadata) { others.push_back (metadata.getMessage()); });

    EXPECT_EQ (calls, 1);
    ASSERT_EQ (others.size(), 2u);
    EXPECT_TRUE (others[0].isNoteOn());
    EXPECT_EQ (others[0].getTimeStamp(), 3.0);
    EXPECT_TRUE (others[1].isController());
    EXPECT_EQ (others[1].getTimeStamp(), 20.0);
}

// An F0 message made elsewhere still reaches the event callback. Its bytes 7E 7F 09 01 read as a
// carried size of 17399678, far more than the message holds, so the readers fall back to no
// carried bytes, id 0 and no values.
TEST (ScriptMidiMessage, ForeignSystemExclusiveDecodesAsWhatItsBytesYield)
{
    const juce::uint8 raw[] = { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 };
    juce::MidiBuffer buffer;
    buffer.addEvent (raw, (int) sizeof (raw), 0);

    int calls = 0;
    ScriptMidiMessage::forEach (buffer, [&] (const ScriptMidiMessage::Event& event)
    {
        ++calls;
        EXPECT_TRUE (carriedBytes (event).empty());
        EXPECT_EQ (event.getSourceId(), 0u);
        EXPECT_FALSE (event.get<float> ("gain").has_value());

        juce::MidiMessage carried;
        Data d;
        ScriptMidiMessage::decode (juce::MidiMessage (event.data, event.numBytes), carried, d);
        EXPECT_EQ (carried.getRawDataSize(), 0);
        EXPECT_EQ (d.getSourceId(), 0u);
        EXPECT_TRUE (d.getValues().empty());
    });

    EXPECT_EQ (calls, 1);
}

// Units read their events in place on the audio thread: the walk, the carried
// message and every lookup, found or not, allocate nothing.
TEST (ScriptMidiMessage, ReadingEventsInPlaceAllocatesNothing)
{
    // The id, "gain" and the integer contain F7 or FD bytes, so undoing the escapes must also work
    // without a temporary buffer on the heap.
    Data data (0xfffffff7u);
    data.set ("gain", floatFromBits (0x3ff7fdf7u));
    data.set ("gainDecibels", -6.0f);
    data.set ("OSCMessageIDKey", std::int64_t (0xf7fd));
    data.set ("name", std::string (200, 'x'));
    // Building a std::string from this key for the lookup would allocate, so get() has to compare
    // the key without making one.
    data.set ("a key longer than any small-string buffer of the standard library", true);

    // As decodeData reads it, the last entry under a key decides.
    const juce::uint8 twice[] = { 0xf0, 0, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
                                  'g', 0, 2, 0, 0, 0, 0, 0, 0x80, 0x3f, 'g', 0, 2, 0, 0, 0, 0, 0, 0, 0x40, 0xf7 };

    juce::MidiBuffer buffer;
    buffer.ensureSize (4096);
    buffer.addEvent (wrap (noteOn, data), 1);
    buffer.addEvent (noteOn, 2);
    // This event is written by hand because Data keeps one value per key: no carried message, a
    // block of 12 + 10 + 10 = 32 bytes, and "g" as 1.0f, then as 2.0f. The 2.0f expected below is
    // the later entry.
    buffer.addEvent (twice, (int) sizeof (twice), 3);

    std::vector<std::optional<float>> floats;
    std::vector<std::optional<std::int64_t>> integers;
    std::vector<Bytes> carried (2);
    // Room is reserved before counting, so that push_back in the callback is not mistaken for an
    // allocation by the reader: 8 floats and 6 integers are stored, against 16 places each.
    floats.reserve (16);
    integers.reserve (16);
    for (auto& bytes : carried)
        bytes.reserve (8);
    size_t events = 0;
    int plain = 0;
    {
        korvane::test::AllocationCounter counter;
        ScriptMidiMessage::forEach (
            buffer,
            [&] (const ScriptMidiMessage::Event& event)
            {
                std::uint8_t bytes[8];
                const auto n = event.copyCarriedMessage (bytes, (int) sizeof (bytes));
                for (int i = 0; i < n; ++i)
                    carried[events].push_back (bytes[i]);
                ++events;
                floats.push_back (event.get<float> ("gain"));
                floats.push_back (event.get<float> ("g"));
                floats.push_back (event.get<float> ("OSCMessageIDKey")); // another type
                floats.push_back (event.get<float> ("name"));            // strings are not read in place
                integers.push_back (event.get<std::int64_t> ("OSCMessageIDKey"));
                integers.push_back (event.get<std::int64_t> ("missing"));
                integers.push_back (event.get<bool> ("a key longer than any small-string buffer of the standard library")
                                        .value_or (false));
            },
            [&] (const juce::MidiMessageMetadata&) { ++plain; });
        EXPECT_EQ (counter.count(), 0u);
    }

    EXPECT_EQ (plain, 1);
    EXPECT_EQ (carried, (std::vector<Bytes> { bytesOf (noteOn), {} }));
    EXPECT_EQ (floats, (std::vector<std::optional<float>> { floatFromBits (0x3ff7fdf7u), std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt, 2.0f, std::nullopt, std::nullopt }));
    EXPECT_EQ (integers, (std::vector<std::optional<std::int64_t>> { 0xf7fd, std::nullopt, 1, std::nullopt, std::nullopt, 0 }));
}

TEST (ScriptMidiMessage, ExtractTakesWhatIsThereAndLeavesOtherMessagesAlone)
{
    // D says 100 but only 5 bytes follow the carried message.
    const juce::uint8 raw[] = { 0xf0, 1, 0, 0, 0, 100, 0, 0, 0, 0xf8, 1, 2, 3, 4, 5, 0xf7 };
    const juce::MidiMessage wrapped (raw, (int) sizeof (raw), 4.0);

    juce::MidiMessage carried;
    juce::MemoryBlock block;
    ScriptMidiMessage::extract (wrapped, carried, block);
    EXPECT_EQ (bytesOf (carried), (Bytes { 0xf8 }));
    EXPECT_EQ (carried.getTimeStamp(), 4.0);
    // The block takes the 5 bytes present instead of the claimed 100, and the closing F7 is not
    // counted among them.
    EXPECT_EQ (bytesOf (block), (Bytes { 1, 2, 3, 4, 5 }));

    auto untouched = juce::MidiMessage::controllerEvent (1, 1, 1);
    juce::MemoryBlock kept ("ab", 2);
    ScriptMidiMessage::extract (noteOn, untouched, kept);
    // For a message that is not system exclusive, extract() leaves both outputs as they were, so a
    // caller must not take them for fresh results.
    EXPECT_TRUE (untouched.isController());
    EXPECT_EQ (kept.getSize(), 2u);
}

// Unit ids count down from 0xFFFFFFFE; the eighth holds an F7 byte, and so do
// many other values: every byte must travel intact through a MidiBuffer.
TEST (ScriptMidiMessage, EveryByteValueSurvivesAMidiBuffer)
{
    struct Case
    {
        const char* name;
        std::uint32_t sourceId;
        std::function<void (Data&)> fill;
    };

    const Case cases[] = {
        { "unit 0xFFFFFFF7", 0xfffffff7u, [] (Data&) {} },
        { "OSC id 247", 3, [] (Data& d) { d.set ("OSCMessageIDKey", std::int64_t (247)); } },
        { "float bytes F7 and FD", 0xfffffffdu, [] (Data& d)
          {
              d.set ("gain", floatFromBits (0x3ff7fdf7u));
              d.set ("pan", floatFromBits (0xf7f7f7f7u));
          } },
        { "escape bytes in keys and strings", 5, [] (Data& d)
          {
              d.set ("\xf7\xfd", "\xfd\xf7\xfd");
              d.set ("flag", true);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Data data (c.sourceId);
        c.fill (data);
        const auto carried = juce::MidiMessage::noteOn (3, 0x77, (juce::uint8) 0x7d);
        const auto wrapped = wrap (carried, data);

        juce::MidiBuffer buffer;
        ASSERT_TRUE (buffer.addEvent (wrapped, 17));
        // MidiBuffer ends a system exclusive event at the first F7 it meets, so an unescaped one
        // inside would show up here as a shorter event.
        ASSERT_EQ ((*buffer.begin()).numBytes, wrapped.getRawDataSize());

        int calls = 0;
        ScriptMidiMessage::forEach (buffer, [&] (const ScriptMidiMessage::Event& event)
        {
            ++calls;
            EXPECT_EQ (event.samplePosition, 17);
            EXPECT_EQ (event.getSourceId(), c.sourceId);
            EXPECT_EQ (carriedBytes (event), bytesOf (carried));

            juce::MidiMessage m;
            Data d;
            ScriptMidiMessage::decode (juce::MidiMessage (event.data, event.numBytes, 17.0), m, d);
            EXPECT_EQ (bytesOf (m), bytesOf (carried));
            EXPECT_EQ (m.getTimeStamp(), 17.0);
            EXPECT_EQ (d.getSourceId(), c.sourceId);
            EXPECT_EQ (d.getValues(), data.getValues());

            // Read in place, each value comes back under its own type only.
            for (const auto& [key, value] : data.getValues())
            {
                EXPECT_EQ (event.get<bool> (key), std::holds_alternative<bool> (value) ? std::optional<bool> (std::get<bool> (value)) : std::nullopt);
                EXPECT_EQ (event.get<std::int64_t> (key), std::holds_alternative<std::int64_t> (value) ? std::optional<std::int64_t> (std::get<std::int64_t> (value)) : std::nullopt);
                const auto f = event.get<float> (key);
                ASSERT_EQ (f.has_value(), std::holds_alternative<float> (value));
                if (f.has_value())
                    EXPECT_EQ (std::memcmp (&*f, &std::get<float> (value), sizeof (float)), 0);
            }
        });
        EXPECT_EQ (calls, 1);
    }
}

TEST (ScriptMidiMessage, EventsTooLargeToTravelAreRefusedWhole)
{
    // 10 + 3 + (12 + 2 + 4 + length + 1) bytes on the wire.
    const auto withString = [] (size_t length, char fill)
    {
        Data data (1);
        data.set ("s", std::string (length, fill));
        return ScriptMidiMessage::create (noteOn, data);
    };

    // The bytes around the string add up to 32, so 65503 characters give 65535, the largest size
    // that fits the 16-bit length a MidiBuffer stores with an event.
    const auto largest = withString (65503, 'a');
    ASSERT_TRUE (largest.has_value());
    EXPECT_EQ (largest->getRawDataSize(), ScriptMidiMessage::maxWireSize);

    juce::MidiBuffer buffer;
    EXPECT_TRUE (buffer.addEvent (*largest, 0));
    EXPECT_EQ ((*buffer.begin()).numBytes, ScriptMidiMessage::maxWireSize);

    EXPECT_FALSE (withString (65504, 'a').has_value());
    // The limit counts escaped bytes: unescaped, this event would take 40032 bytes and fit, but
    // each F7 in the string takes two, which makes 80032.
    EXPECT_FALSE (withString (40000, '\xf7').has_value()); // doubled by escaping
}

// Every prefix of a rich event, as a truncated message, decodes without
// reading past its bytes (run under ASan and UBSan): only prefixes of the real
// keys appear, and the source id is either whole or 0.
TEST (ScriptMidiMessage, DecoderSurvivesEveryTruncation)
{
    Data data (0xfffffff7u);
    data.set ("OSCMessageIDKey", std::int64_t (0xf7f7));
    data.set ("gain", floatFromBits (0x3ff7fdf7u));
    data.set ("name", "\xf7 text \xfd");
    data.set ("on", true);
    data.set ("pan", -0.5f);

    const auto wrapped = bytesOf (wrap (juce::MidiMessage::pitchWheel (1, 0x1f7), data));

    // Going one byte at a time puts the cut inside the size fields, keys, type numbers and values,
    // and also between the two bytes of an escape. At length 1 only F0 is left, and decode() still
    // has to return true.
    for (size_t length = 1; length <= wrapped.size(); ++length)
    {
        SCOPED_TRACE (length);
        std::vector<juce::uint8> raw (wrapped.begin(), wrapped.begin() + (std::ptrdiff_t) length);
        const juce::MidiMessage truncated (raw.data(), (int) raw.size(), 0.0);

        juce::MidiMessage carried;
        Data decoded;
        ASSERT_TRUE (ScriptMidiMessage::decode (truncated, carried, decoded));
        EXPECT_TRUE (decoded.getSourceId() == 0 || decoded.getSourceId() == data.getSourceId());
        EXPECT_LE (carried.getRawDataSize(), 3);

        for (const auto& [key, value] : decoded.getValues())
        {
            bool isPrefix = false;
            // A key cut in its middle may appear as a shorter one, such as "ga" for "gain", but
            // text that begins none of the real keys may not.
            for (const auto& [original, unused] : data.getValues())
                isPrefix = isPrefix || original.compare (0, key.size(), key) == 0;
            EXPECT_TRUE (isPrefix) << key;
        }

        juce::MemoryBlock block;
        ScriptMidiMessage::extract (truncated, carried, block);
        EXPECT_LE (block.getSize(), wrapped.size());
    }
}

TEST (ScriptMidiMessage, CarriedMessageFromRawBytesMatchesTheDecoder)
{
    juce::MemoryBlock longSysex;
    for (int i = 0; i < 100; ++i)
        longSysex.append ("\x7f", 1);
    // This is 102 bytes long with its own F0 and F7, so the carried message itself contains an F7
    // that must not end the outer one.
    const auto foreign = juce::MidiMessage::createSysExMessage (longSysex.getData(), (int) longSysex.getSize());

    const juce::MidiMessage carriedCases[] = {
        juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100),
        juce::MidiMessage::controllerEvent (16, 7, 127),
        juce::MidiMessage::textMetaEvent (1, {}),
        // Carried bytes that need escaping on the wire.
        juce::MidiMessage (0xf7, 0xfd, 0xf7),
        foreign,
    };

    for (const auto& carried : carriedCases)
    {
        // Id 7 needs no escape, while 0xFFFFFFF7 puts an F7 into the data block, behind the
        // carried message.
        for (const auto unit : { 7u, 0xfffffff7u })
        {
            Data data (unit);
            data.set ("gain", 0.5f);
            const auto wrapped = ScriptMidiMessage::create (carried, data);
            ASSERT_TRUE (wrapped.has_value());

            juce::MidiMessage fromRaw;
            ASSERT_TRUE (ScriptMidiMessage::getCarriedMessage (wrapped->getRawData(), wrapped->getRawDataSize(), fromRaw));
            ASSERT_EQ (fromRaw.getRawDataSize(), carried.getRawDataSize());
            EXPECT_EQ (std::memcmp (fromRaw.getRawData(), carried.getRawData(), (size_t) carried.getRawDataSize()), 0);

            // Cut short anywhere, it never reads past the bytes present.
            for (int size = 0; size <= wrapped->getRawDataSize(); ++size)
            {
                // The copy holds exactly this many bytes, so a read beyond the cut leaves its
                // storage; at size 0, data() may be null. The result is ignored, since only the
                // reading matters here.
                std::vector<juce::uint8> cut (wrapped->getRawData(), wrapped->getRawData() + size);
                juce::MidiMessage partial;
                ScriptMidiMessage::getCarriedMessage (cut.data(), size, partial);
            }
        }
    }

    juce::MidiMessage untouched;
    const auto plain = juce::MidiMessage::noteOn (1, 60, (juce::uint8) 1);
    EXPECT_FALSE (ScriptMidiMessage::getCarriedMessage (plain.getRawData(), plain.getRawDataSize(), untouched));
}
