/*
 * Plays one pattern per voice as sample-timed MIDI. startNote resets the voice, sequencePattern
 * picks the next step or asks the pattern's run callback for a new list, and parse turns that step
 * into entries sorted by time and closed by a marker. renderNextBlock counts samples, moves the
 * entries that fall due into the collector and, at the marker, has crossStepEnd sequence the next
 * step. Samples of a step count from 1, and stepFraction carries what whole samples cannot express
 * into the next step. stopAt ends the pattern and queues the note-offs still owed. Steps hold
 * script handles, so they are released under the isolate lock or retired until it can be had.
 */
#include "processors/korvane_ScriptSynthesiserVoice.h"

#include "core/korvane_PluginProcessor.h"
#include "processors/korvane_ScriptAudioProcessor.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "processors/korvane_ScriptOSCProcessor.h"
#include "processors/korvane_ScriptSynthesiser.h"
#include "processors/korvane_ScriptSynthesiserSound.h"
#include "script/binding/korvane_BindingConvert.h"
#include "script/korvane_Context.h"
#include "script/korvane_GenericMessage.h"
#include "script/korvane_Names.h"
#include "script/korvane_OSCMessage.h"
#include "script/korvane_Pattern.h"
#include "script/korvane_PatternContext.h"
#include "script/korvane_Step.h"

#include <cmath>

