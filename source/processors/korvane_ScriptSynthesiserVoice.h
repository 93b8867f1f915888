#pragma once

#include "processors/korvane_ScriptMidiMessageCollector.h"
#include "script/korvane_Context.h"
#include "script/korvane_EmbedderData.h"
#include "script/korvane_MidiMessage.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korvane
{
class ScriptSynthesiser;
class ScriptSynthesiserSound;

namespace scripting::js
{
class OSCMessage;
class Pattern;
class Step;
} // namespace scripting::js

// Plays one pattern for one held note: tells the pattern's callbacks about the
// note, asks "run" for steps, schedules each step on a tick grid derived from the
// host tempo, and releases the step's script events sample by sample into its
// collector, from which the synthesiser moves them into the block's MIDI. It
// makes no sound of its own.
//
// Audio thread only, inside the synthesiser's lock. Every script call takes the
// isolate lock for its duration, and only when the synthesiser lets it have it
// at once: a step end waits for the engine, and a voice stopped while the
// engine is busy ends without telling its pattern.
class ScriptSynthesiserVoice : public juce::SynthesiserVoice
{
public:
    // In its slot while a pattern callback of a voice runs.
    class CallbackContext : public EmbedderData
    {
    public:
        static const int EmbedderDataIndex;
    };

    // What each entry of the schedule is.
    enum EventType
    {
        noteOnEvent = 0,
        controllerEvent = 1,
        pitchBendEvent = 2,
        aftertouchEvent = 3,
        channelPressureEvent = 4,
        oscEvent = 5,
        genericEvent = 6,
        endOfStep = 7,
        secondMessage = -1
    };

    explicit ScriptSynthesiserVoice (ScriptSynthesiser& owner);
    ~ScriptSynthesiserVoice() override;

    bool canPlaySound (juce::SynthesiserSound* sound) override;
    void startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound* sound, int currentPitchWheelPosition) override;
    void stopNote (float velocity, bool allowTailOff) override;
    bool isVoiceActive() const override { return voiceActive; }
    void pitchWheelMoved (int newPitchWheelValue) override;
    void controllerMoved (int controllerNumber, int newControllerValue) override;
    void aftertouchChanged (int newAftertouchValue) override;
    void channelPressureChanged (int newChannelPressureValue) override;
    void renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples) override;
    using juce::SynthesiserVoice::renderNextBlock;

    // The host position of the block (only the tempo is read); also brings the
    // envelope to the voice's playback rate.
    void setPositionInfo (const juce::AudioPlayHead::CurrentPositionInfo& info);

    // The tempo the tick grid uses: the host's, or 120 when it gives none that
    // makes sense.
    double getTempo() const noexcept;

    // Events released and not yet moved into a block.
    ScriptMidiMessageCollector collector;

