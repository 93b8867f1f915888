#pragma once

#include "graph/korvane_ProcessorUnit.h"
#include "streamingsampler/streamingsampler_StreamingSamplerSound.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <spdlog/logger.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <optional>

namespace korvane
{
namespace scripting::js
{
class Sound;
}

// The processor unit of a script Sampler: a stereo instrument that plays the
// sampler's sounds with streaming voices, for the script events addressed to it
// (and the plain incoming MIDI when the script connected the MIDI input to it).
class SamplerProcessorUnit : public ProcessorUnit
{
public:
    // Plays every sound that applies to a note, each with a voice of its own;
    // a repeated note overlaps the one still sounding.
    class SamplerSynthesiser : public juce::Synthesiser
    {
    public:
        SamplerSynthesiser();
        void noteOn (int midiChannel, int midiNoteNumber, float velocity) override;

        // Keys and sustain pedals held down through the plain MIDI input, per
        // channel (index 0 is channel 1). They move with the synthesiser to the
        // next run's unit, which passes on their note-offs and pedal releases
        // from the MIDI input even when its script no longer connects the
        // input to it: no voice the input started outlives its key.
        struct InputHold
        {
            std::array<std::bitset<128>, 16> keys;
            std::bitset<16> sustain;

            bool any() const noexcept;
        };

        InputHold heldFromInput;
    };

    // A sound with the start and end frames the script asked for.
    class Sound : public streamingsampler::StreamingSamplerSound
    {
    public:
        using StreamingSamplerSound::StreamingSamplerSound;

        std::optional<std::int64_t> requestedStartSample;
        std::optional<std::int64_t> requestedEndSample;
    };

    static constexpr int numPlainVoices = 16;
    static constexpr int numStreamingVoices = 16;

    // The unit and its voices as made. A streaming voice takes its ring (some
    // 140 KB) only once it plays a sound that streams: that is memory of the
    // sounds a script plays, as their preloads are.
    size_t getNativeBytes() const noexcept override;

    // With its 16 plain and 16 streaming voices and no sounds.
    SamplerProcessorUnit (std::uint32_t unitId, const juce::String& name);
    ~SamplerProcessorUnit() override;

    // The synthesiser, or null once it was taken.
    SamplerSynthesiser* getSynthesiser() const noexcept { return synthesiser.get(); }

    // Hands the synthesiser (with its sounds) over, for instance to the unit of
    // the next run; from then on this unit renders silence. Waits for a block
    // being rendered to end: on the audio thread only between two blocks.
    std::unique_ptr<SamplerSynthesiser> takeSynthesiser();

    // Installs a synthesiser (taken from another unit), prepared for this
    // unit's rate once it has one, and returns the one it had, for the caller
    // to destroy where that may take its time. Not while the unit renders.
    std::unique_ptr<SamplerSynthesiser> exchangeSynthesiser (std::unique_ptr<SamplerSynthesiser> newSynthesiser);
    void setSynthesiser (std::unique_ptr<SamplerSynthesiser> newSynthesiser) { exchangeSynthesiser (std::move (newSynthesiser)); }

    // The previous run's unit whose synthesiser this one takes over when its
    // graph is swapped in (the audio thread moves it then, between two blocks,
    // so the old unit plays until its very last block). Set before the graph
    // is handed over; null when this unit loads its own sounds.
    SamplerProcessorUnit* carryOverFrom = nullptr;

    // Adds one streaming sound per script sound, in order, skipping sounds
    // whose file is missing or a folder, and sounds whose file the sound-file
    // check refuses (with a warning on `logger`); stops early when shouldStop
    // says so. A sound whose file holds damaged samples (which play as
    // silence) is named in one warning on `logger` when they are first read.
    // Opens files: for the thread that prepares a unit graph, before it plays.
    void loadSounds (const std::vector<scripting::js::Sound>& sounds, std::shared_ptr<spdlog::logger> logger = {},
                     const std::function<bool()>& shouldStop = {});

    // Loads the sound from its requested start and sets its end, both moved to
    // nearby quiet samples (magnitude at most 0.001 in either of the first two
    // channels) so that playback starts and stops without a click; a sound
    // with neither loads from 0 unchanged.
    static void snapToQuietSample (Sound& sound);

    // The first frame, from `from` over `count` frames (backwards from the
    // frame before `from` when count is negative), that is quiet as above;
    // damaged samples are never quiet.
    static std::optional<std::int64_t> findQuietFrame (juce::AudioFormatReader& reader, std::int64_t from, std::int64_t count);

    const std::shared_ptr<juce::AudioFormatManager> formatManager;

    bool isInstrument() const override { return true; }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override;

private:
    // Adds the plain MIDI input (no script events) to unitMidi: all of it when
    // the script connected the input to the unit, else only what ends a key or
    // pedal that the input holds down (after the script events of the same position).
    void addPlainInput (const juce::MidiBuffer& midi, SamplerSynthesiser::InputHold& held);

    std::unique_ptr<SamplerSynthesiser> synthesiser;

    // Held by the audio thread while it renders and by whoever takes the
    // synthesiser; the audio thread only tries it, and renders silence when it
    // is taken.
    juce::SpinLock synthesiserLock;

    juce::MidiBuffer unitMidi;

    // What the synthesiser's streaming voices were last told about waiting for
    // their reads; unknown for a synthesiser just installed. Under synthesiserLock.
    std::optional<bool> voicesWaitForReads;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SamplerProcessorUnit)
};
} // namespace korvane