namespace korvane
{
using namespace scripting::js;
namespace binding = scripting::binding;

const int ScriptSynthesiserVoice::CallbackContext::EmbedderDataIndex = EmbedderData::next_index();

namespace
{
constexpr const char* oscMessageIdKey = "OSCMessageIDKey";

// Sample positions that are whole numbers in exact arithmetic must not fall to
// the sample before through rounding error (90 bpm, multiplier 3 gives
// 4655.9999... for 4656).
constexpr double positionTolerance = 1.0e-6;

// Turns an exact time into the number of the sample it falls in: 5513.5 gives 5513. The step
// through int64_t keeps the floating-point conversion in range before the value is narrowed.
uint32_t keyOf (double time) noexcept
{
    return (uint32_t) (int64_t) std::floor (time + positionTolerance);
}

// Maps the framework's 0 to 1 velocity to MIDI's range, rounding to the nearest value: 0.5 gives
// 63.5 and so 64 in the default rounding mode. Values outside 0 to 1 are clamped.
int velocityToInt (float velocity) noexcept
{
    return juce::jlimit (0, 127, (int) std::nearbyint (velocity * 127.0f));
}

// Counts a note-on with velocity 0 as a note-off too, as MIDI defines it. The size is tested
// first, so shorter messages are never indexed.
bool isNoteOffBytes (const uint8_t* data, int size) noexcept
{
    return size >= 3 && ((data[0] & 0xf0) == 0x80 || ((data[0] & 0xf0) == 0x90 && data[2] == 0));
}
} // namespace

ScriptSynthesiserVoice::ScriptSynthesiserVoice (ScriptSynthesiser& owner) : synthesiser (owner)
{
    // Room for the steps of most patterns: a step's events are a few dozen bytes
    // each.
    stepSequence.reserve (64);
    scheduleBytes.reserve (4096);
    oscSeconds.reserve (16);
    sounding.reserve (32);

    positionInfo.resetToDefault();
    positionInfo.bpm = 120.0;
}

void ScriptSynthesiserVoice::Envelope::start() noexcept
{
    state = State::sustain;
    value = 1.0f;
}

// Falls in a straight line from the present value to 0 over releaseSeconds. Called again during a
// release, it spreads what is left over the full time once more; with the value already at 0 there
// is no step to take and the envelope goes idle at once.
void ScriptSynthesiserVoice::Envelope::release() noexcept
{
    if (state == State::idle)
        return;

    releaseStep = (float) (value / (releaseSeconds * sampleRate));
    state = releaseStep > 0.0f ? State::release : State::idle;
}

// Advances the envelope by one sample, so it has to be called once per sample while a release
// runs; in the other states it returns the value unchanged.
float ScriptSynthesiserVoice::Envelope::next() noexcept
{
    if (state == State::release)
    {
        value -= releaseStep;
        if (value <= 0.0f)
        {
            value = 0.0f;
            state = State::idle;
        }
    }
    return value;
}

ScriptSynthesiserVoice::~ScriptSynthesiserVoice()
{
    // Steps hold script handles: release them under the isolate lock.
    if (steps != nullptr || retiredSteps != nullptr)
        if (auto* context = getContext())
        {
            Context::Scope scope (*context);
            steps.reset();
            retiredSteps.reset();
        }
}

// Frees the steps when the caller has the engine, and otherwise parks them in retiredSteps,
// because destroying them touches script handles. Either way steps is null afterwards, which makes
// sequencePattern ask for a new list.
void ScriptSynthesiserVoice::releaseSteps (bool withEngine)
{
    auto* context = getContext();
    if (! withEngine || context == nullptr)
    {
        // One set at most: the voice starts again only with the engine, which
        // releases this one.
        if (steps != nullptr)
            retiredSteps = std::move (steps);
        return;
    }

    if (steps == nullptr && retiredSteps == nullptr)
        return;

    Context::Scope scope (*context);
    steps.reset();
    retiredSteps.reset();
}

Context* ScriptSynthesiserVoice::getContext() const noexcept
{
    return synthesiser.processor.context;
}

// Looks the pattern up by id each time instead of keeping a pointer, so the result may be null
// even while a sound is set, and callers test it.
Pattern* ScriptSynthesiserVoice::getPattern() const
{
    if (currentSound == nullptr || currentSound->context == nullptr)
        return nullptr;
    return currentSound->context->getPattern (currentSound->patternId);
}

// Falls back to 120 bpm when the host gives zero, a negative or a non-finite tempo, since parse
// divides by the result.
double ScriptSynthesiserVoice::getTempo() const noexcept
{
    const auto bpm = positionInfo.bpm;
    return std::isfinite (bpm) && bpm > 0.0 ? bpm : 120.0;
}

// A new tempo does not stretch the step being played: parse reads it when it next lays out a step.
void ScriptSynthesiserVoice::setPositionInfo (const juce::AudioPlayHead::CurrentPositionInfo& info)
{
    positionInfo = info;
    envelope.sampleRate = getSampleRate();
}

bool ScriptSynthesiserVoice::canPlaySound (juce::SynthesiserSound* sound)
{
    return dynamic_cast<ScriptSynthesiserSound*> (sound) != nullptr;
}

//==============================================================================
bool ScriptSynthesiserVoice::callPatternCallback (Pattern& pattern, const char* name, bool canAddSteps, bool isNoteOn,
                                                  const std::optional<Note>& noteOverride, Context::ResultReader readResult)
{
    // Returns true only when the pattern has the callback and the call gave a result, so a missing
    // callback and a failed call look the same to the caller.
    auto* context = getContext();
    if (context == nullptr || ! pattern.hasCallback (name))
        return false;

    Context::Scope scope (*context);
    auto* isolate = context->isolate;
    auto function = pattern.getCallback (isolate, name);
    if (function.IsEmpty())
        return false;

    // The context is a snapshot of the voice's state for this one call. noteOverride stands in for
    // the held note where a callback needs its own, as noteOn and noteOff do with their
    // velocities.
    PatternContext patternContext (canAddSteps);
    patternContext.noteOn = isNoteOn;
    patternContext.count = (int) runCount;
    patternContext.note = noteOverride.has_value() ? noteOverride : note;
    patternContext.controller = controller;
    patternContext.pitchBend = pitchBend;
    patternContext.aftertouch = aftertouch;
    patternContext.channelPressure = channelPressure;

    PatternContext::ScriptObject argument (isolate, patternContext);
    // The pattern's own script object is passed as the receiver, so `this` inside the callback is
    // the pattern.
    v8::Local<v8::Value> receiver = binding::findWrapper (isolate, &pattern);
    v8::Local<v8::Value> arguments[] = { argument.get() };
    CallbackContext callbackContext;
    return ! context
                 ->callFunction (CallbackContext::EmbedderDataIndex, callbackContext, function, receiver, 1, arguments,
                                 readResult)
                 .IsEmpty();
}

void ScriptSynthesiserVoice::advancePattern (Pattern& pattern)
{
    callPatternCallback (pattern, attribute::advanced, false, false);
}

// Calls the ended callback when the voice stops. It needs currentSound to find the pattern, so it
// has to run before clearVoice; if the engine is refused, the callback is left out.
void ScriptSynthesiserVoice::endPattern()
{
    auto* context = getContext();
    if (context == nullptr || ! synthesiser.enterEngine())
        return;

    const IsolateLock lock (context->isolate);
    if (auto* pattern = getPattern())
        callPatternCallback (*pattern, attribute::ended, false, false);
}

//==============================================================================
void ScriptSynthesiserVoice::startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound* sound, int)
{
    // A sound of another type, or a velocity outside the pattern's range, ends here before any
    // state of the voice is changed, so no callback runs for it.
    auto* patternSound = dynamic_cast<ScriptSynthesiserSound*> (sound);
    const auto v = velocityToInt (velocity);

    if (patternSound == nullptr || ! patternSound->appliesToVelocity (v))
    {
        // Keeps nothing of this note, so the framework sees the voice as free.
        clearCurrentNote();
        return;
    }

    currentSound = patternSound;
    voiceActive = true;

    auto* context = getContext();
    const auto key = juce::jlimit (0, 127, midiNoteNumber);
    auto contextReference = context != nullptr ? juce::WeakReference<Context> (context) : juce::WeakReference<Context>();

    if (context != nullptr)
    {
        Context::Scope scope (*context);
        if (auto* pattern = getPattern())
            oneShot = ! pattern->shouldCycle();

        note.emplace (contextReference);
        note->setKey (key);
        note->setVelocity (v);
        // A voice may answer to several channels; the note reports the lowest one it plays on.
        for (int channel = 1; channel <= 16; ++channel)
            if (isPlayingChannel (channel))
            {
                note->setChannel (channel);
                break;
            }

        envelope.start();
        stopped = false;
        runCount = 0;
        // Samples of a step are numbered from 1, which is why parse places a step's first messages
        // at stepFraction + 1.
        sampleCounter = 1;
        hasStepSequence = false;
        eventsDue = false;
        stepSequence.clear();
        nextEvent = 0;
        // Has to come before sequencePattern below: steps left from the previous note would
        // otherwise be played on instead of asking run for new ones.
        releaseSteps (true);
        waitingAtStepEnd = false;
        currentStep = 0;
        noteOffSent = false;
        stepFraction = 0.0;
        stepLength = 0.0;

        // The noteOn callback runs before the run callback, so what the script sets up in it is
        // there when the steps are made. The pattern is looked up again instead of reusing the
        // pointer found above.
        if (auto* pattern = getPattern())
        {
            Note started (contextReference);
            started.setKey (key);
            started.setVelocity (v);
            callPatternCallback (*pattern, attribute::noteOn, false, false, started);
        }
    }

    // The first step is scheduled now, so its events can go out in the very next render call;
    // rewindEvents then points at the first of them.
    sequencePattern (true);
    rewindEvents();
}