private:
    // A step's events, wrapped once when the step first plays: each play only
    // places them on the sample clock. Offsets point into `bytes`.
    struct PreparedEvent
    {
        uint32_t firstOffset = 0, firstSize = 0, secondOffset = 0, secondSize = 0;
        EventType firstType = noteOnEvent, secondType = secondMessage;
        uint32_t unit = 0;
        // The first bytes of the MIDI messages a MIDI event carries: enough to
        // tell which note a note-off ends.
        uint8_t carriedFirst[3] {}, carriedSecond[3] {};
        uint8_t carriedFirstSize = 0, carriedSecondSize = 0;
        // An OSC event is wrapped at each play: every play stores a new copy of
        // the message under a new id.
        const scripting::js::OSCMessage* osc = nullptr;
    };

    struct PreparedStep
    {
        std::vector<uint8_t> bytes;
        std::vector<PreparedEvent> events;
        bool addressesNoUnit = true; // the step's map holds no unit at all
    };

    // A step of the current run, with its events once they have been prepared.
    struct StepSlot
    {
        std::unique_ptr<scripting::js::Step> step;
        std::unique_ptr<PreparedStep> prepared;
    };
    using StepList = std::vector<StepSlot>;

    // One entry of the current step's schedule: its message lies in
    // scheduleBytes.
    struct ScheduledEvent
    {
        double time;
        uint32_t key; // the whole sample it is due at
        uint32_t offset, size;
        EventType type;
        uint32_t unit;
        uint8_t carried[3];
        uint8_t carriedSize;
    };

    scripting::js::Context* getContext() const noexcept;
    scripting::js::Pattern* getPattern() const;

    // The pattern callback `name` with a new pattern context; the pattern is its
    // receiver. `readResult` reads the result inside the call. Enters the engine
    // only when the pattern has the callback. False when there is none or the
    // call failed.
    bool callPatternCallback (scripting::js::Pattern& pattern, const char* name, bool canAddSteps, bool isNoteOn,
                              const std::optional<scripting::js::Note>& noteOverride = {},
                              scripting::js::Context::ResultReader readResult = { nullptr, nullptr });

    // Schedules one step: its events as pairs of script events on the voice's
    // sample clock, and the end-of-step marker. Needs the isolate lock; enters
    // the engine only to read a step's map the first time it plays.
    void parse (scripting::js::Pattern& pattern, StepSlot& slot);
    std::unique_ptr<PreparedStep> prepare (scripting::js::Step& step);

    void sequencePattern (bool isNoteOn);
    void advancePattern (scripting::js::Pattern& pattern);
    void endPattern();
    void noteOff (float velocity);
    void stopAt (float velocity, int positionInBlock);
    void clearVoice();
    // Lets go of the steps (script handles): at once with the engine, else when
    // the voice next has it.
    void releaseSteps (bool withEngine);
    // The step end: the next step, or the end of a one-shot pattern. False when
    // it has to wait for the engine.
    bool crossStepEnd (int positionInBlock);
    void queueOwedNoteOffs (int positionInBlock);
    void addScheduled (double time, uint32_t offset, uint32_t size, EventType type, uint32_t unit, const uint8_t* carried,
                       uint8_t carriedSize);
    // Appends a message's bytes to scheduleBytes; returns where they start.
    uint32_t placeBytes (const juce::MidiMessage& message, uint32_t& size);
    void addMarker (double time);
    // The first entry due for release in a step (none when the schedule index
    // was emptied).
    void rewindEvents() noexcept;

    ScriptSynthesiser& synthesiser;
    juce::AudioPlayHead::CurrentPositionInfo positionInfo;
    bool voiceActive = false;

    // The steps of the current run of the pattern, and the next one to schedule.
    std::unique_ptr<StepList> steps;
    size_t currentStep = 0;
    std::unique_ptr<StepList> retiredSteps;
    bool waitingAtStepEnd = false;

    bool noteOffSent = false;
    uint32_t runCount = 0;
    ScriptSynthesiserSound* currentSound = nullptr;

    // The current step's schedule, in time order (times in samples since the step
    // began), and the bytes of its messages. Whether its entries are due for
    // release (a step that schedules nothing keeps the timing of the one
    // before, silently), and the next one to release. Storage is kept from step
    // to step, so a step that fits the largest one before allocates nothing.
    std::vector<ScheduledEvent> stepSequence;
    std::vector<uint8_t> scheduleBytes;
    bool hasStepSequence = false;
    bool eventsDue = false;
    size_t nextEvent = 0;
    // Where the second messages of a step's OSC events were wrapped this play.
    std::vector<std::pair<uint32_t, uint32_t>> oscSeconds;
    // The notes of the current step still sounding when the voice stops.
    std::vector<size_t> sounding;

    // Position within the current step (1 at its first sample) and the position
    // at which it ends.
    uint32_t sampleCounter = 0;
    uint32_t stepEnd = 0;

    // Steps are laid out on exact times: a step starts on the sample at or just
    // before its exact start, and `stepFraction` (0 to 1) is how far the exact
    // start lies after it, so no step loses the fraction of a sample and a
    // pattern never drifts from the host. `stepLength` is the exact length in
    // samples of the schedule in force.
    double stepFraction = 0.0;
    double stepLength = 0.0;

    // Straight to its sustain level (1) when started; when released it falls
    // linearly to 0 over 0.15 s. It only scales the synthesiser's silent buffer
    // and decides, with `stopped`, when the voice ends.
    struct Envelope
    {
        enum class State
        {
            idle,
            sustain,
            release
        };

        void start() noexcept;
        void release() noexcept;
        bool isActive() const noexcept { return state != State::idle; }
        float next() noexcept;

        State state = State::idle;
        float value = 0.0f;
        float releaseStep = 0.0f;
        double sampleRate = 44100.0;
        static constexpr float releaseSeconds = 0.15f;
    };

    bool oneShot = false;
    Envelope envelope;
    std::optional<scripting::js::Note> note;
    std::optional<scripting::js::Controller> controller;
    std::optional<scripting::js::PitchBend> pitchBend;
    std::optional<scripting::js::AfterTouch> aftertouch;
    std::optional<scripting::js::ChannelPressure> channelPressure;
    bool stopped = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScriptSynthesiserVoice)
};
} // namespace korvane
