#pragma once

#include "processors/korvane_MidiBlockWriter.h"
#include "processors/korvane_MidiHold.h"
#include "graph/korvane_ReleaseQueue.h"
#include "script/korvane_EmbedderData.h"
#include "script/korvane_IsolateLock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korvane
{
class ScriptAudioProcessor;
class ScriptSynthesiserVoice;

// The synthesiser of the main script processor: one sound per pattern of the
// current run, voices that play patterns, and the script's global MIDI
// callbacks, each called before the synthesiser's own handling of its message.
// After rendering a block it moves what its voices released into the block's
// output MIDI, in voice order.
//
// Every incoming message takes effect at its own sample position: the block is
// split at each message, however close. The framework's synthesiser takes its
// lock in every method, so this one renders and handles notes itself and takes
// no lock at all: voices are added before it plays, and sounds change only on
// the audio thread, by the pointer exchange of installPendingSounds; sounds it
// lets go of are freed off the audio thread (a release queue).
//
// The audio thread never waits for the engine in real time. Within a block it
// only tries the isolate lock (offline it waits a bounded while), at the first
// message or step that needs the script, and keeps it to the end of the block
// once it has it. While another thread holds it (a run, a job), the messages
// that need the script, and every message after them, are held; once the
// engine is free, each block hands a share of them over (MidiHold), in order,
// at its start and before its own messages, so that a long hold costs no
// block more than its share of callbacks and none is skipped for the backlog.
// Voices that reach the end of a step meanwhile wait there.
class ScriptSynthesiser : public juce::Synthesiser
{
public:
    // Messages held while the engine is busy; beyond this many (or their bytes)
    // they are dropped, counted and reported in a warning once the engine is free.
    static constexpr int maxHeldEvents = MidiHold::maxEvents;

    // How long an offline block waits for the engine at most: longer than a
    // run may take (3000 ms).
    static constexpr int offlineEngineWaitMs = 5000;

    // One audio block: from construction to destruction the engine is only
    // entered when it is free at once, and then kept. Nested blocks join the
    // outer one.
    class EngineBlock
    {
    public:
        explicit EngineBlock (ScriptSynthesiser& synthesiser) noexcept;
        ~EngineBlock();

    private:
        ScriptSynthesiser& synthesiser;
        JUCE_DECLARE_NON_COPYABLE (EngineBlock)
    };

    // Whether the caller may take the isolate lock now without waiting: within a
    // block when the block holds it or it was free; outside a block always
    // (callers there wait as usual).
    bool enterEngine();

    // In its slot while a global MIDI callback of the script runs.
    class CallbackContext : public EmbedderData
    {
    public:
        static const int EmbedderDataIndex;
    };

    explicit ScriptSynthesiser (ScriptAudioProcessor& processor);

    void noteOn (int midiChannel, int midiNoteNumber, float velocity) override;
    void noteOff (int midiChannel, int midiNoteNumber, float velocity, bool allowTailOff) override;
    void allNotesOff (int midiChannel, bool allowTailOff) override;
    void handlePitchWheel (int midiChannel, int wheelValue) override;
    void handleController (int midiChannel, int controllerNumber, int controllerValue) override;
    void handleAftertouch (int midiChannel, int midiNoteNumber, int aftertouchValue) override;
    void handleChannelPressure (int midiChannel, int channelPressureValue) override;
    void handleSustainPedal (int midiChannel, bool isDown) override;
    void handleSostenutoPedal (int midiChannel, bool isDown) override;
    juce::SynthesiserVoice* findFreeVoice (juce::SynthesiserSound* sound, int midiChannel, int midiNoteNumber,
                                           bool stealIfNoneAvailable) const override;
    juce::SynthesiserVoice* findVoiceToSteal (juce::SynthesiserSound* sound, int midiChannel,
                                              int midiNoteNumber) const override;

    // Holds the message instead while the engine is busy (see above).
    void handleMidiEvent (const juce::MidiMessage& message) override;

    // Messages waiting for the engine, and those dropped since the last report.
    int getNumHeldEvents() const noexcept { return numHeld.load(); }
    std::uint64_t getNumDroppedEvents() const noexcept { return numDropped.load(); }

    // Renders, splitting the block at every message of midiIn, then drains every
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

    // Adds a voice, known by its type from then on: every block visits each
    // voice, and neither a cast nor getVoice's lock per voice is needed there.
    // Before the synthesiser plays.
    ScriptSynthesiserVoice* addScriptVoice (ScriptSynthesiserVoice* voice);
    const std::vector<ScriptSynthesiserVoice*>& getScriptVoices() const noexcept { return scriptVoices; }

    // Audio thread: installs sounds handed over since the last call, and
    // returns their tag (0 when nothing was installed).
    std::uint64_t installPendingSounds();

    // Audio thread: lets the sounds in force go (to be freed off this thread).
    void removeSounds() noexcept;
    int getNumSounds() const noexcept { return (int) currentSounds.size(); }

    // The framework's lock, which nothing here takes: tests hold it to show so.
    const juce::CriticalSection& getFrameworkLock() const noexcept { return lock; }

    // The tag of the sounds installed last (0 before any), wherever they were
    // installed. Audio thread.
    std::uint64_t getInstalledTag() const noexcept { return installedTag; }

    // While set, sounds handed over wait: the unit graph that plays their
    // events is not in yet. Audio thread.
    void setSoundsWait (bool shouldWait) noexcept { soundsWait = shouldWait; }

    ScriptAudioProcessor& processor;

protected:
    void renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) override;

private:
    std::vector<ScriptSynthesiserVoice*> scriptVoices;

    template <class Message>
    void callGlobalCallback (const char* name, const Message& message);

    // Whether handling the message may call the script: a global callback for it,
    // a note-on that patterns may start on, or a voice that may hear it.
    bool needsEngine (const juce::MidiMessage& message) const;
    void hold (const juce::uint8* data, int numBytes);
    void dispatch (const juce::MidiMessage& message);
    void countDropped() noexcept;

    int renderPosition = 0;

    int blockDepth = 0;
    std::optional<scripting::js::IsolateLock> blockEngine;
    bool engineRefused = false;

    // Messages held while the engine is busy; while a share of them is handed
    // over nothing is held behind it.
    MidiHold held;
    bool handingOver = false;
    // The share of a block's script time that handing held messages over may take.
    static constexpr double handOverBudgetShare = 0.5;
    const juce::MidiBuffer none;
    std::atomic<int> numHeld { 0 };
    std::atomic<std::uint64_t> numDropped { 0 };

    // The voices' released messages of one block, gathered before they go into
    // the output in position order.
    MidiBlockWriter released { 4096, 1 << 18 };

    std::shared_ptr<PendingSounds> pendingSounds = std::make_shared<PendingSounds>();
    std::uint64_t installedTag = 0;
    bool soundsWait = false;

    // The sounds in force: the framework's own list is left empty.
    std::vector<juce::SynthesiserSound::Ptr> currentSounds;
    ReleaseQueue releasedSounds { 4096 };

    // Room for stealing a voice, made as voices are added.
    mutable std::vector<juce::SynthesiserVoice*> stealOrder;
    // Per MIDI channel (1 to 16).
    std::bitset<17> sustainDown;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScriptSynthesiser)
};
} // namespace korvane