// Chooses what plays next, in this order: the next step of the list, the same list from its start
// if the pattern is not mutable, or a fresh list from the run callback. Callers must bring
// stepFraction up to date first and call rewindEvents afterwards.
void ScriptSynthesiserVoice::sequencePattern (bool isNoteOn)
{
    auto* context = getContext();
    if (context == nullptr)
        return;

    // Within a block the synthesiser holds the lock already. The engine itself
    // is entered only for what runs script code: a callback, or reading a
    // step's map the first time it plays.
    const IsolateLock lock (context->isolate);
    auto* pattern = getPattern();
    if (pattern == nullptr)
        return;

    // Unless a new schedule is installed, the one in force plays again for its
    // exact length.
    stepEnd = keyOf (stepFraction + 1.0 + stepLength);

    auto* isolate = context->isolate;

    // Clearing eventsDue first matters: parse sets it again only when it installs a schedule, so a
    // step that keeps the old one passes in silence instead of repeating its events.
    const auto scheduleCurrentStep = [&] {
        eventsDue = false;
        parse (*pattern, (*steps)[currentStep]);
    };

    // After a step is scheduled, currentStep points at the one after it, so reaching the list's
    // size means that the steps are used up.
    if (steps != nullptr && currentStep < steps->size())
    {
        scheduleCurrentStep();
        advancePattern (*pattern);
        ++currentStep;
        return;
    }

    // Taken before run can replace the list, so that the ended callback at the bottom refers to
    // the steps that were there on entry.
    const auto stepsUsedUp = steps != nullptr;

    // An unchanging pattern loops over its list without calling run or ended again. An empty list
    // is excluded because there is no first step to go back to.
    if (stepsUsedUp && ! pattern->getMutable() && ! steps->empty())
    {
        currentStep = 0;
        scheduleCurrentStep();
        advancePattern (*pattern);
        ++currentStep;
        return;
    }

    if (pattern->hasCallback (attribute::run))
    {
        // The context sees the count of earlier "run" calls for this note.
        const auto hadSteps = steps != nullptr;

        // The returned steps are read inside the call: an element getter is
        // script code and keeps to the call's deadline.
        std::unique_ptr<StepList> list;
        // Accepts an array of steps or a single step. Elements that are not steps are skipped, and
        // each step is copied so the list owns it; its prepared form stays null until parse first
        // plays it.
        auto readSteps = [&] (v8::Local<v8::Value> value) {
            list = std::make_unique<StepList>();

            const auto take = [&] (v8::Local<v8::Value> element) {
                if (auto* step = binding::unwrap<Step> (isolate, element))
                    list->push_back ({ std::make_unique<Step> (*step), nullptr });
            };

            if (value->IsArray())
            {
                auto array = value.As<v8::Array>();
                auto engineContext = isolate->GetCurrentContext();
                // A long run of holes is read without any script code, out of
                // the engine's reach: the loop watches the deadline itself.
                for (uint32_t i = 0; i < array->Length() && ! context->executionProcess->hasExpired(); ++i)
                {
                    v8::Local<v8::Value> element;
                    // An element that cannot be read, for instance because its getter threw, ends
                    // the reading at once.
                    if (! array->Get (engineContext, i).ToLocal (&element))
                        return;
                    take (element);
                }
            }
            else
            {
                take (value);
            }
        };
        using ReadSteps = decltype (readSteps);
        // The reader is a plain function with a state pointer to the lambda on this stack frame,
        // which is valid because the call below finishes before the frame is left.
        const Context::ResultReader reader { [] (void* state, v8::Local<v8::Value> value) { (*static_cast<ReadSteps*> (state)) (value); },
                                             &readSteps };

        const auto succeeded = callPatternCallback (*pattern, attribute::run, true, isNoteOn, {}, reader);
        // Raised after the call, so the first run of a note sees a count of 0 and the second sees
        // 1.
        ++runCount;

        // A result whose reading failed gives no steps at all.
        if (! succeeded)
            list.reset();

        // With no list, the old steps stay and eventsDue keeps its value, so a schedule in force
        // sounds again. An empty list instead clears eventsDue, and the same length passes in
        // silence before run is asked again.
        if (list != nullptr)
        {
            eventsDue = false;

            if (! list->empty())
            {
                if (pattern->isReversed())
                    std::reverse (list->begin(), list->end());

                // The offset turns the list after any reversal. With steps A B C D, an offset of 1
                // gives B C D A and -1 gives D A B C; an offset of 5 acts like 1 because of the
                // remainder.
                const auto n = (int64_t) list->size();
                const auto offset = (int64_t) pattern->getOffset();
                if (offset > 0)
                    std::rotate (list->begin(), list->begin() + (offset % n), list->end());
                else if (offset < 0)
                    std::rotate (list->begin(), list->end() - ((-offset) % n), list->end());
            }

            // The steps replaced hold script handles.
            {
                const Context::Scope scope (*context);
                steps = std::move (list);
            }
            currentStep = 0;

            if (! steps->empty())
            {
                scheduleCurrentStep();
                // The first step of a note is a start and not an advance, so the advanced callback
                // is left out when there was no earlier list.
                if (hadSteps)
                    advancePattern (*pattern);
                ++currentStep;
            }
        }
    }

    // For a pattern that asks run again, ended comes after the new list is in and its first step
    // is scheduled.
    if (stepsUsedUp)
        callPatternCallback (*pattern, attribute::ended, false, false);
}

