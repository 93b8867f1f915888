/*
 * Turns a sample generator into an audio file on disk. 32-bit integer WAV is written field by
 * field here; the other formats go through a JUCE writer, fed with blocks of float samples. Both
 * paths delete the old file first, then ask the generator for the value of each channel in each
 * frame. Files made by name go into one folder below the test root, so they are removed with it
 * when the program ends.
 */
#include "support/korvane_TestAudioFiles.h"

#include "support/korvane_TestEnvironment.h"

namespace korvane::test
{
namespace
{
struct FormatChoice
{
    std::unique_ptr<juce::AudioFormat> format;
    int bitsPerSample;
    int qualityIndex;
};

FormatChoice chooseFormat (TestAudioFormat format)
{
    switch (format)
    {
        case TestAudioFormat::wav8:       return { std::make_unique<juce::WavAudioFormat>(), 8, 0 };
        case TestAudioFormat::wav16:      return { std::make_unique<juce::WavAudioFormat>(), 16, 0 };
        case TestAudioFormat::wav24:      return { std::make_unique<juce::WavAudioFormat>(), 24, 0 };
        case TestAudioFormat::wav32Float: return { std::make_unique<juce::WavAudioFormat>(), 32, 0 };
        // writeTestAudioFile hands this format to writeWav32Int before it would get here; a null
        // format makes it return false.
        case TestAudioFormat::wav32Int:   return {};
        case TestAudioFormat::aiff16:     return { std::make_unique<juce::AiffAudioFormat>(), 16, 0 };
        case TestAudioFormat::aiff24:     return { std::make_unique<juce::AiffAudioFormat>(), 24, 0 };
        case TestAudioFormat::flac16:     return { std::make_unique<juce::FlacAudioFormat>(), 16, 5 };
        case TestAudioFormat::flac24:     return { std::make_unique<juce::FlacAudioFormat>(), 24, 5 };
        case TestAudioFormat::ogg:        return { std::make_unique<juce::OggVorbisAudioFormat>(), 32, 10 };
    }

    return {};
}

// A plain PCM WAV of 32-bit integer samples.
bool writeWav32Int (const juce::File& file, int numFrames, int numChannels, double sampleRate, const SampleGenerator& generator)
{
    // FileOutputStream appends to an existing file, so old content would stay in front of the new
    // header.
    file.deleteFile();
    juce::FileOutputStream out (file);

    if (! out.openedOk())
        return false;

    const auto blockAlign = 4 * numChannels;
    const auto dataBytes = blockAlign * numFrames;
    out.write ("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 100 stereo frames make 800 data bytes and a
    // size of 836.
    out.writeInt (36 + dataBytes);
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort ((short) numChannels);
    out.writeInt ((int) sampleRate);
    out.writeInt ((int) sampleRate * blockAlign);
    out.writeShort ((short) blockAlign);
    out.writeShort (32);
    out.write ("data", 4);
    out.writeInt (dataBytes);

    // Full scale is 2147483648, one more than an int holds, so a value of 1.0 is limited to
    // 2147483647 before the cast; 0.5 becomes 1073741824.
    for (int frame = 0; frame < numFrames; ++frame)
        for (int ch = 0; ch < numChannels; ++ch)
            out.writeInt ((int) juce::jlimit (-2147483648.0, 2147483647.0, generator (frame, ch) * 2147483648.0));

    return out.getStatus().wasOk();
}
} // namespace

juce::String extensionFor (TestAudioFormat format)
{
    switch (format)
    {
        case TestAudioFormat::wav8:
        case TestAudioFormat::wav16:
        case TestAudioFormat::wav24:
        case TestAudioFormat::wav32Float:
        case TestAudioFormat::wav32Int:   return ".wav";
        case TestAudioFormat::aiff16:
        case TestAudioFormat::aiff24:     return ".aiff";
        case TestAudioFormat::flac16:
        case TestAudioFormat::flac24:     return ".flac";
        case TestAudioFormat::ogg:        return ".ogg";
    }

    return {};
}

bool writeTestAudioFile (const juce::File& file, TestAudioFormat format, int numFrames, int numChannels,
                         double sampleRate, const SampleGenerator& generator)
{
    if (format == TestAudioFormat::wav32Int)
        return writeWav32Int (file, numFrames, numChannels, sampleRate, generator);

    auto choice = chooseFormat (format);

    if (choice.format == nullptr)
        return false;

    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (choice.format->createWriterFor (
        stream.get(), sampleRate, (unsigned int) numChannels, choice.bitsPerSample, {}, choice.qualityIndex));

    if (writer == nullptr)
        return false;

    // Released only after the null check above: when no writer is made, the stream still belongs
    // to the unique_ptr, which closes it.
    stream.release(); // the writer owns it now

    constexpr int blockSize = 4096;
    juce::AudioBuffer<float> block (numChannels, blockSize);

    for (int start = 0; start < numFrames; start += blockSize)
    {
        // 10000 frames go out as 4096, 4096 and 1808; the rest of the last block keeps old samples
        // and is not written.
        const auto n = juce::jmin (blockSize, numFrames - start);

        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, generator (start + i, ch));

        if (! writer->writeFromAudioSampleBuffer (block, 0, n))
            return false;
    }

    return true;
}

juce::File testAudioFolder()
{
    auto folder = juce::File (juce::String (testRoot().string())).getChildFile ("audio");
    folder.createDirectory();
    return folder;
}

juce::File makeTestAudioFile (const juce::String& name, TestAudioFormat format, int numFrames, int numChannels,
                              double sampleRate, const SampleGenerator& generator)
{
    // The WAV formats share one extension, as do the AIFF and the FLAC ones, so the same name in
    // wav16 and wav24 gives one path and the later file replaces the earlier.
    auto file = testAudioFolder().getChildFile (name + extensionFor (format));
    writeTestAudioFile (file, format, numFrames, numChannels, sampleRate, generator);
    return file;
}

std::shared_ptr<juce::AudioFormatManager> makeBasicFormatManager()
{
    auto manager = std::make_shared<juce::AudioFormatManager>();
    manager->registerBasicFormats();
    return manager;
}

float frameIndexValue (int frame, int channel)
{
    // Frame 0 gives -32767/32768, frame 32767 gives 0 and frame 65534 gives 32767/32768, so
    // negating a value keeps it within the same range.
    const auto value = (float) (frame % 65535 - 32767) / 32768.0f;
    return (channel % 2) == 0 ? value : -value;
}

SampleGenerator frameIndexGenerator()
{
    return frameIndexValue;
}
} // namespace korvane::test
