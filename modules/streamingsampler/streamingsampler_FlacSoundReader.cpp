/*
 * Decodes FLAC with libFLAC one frame at a time into a reservoir, from which readSamples() copies
 * what is asked for. The constructor reads the metadata, whose callback fills in the format fields
 * and sets open, and counts the samples if the stream gives no length. When a position lies
 * outside the reservoir, readSamples() calls decodeFrom(), which makes libFLAC call the write
 * callback that refills it. The callbacks reach the reader through the client pointer. Nothing is
 * locked, so calls on one reader must not overlap.
 */
#include "streamingsampler/streamingsampler_FlacSoundReader.h"

#include <FLAC/stream_decoder.h>

#include <cstring>

namespace streamingsampler
{
namespace
{
// The header keeps the decoder as a void pointer, so that its users do not need libFLAC's headers.
FLAC__StreamDecoder* asDecoder (void* d) { return static_cast<FLAC__StreamDecoder*> (d); }
} // namespace

struct FlacSoundReader::Callbacks
{
    static FlacSoundReader& reader (void* client) { return *static_cast<FlacSoundReader*> (client); }

    static FLAC__StreamDecoderReadStatus read (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client)
    {
        // Capped at 1 MiB so that the count fits an int; libFLAC accepts fewer bytes than it asked
        // for.
        const auto wanted = (int) juce::jmin (*bytes, (size_t) (1 << 20));
        // A negative result has to become 0 before the cast below, which would turn it into a huge
        // count.
        const auto got = reader (client).input->read (buffer, wanted);
        *bytes = (size_t) juce::jmax (0, got);
        // Zero bytes end the stream, so a failed read looks to libFLAC like the end of the file.
        return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderSeekStatus seek (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client)
    {
        auto& in = *reader (client).input;
        // The range is tested here and not left to setPosition(). The offset equal to the length,
        // the very end, is allowed.
        return offset <= (FLAC__uint64) in.getTotalLength() && in.setPosition ((juce::int64) offset)
                   ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                   : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tell (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client)
    {
        *offset = (FLAC__uint64) reader (client).input->getPosition();
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus length (const FLAC__StreamDecoder*, FLAC__uint64* length, void* client)
    {
        *length = (FLAC__uint64) reader (client).input->getTotalLength();
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eof (const FLAC__StreamDecoder*, void* client)
    {
        return reader (client).input->isExhausted();
    }

    // Called from within the decoder's process and seek calls, on the thread that made them.
    static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* client)
    {
        auto& r = reader (client);
        const auto n = (int) frame->header.blocksize;

        if (r.countingOnly)
        {
            // The counting pass needs the lengths alone, so it leaves the reservoir untouched.
            r.counted += n;
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }

        const auto frameChannels = (int) frame->header.channels;
        // Moves samples to the top of 32 bits: 16-bit audio is shifted by 16, so 1 becomes 65536
        // and -1 becomes -65536. The limits keep the shift between 0 and 31.
        const auto shift = 32 - juce::jlimit (1, 32, (int) frame->header.bits_per_sample);

        // Grows on the loader thread only, to the largest block seen (at most 65535 frames).
        for (int ch = 0; ch < (int) r.numChannels; ++ch)
        {
            auto& destination = r.reservoir[(size_t) ch];

            // The vectors do not shrink, so their size can exceed the frame; reservoirLength tells
            // how much is valid.
            if ((int) destination.size() < n)
                destination.resize ((size_t) n);

            if (ch < frameChannels && buffer[ch] != nullptr)
            {
                for (int i = 0; i < n; ++i)
                    destination[(size_t) i] = (int) ((juce::uint32) buffer[ch][i] << shift);
            }
            else
            {
                // Cleared explicitly, because the vector may still hold an earlier frame.
                std::fill (destination.begin(), destination.begin() + n, 0);
            }
        }

        // A length above 0 is how decodeFrom() learns that a frame arrived.
        r.reservoirLength = n;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // Runs from the constructor, and a second time there after a counting pass.
    static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client)
    {
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;

        auto& r = reader (client);
        const auto& info = metadata->data.stream_info;
        r.sampleRate = info.sample_rate;
        r.bitsPerSample = info.bits_per_sample;
        // Limited to the vectors the reservoir has, as the write callback and readSamples() index
        // it by this count.
        r.numChannels = juce::jmin (info.channels, (unsigned int) maxChannels);
        r.lengthInSamples = (juce::int64) info.total_samples;
        // The one place that sets open, so a stream without a stream info block stays closed.
        r.open = r.numChannels > 0;
    }

    // Records nothing: decodeFrom() judges by whether a frame arrived.
    static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}
};

FlacSoundReader::FlacSoundReader (juce::InputStream* stream) : juce::AudioFormatReader (stream, "FLAC file")
{
    lengthInSamples = 0;
    auto* d = FLAC__stream_decoder_new();
    // Stored before the setup below, so the destructor frees the decoder even when that fails.
    decoder = d;

    if (d == nullptr
        || FLAC__stream_decoder_init_stream (d, Callbacks::read, Callbacks::seek, Callbacks::tell, Callbacks::length,
                                             Callbacks::eof, Callbacks::write, Callbacks::metadata, Callbacks::error, this)
               != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return;

    // The outcome shows in open, which the metadata callback sets, and not in the return value.
    FLAC__stream_decoder_process_until_end_of_metadata (d);

    if (open && lengthInSamples == 0)
    {
        // No length in the stream info: count the frames once, as the framework's reader does.
        countingOnly = true;
        // Decodes the whole stream, so opening such a file takes time in proportion to its length.
        FLAC__stream_decoder_process_until_end_of_stream (d);
        countingOnly = false;
        lengthInSamples = counted;
        // Takes the decoder and the input back to the start, so that the metadata is read again
        // and decoding begins at the first frame.
        FLAC__stream_decoder_reset (d);
        FLAC__stream_decoder_process_until_end_of_metadata (d);
        // Set again, because the second pass over the metadata has put the unknown length of 0
        // back.
        lengthInSamples = counted;
    }
}

FlacSoundReader::~FlacSoundReader()
{
    // Runs while the input still exists, as the base class deletes it afterwards.
    if (decoder != nullptr)
        FLAC__stream_decoder_delete (asDecoder (decoder));
}

// Refills the reservoir with a frame starting at position and tells whether one came. After a
// frame at 4096 with 4096 samples, position 8192 just continues, while another one needs a seek.
bool FlacSoundReader::decodeFrom (juce::int64 position)
{
    auto* d = asDecoder (decoder);
    // Worked out before the length is cleared in the next line.
    const auto next = reservoirStart + reservoirLength;
    reservoirLength = 0;

    if (position != next || next == 0)
    {
        // A seek hands the frame holding position to the write callback, starting at position.
        reservoirStart = position;

        if (FLAC__stream_decoder_seek_absolute (d, (FLAC__uint64) position))
            return reservoirLength > 0;

        // After a failed seek libFLAC refuses to decode until it is flushed.
        if (FLAC__stream_decoder_get_state (d) == FLAC__STREAM_DECODER_SEEK_ERROR)
            FLAC__stream_decoder_flush (d);

        return false;
    }

    reservoirStart = next;

    // A call may only skip metadata or lost sync; a few tries find the next frame.
    for (int attempt = 0; attempt < 4 && reservoirLength == 0; ++attempt)
        if (! FLAC__stream_decoder_process_single (d)
            || FLAC__stream_decoder_get_state (d) == FLAC__STREAM_DECODER_END_OF_STREAM)
            break;

    return reservoirLength > 0;
}

bool FlacSoundReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                   juce::int64 startSampleInFile, int numSamples)
{
    if (! open)
        return false;

    // Writes silence for the part past the end and shortens numSamples to what the file has, so
    // the loop below does not ask for samples beyond it.
    clearSamplesBeyondAvailableLength (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile,
                                       numSamples, lengthInSamples);

    const auto channels = juce::jmin (numDestChannels, (int) numChannels);

    while (numSamples > 0)
    {
        // With a reservoir of 4096 samples from 4096, a request for 4000 samples at 5000 starts at
        // 904 and copies the 3192 that are left. The next pass decodes at 8192 for the other 808.
        const auto from = startSampleInFile - reservoirStart;

        if (from >= 0 && from < reservoirLength)
        {
            const auto n = (int) juce::jmin ((juce::int64) numSamples, (juce::int64) reservoirLength - from);

            for (int ch = 0; ch < channels; ++ch)
                if (auto* destination = destChannels[ch])
                    std::memcpy (destination + startOffsetInDestBuffer, reservoir[(size_t) ch].data() + from,
                                 (size_t) n * sizeof (int));

            startSampleInFile += n;
            startOffsetInDestBuffer += n;
            numSamples -= n;
            continue;
        }

        // On success the loop goes round again and finds the position at the start of the
        // reservoir, so it copies at least one sample before it decodes once more.
        if (! decodeFrom (startSampleInFile))
        {
            // A damaged stream: what cannot be decoded is silence.
            for (int ch = 0; ch < numDestChannels; ++ch)
                if (auto* destination = destChannels[ch])
                    std::memset (destination + startOffsetInDestBuffer, 0, (size_t) numSamples * sizeof (int));

            break;
        }
    }

    return true;
}
} // namespace streamingsampler