//==============================================================================
void ScriptSynthesiserVoice::addScheduled (double time, uint32_t offset, uint32_t size, EventType type, uint32_t unit,
                                           const uint8_t* carried, uint8_t carriedSize)
{
    // Keeps both the exact time, used for sorting, and its whole-sample key, used for playing:
    // entries that share a sample still go out in the order of their exact times.
    ScheduledEvent event { time, keyOf (time), offset, size, type, unit, {}, carriedSize };
    std::copy (carried, carried + carriedSize, event.carried);

    // After the entries already at the same time.
    stepSequence.push_back (event);
    // Moves later entries up from the back until the place is found. Adding 5.0 to 1.0, 5.0, 9.0
    // shifts only 9.0 and lands third, behind the equal time.
    auto i = stepSequence.size() - 1;
    for (; i > 0 && stepSequence[i - 1].time > time; --i)
        stepSequence[i] = stepSequence[i - 1];
    stepSequence[i] = event;
}

// Returns an offset and not a pointer, because scheduleBytes may move in memory as it grows. The
// offset holds until the buffer is next cleared or refilled.
uint32_t ScriptSynthesiserVoice::placeBytes (const juce::MidiMessage& message, uint32_t& size)
{
    const auto offset = (uint32_t) scheduleBytes.size();
    size = (uint32_t) message.getRawDataSize();
    scheduleBytes.insert (scheduleBytes.end(), message.getRawData(), message.getRawData() + size);
    return offset;
}

void ScriptSynthesiserVoice::addMarker (double time)
{
    // The end-of-step marker travels plainly, never released.
    static const auto marker = juce::MidiMessage::endOfTrack();
    uint32_t size = 0;
    const auto offset = placeBytes (marker, size);
    addScheduled (time, offset, size, endOfStep, 0, nullptr, 0);
}

// With no events due, it points past the last entry, so nothing is released while stepEnd still
// times the step. Otherwise it skips entries under key 0, which the sample counter, starting at 1,
// could never match.
void ScriptSynthesiserVoice::rewindEvents() noexcept
{
    nextEvent = 0;
    if (! eventsDue)
    {
        nextEvent = stepSequence.size();
        return;
    }
    while (nextEvent < stepSequence.size() && stepSequence[nextEvent].key < 1)
        ++nextEvent;
}

