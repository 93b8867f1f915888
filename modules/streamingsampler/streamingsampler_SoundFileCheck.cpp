/*
 * Checks a sound file's structure from its raw bytes, then has a reader made for it and checks
 * what that reader reports. openReader runs walkContainer over the stream, which picks a walk by
 * the leading bytes; the walk yields either a Layout or the text of a problem. With a Layout in
 * hand the stream is rewound and passed to a reader, whose channels, bit depth, rate and length
 * checkReader compares with fixed limits, the Layout and the file size. The problem texts are
 * sentence fragments without a full stop, because warningFor places them in the middle of its
 * line.
 */
#include "streamingsampler/streamingsampler_SoundFileCheck.h"

#include "streamingsampler/streamingsampler_FlacSoundReader.h"
#include "streamingsampler/streamingsampler_OggVorbisCheck.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

namespace streamingsampler
{
namespace
{
using Bytes = std::uint64_t;

enum class Container
{
    wav,
    aiff,
    flac,
    ogg
};

// What the walk of the container learnt: its kind and, for uncompressed
// formats, how many bytes of sample data it holds.
struct Layout
{
    Container container = Container::wav;
    // Stays 0 for FLAC and Ogg, whose length checkReader bounds by the file size instead.
    Bytes sampleDataBytes = 0;
};

// The outcome of a walk: either layout is set and problem is empty, or layout is empty and problem
// says why.
struct Walk
{
    std::optional<Layout> layout;
    juce::String problem;
};

Walk refuse (const juce::String& problem)
{
    return { std::nullopt, problem };
}

// Makes a chunk id printable for a message. The id is four raw bytes without a terminator, so they
// are taken one by one, and a byte outside printable ASCII becomes a question mark.
juce::String chunkName (const std::uint8_t* id)
{
    juce::String name;

    for (int i = 0; i < 4; ++i)
        name << (id[i] >= 32 && id[i] < 127 ? juce::String::charToString ((juce::juce_wchar) id[i]) : juce::String ("?"));

    return "\"" + name + "\"";
}

// Reads the file's bytes at absolute offsets; a read that does not fit the file fails.
class ByteReader
{
public:
    // A stream that reports a negative length counts as empty, so every read from it fails.
    explicit ByteReader (juce::InputStream& s) : stream (s), size ((Bytes) juce::jmax ((juce::int64) 0, s.getTotalLength())) {}

    Bytes getSize() const noexcept { return size; }

