#pragma once

#include "processors/korvane_MidiBlockWriter.h"
#include "script/korvane_EmbedderData.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace korvane
{
class ScriptAudioProcessor;

// The synthesiser of the main script processor: one sound per pattern of the
// current run, voices that play patterns, and the script's global MIDI
// callbacks, each called before the synthesiser's own handling of its message.
// After rendering a block it moves what its voices released into the block's
// output MIDI, in voice order.
//
// Every incoming message takes effect at its own sample position (the
// rendering subdivision is one sample, strict). Lock order: this lock first,
// then the isolate lock; nothing takes this lock while holding the isolate lock,
// which is why sounds made on another thread are handed over through
// PendingSounds and installed by the audio thread.
class ScriptSynthesiser : public juce::Synthesiser
{
public:
    // In its slot while a global MIDI callback of the script runs.
    class CallbackContext : public EmbedderData
    {
    public:
        static const int EmbedderDataIndex;
    };

    explicit ScriptSynthesiser (ScriptAudioProcessor& processor);

    void noteOn (int midiChannel, int midiNoteNumber, float velocity) override;
    void noteOff (int midiChannel, int midiNoteNumber, float velocity, bool allowTailOff) override;
    void handlePitchWheel (int midiChannel, int wheelValue) override;
    void handleController (int midiChannel, int controllerNumber, int controllerValue) override;
    void handleAftertouch (int midiChannel, int midiNoteNumber, int aftertouchValue) override;
    void handleChannelPressure (int midiChannel, int channelPressureValue) override;

    // Renders with the framework (which dispatches midiIn), then drains every
    // voice's collector into midiOut.
    void renderNextBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiIn, juce::MidiBuffer& midiOut,
                          int startSample, int numSamples);

    // Where in the block rendering has got to: messages handled now take effect
    // at this sample.
    int getRenderPosition() const noexcept { return renderPosition; }

    // Where sounds made on another thread wait for the audio thread. Shared, so a
    // hand-over that comes late finds it even when this synthesiser is gone.
    class PendingSounds
    {
    public:
        // From any thread; replaces sounds handed over and not installed yet.
        // The tag (not 0) names what they are, for installPendingSounds to report.
        void set (std::vector<juce::SynthesiserSound::Ptr> sounds, std::uint64_t tag);

        // Drops sounds handed over and not installed yet.
        void clear();

    private:
        friend class ScriptSynthesiser;

        juce::SpinLock lock;
        std::vector<juce::SynthesiserSound::Ptr> sounds;
        std::uint64_t tag = 0;
        bool waiting = false;
    };

    const std::shared_ptr<PendingSounds>& getPendingSounds() const noexcept { return pendingSounds; }

    // Audio thread: installs sounds handed over since the last call, and
    // returns their tag (0 when nothing was installed).
    std::uint64_t installPendingSounds();

    ScriptAudioProcessor& processor;

protected:
    void renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) override;

private:
    template <class Message>
    void callGlobalCallback (const char* name, const Message& message);

    int renderPosition = 0;

    // The voices' released messages of one block, gathered before they go into
    // the output in position order.
    MidiBlockWriter released { 4096, 1 << 18 };

    std::shared_ptr<PendingSounds> pendingSounds = std::make_shared<PendingSounds>();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScriptSynthesiser)
};
} // namespace korvane