// Builds the part of a step that does not depend on tempo or sample rate: wrapped bytes, event
// types and the short copy of each MIDI message. Needs a non-null context, which parse has
// checked.
std::unique_ptr<ScriptSynthesiserVoice::PreparedStep> ScriptSynthesiserVoice::prepare (Step& step)
{
    auto* context = getContext();
    auto* isolate = context->isolate;
    auto prepared = std::make_unique<PreparedStep>();

    if (step.parsedEvents == nullptr)
    {
        // Reading the step's map may run script code (getters, proxies): it
        // gets the callback deadline too.
        const Context::Scope scope (*context);
        context->executionProcess->arm();
        step.getEvents (isolate);
        context->executionProcess->disarm();
        // Clears a termination that the deadline may have requested while the map was read; left
        // pending, it would cut off the next script call on this isolate.
        isolate->CancelTerminateExecution();
    }
    const auto& events = step.getEvents (isolate);
    // True only for an empty map. A map whose units have no usable events also ends with no
    // prepared events, but parse gives such a rest its full duration.
    prepared->addressesNoUnit = events.empty();

    auto& bytes = prepared->bytes;
    const auto append = [&] (const std::optional<juce::MidiMessage>& message, uint32_t& offset, uint32_t& size) {
        offset = (uint32_t) bytes.size();
        size = (uint32_t) message->getRawDataSize();
        bytes.insert (bytes.end(), message->getRawData(), message->getRawData() + size);
    };

    // Yields nothing for a message that does not fit. Both halves of an event are wrapped before
    // either is stored, so an event is dropped whole and no first message goes out without its
    // second.
    const auto wrap = [context] (const juce::MidiMessage& message, const ScriptMidiMessage::Data& data) {
        auto wrapped = ScriptMidiMessage::create (message, data);
        if (! wrapped.has_value())
            context->logMessage (spdlog::level::err,
                                 fmt::format ("A script event for unit {} is too large to travel and was dropped.",
                                              data.getSourceId()));
        return wrapped;
    };

    // Keeps up to three raw bytes beside the wrapped form, so queueOwedNoteOffs can compare notes
    // without unwrapping them.
    const auto carry = [] (const juce::MidiMessage& message, uint8_t* out, uint8_t& size) {
        size = (uint8_t) juce::jmin (3, message.getRawDataSize());
        std::copy (message.getRawData(), message.getRawData() + size, out);
    };

    for (const auto& [unitId, list] : events)
    {
        for (const auto& event : list)
        {
            PreparedEvent entry;
            entry.unit = unitId;

            if (auto* generic = dynamic_cast<GenericMessage*> (event.get()))
            {
                ScriptMidiMessage::Data data (unitId);
                for (const auto& [name, value] : generic->values)
                {
                    if (auto* number = std::get_if<float> (&value))
                        data.set (name, *number);
                    else
                        data.set (name, std::get<std::string> (value));
                }

                // A generic message has no MIDI form of its own, so its values travel in the data
                // attached to an empty text meta event. The second message carries the same values
                // under source 0.
                const auto meta = juce::MidiMessage::textMetaEvent (1, {});
                const auto first = wrap (meta, data);
                const auto second = wrap (meta, data.withSourceId (0));
                if (! first.has_value() || ! second.has_value())
                    continue;

                append (first, entry.firstOffset, entry.firstSize);
                append (second, entry.secondOffset, entry.secondSize);
                entry.firstType = entry.secondType = genericEvent;
            }
            else if (auto* osc = dynamic_cast<OSCMessage*> (event.get()))
            {
                // A plain pointer into the step's own events: the prepared form must not outlive
                // its step, and the slot holds both. The bytes are left out here because wrapOsc
                // makes them at each play.
                entry.osc = osc;
                entry.firstType = entry.secondType = oscEvent;
            }
            else if (auto* midi = dynamic_cast<MidiMessage*> (event.get()))
            {
                const auto pair = midi->messagePair();
                const auto status = pair.first.getRawDataSize() > 0 ? pair.first.getRawData()[0] & 0xf0 : 0;
                // For controllers, pitch bend and both kinds of pressure, the second message is
                // wrapped under source 0 instead of the unit; notes keep the unit on both.
                const auto onlyOnce = status == 0xb0 || status == 0xe0 || status == 0xa0 || status == 0xd0;

                const auto first = wrap (pair.first, ScriptMidiMessage::Data (unitId));
                const auto second = wrap (pair.second, ScriptMidiMessage::Data (onlyOnce ? 0 : unitId));
                if (! first.has_value() || ! second.has_value())
                    continue;

                append (first, entry.firstOffset, entry.firstSize);
                append (second, entry.secondOffset, entry.secondSize);
                carry (pair.first, entry.carriedFirst, entry.carriedFirstSize);
                carry (pair.second, entry.carriedSecond, entry.carriedSecondSize);

                // A note-on with velocity 0 is a note-off in MIDI and does not get the note-on
                // type, so it can never count as a sounding note that is owed an end.
                if (status == 0x90 && pair.first.getVelocity() > 0)
                    entry.firstType = noteOnEvent;
                else if (status == 0xb0)
                    entry.firstType = controllerEvent;
                else if (status == 0xe0)
                    entry.firstType = pitchBendEvent;
                else if (status == 0xa0)
                    entry.firstType = aftertouchEvent;
                else if (status == 0xd0)
                    entry.firstType = channelPressureEvent;
            }
            else
            {
                continue;
            }

            prepared->events.push_back (entry);
        }
    }

    return prepared;
}

