#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace streamingsampler
{
// Decides whether a sound file may be opened. The framework's readers trust the
// headers they parse: a damaged or hostile file can make them crash, hang or
// allocate gigabytes, so every road that opens a user's sound file (the script
// Sound, the streaming sampler sound and its voices, the loading of a sampler's
// sounds) opens it here and nowhere else.
//
// Before a reader sees the file its container is walked: every chunk (FLAC:
// every metadata block) must lie inside the file and the sizes must add up, a
// FLAC's stream info must agree with its first frame header, and an Ogg Vorbis
// file's pages and headers must pass OggVorbisCheck. The reader made
// for it must then report 1 to 64 channels, a bit depth its format allows, a
// rate from 1 kHz to 768 kHz and a length of at least one frame that the file's
// size can hold. Anything else is refused with a reason. FLAC files are read
// with FlacSoundReader in place of the framework's reader.
class SoundFileCheck
{
public:
    static constexpr int maxChannels = 64;
    static constexpr double minSampleRate = 1000.0;
    static constexpr double maxSampleRate = 768000.0;

    struct Result
    {
        // The reader, or null when the file was refused or no reader fits it.
        std::unique_ptr<juce::AudioFormatReader> reader;
        // Why the file was refused; empty when it was not.
        juce::String problem;

        bool wasRefused() const noexcept { return problem.isNotEmpty(); }
    };

    // A reader for file made by format. No format, a file that cannot be opened
    // or one the format does not recognise give neither reader nor problem (the
    // file is simply no sound); a file the checks refuse gives the reason.
    static Result openReader (const juce::File& file, juce::AudioFormat* format);

    // The same for a seekable stream of known length (taken over and deleted).
    static Result openReader (std::unique_ptr<juce::InputStream> stream, juce::AudioFormat* format);

    // Why the file would be refused, or empty when it would not.
    static juce::String findProblem (const juce::File& file, juce::AudioFormat* format);

    // The console line for a refused file, the same wherever it is refused.
    static juce::String warningFor (const juce::File& file, const juce::String& problem);
};
} // namespace streamingsampler
