/*
 * Proves that damaged sound files are refused with a stated reason, and that valid ones still load
 * and play as JUCE's reader decodes them. Most bad inputs start as a small valid file, read back
 * as bytes and patched at a known offset, then judged by SoundFileCheck from a file or a memory
 * stream. Ogg patches normally get fresh page checksums, so that the patched field is what gets
 * judged and not the checksum. Playback goes through a sound and one voice whose loader thread is
 * not started, so the ring must be filled by hand before a block is rendered.
 */
#include "korvane_SamplerTestSupport.h"
#include "streamingsampler/streamingsampler_SoundFileCheck.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace korvane::test;
using streamingsampler::SoundFileCheck;

namespace
{
// playLeft runs its voice at this rate, so a file must have the same rate for its frames to come
// out unchanged there.
constexpr double rate = 44100.0;

juce::File badSoundFile (const std::string& name)
{
    return juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-sound-files").getChildFile (name);
}

// Looks at the extension alone, so the file need not exist; the fuzz tests pass made-up paths. The
// result is null when no registered format has that extension.
juce::AudioFormat* formatFor (const juce::File& file)
{
    // The manager owns the format objects it returns, so it is static: a local one would leave
    // callers with a dangling pointer.
    static const auto formats = makeBasicFormatManager();
    return formats->findFormatForFileExtension (file.getFileExtension());
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

// An earlier file of the same name is replaced. JUCE deletes the target instead of writing when
// there are no bytes, so an empty block leaves no file at all.
juce::File writeBytes (const juce::String& name, const juce::MemoryBlock& bytes)
{
    auto file = testAudioFolder().getChildFile (name);
    file.replaceWithData (bytes.getData(), bytes.getSize());
    return file;
}

// Overwrites four bytes in place, lowest byte first as RIFF sizes are stored: 0x12345678 becomes
// 78 56 34 12. MemoryBlock does not check the index, so at + 4 must not exceed the block's size.
void putLE32 (juce::MemoryBlock& b, size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + (size_t) i] = (char) (v >> (8 * i));
}

// The same with the highest byte first, as AIFF stores its numbers: 0x12345678 becomes 12 34 56
// 78.
void putBE32 (juce::MemoryBlock& b, size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + (size_t) i] = (char) (v >> (8 * (3 - i)));
}

// The byte offsets of the Ogg pages of b, in order, as far as they are whole.
std::vector<size_t> oggPages (const juce::MemoryBlock& b)
{
    std::vector<size_t> pages;
    const auto* bytes = static_cast<const std::uint8_t*> (b.getData());
    // A page starts with 27 fixed bytes, so fewer than that left over cannot be a page. The walk
    // also ends at the first bytes that are not the page marker, so whatever follows a gap is not
    // listed.
    for (size_t pos = 0; pos + 27 <= b.getSize() && std::memcmp (bytes + pos, "OggS", 4) == 0;)
    {
        // Byte 26 counts the segments. That many length bytes follow the fixed header, and the
        // page body is as long as their sum: two segments of 255 and 10 bytes make a page of 27 +
        // 2 + 265 = 294 bytes.
        const auto segments = (size_t) bytes[pos + 26];
        if (pos + 27 + segments > b.getSize())
            break;
        auto size = 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            size += bytes[pos + 27 + i];
        // A page cut off by the end of the block is left out, so callers can index through to the
        // end of every page they are given.
        if (pos + size > b.getSize())
            break;
        pages.push_back (pos);
        pos += size;
    }
    return pages;
}

// Writes the right checksum into every whole page, as a crafted file would have.
void mendOggChecksums (juce::MemoryBlock& b)
{
    auto* bytes = static_cast<std::uint8_t*> (b.getData());
    const auto pages = oggPages (b);
    for (size_t p = 0; p < pages.size(); ++p)
    {
        const auto pos = pages[p];
        // Pages in the list lie back to back, so a page ends where the next begins. The last one
        // has its size worked out again, because bytes that form no whole page may follow it and
        // must not enter its checksum.
        const auto end = p + 1 < pages.size() ? pages[p + 1] : [&] {
            auto size = 27 + (size_t) bytes[pos + 26];
            for (size_t i = 0; i < bytes[pos + 26]; ++i)
                size += bytes[pos + 27 + i];
            return pos + size;
        }();
        // The checksum is defined over the page with its own field set to zero, so the old value
        // has to go before the sum starts.
        std::memset (bytes + pos + 22, 0, 4);
        std::uint32_t crc = 0;
        for (auto i = pos; i < end; ++i)
        {
            // Ogg's CRC-32 takes the highest bit first, starts from zero and has no final
            // inversion, so the usual zlib-style CRC routine would give other values.
            crc ^= (std::uint32_t) bytes[i] << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        }
        // The field is stored lowest byte first, although the sum itself runs from the highest
        // bit.
        for (int i = 0; i < 4; ++i)
            bytes[pos + 22 + (size_t) i] = (std::uint8_t) (crc >> (8 * i));
    }
}

// Returns the block's size when the text does not occur, so callers compare the result with
// getSize() before they rely on it.
size_t find (const juce::MemoryBlock& b, const std::string& text)
{
    const auto* begin = static_cast<const char*> (b.getData());
    return (size_t) (std::search (begin, begin + b.getSize(), text.begin(), text.end()) - begin);
}