// Installs the schedule of one step, or keeps the one in force. Its three outcomes are a kept
// schedule, a rest with only a marker, and a full list of events; the last two set eventsDue.
void ScriptSynthesiserVoice::parse (Pattern& pattern, StepSlot& slot)
{
    auto* context = getContext();
    if (context == nullptr)
        return;

    // Done once per slot, so a looped list does not read its script maps again. Tempo, sample rate
    // and clock multiplier are applied below at each play.
    if (slot.prepared == nullptr)
        slot.prepared = prepare (*slot.step);

    const auto& step = *slot.step;
    const auto& prepared = *slot.prepared;
    const auto sampleRate = getSampleRate();
    // A tick is a quarter of a beat divided by the clock multiplier. At 120 bpm and multiplier 1
    // it is 60 / 480 = 0.125 s, or 6000 samples at 48 kHz.
    const auto tick = 60.0 / (getTempo() * 4.0 * pattern.getClockMultiplier());
    const auto samplesPerTick = tick * sampleRate;
    const auto duration = step.getDuration();
    const auto gate = step.getGate();
    const auto exactLength = duration * samplesPerTick;
    const auto schedules = gate > 0 && ! prepared.events.empty();

    if (! schedules)
    {
        // A rest step at either end of the step list still lasts its own
        // duration (one sample when it addresses no unit); any other step that
        // schedules nothing keeps the schedule in force and repeats its length.
        const auto isEdge = steps == nullptr || currentStep == 0 || currentStep + 1 >= steps->size();
        if (! (gate == 0 && isEdge))
        {
            // Returns with eventsDue still false, so the old entries stay in the list but
            // rewindEvents passes over them.
            stepEnd = keyOf (stepFraction + 1.0 + stepLength);
            return;
        }

        stepSequence.clear();
        scheduleBytes.clear();
        // For a step that addresses no unit, the marker at 0 gives a stepEnd of 0. Rendering still
        // advances at least one sample, and the length of 1 matches that, so stepFraction comes
        // out unchanged.
        const auto markerTime = prepared.addressesNoUnit ? 0.0 : stepFraction + 1.0 + exactLength;
        stepLength = prepared.addressesNoUnit ? 1.0 : exactLength;
        addMarker (markerTime);
    }
    else
    {
        // The second messages come at least 0.1 tick before the step's end, so a note is over
        // before the next step starts. With 6000 samples per tick, duration 4 and gate 4, the
        // length is 3.9 ticks: off falls at 23401 and the marker at 24001.
        const auto len = std::min ((double) duration - 0.1, (double) gate);
        const auto on = stepFraction + 1.0;
        const auto off = samplesPerTick * len + on;

        stepSequence.clear();
        // The prepared bytes must come first in the buffer, because the offsets in the prepared
        // events count from its start. OSC messages and the marker are appended behind them.
        scheduleBytes.assign (prepared.bytes.begin(), prepared.bytes.end());

        // Each play of an OSC event stores a new copy of its message, under a
        // new id, and so is wrapped anew.
        auto* oscProcessor = context->processor.getOSCProcessor();
        const auto wrapOsc = [&] (const PreparedEvent& event, uint32_t& firstOffset, uint32_t& firstSize,
                                  uint32_t& secondOffset, uint32_t& secondSize) {
            // Both messages of the pair name the same id, under which the stored message can be
            // found. Without an OSC processor the id is 0 and nothing is stored.
            const auto id = oscProcessor != nullptr ? ++oscProcessor->messageCounter : 0u;
            if (oscProcessor != nullptr)
                oscProcessor->setOscMessage ({ event.unit, (long long) id }, event.osc->getSharedMessage());

            ScriptMidiMessage::Data data (event.unit);
            data.set (oscMessageIdKey, (long long) id);
            const auto meta = juce::MidiMessage::textMetaEvent (1, {});
            // An id is all these events carry: they always fit.
            firstOffset = placeBytes (*ScriptMidiMessage::create (meta, data), firstSize);
            secondOffset = placeBytes (*ScriptMidiMessage::create (meta, data.withSourceId (0)), secondSize);
        };

        const auto addFirst = [&] (const PreparedEvent& event, uint32_t offset, uint32_t size) {
            addScheduled (on, offset, size, event.firstType, event.unit, event.carriedFirst, event.carriedFirstSize);
        };
        const auto addSecond = [&] (const PreparedEvent& event, uint32_t offset, uint32_t size) {
            addScheduled (off, offset, size, event.secondType, event.unit, event.carriedSecond, event.carriedSecondSize);
        };

        // Entries keep time order, and the order they were added in at equal
        // times: every first message at `on`, then every second one at `off`.
        const auto separate = off > on;
        // Each OSC event is wrapped once per play, in the first pass. The place of its second
        // message is kept here in event order, so the second pass can pick it up without storing
        // the message again.
        oscSeconds.clear();
        for (const auto& event : prepared.events)
        {
            auto firstOffset = event.firstOffset, firstSize = event.firstSize;
            auto secondOffset = event.secondOffset, secondSize = event.secondSize;
            if (event.osc != nullptr)
            {
                wrapOsc (event, firstOffset, firstSize, secondOffset, secondSize);
                oscSeconds.push_back ({ secondOffset, secondSize });
            }

            addFirst (event, firstOffset, firstSize);
            if (! separate)
                addSecond (event, secondOffset, secondSize);
        }

        if (separate)
        {
            size_t osc = 0;
            for (const auto& event : prepared.events)
            {
                if (event.osc != nullptr)
                {
                    addSecond (event, oscSeconds[osc].first, oscSeconds[osc].second);
                    ++osc;
                }
                else
                {
                    addSecond (event, event.secondOffset, event.secondSize);
                }
            }
        }

        // Every played step lasts exactly its duration on the tick grid.
        stepLength = exactLength;
        addMarker (stepFraction + 1.0 + exactLength);
    }

    eventsDue = true;
    hasStepSequence = true;
    // The marker is the last entry, since the events are placed before it, so its key is the first
    // sample that no longer belongs to this step.
    stepEnd = stepSequence.back().key;
}

