#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

namespace korvane::test
{
// Writes generated audio files in every format JUCE writes here, for tests that
// need real files on disk.
enum class TestAudioFormat
{
    wav8,
    wav16,
    wav24,
    wav32Float,
    wav32Int, // written here: JUCE writes 32 bits only as float
    aiff16,
    aiff24,
    flac16,
    flac24,
    ogg
};

// The value of a frame of a channel, nominally -1 to 1.
using SampleGenerator = std::function<float (int frame, int channel)>;

// ".wav", ".aiff", ".flac" or ".ogg".
juce::String extensionFor (TestAudioFormat format);

// Writes numFrames frames of numChannels channels at sampleRate into file
// (replacing it); false when the format cannot write them.
bool writeTestAudioFile (const juce::File& file, TestAudioFormat format, int numFrames, int numChannels,
                         double sampleRate, const SampleGenerator& generator);

// A file of that name (its extension added) in a folder private to this test program.
juce::File makeTestAudioFile (const juce::String& name, TestAudioFormat format, int numFrames, int numChannels,
                              double sampleRate, const SampleGenerator& generator);

// A folder private to this test program, created on first use.
juce::File testAudioFolder();

// A format manager with JUCE's basic formats (WAV, AIFF, FLAC, Ogg Vorbis).
std::shared_ptr<juce::AudioFormatManager> makeBasicFormatManager();

// A generator whose frames repeat only every 65535 frames:
// (t mod 65535 - 32767) / 32768, negated on odd channels. A 32-bit float file
// holds these values exactly; JUCE's PCM writers scale by 2^(bits-1) - 1, so
// compare PCM files against what a reader decodes instead.
SampleGenerator frameIndexGenerator();
float frameIndexValue (int frame, int channel);
} // namespace korvane::test
