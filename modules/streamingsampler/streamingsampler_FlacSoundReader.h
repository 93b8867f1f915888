#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <vector>

namespace streamingsampler
{
// The FLAC reader the sound files are opened with. It decodes with libFLAC as
// the framework's reader does and gives the same samples, but takes each frame
// by the channels that frame holds: the framework's reader trusts the stream
// info, so a stream whose later frames hold fewer channels than it says made
// it read through a wild pointer. Here missing channels read as silence.
class FlacSoundReader : public juce::AudioFormatReader
{
public:
    // Takes over the stream; isOpen() tells whether its stream info was read.
    explicit FlacSoundReader (juce::InputStream* stream);
    ~FlacSoundReader() override;

    bool isOpen() const noexcept { return open; }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    // libFLAC's callbacks.
    struct Callbacks;

private:
    static constexpr int maxChannels = 8; // the most a FLAC stream can hold

    bool decodeFrom (juce::int64 position);

    void* decoder = nullptr; // the libFLAC stream decoder
    bool open = false;
    bool countingOnly = false;

    // The samples of the last decoded frame, left-aligned 32-bit integers, and
    // the file frame its first sample is.
    std::array<std::vector<int>, maxChannels> reservoir;
    juce::int64 reservoirStart = 0;
    int reservoirLength = 0;
    juce::int64 counted = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlacSoundReader)
};
} // namespace streamingsampler