//==============================================================================
void ScriptSynthesiserVoice::noteOff (float velocity)
{
    // Both stopAt and the end of renderNextBlock call this, and the flag keeps it to one callback
    // per note. When the engine refuses, the flag stays unset, so the later call may still get
    // through.
    if (currentSound == nullptr || noteOffSent || ! synthesiser.enterEngine())
        return;

    if (auto* context = getContext())
    {
        Context::Scope scope (*context);
        if (auto* pattern = getPattern())
        {
            Note released (context);
            released.setKey (note.has_value() ? note->getKey() : 0);
            released.setVelocity (velocityToInt (velocity));
            callPatternCallback (*pattern, attribute::noteOff, false, false, released);
            noteOffSent = true;
        }
    }
}

// Ignores the tail-off argument: the stop takes effect where in the block the synthesiser has got
// to.
void ScriptSynthesiserVoice::stopNote (float velocity, bool)
{
    stopAt (velocity, synthesiser.getRenderPosition());
}

// The order matters: the callbacks need currentSound, the owed note-offs are read from the
// schedule, and only then may schedule and voice be cleared. A second call finds hasStepSequence
// false and neither ends the pattern nor queues note-offs again.
void ScriptSynthesiserVoice::stopAt (float velocity, int positionInBlock)
{
    envelope.release();
    noteOff (velocity);

    if (hasStepSequence)
    {
        endPattern();

        // What the voice already released in this block stays; it only owes the
        // note-offs of notes it started and has not ended yet.
        queueOwedNoteOffs (positionInBlock);

        hasStepSequence = false;
        waitingAtStepEnd = false;
        eventsDue = false;
        stepSequence.clear();
        nextEvent = 0;
        // A stop does not wait for the engine: when it is busy, the steps are retired and freed
        // later.
        releaseSteps (synthesiser.enterEngine());
    }

    // An envelope still falling keeps the sound in place, and the next render call finishes the
    // voice through the stopped flag.
    if (! envelope.isActive())
        clearVoice();

    stopped = true;
}

// Walks the schedule in time order and pairs each note-off with a started note. With the counter
// at 6001, a note-on at 1 has sounded; its note-off at 23401 is still ahead, so it is queued now.
// One at 5000 is already out and only settles the pair.
void ScriptSynthesiserVoice::queueOwedNoteOffs (int positionInBlock)
{
    // Entries under keys below the sample counter have been released.
    sounding.clear();

    // Compares unit, channel (the low four bits of the status byte) and key, since the same key
    // may sound on another unit or channel.
    const auto sameNote = [] (const ScheduledEvent& a, const ScheduledEvent& b) {
        return a.unit == b.unit && (a.carried[0] & 0x0f) == (b.carried[0] & 0x0f) && a.carried[1] == b.carried[1];
    };

    for (size_t i = 0; i < stepSequence.size(); ++i)
    {
        const auto& entry = stepSequence[i];
        const auto released = entry.key < sampleCounter;
        const auto* bytes = entry.carried;
        const auto size = (int) entry.carriedSize;

        if (entry.type == noteOnEvent && size >= 3 && (bytes[0] & 0xf0) == 0x90 && bytes[2] > 0)
        {
            if (released)
                sounding.push_back (i);
        }
        else if (entry.type == secondMessage && isNoteOffBytes (bytes, size))
        {
            const auto match = std::find_if (sounding.begin(), sounding.end(),
                                             [&] (size_t started) { return sameNote (stepSequence[started], entry); });
            // No match means the note never started, so no note-off is sent for it.
            if (match == sounding.end())
                continue;

            // Removes one start per note-off, so a note started twice is ended twice.
            sounding.erase (match);
            if (! released)
                collector.addMessageToQueue (scheduleBytes.data() + entry.offset, (int) entry.size, positionInBlock);
        }
    }
}

// With currentSound null, rendering, noteOff and the controller callbacks of this voice return at
// once until the next startNote.
void ScriptSynthesiserVoice::clearVoice()
{
    voiceActive = false;
    clearCurrentNote();
    currentSound = nullptr;
}