    template <size_t n>
    bool read (Bytes offset, std::array<std::uint8_t, n>& into)
    {
        // Subtracting after the first test cannot wrap, whereas offset + n could. With size 100
        // and offset 95, an 8-byte read fails because 5 bytes are left.
        if (offset > size || size - offset < n || ! stream.setPosition ((juce::int64) offset))
            return false;

        return stream.read (into.data(), (int) n) == (int) n;
    }

private:
    juce::InputStream& stream;
    const Bytes size;
};

// Each byte is widened before its shift, as a plain int would overflow when a byte of 128 or more
// moves up by 24 bits.
std::uint32_t le32 (const std::uint8_t* p) { return (std::uint32_t) p[0] | (std::uint32_t) p[1] << 8 | (std::uint32_t) p[2] << 16 | (std::uint32_t) p[3] << 24; }
std::uint64_t le64 (const std::uint8_t* p) { return (std::uint64_t) le32 (p) | (std::uint64_t) le32 (p + 4) << 32; }
std::uint32_t be32 (const std::uint8_t* p) { return (std::uint32_t) p[0] << 24 | (std::uint32_t) p[1] << 16 | (std::uint32_t) p[2] << 8 | (std::uint32_t) p[3]; }
std::uint32_t be24 (const std::uint8_t* p) { return (std::uint32_t) p[0] << 16 | (std::uint32_t) p[1] << 8 | (std::uint32_t) p[2]; }

// Compares four bytes exactly, so shorter ids such as "ID3" need a memcmp of their own.
bool is (const std::uint8_t* p, const char* id)
{
    return std::memcmp (p, id, 4) == 0;
}

// Walks the chunks of a RIFF/RF64 (little-endian sizes) or FORM (big-endian)
// container between first and end. Each chunk must end inside the container;
// a final pad byte may be missing. Lists hold chunks of their own, which must
// end inside the list.
template <typename OnChunk>
juce::String walkChunks (ByteReader& bytes, Bytes first, Bytes end, bool bigEndian, OnChunk&& onChunk)
{
    // Each pass moves on by at least the 8 header bytes, so even a run of zero-length chunks comes
    // to an end.
    auto pos = first;

    while (pos < end)
    {
        // A few bytes too few for a chunk are padding that no reader acts on.
        if (end - pos < 8)
            break;

        std::array<std::uint8_t, 8> header {};

        if (! bytes.read (pos, header))
            return "the chunk header at byte " + juce::String (pos) + " runs past the end of the file";

        const std::uint8_t* id = header.data();
        auto length = (Bytes) (bigEndian ? be32 (header.data() + 4) : le32 (header.data() + 4));
        const auto body = pos + 8;

        // The callback runs before the length is checked, because it may replace the length with
        // the real one. Callbacks therefore see a length that may still be too large.
        if (auto replaced = onChunk (id, body, length); replaced.has_value())
            length = *replaced;

        // body cannot lie past end, since at least 8 bytes were left above, so this subtraction
        // does not wrap even for a huge 64-bit length.
        if (length > end - body)
            return "its " + chunkName (id) + " chunk at byte " + juce::String (pos) + " claims " + juce::String (length)
                 + " bytes, more than the file holds";

        // Chunks start at even distances: one of 5 bytes at byte 12 has its body at 20 and its
        // successor at 26, after one pad byte.
        pos = body + length + (length & 1);

        if (pos == end + 1)
            pos = end;
    }

    return {};
}

// Checks the chunks inside a list. The first four bytes of the body are the list's type, so the
// walk starts after them, and a body too short for a type has no chunks to check. Lists inside the
// list are measured but not entered.
juce::String checkSubChunks (ByteReader& bytes, Bytes body, Bytes length, bool bigEndian)
{
    if (length < 4)
        return {};

    return walkChunks (bytes, body + 4, body + length, bigEndian,
                       [] (const std::uint8_t*, Bytes, Bytes) { return std::optional<Bytes>(); });
}

juce::String channelCount (juce::int64 channels)
{
    return juce::String (channels) + (channels == 1 ? " channel" : " channels");
}

juce::String channelProblem (unsigned int channels)
{
    return "it has " + channelCount (channels) + " (1 to " + juce::String (SoundFileCheck::maxChannels) + " can be played)";
}

// Reads the 16-bit channel count at offset and keeps the first problem found.
void checkChannelField (ByteReader& bytes, Bytes offset, bool bigEndian, juce::String& problem)
{
    std::array<std::uint8_t, 2> field {};

    // A field that cannot be read sets no problem here; the chunk's size and presence are judged
    // by the walk and by finishChunkWalk.
    if (problem.isNotEmpty() || ! bytes.read (offset, field))
        return;

    const auto channels = bigEndian ? (unsigned int) (field[0] << 8 | field[1]) : (unsigned int) (field[1] << 8 | field[0]);

    if (channels < 1 || channels > (unsigned int) SoundFileCheck::maxChannels)
        problem = channelProblem (channels);
}

// A container whose size runs past the end of the file (a final pad byte may be missing).
juce::String containerSizeProblem (const char* name, Bytes end, Bytes size)
{
    // end includes the 8 bytes before the counted part. In a file of 100 bytes a stated size of 93
    // gives end 101 and passes as a missing pad byte; 94 gives 102 and is refused.
    if (end <= size + 1)
        return {};

    return "its " + juce::String (name) + " size of " + juce::String (end - 8) + " bytes is more than the file's "
         + juce::String (size) + " bytes hold";
}

// The outcome of a chunk walk: the walk's own problem first, then one found in
// a chunk's fields, then a chunk the format cannot do without.
Walk finishChunkWalk (const juce::String& problem, const juce::String& fieldProblem,
                      std::initializer_list<std::pair<bool, const char*>> required, Layout layout)
{
    // Size problems come first because a field read from a chunk that does not fit the file says
    // little about the real fault.
    if (problem.isNotEmpty())
        return refuse (problem);
    if (fieldProblem.isNotEmpty())
        return refuse (fieldProblem);

    for (const auto& [present, name] : required)
        if (! present)
            return refuse ("it has no \"" + juce::String (name) + "\" chunk");

    return { layout, {} };
}

Walk walkWav (ByteReader& bytes, const std::array<std::uint8_t, 12>& head)
{
    if (! is (head.data() + 8, "WAVE"))
        return refuse ("it is not a WAVE file");

    const auto rf64 = is (head.data(), "RF64");
    const auto size = bytes.getSize();
    // The stated size leaves out the id and the size field itself, hence the 8. Widening to 64
    // bits first keeps a size near 4 GB from wrapping.
    Bytes end = 8 + (Bytes) le32 (head.data() + 4);
    Bytes dataSize64 = 0;

    if (rf64)
    {
        std::array<std::uint8_t, 28> ds64 {};

        // The "ds64" chunk must come directly after the 12-byte head. The 28 bytes are its 8-byte
        // header and the 20 bytes of body it must at least have, with the RIFF size at 8 and the
        // data size at 16.
        if (! bytes.read (12, ds64) || ! is (ds64.data(), "ds64") || le32 (ds64.data() + 4) < 20)
            return refuse ("its RF64 header has no \"ds64\" chunk");

        const auto riffSize = le64 (ds64.data() + 8);
        dataSize64 = le64 (ds64.data() + 16);

        // Must come before the addition below: a size close to the 64-bit limit would wrap to a
        // small end and pass the later check.
        if (riffSize > size)
            return refuse ("its RF64 size of " + juce::String (riffSize) + " bytes is more than the file holds");

        end = 8 + riffSize;
    }

    if (auto problem = containerSizeProblem ("RIFF", end, size); problem.isNotEmpty())
        return refuse (problem);

    // end may still be one past the file when the pad byte is missing, so it is cut back before
    // the walk.
    end = juce::jmin (end, size);

    bool hasFormat = false, hasData = false;
    Bytes dataBytes = 0;
    juce::String fieldProblem;

    const auto problem = walkChunks (bytes, 12, end, false, [&] (const std::uint8_t* id, Bytes body, Bytes length) -> std::optional<Bytes> {
        if (is (id, "fmt "))
        {
            // A "fmt " chunk under 16 bytes does not count as present, but a later short one does
            // not undo an earlier good one.
            hasFormat = hasFormat || length >= 16;
            // The channel count follows the 2-byte format tag.
            checkChannelField (bytes, body + 2, false, fieldProblem);
        }
        else if (is (id, "data"))
        {
            hasData = true;
            // As the reader does: an RF64 file's data size is the one in its "ds64" chunk.
            dataBytes = rf64 && dataSize64 > 0 ? dataSize64 : length;
            // Handing back the size lets walkChunks check it against the container and step over
            // the whole data, where an RF64 file's 32-bit field may hold just a placeholder.
            return dataBytes;
        }
        else if (is (id, "LIST") && fieldProblem.isEmpty() && length <= end - body)
        {
            // The length test in the condition is needed because walkChunks has not checked it
            // yet; a list that is too long is left for walkChunks to report.
            fieldProblem = checkSubChunks (bytes, body, length, false);
        }

        // Keeps the length from the chunk header. A field problem does not stop the walk, so a
        // size problem further on is still found and takes precedence.
        return std::nullopt;
    });

    return finishChunkWalk (problem, fieldProblem, { { hasFormat, "fmt " }, { hasData, "data" } },
                            Layout { Container::wav, dataBytes });
}

Walk walkAiff (ByteReader& bytes, const std::array<std::uint8_t, 12>& head)
{
    if (! is (head.data() + 8, "AIFF") && ! is (head.data() + 8, "AIFC"))
        return refuse ("it is not an AIFF file");

    const auto size = bytes.getSize();
    const Bytes end = 8 + (Bytes) be32 (head.data() + 4);

    if (auto problem = containerSizeProblem ("FORM", end, size); problem.isNotEmpty())
        return refuse (problem);

    bool hasCommon = false, hasData = false;
    Bytes dataBytes = 0;
    juce::String fieldProblem;

    const auto problem = walkChunks (bytes, 12, juce::jmin (end, size), true, [&] (const std::uint8_t* id, Bytes body, Bytes length) -> std::optional<Bytes> {
        if (is (id, "COMM"))
        {
            // 18 bytes hold the channel count (2), frame count (4), bits a sample (2) and the
            // 10-byte sample rate.
            hasCommon = hasCommon || length >= 18;
            checkChannelField (bytes, body, true, fieldProblem);

            // The reader divides by the frame size it derives from these bits.
            std::array<std::uint8_t, 8> common {};
            if (fieldProblem.isEmpty() && bytes.read (body, common) && common[6] == 0 && common[7] == 0)
                fieldProblem = "0 bits a sample is not a depth its format allows";
        }
        else if (is (id, "SSND") && fieldProblem.isEmpty())
        {
            // Skipped once a field problem is known, which leaves hasData false; that does no
            // harm, as finishChunkWalk reports the field problem before a missing chunk.
            hasData = true;
            std::array<std::uint8_t, 4> offset {};

            // The body opens with a 4-byte offset and a 4-byte block size. A length of 108 with
            // offset 4 leaves 96 bytes of samples; testing for 8 first keeps the subtraction from
            // wrapping.
            if (length < 8 || ! bytes.read (body, offset) || be32 (offset.data()) > length - 8)
                fieldProblem = "its \"SSND\" chunk's data offset lies outside the chunk";
            else
                dataBytes = length - 8 - be32 (offset.data());
        }

        return std::nullopt;
    });

    return finishChunkWalk (problem, fieldProblem, { { hasCommon, "COMM" }, { hasData, "SSND" } },
                            Layout { Container::aiff, dataBytes });
}

Walk walkFlac (ByteReader& bytes, const std::array<std::uint8_t, 12>& head)
{
    Bytes pos = 0;

    if (std::memcmp (head.data(), "ID3", 3) == 0)
    {
        // An ID3v2 tag before the stream, as some taggers write: sizes are 7 bits a byte.
        const auto tagSize = (Bytes) (head[6] & 0x7f) << 21 | (Bytes) (head[7] & 0x7f) << 14
                           | (Bytes) (head[8] & 0x7f) << 7 | (Bytes) (head[9] & 0x7f);
        // The tag's size leaves out its 10-byte header and, when flag 0x10 is set, a 10-byte
        // footer. Size bytes 0, 0, 2, 1 give 257, so without a footer the stream starts at byte
        // 267.
        pos = 10 + tagSize + ((head[5] & 0x10) != 0 ? 10 : 0);
    }

    std::array<std::uint8_t, 4> marker {};

    if (! bytes.read (pos, marker) || ! is (marker.data(), "fLaC"))
        return refuse ("it is not a FLAC stream");

    pos += 4;

    int channels = 0, bitsPerSample = 0;
    std::uint32_t sampleRate = 0;
    bool last = false;

    // Runs until a block carries the last-block flag. Each pass advances by at least 4 bytes and a
    // header past the end is refused, so the loop ends even if no block is flagged.
    for (int block = 0; ! last; ++block)
    {
        std::array<std::uint8_t, 4> header {};

        if (! bytes.read (pos, header))
            return refuse ("its metadata block header at byte " + juce::String (pos) + " runs past the end of the file");

        last = (header[0] & 0x80) != 0;
        const auto type = header[0] & 0x7f;
        const auto length = (Bytes) be24 (header.data() + 1);

        // The header was read in full, so pos + 4 is within the file and the subtraction cannot
        // wrap.
        if (length > bytes.getSize() - pos - 4)
            return refuse ("its metadata block at byte " + juce::String (pos) + " claims " + juce::String (length)
                           + " bytes, more than the file holds");

        if (block == 0)
        {
            std::array<std::uint8_t, 18> info {};

            if (type != 0 || length < 34 || ! bytes.read (pos + 4, info))
                return refuse ("it does not start with its stream info");

            // The rate takes 20 bits, then channels minus one 3 bits and depth minus one 5 bits.
            // Bytes 0x0A, 0xC4, 0x42, 0xF0 give 0xAC44 = 44100 Hz, 2 channels and 16 bits.
            sampleRate = (std::uint32_t) info[10] << 12 | (std::uint32_t) info[11] << 4 | (std::uint32_t) info[12] >> 4;
            channels = ((info[12] >> 1) & 0x07) + 1;
            bitsPerSample = (((info[12] & 0x01) << 4) | (info[13] >> 4)) + 1;
        }
        else if (type == 127)
        {
            return refuse ("its metadata block at byte " + juce::String (pos) + " has the invalid type 127");
        }

        pos += 4 + length;
    }

    std::array<std::uint8_t, 4> frame {};

    if (! bytes.read (pos, frame))
        return refuse ("it has no audio frames");

    // The lowest bit of the second byte tells fixed from variable block sizes, so both 0xf8 and
    // 0xf9 are accepted.
    if (frame[0] != 0xff || (frame[1] & 0xfe) != 0xf8)
        return refuse ("no frame header follows its metadata");

    const auto assignment = frame[3] >> 4;

    if (assignment > 10)
        return refuse ("its first frame has the reserved channel assignment " + juce::String (assignment));

    // Codes 0 to 7 mean one to eight separate channels; 8 to 10 are the ways of coding a stereo
    // pair, so they mean two.
    const auto frameChannels = assignment < 8 ? assignment + 1 : 2;

    if (frameChannels != channels)
        return refuse ("its stream info says " + channelCount (channels) + " but its first frame holds "
                       + juce::String (frameChannels));

    // Indexed by the frame's 3-bit depth code. 0 defers to the stream info and passes, -1 marks
    // the reserved code and is refused; a fourth byte of 0x18 has code 4, so 16 bits.
    static constexpr std::array<int, 8> sizes { 0, 8, 12, -1, 16, 20, 24, 32 };
    const auto frameBits = sizes[(size_t) ((frame[3] >> 1) & 0x07)];

    if (frameBits < 0 || (frameBits > 0 && frameBits != bitsPerSample))
        return refuse ("its stream info says " + juce::String (bitsPerSample) + " bits a sample but its first frame does not");

    // Indexed by the frame's rate code, so 9 must match 44100 Hz. Code 0 defers to the stream
    // info, and 12 to 14 put the rate elsewhere in the header and are not compared; 15 is invalid.
    static constexpr std::array<std::uint32_t, 12> rates { 0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000 };
    const auto rateCode = frame[2] & 0x0f;

    if (rateCode == 15 || (rateCode >= 1 && rateCode <= 11 && rates[(size_t) rateCode] != sampleRate))
        return refuse ("its stream info says " + juce::String (sampleRate) + " Hz but its first frame does not");

    return { Layout { Container::flac, 0 }, {} };
}

Walk walkContainer (juce::InputStream& stream)
{
    ByteReader bytes (stream);
    std::array<std::uint8_t, 12> head {};

    if (! bytes.read (0, head))
        return refuse ("it is too short to be a sound file");

    if (is (head.data(), "RIFF") || is (head.data(), "RF64"))
        return walkWav (bytes, head);
    if (is (head.data(), "FORM"))
        return walkAiff (bytes, head);
    // A leading ID3 tag leads here whatever follows it, so a tagged file of another kind is
    // refused as not being a FLAC stream.
    if (is (head.data(), "fLaC") || std::memcmp (head.data(), "ID3", 3) == 0)
        return walkFlac (bytes, head);
    if (is (head.data(), "OggS"))
    {
        if (auto problem = OggVorbisCheck::findProblem (stream); problem.isNotEmpty())
            return refuse (problem);
        return { Layout { Container::ogg, 0 }, {} };
    }

    return refuse ("its contents are not WAV, AIFF, FLAC or Ogg Vorbis");
}

bool bitDepthAllowed (Container container, const juce::AudioFormatReader& reader)
{
    const auto bits = (int) reader.bitsPerSample;

    switch (container)
    {
        case Container::wav:
        case Container::aiff:
            return reader.usesFloatingPointData ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
        case Container::flac:
            return bits >= 4 && bits <= 32;
        case Container::ogg:
            return bits >= 1 && bits <= 32;
    }

    return false;
}

// Checks the reader's own figures in an order that matters: channels and bit depth are known to be
// at least 1 before the frame size built from them is used as a divisor.
juce::String checkReader (const juce::AudioFormatReader& reader, const Layout& layout, Bytes fileSize)
{
    const auto channels = (juce::int64) (int) reader.numChannels;

    if (channels < 1 || channels > SoundFileCheck::maxChannels)
        return channelProblem (reader.numChannels);

    if (! bitDepthAllowed (layout.container, reader))
        return juce::String ((juce::uint32) reader.bitsPerSample) + " bits a sample is not a depth its format allows";

    // Written as a negated range so that a NaN rate, for which both comparisons are false, is
    // refused too.
    if (! (reader.sampleRate >= SoundFileCheck::minSampleRate && reader.sampleRate <= SoundFileCheck::maxSampleRate))
    {
        // Whole rates are printed without decimals; the bound keeps the conversion to a 64-bit
        // integer within range.
        const auto whole = std::abs (reader.sampleRate) < 1.0e15 && reader.sampleRate == std::floor (reader.sampleRate);
        return "its sample rate of " + (whole ? juce::String ((juce::int64) reader.sampleRate) : juce::String (reader.sampleRate))
             + " Hz is outside 1 kHz to 768 kHz";
    }

    const auto length = reader.lengthInSamples;

    if (length < 1)
        return "its length of " + juce::String (length) + " frames is not a sound";

    // Uncompressed frames take their full size in the data; no compressed
    // frame (FLAC, Vorbis) takes less than a byte for a whole 65536-frame block.
    const auto bytesPerFrame = (Bytes) channels * (Bytes) ((reader.bitsPerSample + 7) / 8);
    const auto compressed = layout.container == Container::flac || layout.container == Container::ogg;
    // Stereo at 24 bits takes 6 bytes a frame, so 600 bytes of data hold 100 frames. A compressed
    // file of 1000 bytes is allowed up to 65,536,000.
    const auto capacity = compressed ? fileSize * 65536 : layout.sampleDataBytes / bytesPerFrame;

    if ((Bytes) length > capacity)
        return "its length of " + juce::String (length) + " frames is more than its " + juce::String (fileSize)
             + " bytes can hold";

    return {};
}
} // namespace

SoundFileCheck::Result SoundFileCheck::openReader (const juce::File& file, juce::AudioFormat* format)
{
    if (format == nullptr || file.getFullPathName().isEmpty())
        return {};

    // A file that cannot be opened gives a null stream, which the other overload answers with an
    // empty Result.
    return openReader (file.createInputStream(), format);
}

SoundFileCheck::Result SoundFileCheck::openReader (std::unique_ptr<juce::InputStream> stream, juce::AudioFormat* format)
{
    if (format == nullptr || stream == nullptr)
        return {};

    // The walk jumps from header to header: buffered, a file of many small
    // chunks costs no more than one read of it.
    const auto walk = [&] {
        // The buffer does not own the stream (false), which must outlive it to be given to the
        // reader.
        juce::BufferedInputStream buffered (stream.get(), 8192, false);
        return walkContainer (buffered);
    }();

    if (! walk.layout.has_value())
        return { nullptr, walk.problem };

    // Taken now because the stream is released to the reader before checkReader needs its size.
    const auto fileSize = (Bytes) juce::jmax ((juce::int64) 0, stream->getTotalLength());

    // The walk left the position somewhere in the file, while readers parse from the start.
    if (! stream->setPosition (0))
        return {};

    std::unique_ptr<juce::AudioFormatReader> reader;

    // Both must hold: contents that are FLAC but come with another format go to that format, which
    // may not recognise them.
    if (walk.layout->container == Container::flac && dynamic_cast<juce::FlacAudioFormat*> (format) != nullptr)
    {
        auto flac = std::make_unique<FlacSoundReader> (stream.release());

        // If it did not open, the reader is deleted at the end of this block and the Result stays
        // empty, without a problem.
        if (flac->isOpen())
            reader = std::move (flac);
    }
    else
    {
        // The format deletes the stream when it cannot read it.
        reader.reset (format->createReaderFor (stream.release(), true));
    }

    if (reader == nullptr)
        return {};

    // On refusal the reader is destroyed on return, so a caller gets a reader or a reason but not
    // both.
    if (auto problem = checkReader (*reader, *walk.layout, fileSize); problem.isNotEmpty())
        return { nullptr, problem };

    return { std::move (reader), {} };
}

// Does the full work of openReader and drops the reader, so it costs as much as opening. Empty
// does not prove the file playable: it may be missing or unrecognised.
juce::String SoundFileCheck::findProblem (const juce::File& file, juce::AudioFormat* format)
{
    return openReader (file, format).problem;
}

juce::String SoundFileCheck::warningFor (const juce::File& file, const juce::String& problem)
{
    return "The sound file '" + file.getFullPathName() + "' cannot be used: " + problem + ".";
}
} // namespace streamingsampler