// Plays a loaded sound from its start through one voice whose ring is filled
// before every block.
std::vector<float> playLeft (const StreamingSamplerSound::Ptr& sound, int numSamples, float velocity = 1.0f)
{
    // No thread runs behind this loader: without the fill() before each block, the voice would run
    // out of frames after its preload.
    ManualLoader loader;
    StreamingSamplerVoice voice (0, loader.manager);
    voice.setCurrentPlaybackSampleRate (rate);
    // The root key at the centre pitch wheel position plays the sound untransposed, which the
    // frame-exact comparisons depend on.
    voice.startNote (sound->rootKey, velocity, sound.get(), 8192);

    std::vector<float> left;
    juce::AudioBuffer<float> buffer (2, 512);

    for (int done = 0; done < numSamples; done += 512)
    {
        loader.fill();
        buffer.clear();
        // The last block may be short: 3000 samples are rendered as five blocks of 512 and one of
        // 440. The buffer is cleared each time, so samples after the sound's end come back as
        // zeros.
        const auto n = juce::jmin (512, numSamples - done);
        voice.renderNextBlock (buffer, 0, n);
        left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
    }

    return left;
}

struct BadFile
{
    std::string name;
    std::string reason; // a part of the reason given
};

// Some reasons follow from the header arithmetic. A RIFF size leaves out the first 8 bytes of the
// file, so 52896 needs 52904 bytes and does not fit into 52900. The frame count -2147482848 is 800
// with the top bit of a signed 32-bit number set. Changing the wording of a message in
// SoundFileCheck means changing it here too.
const std::vector<BadFile> badFiles {
    { "wav-channels-0x8000.wav", "it has 32768 channels (1 to 64 can be played)" },
    { "wav-channels-0xffff-16bit.wav", "it has 65535 channels" },
    { "aiff-channels-0x8000.aiff", "it has 32768 channels" },
    { "wav-channels-5761-hang.wav", "its \"data\" chunk at byte 36 claims 57610 bytes, more than the file holds" },
    { "aiff-channels-16386-hang.aiff", "it has 16386 channels" },
    { "aiff-negative-frame-count.aiff", "its length of -2147482848 frames is not a sound" },
    { "flac-streaminfo-3-channels-mono-frames.flac", "its metadata block at byte 42 claims 6440601 bytes, more than the file holds" },
    { "aiff-zero-bits.aiff", "0 bits a sample is not a depth its format allows" },
    { "wav-bext-length-0x80000000.wav", "its RIFF size of 16896 bytes is more than the file's 16893 bytes hold" },
    { "wav-bext-length-1.6GB-slow.wav", "its RIFF size of 52896 bytes is more than the file's 52900 bytes hold" },
    { "wav-channels-2880-big-preload.wav", "its \"data\" chunk at byte 36 claims 69120000 bytes" },
    // Both made the Vorbis decoder divide by zero while the sampler loaded them.
    { "sampler-vorbis-res2-sigfpe-min.ogg", "its codebook 31's code lengths do not make a complete code" },
    { "sampler-vorbis-readfloat-crash.ogg", "its codebook 27's code lengths do not make a complete code" },
};
} // namespace

TEST (BadSoundFiles, EachIsRefusedByTheSoundAndNeverStartsAVoice)
{
    for (const auto& bad : badFiles)
    {
        SCOPED_TRACE (bad.name);
        const auto file = badSoundFile (bad.name);
        ASSERT_TRUE (file.existsAsFile());

        // The check is asked directly first, so its answer can be compared with what the sound
        // reports after going through load().
        const auto problem = SoundFileCheck::findProblem (file, formatFor (file));
        EXPECT_NE (problem.indexOf (juce::String (bad.reason)), -1) << problem;

        const auto sound = makeLoadedSound (file);
        EXPECT_FALSE (sound->isLoaded());
        EXPECT_EQ (sound->getLoadProblem(), problem);
        EXPECT_EQ (sound->lengthInSamples, 0);
        // A refused file must not influence how much memory is taken: the buffer keeps the default
        // total size, whatever channel count the header claims.
        EXPECT_EQ (sound->preloadBuffer.getNumChannels() * (size_t) sound->preloadBuffer.getNumSamples(),
                   (size_t) StreamingSamplerSound::defaultPreloadSize);
        EXPECT_EQ (sound->createReader(), nullptr);
        // The warning is the bare problem wrapped in the file's path and a full stop, so a problem
        // text must read well after a colon and carry no full stop of its own.
        EXPECT_EQ (SoundFileCheck::warningFor (file, problem),
                   "The sound file '" + file.getFullPathName() + "' cannot be used: " + problem + ".");

        ManualLoader loader;
        StreamingSamplerVoice voice (0, loader.manager);
        voice.setCurrentPlaybackSampleRate (rate);
        voice.startNote (63, 1.0f, sound.get(), 8192);
        // No loader pass has run here, so it is startNote itself that must turn the unloaded sound
        // down.
        EXPECT_FALSE (voice.isVoiceActive());
    }
}