//==============================================================================
void ScriptSynthesiserVoice::renderNextBlock (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    if (currentSound == nullptr)
        return;

    // The envelope scales the (silent) block and decides when the voice ends; at
    // its sustain level of 1 there is nothing to do.
    if (envelope.state != Envelope::State::sustain)
    {
        const auto channels = buffer.getNumChannels();
        // The buffer may hold fewer samples than asked for. The envelope still advances by all of
        // them, and only the gain is limited: with 512 samples, a start of 500 and 64 to render,
        // 12 are scaled.
        const auto available = juce::jmax (0, juce::jmin (numSamples, buffer.getNumSamples() - startSample));
        for (int i = 0; i < numSamples; ++i)
        {
            const auto gain = envelope.next();
            if (i < available)
                for (int channel = 0; channel < channels; ++channel)
                    buffer.getWritePointer (channel, startSample)[i] *= gain;
        }
    }

    // A step end that waited for the engine is crossed at the first sample of
    // a block that has it.
    int i = 0;
    // If the engine is still busy, the whole block is skipped and the sample counter stands still,
    // so the pattern resumes later by the time it waited and does not skip ahead.
    if (waitingAtStepEnd && ! crossStepEnd (startSample))
        i = numSamples;

    while (i < numSamples && hasStepSequence)
    {
        // Releases every entry of this sample at its place in the block. The list is sorted, so
        // nextEvent only moves forward within a step.
        while (nextEvent < stepSequence.size() && stepSequence[nextEvent].key == sampleCounter)
        {
            const auto& entry = stepSequence[nextEvent++];
            collector.addMessageToQueue (scheduleBytes.data() + entry.offset, (int) entry.size, startSample + i);
        }

        // Nothing happens until the next event's sample or the step's end.
        const auto untilEvent = nextEvent < stepSequence.size() ? (int64_t) stepSequence[nextEvent].key - sampleCounter : INT64_MAX;
        const auto untilEnd = (int64_t) stepEnd - sampleCounter;
        // Jumps straight to the next point of interest. With the counter at 23041 and an event at
        // 23401, it advances 360 samples in one go. The minimum of 1 keeps the loop moving when
        // stepEnd already lies behind the counter, as it does for a step with a stepEnd of 0.
        const auto advance = juce::jmax ((int64_t) 1, std::min ({ untilEvent, untilEnd, (int64_t) (numSamples - i) }));

        sampleCounter += (uint32_t) advance;
        i += (int) advance;

        // i already points behind the step, so i - 1 is its last sample: a one-shot pattern puts
        // its note-offs there, inside the block even when the step ends with it. The events of a
        // following step start at i.
        if (sampleCounter >= stepEnd && ! crossStepEnd (startSample + i - 1))
            break;
    }

    // A stopped voice is finished in this call, however far the envelope has fallen.
    if (currentSound != nullptr && (stopped || ! envelope.isActive()))
    {
        noteOff ((note.has_value() ? (float) note->getVelocity() : 0.0f) / 127.0f);
        clearVoice();
    }
}

// Returns false only when the engine is refused; waitingAtStepEnd then makes the next render call
// try again before anything else.
bool ScriptSynthesiserVoice::crossStepEnd (int positionInBlock)
{
    // Nothing of the next step is released until the engine is free; the
    // pattern goes on from there.
    waitingAtStepEnd = ! synthesiser.enterEngine();
    if (waitingAtStepEnd)
        return false;

    // A pattern that does not cycle stops at its first step end. stopAt clears hasStepSequence,
    // which ends the render loop.
    if (oneShot)
    {
        stopAt (1.0f, positionInBlock);
        return true;
    }

    // The step lasted stepEnd - 1 samples (one at least); what its exact
    // length had beyond that moves the next step's exact start.
    const auto lasted = stepEnd > 1 ? (double) (stepEnd - 1) : 1.0;
    // At 44.1 kHz, 120 bpm and multiplier 1, a one-tick step is 5512.5 samples. The first has
    // stepEnd 5513, lasts 5512 and leaves 0.5; the next has stepEnd 5514, lasts 5513 and leaves 0.
    // Together they take exactly 11025, so rounding does not add up.
    stepFraction = juce::jmax (0.0, stepFraction + stepLength - lasted);

    // stepFraction has to be up to date by now, because the new schedule is placed from it. The
    // counter and the event position then start over together.
    sequencePattern (false);
    sampleCounter = 1;
    rewindEvents();
    return true;
}

//==============================================================================
void ScriptSynthesiserVoice::pitchWheelMoved (int value)
{
    // Unlike noteOff, this and the three handlers below do not ask enterEngine themselves; they
    // enter the context directly, so the caller should already have the engine.
    auto* context = getContext();
    if (currentSound == nullptr || context == nullptr)
        return;

    Context::Scope scope (*context);
    if (auto* pattern = getPattern())
    {
        // The value stays in the voice, so later callbacks, run included, see the latest one in
        // their context as well.
        pitchBend.emplace (context);
        pitchBend->setValue (value);
        callPatternCallback (*pattern, attribute::pitchWheelMoved, false, false);
    }
}

void ScriptSynthesiserVoice::controllerMoved (int number, int value)
{
    auto* context = getContext();
    if (currentSound == nullptr || context == nullptr)
        return;

    Context::Scope scope (*context);
    if (auto* pattern = getPattern())
    {
        // Holds one controller at a time: a message for another number replaces both number and
        // value.
        controller.emplace (context);
        controller->setNumber (number);
        controller->setValue (value);
        callPatternCallback (*pattern, attribute::controllerMoved, false, false);
    }
}

void ScriptSynthesiserVoice::aftertouchChanged (int value)
{
    auto* context = getContext();
    if (currentSound == nullptr || context == nullptr)
        return;

    Context::Scope scope (*context);
    if (auto* pattern = getPattern())
    {
        aftertouch.emplace (context);
        // The message reports the key of the voice's own note, or 0 when the voice has none.
        aftertouch->setKey (note.has_value() ? note->getKey() : 0);
        aftertouch->setAmount (value);
        callPatternCallback (*pattern, attribute::aftertouchChanged, false, false);
    }
}

void ScriptSynthesiserVoice::channelPressureChanged (int value)
{
    auto* context = getContext();
    if (currentSound == nullptr || context == nullptr)
        return;

    Context::Scope scope (*context);
    if (auto* pattern = getPattern())
    {
        channelPressure.emplace (context);
        channelPressure->setPressure (value);
        callPatternCallback (*pattern, attribute::channelPressureChanged, false, false);
    }
}
} // namespace korvane
