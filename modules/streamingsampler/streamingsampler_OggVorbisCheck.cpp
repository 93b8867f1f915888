/*
 * Walks an Ogg file page by page and returns the first problem found as a sentence fragment, or an
 * empty string. findProblem() checks page bounds, checksums and hidden pages, and gathers the
 * header packets of each logical stream by its serial number. Stream::finish() hands the three
 * packets in turn to checkIdentification(), checkComment() and checkSetup(); the last needs the
 * channel count from the first. checkSetup() reads bit by bit and leaves through an exception when
 * the data runs out. Audio packets are not decoded, only the pages around them are checked.
 */
#include "streamingsampler/streamingsampler_OggVorbisCheck.h"

#include "streamingsampler/streamingsampler_SoundFileCheck.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace streamingsampler
{
namespace
{
using Bytes = std::uint64_t;

// Far above any setup header an encoder writes.
constexpr size_t maxHeaderBytes = (size_t) 16 * 1024 * 1024;

// Put together byte by byte, so it depends neither on the machine's byte order nor on alignment:
// 01 02 00 00 gives 513.
std::uint32_t le32 (const std::uint8_t* p) { return (std::uint32_t) p[0] | (std::uint32_t) p[1] << 8 | (std::uint32_t) p[2] << 16 | (std::uint32_t) p[3] << 24; }

// The Ogg page checksum: CRC-32 with the polynomial 0x04c11db7, not reflected,
// starting from 0.
std::uint32_t crcStep (std::uint32_t crc, const std::uint8_t* data, size_t size)
{
    // Built on the first call; the language makes this initialisation happen once even with
    // several threads.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t {};
        for (std::uint32_t i = 0; i < 256; ++i)
        {
            // An entry is the remainder of one byte placed in the top eight bits, worked out bit
            // by bit.
            auto r = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();

    // The top byte of the sum, combined with the next data byte, picks the entry. Passing the
    // result back in as crc continues the sum over more data.
    for (size_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xff];
    return crc;
}

// Reads a packet's bits as Vorbis packs them: from the lowest bit of each byte up.
class BitReader
{
public:
    // Keeps a reference, so the packet must outlive the reader. firstByte must not exceed the
    // packet's size, or the subtraction in has() would wrap.
    BitReader (const std::vector<std::uint8_t>& packet, size_t firstByte) : data (packet), bit ((Bytes) firstByte * 8) {}

    // Reads everything or nothing: when too few bits are left, value is 0 and the position stays.
    // From the byte 0x0b, two reads of 2 bits give 3 and then 2. A count of 0 gives 0, and more
    // than 32 would not fit.
    bool read (int count, std::uint32_t& value)
    {
        value = 0;
        if (! has ((Bytes) count))
            return false;
        for (int i = 0; i < count; ++i, ++bit)
            value |= (std::uint32_t) ((data[(size_t) (bit >> 3)] >> (bit & 7)) & 1) << i;
        return true;
    }

    // Compares with the bits that are left instead of adding to the position, so a huge count
    // cannot overflow.
    bool has (Bytes count) const noexcept { return count <= (Bytes) data.size() * 8 - bit; }

    bool skip (Bytes count)
    {
        if (! has (count))
            return false;
        bit += count;
        return true;
    }

private:
    const std::vector<std::uint8_t>& data;
    Bytes bit;
};

// The number of bits needed to write v: 0 for 0, 3 for 7 and 4 for 8.
int ilog (std::uint32_t v)
{
    int bits = 0;
    for (; v != 0; v >>= 1)
        ++bits;
    return bits;
}

// The largest r with r^dimensions <= entries.
std::uint64_t lookup1Values (std::uint32_t entries, std::uint32_t dimensions)
{
    // Stops once the product passes entries, which keeps it far inside 64 bits for the 24-bit
    // counts used here.
    const auto fits = [&] (std::uint64_t r) {
        std::uint64_t power = 1;
        for (std::uint32_t i = 0; i < dimensions; ++i)
        {
            power *= r;
            if (power > entries)
                return false;
        }
        return true;
    };

    // Needs at least one entry and one dimension, which checkSetup() makes sure of; with no
    // dimensions the loop would not end. For 81 entries and 4 dimensions the result is 3, as 3^4
    // is 81 and 4^4 is 256.
    std::uint64_t r = 1;
    while (fits (r + 1))
        ++r;
    return r;
}

struct Codebook
{
    std::uint32_t dimensions = 0;
    bool hasValues = false; // a vector lookup table, which residues and floor 0 decode with
};

// Thrown by a read past the end of the setup header.
struct CutShort
{
};

// Parses the setup header after its common header; `channels` comes from the
// identification header. Empty when it is sound.
juce::String checkSetup (const std::vector<std::uint8_t>& packet, std::uint32_t channels)
{
    // Skips the type byte and the word "vorbis", which isVorbisHeader() has already compared.
    BitReader bits (packet, 7);
    const juce::String cutShort = "its Vorbis setup header ends early";
    // Turns a read past the end into an exception, so the checks below need not test every read.
    // Values nobody uses are still read, because the fields have no addresses and each read moves
    // on to the next.
    const auto read = [&bits] (int count) {
        std::uint32_t value = 0;
        if (! bits.read (count, value))
            throw CutShort();
        return value;
    };

    try
    {
        // Counts are stored less one, here and in the sections below: 8 bits give 1 to 256
        // codebooks.
        std::vector<Codebook> books (read (8) + 1);
        juce::int64 expandedValues = 0;

        for (size_t b = 0; b < books.size(); ++b)
        {
            const auto which = "its codebook " + juce::String ((int) b);
            // These are the bytes "BCV", the lowest first.
            if (read (24) != 0x564342)
                return which + " has no sync pattern";

            const auto dimensions = read (16);
            const auto entries = read (24);
            if (dimensions == 0)
                return which + " has no dimensions";
            if (entries == 0)
                return which + " has no entries";
            // Also keeps entries times dimensions below 2^24. A book of 4 dimensions and 8192
            // entries needs 3 + 14 = 17 bits and passes.
            if (ilog (dimensions) + ilog (entries) > 24)
                return which + " is larger than the decoder takes";

            // Summed over the books, so many middling ones are refused like a single huge one. The
            // book of 4 dimensions and 8192 entries adds 40960.
            expandedValues += (juce::int64) entries * (juce::int64) (dimensions + 1);
            if (expandedValues > OggVorbisCheck::maxCodebookValues)
                return "its codebooks claim more than " + juce::String (OggVorbisCheck::maxCodebookValues) + " values";

            // The code lengths must make a complete prefix code (their Kraft
            // sum exactly 1), or be one code of one bit: the decoder refuses
            // any other book only when it first decodes, and then decodes on
            // with the books after it never made.
            std::uint64_t kraftSum = 0, used = 0, firstLength = 0;
            // Counts in units of 2^-32, so a complete code sums to 2^32: lengths 1, 2 and 2 give
            // 2^31 + 2^30 + 2^30. Length must be 1 to 32 for the shift.
            const auto addCodes = [&] (std::uint64_t count, std::uint32_t length) {
                kraftSum += count << (32 - length);
                // Matters when a single code is used. A count of 0 leaves used at 0, so the next
                // length still replaces this one.
                firstLength = used == 0 ? length : firstLength;
                used += count;
            };

            if (read (1) == 0)
            {
                const auto sparse = read (1) != 0;
                // In a sparse book a bit before each entry tells whether it has a code; the bit is
                // read in sparse books alone, as others do not store it.
                for (std::uint32_t e = 0; e < entries; ++e)
                    if (! sparse || read (1) != 0)
                        addCodes (1, read (5) + 1);
            }
            else
            {
                // Ordered books store how many entries have each length, going upwards from this
                // one.
                std::uint32_t length = read (5) + 1;
                for (std::uint32_t entry = 0; entry < entries; ++length)
                {
                    // Tested before addCodes() shifts by the length. It also ends a header that
                    // keeps giving 0 entries per length.
                    if (length > 32)
                        return which + " has code lengths beyond 32 bits";
                    // The field narrows as entries are given out: 4 bits while 8 are left, 2 bits
                    // while 3 are left.
                    const auto number = read (ilog (entries - entry));
                    // The field can hold more than is left, such as 15 in 4 bits with 8 entries to
                    // go, and the subtraction above would then wrap.
                    if (number > entries - entry)
                        return which + " has more code lengths than entries";
                    addCodes (number, length);
                    entry += number;
                }
            }

            // A book without a single used entry passes.
            if (used > 0 && kraftSum != (std::uint64_t) 1 << 32 && ! (used == 1 && firstLength == 1))
                return which + "'s code lengths do not make a complete code";

            const auto lookup = read (4);
            if (lookup > 2)
                return which + " has the unknown lookup type " + juce::String (lookup);
            if (lookup != 0)
            {
                // This and the other unused fields are read just to get past them.
                read (32);
                read (32);
                const auto valueBits = read (4) + 1;
                read (1);
                // Type 1 shares one short list of values between the dimensions, type 2 stores one
                // for each entry and dimension: 3 against 324 values for 81 entries of 4
                // dimensions.
                const auto values = lookup == 1 ? lookup1Values (entries, dimensions) : (std::uint64_t) entries * dimensions;
                if (! bits.skip (values * valueBits))
                    return cutShort;
            }
            books[b] = { dimensions, lookup != 0 };
        }

        // Returns a problem or an empty string. The index is tested before the book is looked at,
        // and needsValues is set by users that decode vectors instead of plain numbers.
        const auto bookIndex = [&] (std::uint32_t index, bool needsValues, const juce::String& user) -> juce::String {
            if (index >= books.size())
                return user + " names the codebook " + juce::String (index) + ", which does not exist";
            if (needsValues && ! books[index].hasValues)
                return user + " decodes vectors with the codebook " + juce::String (index) + ", which has none";
            return {};
        };

        for (auto count = read (6) + 1; count > 0; --count)
            if (read (16) != 0)
                return "its time domain transform is not 0";

        // Kept, like the residue and mapping counts, because later sections name these items by
        // index.
        const auto floorCount = read (6) + 1;
        for (std::uint32_t f = 0; f < floorCount; ++f)
        {
            const auto which = "its floor " + juce::String ((int) f);
            const auto type = read (16);
            if (type == 0)
            {
                const auto order = read (8);
                const auto rate = read (16);
                const auto barkMapSize = read (16);
                read (6);
                read (8);
                if (order == 0 || rate == 0 || barkMapSize == 0)
                    return which + " has an order, rate or bark map size of 0";
                for (auto count = read (4) + 1; count > 0; --count)
                    if (auto problem = bookIndex (read (8), true, which); problem.isNotEmpty())
                        return problem;
            }
            else if (type == 1)
            {
                std::vector<std::uint32_t> partitionClasses (read (5));
                std::uint32_t classCount = 0;
                for (auto& c : partitionClasses)
                {
                    c = read (4);
                    // One more than the highest class in use: classes 0, 2 and 1 give 3. A class
                    // that no partition uses but that lies below the highest is still stored and
                    // has to be read.
                    classCount = juce::jmax (classCount, c + 1);
                }

                std::vector<std::uint32_t> classDimensions (classCount);
                for (std::uint32_t c = 0; c < classCount; ++c)
                {
                    classDimensions[c] = read (3) + 1;
                    const auto subclasses = read (2);
                    // The class has a book of its own only when it has subclasses to choose
                    // between.
                    if (subclasses != 0)
                        if (auto problem = bookIndex (read (8), false, which); problem.isNotEmpty())
                            return problem;
                    // There are 2^subclasses books, stored as index plus one: 0 means none, 5
                    // means book 4.
                    for (std::uint32_t s = 0; s < (1u << subclasses); ++s)
                        if (const auto book = read (8); book != 0)
                            if (auto problem = bookIndex (book - 1, false, which); problem.isNotEmpty())
                                return problem;
                }

                read (2);
                const auto rangeBits = (int) read (4);
                // Both ends of the range are points that the header does not store: 7 range bits
                // give 0 and 128. They count towards the limit of 65.
                std::vector<std::uint32_t> xs { 0u, 1u << rangeBits };
                for (const auto c : partitionClasses)
                    for (std::uint32_t d = 0; d < classDimensions[c]; ++d)
                    {
                        xs.push_back (read (rangeBits));
                        // Tested after each point, so the list cannot grow past the limit first.
                        if (xs.size() > 65)
                            return which + " has more than 65 points";
                    }

                // Sorting brings equal points next to each other, which is all the order is used
                // for here.
                std::sort (xs.begin(), xs.end());
                if (std::adjacent_find (xs.begin(), xs.end()) != xs.end())
                    return which + " has two points at the same place";
            }
            else
            {
                return which + " has the unknown type " + juce::String (type);
            }
        }

        const auto residueCount = read (6) + 1;
        for (std::uint32_t r = 0; r < residueCount; ++r)
        {
            const auto which = "its residue " + juce::String ((int) r);
            if (const auto type = read (16); type > 2)
                return which + " has the unknown type " + juce::String (type);
            read (24);
            read (24);
            read (24);
            const auto classifications = read (6) + 1;
            if (auto problem = bookIndex (read (8), false, which); problem.isNotEmpty())
                return problem;

            // The book numbers come after the cascades of all classifications, so the books are
            // counted first and read afterwards.
            int stageBooks = 0;
            for (std::uint32_t c = 0; c < classifications; ++c)
            {
                // One bit per decoding stage: three low bits, then five more if the flag after
                // them is set.
                auto cascade = read (3);
                if (read (1) != 0)
                    cascade |= read (5) << 3;
                // Each round clears the lowest set bit, so it counts them: binary 101 stands for
                // two books.
                for (; cascade != 0; cascade &= cascade - 1)
                    ++stageBooks;
            }
            for (; stageBooks > 0; --stageBooks)
                if (auto problem = bookIndex (read (8), true, which); problem.isNotEmpty())
                    return problem;
        }

        const auto mappingCount = read (6) + 1;
        for (std::uint32_t m = 0; m < mappingCount; ++m)
        {
            const auto which = "its mapping " + juce::String ((int) m);
            if (read (16) != 0)
                return which + " is not of type 0";

            const auto submaps = read (1) != 0 ? read (4) + 1 : 1u;
            if (read (1) != 0)
            {
                // Two channels need 1 bit and six need 3. With one channel both numbers take 0
                // bits and read as equal, so coupling in a mono stream is refused.
                const auto fieldBits = ilog (channels - 1);
                for (auto steps = read (8) + 1; steps > 0; --steps)
                {
                    const auto magnitude = read (fieldBits);
                    const auto angle = read (fieldBits);
                    if (magnitude == angle || magnitude >= channels || angle >= channels)
                        return which + " couples channels that do not exist";
                }
            }
            if (read (2) != 0)
                return which + " has reserved bits set";
            // With a single submap the channels' choices are not stored, so reading them would
            // shift everything after.
            if (submaps > 1)
                for (std::uint32_t c = 0; c < channels; ++c)
                    if (read (4) >= submaps)
                        return which + " sends a channel to a submap that does not exist";
            for (std::uint32_t s = 0; s < submaps; ++s)
            {
                read (8);
                if (read (8) >= floorCount)
                    return which + " names a floor that does not exist";
                if (read (8) >= residueCount)
                    return which + " names a residue that does not exist";
            }
        }

        for (auto count = read (6) + 1; count > 0; --count)
        {
            read (1);
            // The second field may go unread when the first is wrong, which does no harm as the
            // function returns.
            if (read (16) != 0 || read (16) != 0)
                return "its mode has an unknown window or transform";
            if (read (8) >= mappingCount)
                return "its mode names a mapping that does not exist";
        }

        // The last field of the header; bits after it are not looked at.
        if (read (1) != 1)
            return "its Vorbis setup header has no framing bit";
    }
    catch (const CutShort&)
    {
        // Reached from whichever read ran out of data, so the message does not say which section
        // was cut.
        return cutShort;
    }

    return {};
}

bool isVorbisHeader (const std::vector<std::uint8_t>& packet, std::uint8_t type)
{
    // The size is tested first, as the comparisons after it read seven bytes.
    return packet.size() >= 7 && packet[0] == type && std::memcmp (packet.data() + 1, "vorbis", 6) == 0;
}

juce::String checkIdentification (const std::vector<std::uint8_t>& packet, std::uint32_t& channels)
{
    if (packet.size() < 30)
        return "its Vorbis identification header is cut short";

    const auto* p = packet.data();
    // Handed out for checkSetup(), which relies on the range check below for its channels - 1.
    channels = p[11];
    const auto rate = le32 (p + 12);
    // Two exponents share one byte: 0xb8 means blocks of 2^8 = 256 and 2^11 = 2048 samples.
    const auto shortBlock = p[28] & 0x0f, longBlock = p[28] >> 4;

    if (le32 (p + 7) != 0)
        return "its Vorbis version " + juce::String (le32 (p + 7)) + " is unknown";
    if (channels < 1 || channels > (std::uint32_t) SoundFileCheck::maxChannels)
        return "it has " + juce::String (channels) + (channels == 1 ? " channel" : " channels") + " (1 to "
             + juce::String (SoundFileCheck::maxChannels) + " can be played)";
    if (rate == 0)
        return "its sample rate of 0 Hz is outside 1 kHz to 768 kHz";
    if (shortBlock < 6 || longBlock > 13 || shortBlock > longBlock)
        return "its block sizes of " + juce::String (1 << shortBlock) + " and " + juce::String (1 << longBlock)
             + " samples are not 64 to 8192 with the short one first";
    if ((p[29] & 1) == 0)
        return "its Vorbis identification header has no framing bit";
    return {};
}

juce::String checkComment (const std::vector<std::uint8_t>& packet)
{
    // Starts after the common header and does not pass the end of the packet, so the subtractions
    // from the size cannot wrap.
    Bytes pos = 7;
    const auto field = [&] (std::uint32_t& value) {
        if (packet.size() - pos < 4)
            return false;
        value = le32 (packet.data() + pos);
        pos += 4;
        return true;
    };

    std::uint32_t length = 0, count = 0;
    // The length is compared with what is left and not added to the position first.
    if (! field (length) || length > packet.size() - pos)
        return "its Vorbis comment header is cut short";
    pos += length;
    if (! field (count))
        return "its Vorbis comment header is cut short";
    // The count can claim billions of comments, but each round uses up at least four bytes, so the
    // packet's size bounds the loop.
    for (; count > 0; --count)
    {
        if (! field (length) || length > packet.size() - pos)
            return "its Vorbis comment header is cut short";
        pos += length;
    }
    return {};
}

// The headers of one logical stream, packet by packet, as its pages arrive.
struct Stream
{
    // Grows across pages until the packet ends.
    std::vector<std::uint8_t> packet;
    int completePackets = 0;
    // Assumed until the first packet tells, as wantsHeaders() would otherwise turn that packet
    // away.
    bool vorbis = true;
    std::uint32_t channels = 0;

    // Takes one finished header packet; a problem when it is not sound.
    juce::String finish()
    {
        juce::String problem;
        const auto index = completePackets++;

        // A first packet of another kind is no problem; it merely takes the stream out of the
        // Vorbis checks.
        if (index == 0)
            vorbis = isVorbisHeader (packet, 1);

        if (vorbis)
        {
            static constexpr std::uint8_t types[] { 1, 3, 5 };
            // The index stays below 3 because findProblem() asks wantsHeaders() before it adds to
            // a packet.
            if (! isVorbisHeader (packet, types[index]))
                problem = "its Vorbis header " + juce::String (index + 1) + " is missing";
            else if (index == 0)
                problem = checkIdentification (packet, channels);
            else if (index == 1)
                problem = checkComment (packet);
            else
                problem = checkSetup (packet, channels);
        }

        packet.clear();
        return problem;
    }

    bool wantsHeaders() const noexcept { return completePackets < 3 && vorbis; }
};
} // namespace

juce::String OggVorbisCheck::findProblem (juce::InputStream& input)
{
    if (! input.setPosition (0))
        return "its Ogg pages cannot be read";

    // An unknown length of -1 becomes 0; the walk then sees no page and the result is that there
    // is no Vorbis stream.
    const auto size = (Bytes) juce::jmax ((juce::int64) 0, input.getTotalLength());
    std::map<std::uint32_t, Stream> streams;
    std::vector<std::uint8_t> page;
    Bytes pos = 0;
    bool anyVorbis = false;

    // Bytes after the last whole page (a page cut short, a tag some programs
    // append) are no page the decoder reads, unless a page starts in them.
    const auto pageAfter = [&] (Bytes from) {
        // Three bytes longer than a read, to make room for the end of the previous chunk.
        std::vector<std::uint8_t> chunk (65536 + 3);
        size_t kept = 0;
        // When the rest cannot be searched, it counts as holding a page, so the file is refused.
        if (! input.setPosition ((juce::int64) from))
            return true;
        for (;;)
        {
            const auto got = input.read (chunk.data() + kept, 65536);
            if (got <= 0)
                return false;
            const auto length = kept + (size_t) got;
            for (size_t i = 0; i + 4 <= length; ++i)
                if (chunk[i] == 'O' && std::memcmp (chunk.data() + i, "OggS", 4) == 0)
                    return true;
            // Carries over three bytes, so that an "OggS" split between two chunks is found.
            kept = juce::jmin ((size_t) 3, length);
            std::memmove (chunk.data(), chunk.data() + length - kept, kept);
        }
    };

    // The input stands at pos at the start of each round, since header, segment table and body are
    // read in sequence.
    while (pos < size)
    {
        page.resize (27);
        const auto wholeHeader = size - pos >= page.size() && input.read (page.data(), 27) == 27;
        const auto isPage = wholeHeader && std::memcmp (page.data(), "OggS", 4) == 0 && page[4] == 0;
        size_t headerSize = 0, bodySize = 0;

        if (isPage)
        {
            const auto numSegments = (size_t) page[26];
            page.resize (27 + numSegments);
            headerSize = page.size();
            if (input.read (page.data() + 27, (int) numSegments) == (int) numSegments)
                for (size_t i = 0; i < numSegments; ++i)
                    bodySize += page[27 + i];
            else
                headerSize = 0;
        }

        // A header size of 0 stands for no page or for a segment table that could not be read. The
        // other test finds a page that claims more bytes than the file has left.
        if (headerSize == 0 || headerSize + bodySize > size - pos)
        {
            if (pageAfter (pos + 1))
                return "something that is not an Ogg page lies at byte " + juce::String (pos) + ", before another page";
            // Leftovers without a page in them are tolerated, and the checks after the loop judge
            // what was seen so far.
            break;
        }

        page.resize (headerSize + bodySize);
        if (input.read (page.data() + headerSize, (int) bodySize) != (int) bodySize)
            return "its Ogg page at byte " + juce::String (pos) + " cannot be read";

        const auto storedCrc = le32 (page.data() + 22);
        std::array<std::uint8_t, 4> crcField {};
        std::memcpy (crcField.data(), page.data() + 22, 4);
        // The checksum was made with its own field set to 0, so it has to be checked that way.
        std::memset (page.data() + 22, 0, 4);
        if (crcStep (0, page.data(), page.size()) != storedCrc)
            return "its Ogg page at byte " + juce::String (pos) + " is damaged (its checksum is wrong)";
        // Put back before the search below, because "OggS" could also lie in or across these four
        // bytes.
        std::memcpy (page.data() + 22, crcField.data(), 4);

        // The decoder finds pages by searching for "OggS" wherever it seeks
        // to: one inside this page (its header fields included) is a page the
        // walk would never see. No occurrence can span two pages, as each
        // page begins with "OggS" and the pattern has no proper border.
        for (size_t i = 1; i + 4 <= page.size(); ++i)
            if (page[i] == 'O' && std::memcmp (page.data() + i, "OggS", 4) == 0)
                return "an Ogg page is hidden inside the page at byte " + juce::String (pos);

        const auto serial = le32 (page.data() + 14);
        const auto beginsStream = (page[5] & 0x02) != 0;
        if (pos == 0 && ! beginsStream)
            return "its first Ogg page does not begin a stream";

        if (beginsStream)
        {
            // Starting the stream afresh would throw away the headers gathered under this number.
            if (streams.count (serial) != 0)
                return "its Ogg stream " + juce::String (serial) + " begins twice";
            streams[serial] = {};
        }

        // Pages whose serial number has not begun a stream are passed over here.
        if (auto found = streams.find (serial); found != streams.end() && found->second.wantsHeaders())
        {
            auto& stream = found->second;
            auto offset = headerSize;
            // Ends once the third header is complete, as the segments after it are audio.
            for (size_t i = 0; i + 27 < headerSize && stream.wantsHeaders(); ++i)
            {
                // A packet ends with the first segment shorter than 255 bytes: 600 bytes are 255,
                // 255 and 90, and 510 bytes are 255, 255 and 0.
                const auto lacing = page[27 + i];
                stream.packet.insert (stream.packet.end(), page.begin() + (long) offset, page.begin() + (long) (offset + lacing));
                offset += lacing;
                // Tested for each segment, so a packet passes the limit by at most 255 bytes
                // before it is refused.
                if (stream.packet.size() > maxHeaderBytes)
                    return "its Vorbis headers are larger than " + juce::String ((int) (maxHeaderBytes >> 20)) + " MB";
                // When the page's last segment is a full 255 bytes, the packet stays open and goes
                // on in the next page of this stream.
                if (lacing < 255)
                    if (auto problem = stream.finish(); problem.isNotEmpty())
                        return problem;
            }
            anyVorbis = anyVorbis || stream.vorbis;
        }

        pos += page.size();
    }

    // Also catches a stream whose first packet never ended and which therefore still counts as
    // Vorbis.
    for (const auto& [serial, stream] : streams)
        if (stream.vorbis && stream.completePackets < 3)
            return "its Vorbis headers end before they are complete";

    if (! anyVorbis)
        return "it holds no Vorbis stream";
    return {};
}
} // namespace streamingsampler