TEST (BadSoundFiles, BrokenContainersAndReportsAreRefused)
{
    const auto base = bytesOf (makeTestAudioFile ("check-base", TestAudioFormat::wav16, 1000, 2, rate, frameIndexGenerator()));
    const auto aiff = bytesOf (makeTestAudioFile ("check-base", TestAudioFormat::aiff16, 1000, 2, rate, frameIndexGenerator()));
    const auto flac = bytesOf (makeTestAudioFile ("check-base", TestAudioFormat::flac16, 1000, 2, rate, frameIndexGenerator()));
    const auto ogg = bytesOf (makeTestAudioFile ("check-base", TestAudioFormat::ogg, 20000, 2, rate, frameIndexGenerator()));
    // Works on a copy of the valid stream and mends the checksums after the patch. In the other
    // order every one of these cases would be refused for a wrong checksum, and the intended
    // reason would not show.
    const auto oggPatched = [&] (size_t at, std::initializer_list<std::uint8_t> values) {
        auto b = ogg;
        for (auto v : values)
            b[at++] = (char) v;
        mendOggChecksums (b);
        return b;
    };
    // Both offsets point at a packet's type byte, followed by "vorbis", 7 bytes in all. In the
    // identification header the channel count is then at +11, the sample rate at +12 and the two
    // block sizes at +28. In the setup header the first codebook starts at +8 with its sync
    // pattern, and its dimensions are at +11.
    const auto identification = find (ogg, "\x01vorbis"), setup = find (ogg, "\x05vorbis");
    const auto audioPage = oggPages (ogg).back();
    // A failed search returns the block's size, and the patches below would then write past the
    // end.
    ASSERT_LT (setup, ogg.getSize());
    // JUCE's writer puts a "JUNK" chunk before the "fmt " chunk.
    const auto* begin = static_cast<const char*> (base.getData());
    const auto fmt = (size_t) (std::search (begin, begin + base.getSize(), "fmt ", "fmt " + 4) - begin);
    // The "fmt " chunk is 8 bytes of header and 16 of content. Counted from its start, the channel
    // count is at +10, the sample rate at +12 and the bits a sample at +22.
    const auto data = fmt + 24;
    ASSERT_EQ (fmt, 72u);
    // 1000 frames of two 16-bit channels are 4000 bytes, so the file is 96 + 8 + 4000 = 4104 bytes
    // long. The "bext" case below expects its appended chunk at exactly that byte.
    ASSERT_EQ (base.getSize(), data + 8 + 4000);

    // A "bext" chunk of the given claimed length after the data, with a RIFF size that counts it.
    const auto withChunk = [&] (std::uint32_t claimed, std::uint32_t real) {
        auto b = base;
        b.append ("bext", 4);
        const char length[4] = { (char) claimed, (char) (claimed >> 8), (char) (claimed >> 16), (char) (claimed >> 24) };
        b.append (length, 4);
        juce::MemoryBlock body (real, true);
        b.append (body.getData(), real);
        // The RIFF size is kept right on purpose, so the chunk's claim is the one thing wrong:
        // with 100 real bytes the file has 4212 bytes and the RIFF size is 4204.
        putLE32 (b, 4, (std::uint32_t) b.getSize() - 8);
        return b;
    };
    // Takes the block by value, so the valid original stays intact for the next case. No checksum
    // is mended here, which the checksum.ogg case needs.
    const auto patched = [] (juce::MemoryBlock b, size_t at, std::initializer_list<std::uint8_t> values) {
        for (auto v : values)
            b[at++] = (char) v;
        return b;
    };

    struct Case
    {
        std::string name;
        juce::MemoryBlock bytes;
        std::string reason;
    };
    // The block sizes byte 0xb5 holds two powers of two, 2^5 = 32 and 2^11 = 2048. In the AIFF
    // file, byte 46 is the sound chunk's data offset, after 12 bytes of form header, 26 of "COMM"
    // and the chunk's own 8. A FORM size equal to the whole file is 8 too many. In the FLAC file,
    // bytes 5 to 7 are the first metadata block's length, and clearing bits 1 to 3 of byte 20
    // turns the channel count into 1, since it is stored less one.
    const std::vector<Case> cases {
        { "chunk.wav", withChunk (2000, 100), "its \"bext\" chunk at byte 4104 claims 2000 bytes, more than the file holds" },
        { "no-format.wav", patched (base, fmt, { 'x', 'x', 'x', 'x' }), "it has no \"fmt \" chunk" },
        { "65-channels.wav", patched (base, fmt + 10, { 65, 0 }), "it has 65 channels" },
        { "0-channels.wav", patched (base, fmt + 10, { 0, 0 }), "it has 0 channels" },
        { "12-bits.wav", patched (base, fmt + 22, { 12, 0 }), "12 bits a sample is not a depth its format allows" },
        { "500-hz.wav", patched (base, fmt + 12, { 0xf4, 0x01, 0, 0 }), "its sample rate of 500 Hz is outside 1 kHz to 768 kHz" },
        { "1-mhz.wav", patched (base, fmt + 12, { 0x40, 0x42, 0x0f, 0 }), "its sample rate of 1000000 Hz" },
        { "no-data.wav", [&] { auto b = base; b.setSize (data + 8); putLE32 (b, 4, (std::uint32_t) data); putLE32 (b, data + 4, 0); return b; }(),
          "its length of 0 frames is not a sound" },
        { "text.wav", juce::MemoryBlock ("just some text", 14), "its contents are not WAV, AIFF, FLAC or Ogg Vorbis" },
        { "short.wav", juce::MemoryBlock ("RIFF", 4), "it is too short to be a sound file" },
        { "form-size.aiff", [&] { auto b = aiff; putBE32 (b, 4, (std::uint32_t) b.getSize()); return b; }(),
          "its FORM size of" },
        { "offset.aiff", [&] { auto b = aiff; putBE32 (b, 46, 100000); return b; }(), "its \"SSND\" chunk's data offset lies outside the chunk" },
        { "block.flac", patched (flac, 5, { 0x7f, 0xff }), "claims" },
        { "channels.flac", patched (flac, 20, { (std::uint8_t) (flac[20] & 0xf1) }), "its stream info says 1 channel but its first frame holds 2" },

        { "65-channels.ogg", oggPatched (identification + 11, { 65 }), "it has 65 channels (1 to 64 can be played)" },
        { "0-hz.ogg", oggPatched (identification + 12, { 0, 0, 0, 0 }), "its sample rate of 0 Hz" },
        { "block-sizes.ogg", oggPatched (identification + 28, { 0xb5 }), "its block sizes of 32 and 2048 samples" },
        { "codebook-dimensions.ogg", oggPatched (setup + 11, { 0, 0 }), "its codebook 0 has no dimensions" },
        { "codebook-sync.ogg", oggPatched (setup + 8, { 0x42, 0x43, 0x57 }), "its codebook 0 has no sync pattern" },
        { "not-vorbis.ogg", oggPatched (identification + 1, { 'V' }), "it holds no Vorbis stream" },
        { "checksum.ogg", patched (ogg, audioPage + 40, { (std::uint8_t) ~ogg[audioPage + 40] }), "is damaged (its checksum is wrong)" },
        { "hidden-page.ogg", oggPatched (audioPage + 40, { 'O', 'g', 'g', 'S' }), "an Ogg page is hidden inside the page at byte " },
        { "page-after-junk.ogg", [&] { juce::MemoryBlock b (ogg.getData(), audioPage); b.append ("junk", 4); b.append (static_cast<const char*> (ogg.getData()) + audioPage, ogg.getSize() - audioPage); return b; }(),
          "something that is not an Ogg page lies at byte " + std::to_string (audioPage) + ", before another page" },
        { "headers-cut.ogg", [&] { auto b = ogg; b.setSize (setup + 100); return b; }(), "its Vorbis headers end before they are complete" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = writeBytes (c.name, c.bytes);
        // The extension picks the format, so text.wav is checked as a WAV file although its
        // contents are something else.
        const auto problem = SoundFileCheck::findProblem (file, formatFor (file));
        EXPECT_NE (problem.indexOf (juce::String (c.reason)), -1) << problem;
    }
}

TEST (GoodSoundFiles, EveryFormatRateAndLayoutOpensAndPlaysAsBefore)
{
    const TestAudioFormat formats[] = { TestAudioFormat::wav8, TestAudioFormat::wav16, TestAudioFormat::wav24,
                                        TestAudioFormat::wav32Int, TestAudioFormat::wav32Float, TestAudioFormat::aiff16,
                                        TestAudioFormat::aiff24, TestAudioFormat::flac16, TestAudioFormat::flac24 };
    // The default preload is 12000 frames, so the last 8000 have to come through the ring and the
    // seam between the two is compared as well.
    constexpr int frames = 20000; // past the preload, so the ring streams the rest
    std::vector<juce::File> files;

    for (const auto format : formats)
        for (const auto fileRate : { 44100.0, 48000.0 })
            for (const auto channels : { 1, 2 })
            {
                // Format, rate and channel count all go into the name, because several formats
                // share an extension and every file must still be there for the script at the end.
                const auto name = "good-" + juce::String ((int) format) + "-" + juce::String ((int) fileRate) + "-" + juce::String (channels);
                SCOPED_TRACE (name);
                const auto file = makeTestAudioFile (name, format, frames, channels, fileRate, frameIndexGenerator());
                files.push_back (file);

                EXPECT_EQ (SoundFileCheck::findProblem (file, formatFor (file)), juce::String());

                // Mono files fill both reference channels, so the same two-channel comparison
                // below serves for one and two channels.
                const auto reference = readWholeFile (file);
                ASSERT_EQ (reference.getNumSamples(), frames);
                const auto sound = makeLoadedSound (file);
                ASSERT_EQ (sound->numChannels, channels);
                EXPECT_EQ (sound->sampleRate, fileRate);
                EXPECT_EQ (sound->lengthInSamples, frames);

                // Played at the file's own rate, every frame comes out as the reader decodes it.
                ManualLoader loader;
                StreamingSamplerVoice voice (0, loader.manager);
                // A voice at any other rate would have to resample, and its output could not be
                // compared for equality.
                voice.setCurrentPlaybackSampleRate (fileRate);
                voice.startNote (63, 1.0f, sound.get(), 8192);
                juce::AudioBuffer<float> buffer (2, 1000);
                int mismatches = 0;

                // The block size divides the 20000 frames evenly, so done + i never runs past the
                // reference.
                for (int done = 0; done < frames; done += buffer.getNumSamples())
                {
                    loader.fill();
                    buffer.clear();
                    voice.renderNextBlock (buffer, 0, buffer.getNumSamples());
                    // Differences are counted and not asserted one by one, so a broken format
                    // gives one failure with a total instead of thousands of messages.
                    for (int i = 0; i < buffer.getNumSamples(); ++i)
                        for (int ch = 0; ch < 2; ++ch)
                            mismatches += buffer.getSample (ch, i) != reference.getSample (ch, done + i);
                }

                EXPECT_EQ (mismatches, 0);
            }

    // The script's road: the same length and slices for every file, and no warning.
    ScriptHarness harness;
    // The script prints one line for each file, holding the length and the number of slices.
    std::string script = "const { Sound } = korvane;\nconst files = [";
    for (const auto& file : files)
        script += "'" + file.getFullPathName().toStdString() + "',";
    script += "];\nfor (const f of files) { const s = new Sound(f); console.log(s.lengthInSamples + ' ' + s.slice(4).length); }\n";
    ASSERT_TRUE (harness.runScript (script));

    const auto lines = harness.takeLines();
    // A warning would add a line of its own, so an equal count also shows that no file caused one.
    ASSERT_EQ (lines.size(), files.size());
    for (const auto& line : lines)
        EXPECT_EQ (line, (LogLine { "info", std::to_string (frames) + " 4" }));
}

// Ogg Vorbis as encoders write it: one stream, two streams one after the
// other, and a tag some programs append after the last page.
TEST (GoodSoundFiles, OggVorbisFilesPassTheCheckAndPlay)
{
    const auto first = bytesOf (makeTestAudioFile ("ogg-first", TestAudioFormat::ogg, 20000, 2, rate, frameIndexGenerator()));
    const auto second = bytesOf (makeTestAudioFile ("ogg-second", TestAudioFormat::ogg, 5000, 2, rate, frameIndexGenerator()));
    // Bytes 14 to 17 of an Ogg page are the serial number of its stream. Streams in a chain must
    // have different serials, or the chained case would not test a proper chain.
    ASSERT_NE (juce::MemoryBlock (static_cast<const char*> (first.getData()) + 14, 4),
               juce::MemoryBlock (static_cast<const char*> (second.getData()) + 14, 4)); // two stream serials

    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        juce::int64 frames;
    };
    // The chained file must count both streams, 20000 + 5000 frames. The tag is 3 + 125 = 128
    // bytes, the size of an ID3v1 tag. Unlike the junk case above, no page follows it, so it is
    // accepted.
    const Case cases[] {
        { "one.ogg", first, 20000 },
        { "chained.ogg", [&] { auto b = first; b.append (second.getData(), second.getSize()); return b; }(), 25000 },
        { "tagged.ogg", [&] { auto b = first; b.append ("TAG", 3); b.append (juce::MemoryBlock (125, true).getData(), 125); return b; }(), 20000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = writeBytes (c.name, c.bytes);
        EXPECT_EQ (SoundFileCheck::findProblem (file, formatFor (file)), juce::String());
        const auto sound = makeLoadedSound (file);
        ASSERT_TRUE (sound->isLoaded());
        EXPECT_EQ (sound->lengthInSamples, c.frames);
        const auto left = playLeft (sound, 3000);
        // Vorbis is lossy, so the output cannot be compared frame by frame. A lowest sample beyond
        // 0.5 in magnitude shows that real sound came out and not silence.
        EXPECT_GT (std::abs (*std::min_element (left.begin(), left.end())), 0.5f);
    }
}

// Covers the first count above stereo up to 64, the highest that can be played.
TEST (GoodSoundFiles, OnlyTheFirstTwoChannelsArePreloaded)
{
    for (const auto channels : { 3, 8, 64 })
    {
        SCOPED_TRACE (channels);
        const auto file = makeTestAudioFile ("wide-" + juce::String (channels), TestAudioFormat::wav16, 500, channels, rate,
                                             [] (int, int ch) { return ch < 2 ? 0.5f : 0.25f; });
        const auto sound = makeLoadedSound (file);
        ASSERT_TRUE (sound->isLoaded());
        EXPECT_EQ (sound->numChannels, channels);
        EXPECT_EQ (sound->preloadBuffer.getNumChannels(), 2);
        // The file is shorter than the default preload, so the buffer takes the file's 500 frames.
        // Together with the two channels this keeps the 64-channel file at 1000 samples in memory
        // instead of 32000.
        EXPECT_EQ (sound->preloadBuffer.getNumSamples(), 500);
    }
}

TEST (GoodSoundFiles, StreamingStopsAtTheSoundsEndWhateverTheFileSaysLater)
{
    // Loaded as 2000 frames; the file then grows to 30000 frames of 0.5.
    const auto file = makeTestAudioFile ("grows", TestAudioFormat::wav32Float, 2000, 1, rate, [] (int, int) { return 0.25f; });
    // The short preload leaves frames 500 to 1999 to be streamed after the file has been replaced.
    const auto sound = makeLoadedSound (file, makeBasicFormatManager(), 0, [] (auto& s) { s.preloadSize = 500; });
    ASSERT_EQ (sound->lengthInSamples, 2000);
    ASSERT_TRUE (writeTestAudioFile (file, TestAudioFormat::wav32Float, 30000, 1, rate, [] (int, int) { return 0.5f; }));

    const auto left = playLeft (sound, 20000);
    // The levels tell where a sample came from: 0.25 was held in memory since loading, 0.5 was
    // read from the replaced file, and 0 lies after the 2000 frames noted at loading, although the
    // file now has more.
    for (int t = 0; t < 500; ++t)
        ASSERT_EQ (left[(size_t) t], 0.25f) << t;
    for (int t = 500; t < 2000; ++t)
        ASSERT_EQ (left[(size_t) t], 0.5f) << t;
    for (int t = 2000; t < 20000; ++t)
        ASSERT_EQ (left[(size_t) t], 0.0f) << t;
}

// Mutated headers of small valid files: whatever the check lets through must
// open, preload and stream without a crash, a hang or a sanitizer report.
TEST (SoundFileFuzz, MutatedHeadersNeverReachTheReaderUnchecked)
{
    // The mutations go into everything before the first sample data: the
    // chunk headers of WAV and AIFF, the metadata and first frame header of FLAC.
    const auto headerSize = [] (const juce::MemoryBlock& b, TestAudioFormat format) -> size_t {
        // The AIFF figure is 12 bytes of form header, 26 of "COMM" and 16 up to the first sample.
        // The WAV figure is the 72 bytes before "fmt ", its 24, and the 8 of the data chunk's
        // header.
        if (format != TestAudioFormat::flac16)
            return format == TestAudioFormat::aiff16 ? 54 : 104;
        size_t pos = 4;
        for (auto last = false; ! last && pos + 4 <= b.getSize();)
        {
            last = (b[pos] & 0x80) != 0;
            // Each FLAC metadata block has a 4-byte header: a flag in the top bit for the last
            // block, then the length in three bytes, highest first, not counting the header.
            pos += 4 + (size_t) ((std::uint8_t) b[pos + 1] << 16 | (std::uint8_t) b[pos + 2] << 8 | (std::uint8_t) b[pos + 3]);
        }
        return pos + 8;
    };
    const TestAudioFormat sources[] = { TestAudioFormat::wav24, TestAudioFormat::aiff16, TestAudioFormat::flac16 };
    constexpr int casesPerFormat = 2000;
    // A fixed seed makes a failing case come back on the next run.
    std::mt19937 random (20261216);

    for (const auto source : sources)
    {
        SCOPED_TRACE ((int) source);
        const auto original = bytesOf (makeTestAudioFile ("fuzz-base", source, 3000, 2, rate, frameIndexGenerator()));
        const auto header = juce::jmin (headerSize (original, source), original.getSize());
        auto* format = formatFor (juce::File ("/fuzz" + extensionFor (source)));
        ASSERT_NE (format, nullptr);
        int opened = 0, refused = 0;
        juce::AudioBuffer<float> frames (2, 4096);

        for (int i = 0; i < casesPerFormat; ++i)
        {
            auto bytes = original;
            const auto mutations = 1 + (int) (random() % 4);

            for (int m = 0; m < mutations; ++m)
            {
                const auto at = (size_t) (random() % header);
                // Values at the edges of signed and unsigned bytes, which turn sizes and counts
                // into zero, huge or negative numbers far more often than random bytes do.
                const std::uint8_t interesting[] = { 0x00, 0x01, 0x7f, 0x80, 0xff };
                bytes[at] = (char) (random() % 2 == 0 ? interesting[random() % 5] : (std::uint8_t) random());
            }

            // One case in eight is also cut to a random length, which may be zero, so headers that
            // promise more than is there are tried too.
            if (random() % 8 == 0)
                bytes.setSize ((size_t) (random() % bytes.getSize()));

            // The stream reads straight from bytes without a copy. The block is declared before
            // the result, so it outlives the reader within each round; keep that order.
            auto result = SoundFileCheck::openReader (std::make_unique<juce::MemoryInputStream> (bytes, false), format);

            if (result.wasRefused())
                ++refused;

            if (auto& reader = result.reader)
            {
                ++opened;
                // As the preload and a voice streaming the end would read it.
                reader->read (&frames, 0, frames.getNumSamples(), 0, true, true);
                // Reads across the end on purpose: at the original length of 3000 it asks for
                // frames 2000 to 6095. With a mutated length below 1000 the start is negative,
                // which JUCE fills with silence.
                reader->read (&frames, 0, frames.getNumSamples(), reader->lengthInSamples - 1000, true, true);
            }

            // Every hundredth case goes the whole way through a sound and a voice.
            if (i % 100 == 0)
            {
                const auto file = writeBytes ("fuzz" + extensionFor (source), bytes);
                const auto sound = makeLoadedSound (file);
                // The way through a file on disk must reach the same verdict as the memory stream
                // did, or the check would depend on how the bytes arrive.
                EXPECT_EQ (sound->isLoaded(), result.reader != nullptr);
                if (sound->isLoaded())
                    playLeft (sound, 4000);
            }
        }

        // Without these limits the test could pass while testing nothing, for instance if every
        // mutated file were refused or none were.
        EXPECT_GT (opened, 0);
        EXPECT_GT (refused, casesPerFormat / 10);
    }
}

// Mutated Ogg Vorbis files with their page checksums mended, as a crafted file
// has them: mostly in the header packets, which the decoder trusts, sometimes
// in the audio. Whatever the check lets through must open, seek and decode to
// the end without a crash or a sanitizer report.
TEST (SoundFileFuzz, MutatedOggVorbisFilesNeverReachTheDecoderUnchecked)
{
    const auto original = bytesOf (makeTestAudioFile ("fuzz-base", TestAudioFormat::ogg, 40000, 2, rate, frameIndexGenerator()));
    const auto pages = oggPages (original);
    // The headers take up the first pages, so this makes sure there is audio after them for the
    // mutations and the seeks.
    ASSERT_GE (pages.size(), 4u);
    const auto headersEnd = find (original, "\x05vorbis") + 4000; // the setup header and a little after
    auto* format = formatFor (juce::File ("/fuzz.ogg"));
    constexpr int cases = 3000;
    std::mt19937 random (31031);
    int opened = 0, refused = 0;
    juce::AudioBuffer<float> frames (2, 4096);

    for (int i = 0; i < cases; ++i)
    {
        auto bytes = original;
        // A quarter of the cases leave the headers alone, so that damaged audio behind valid
        // headers reaches the decoder as well.
        const auto inAudio = random() % 4 == 0;
        const auto from = inAudio ? headersEnd : (size_t) 0;
        const auto to = inAudio ? bytes.getSize() : juce::jmin (headersEnd, bytes.getSize());

        for (int m = 1 + (int) (random() % 4); m > 0; --m)
        {
            const auto at = from + (size_t) (random() % (to - from));
            switch (random() % 3)
            {
                // A flipped bit is sure to change the byte, while the other two kinds may happen
                // to write the value already there.
                case 0: bytes[at] = (char) (bytes[at] ^ (1 << (random() % 8))); break;
                case 1: bytes[at] = (char) random(); break;
                default:
                {
                    const std::uint8_t interesting[] = { 0x00, 0x01, 0x7f, 0x80, 0xff };
                    bytes[at] = (char) interesting[random() % 5];
                }
            }
        }
        // Must come after the last mutation, or nearly every case would be refused for its
        // checksum and the headers never examined. A mutation that breaks the chain of pages
        // leaves the pages behind it unmended.
        mendOggChecksums (bytes);

        auto result = SoundFileCheck::openReader (std::make_unique<juce::MemoryInputStream> (bytes, false), format);
        refused += result.wasRefused() ? 1 : 0;

        if (auto& reader = result.reader)
        {
            ++opened;
            for (juce::int64 start = 0; start < reader->lengthInSamples; start += frames.getNumSamples())
                reader->read (&frames, 0, frames.getNumSamples(), start, true, true);
            // After the run to the end this jumps back to the middle, so a backward seek is tried
            // too.
            reader->read (&frames, 0, 1000, reader->lengthInSamples / 2, true, true);
        }
    }

    EXPECT_GT (opened, cases / 10);
    EXPECT_GT (refused, cases / 10);
}

namespace
{
// Where the audio frames of a FLAC file start: after its last metadata block.
size_t flacFramesStart (const juce::MemoryBlock& b)
{
    // Skips the "fLaC" marker. With a single stream info block of 34 bytes the frames start at 4 +
    // 4 + 34 = 42.
    size_t pos = 4;
    for (auto last = false; ! last && pos + 4 <= b.getSize();)
    {
        last = (b[pos] & 0x80) != 0;
        pos += 4 + (size_t) ((std::uint8_t) b[pos + 1] << 16 | (std::uint8_t) b[pos + 2] << 8 | (std::uint8_t) b[pos + 3]);
    }
    return pos;
}

// The byte offset of FLAC frame number n: the sync code FF F8 then, after two
// bytes of block size, rate, channels and sample size, the frame number (one
// byte below 128).
size_t flacFrameOffset (const juce::MemoryBlock& b, int n)
{
    // Returns the first match, or the block's size when there is none, which the caller must rule
    // out before cutting there. The search starts behind the metadata, where the same bytes could
    // occur by chance.
    for (auto i = flacFramesStart (b); i + 5 <= b.getSize(); ++i)
        if ((std::uint8_t) b[i] == 0xff && (std::uint8_t) b[i + 1] == 0xf8 && (std::uint8_t) b[i + 4] == n)
            return i;
    return b.getSize();
}
} // namespace

// Only the first frame is checked against the stream info: a stereo stream
// whose later frames are mono (which made the framework's reader use a wild
// pointer) plays those frames' one channel on the left, silence on the right.
TEST (SoundFileFuzz, LaterFlacFramesOfAnotherChannelCountStaySafe)
{
    const auto stereoFile = makeTestAudioFile ("splice-stereo", TestAudioFormat::flac16, 40000, 2, rate, frameIndexGenerator());
    const auto stereo = bytesOf (stereoFile);
    const auto mono = bytesOf (makeTestAudioFile ("splice-mono", TestAudioFormat::flac16, 40000, 1, rate, frameIndexGenerator()));
    const auto stereoSecond = flacFrameOffset (stereo, 1), monoSecond = flacFrameOffset (mono, 1);
    ASSERT_LT (stereoSecond, stereo.getSize());
    ASSERT_LT (monoSecond, mono.getSize());

    // Keeps the stereo stream info and frame 0, then goes on with the mono file from its frame 1,
    // so the frame numbers continue without a gap and only the channel count changes.
    juce::MemoryBlock spliced (stereo.getData(), stereoSecond);
    spliced.append (static_cast<const char*> (mono.getData()) + monoSecond, mono.getSize() - monoSecond);
    const auto sound = makeLoadedSound (writeBytes ("spliced.flac", spliced));
    ASSERT_TRUE (sound->isLoaded());
    ASSERT_EQ (sound->numChannels, 2);

    // The generator gives the mono file the same values as the stereo file's left channel, so the
    // left side must match the unspliced file straight across the splice.
    const auto reference = readWholeFile (stereoFile);
    const auto left = playLeft (sound, 30000);
    int mismatches = 0;
    for (int t = 0; t < 30000; ++t)
        mismatches += left[(size_t) t] != reference.getSample (0, t);
    EXPECT_EQ (mismatches, 0);

    // JUCE does not clear a new buffer, so silence on the right has to be written by the reader.
    // Frame 20000 lies in the mono part.
    juce::AudioBuffer<float> frames (2, 100);
    sound->createReader()->read (&frames, 0, 100, 20000, true, true);
    EXPECT_EQ (frames.getMagnitude (1, 0, 100), 0.0f);
    EXPECT_GT (frames.getMagnitude (0, 0, 100), 0.0f);
}

// A stream info without a length (as streaming encoders write) is counted
// once when the file is opened, as before.
TEST (GoodSoundFiles, FlacWithoutALengthIsCounted)
{
    auto bytes = bytesOf (makeTestAudioFile ("unknown-length", TestAudioFormat::flac16, 40000, 2, rate, frameIndexGenerator()));
    // The 36-bit total sits in the low 4 bits of stream info byte 13 and bytes 14 to 17.
    bytes[8 + 13] = (char) (bytes[8 + 13] & 0xf0);
    for (size_t i = 8 + 14; i < 8 + 18; ++i)
        bytes[i] = 0;
    const auto sound = makeLoadedSound (writeBytes ("unknown-length.flac", bytes));
    EXPECT_EQ (sound->lengthInSamples, 40000);
}

// An RF64 file takes its sizes from its "ds64" chunk; a data size there that
// the file cannot hold is refused like any other.
TEST (GoodSoundFiles, RF64SizesComeFromTheDs64Chunk)
{
    const auto wav = bytesOf (makeTestAudioFile ("rf64-source", TestAudioFormat::wav16, 1000, 2, rate, frameIndexGenerator()));
    const auto* begin = static_cast<const char*> (wav.getData());
    const auto fmt = (size_t) (std::search (begin, begin + wav.getSize(), "fmt ", "fmt " + 4) - begin);
    const auto samples = begin + fmt + 24 + 8;
    constexpr std::uint64_t dataBytes = 4000;

    // Builds the file around the samples of the WAV above, and only the data size in "ds64"
    // varies, so a refusal can have no other cause.
    const auto rf64 = [&] (std::uint64_t claimedData) {
        juce::MemoryOutputStream out;
        out.write ("RF64", 4);
        // All bits set in a 32-bit size means that the real value is in the "ds64" chunk; the data
        // chunk below does the same.
        out.writeInt (-1);
        out.write ("WAVEds64", 8);
        // The chunk's content is three 64-bit numbers, for the RIFF size, the data size and the
        // frame count, and a 32-bit table length: 3 * 8 + 4 = 28 bytes.
        out.writeInt (28);
        // Counts everything after the first 8 bytes: "WAVE", the whole "ds64" chunk of 8 + 28,
        // "fmt ", the data header and the samples, 4072 bytes in all.
        out.writeInt64 ((juce::int64) (4 + 36 + 24 + 8 + dataBytes));
        out.writeInt64 ((juce::int64) claimedData);
        out.writeInt64 (1000);
        out.writeInt (0);
        out.write (begin + fmt, 24);
        out.write ("data", 4);
        out.writeInt (-1);
        out.write (samples, dataBytes);
        return out.getMemoryBlock();
    };

    const auto good = writeBytes ("good-rf64.wav", rf64 (dataBytes));
    EXPECT_EQ (SoundFileCheck::findProblem (good, formatFor (good)), juce::String());
    EXPECT_EQ (makeLoadedSound (good)->lengthInSamples, 1000);

    const auto bad = writeBytes ("bad-rf64.wav", rf64 (dataBytes * 1000));
    // The data chunk starts after 12 bytes of RF64 header, 36 of "ds64" and 24 of "fmt ", at byte
    // 72. The claim is 4000 * 1000 bytes, while 4000 are there.
    EXPECT_TRUE (SoundFileCheck::findProblem (bad, formatFor (bad)).contains ("\"data\" chunk at byte 72 claims 4000000 bytes"));
}
