#include "processors/korvane_ScriptSynthesiser.h"

#include "processors/korvane_ScriptAudioProcessor.h"
#include "processors/korvane_ScriptSynthesiserVoice.h"
#include "script/binding/korvane_BindingConvert.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"
#include "script/korvane_MidiMessage.h"
#include "script/korvane_Names.h"

#include <cmath>

namespace korvane
{
using namespace scripting::js;
namespace binding = scripting::binding;

const int ScriptSynthesiser::CallbackContext::EmbedderDataIndex = EmbedderData::next_index();

namespace
{
int velocityToInt (float velocity) noexcept
{
    return juce::jlimit (0, 127, (int) std::nearbyint (velocity * 127.0f));
}

// The global callback a message reaches, if any.
const char* callbackNameFor (const juce::MidiMessage& m) noexcept
{
    if (m.isNoteOn())
        return attribute::noteOn;
    if (m.isNoteOff())
        return attribute::noteOff;
    if (m.isAllNotesOff() || m.isAllSoundOff())
        return nullptr;
    if (m.isPitchWheel())
        return attribute::pitchWheelMoved;
    if (m.isAftertouch())
        return attribute::aftertouchChanged;
    if (m.isChannelPressure())
        return attribute::channelPressureChanged;
    if (m.isController())
        return attribute::controllerMoved;
    return nullptr;
}
} // namespace

ScriptSynthesiser::ScriptSynthesiser (ScriptAudioProcessor& p) : processor (p)
{
    setMinimumRenderingSubdivisionSize (1, true);
}

//==============================================================================
ScriptSynthesiser::EngineBlock::EngineBlock (ScriptSynthesiser& s) noexcept : synthesiser (s)
{
    ++synthesiser.blockDepth;
}

ScriptSynthesiser::EngineBlock::~EngineBlock()
{
    if (--synthesiser.blockDepth > 0)
        return;

    synthesiser.blockEngine.reset();
    synthesiser.engineRefused = false;
}

bool ScriptSynthesiser::enterEngine()
{
    auto* context = processor.context;
    if (blockDepth == 0 || blockEngine.has_value() || context == nullptr)
        return true;

    // Once refused, the rest of the block does without, so that nothing
    // handled later in the block overtakes what was held.
    if (engineRefused)
        return false;

    // Rendering offline, a block waits for the engine as it waits for disk
    // reads: which block a message reaches the script in must not depend on
    // when another thread lets the engine go. Never for longer than a run may
    // last, so that nothing offline hangs on it.
    if (processor.isNonRealtime())
        blockEngine.emplace (context->isolate, std::chrono::milliseconds (offlineEngineWaitMs));
    else
        blockEngine.emplace (context->isolate, std::try_to_lock);
    if (blockEngine->isLocked())
        return true;

    blockEngine.reset();
    engineRefused = true;
    return false;
}

bool ScriptSynthesiser::needsEngine (const juce::MidiMessage& m) const
{
    auto* context = processor.context;
    if (context == nullptr)
        return false;

    if (m.isNoteOn() && ! currentSounds.empty())
        return true;

    for (auto* voice : voices)
        if (voice->isVoiceActive())
            return true;

    const auto* name = callbackNameFor (m);
    if (name == nullptr)
        return false;

    // While a run is replacing the graph the answer is unknown: the engine is
    // tried, which the run holds, so the message is held for the new graph.
    return context->tryHasCallback (name).value_or (true);
}

void ScriptSynthesiser::hold (const juce::uint8* data, int numBytes)
{
    held.hold (data, numBytes);
    numHeld = held.getNumHeld();
    countDropped();
}

void ScriptSynthesiser::countDropped() noexcept
{
    if (const auto dropped = held.takeNumDropped(); dropped > 0)
        numDropped += (std::uint64_t) dropped;
}

void ScriptSynthesiser::handleMidiEvent (const juce::MidiMessage& message)
{
    if ((! handingOver && ! held.isEmpty()) || (needsEngine (message) && ! enterEngine()))
    {
        hold (message.getRawData(), message.getRawDataSize());
        return;
    }

    juce::Synthesiser::handleMidiEvent (message);
}

template <class Message>
void ScriptSynthesiser::callGlobalCallback (const char* name, const Message& message)
{
    auto* context = processor.context;
    if (context == nullptr)
        return;

    // Most scripts set no global callbacks: without one, the isolate lock (which
    // a run may hold for a long time) is not taken at all.
    if (! context->tryHasCallback (name).value_or (true))
        return;

    Context::Scope scope (*context);
    auto* isolate = context->isolate;

    // The graph is replaced only under the isolate lock, which the scope holds.
    if (context->currentGraph == nullptr)
        return;
    const auto callback = context->currentGraph->getCallback (isolate, name);

    if (callback.IsEmpty() || ! callback->IsFunction())
        return;

    v8::TryCatch tryCatch (isolate);
    try
    {
        v8::Local<v8::Value> arguments[] = { binding::Convert<Message>::toJS (isolate, message) };
        context->callFunction<CallbackContext> (callback.As<v8::Function>(), scope.engineContext->Global(), 1, arguments);
    }
    catch (...)
    {
        // A message object that cannot be made means no call.
    }
}

void ScriptSynthesiser::noteOn (int midiChannel, int midiNoteNumber, float velocity)
{
    {
        Note message (processor.context);
        message.setChannel (midiChannel);
        message.setKey (midiNoteNumber);
        message.setVelocity (velocityToInt (velocity));
        callGlobalCallback (attribute::noteOn, message);
    }

    // Every pattern whose range holds the note gets a voice of its own; voices
    // already playing this note go on (pressing a held key again adds voices).
    for (const auto& sound : currentSounds)
    {
        if (sound->appliesToNote (midiNoteNumber) && sound->appliesToChannel (midiChannel))
        {
            auto* voice = findFreeVoice (sound.get(), midiChannel, midiNoteNumber, isNoteStealingEnabled());
            startVoice (voice, sound.get(), midiChannel, midiNoteNumber, velocity);
            // The framework's own pedal state is never set: ours is.
            if (voice != nullptr)
                voice->setSustainPedalDown (sustainDown[(size_t) midiChannel]);
        }
    }
}

void ScriptSynthesiser::noteOff (int midiChannel, int midiNoteNumber, float velocity, bool allowTailOff)
{
    {
        Note message (processor.context);
        message.setChannel (midiChannel);
        message.setKey (midiNoteNumber);
        message.setVelocity (velocityToInt (velocity));
        message.setOn (false);
        callGlobalCallback (attribute::noteOff, message);
    }

    // Every voice playing the note stops, also when the script changed its
    // pattern's key range while the note was held.
    for (auto* voice : voices)
    {
        if (voice->getCurrentlyPlayingNote() == midiNoteNumber && voice->isPlayingChannel (midiChannel)
            && voice->getCurrentlyPlayingSound() != nullptr)
        {
            voice->setKeyDown (false);
            if (! (voice->isSustainPedalDown() || voice->isSostenutoPedalDown()))
                stopVoice (voice, velocity, allowTailOff);
        }
    }
}

void ScriptSynthesiser::handlePitchWheel (int midiChannel, int wheelValue)
{
    PitchBend message (processor.context);
    message.setChannel (midiChannel);
    message.setValue (wheelValue);
    callGlobalCallback (attribute::pitchWheelMoved, message);

    for (auto* voice : voices)
        if (midiChannel <= 0 || voice->isPlayingChannel (midiChannel))
            voice->pitchWheelMoved (wheelValue);
}

void ScriptSynthesiser::handleController (int midiChannel, int controllerNumber, int controllerValue)
{
    Controller message (processor.context);
    message.setChannel (midiChannel);
    message.setNumber (controllerNumber);
    message.setValue (controllerValue);
    callGlobalCallback (attribute::controllerMoved, message);

    switch (controllerNumber)
    {
        case 0x40: handleSustainPedal (midiChannel, controllerValue >= 64); break;
        case 0x42: handleSostenutoPedal (midiChannel, controllerValue >= 64); break;
        case 0x43: handleSoftPedal (midiChannel, controllerValue >= 64); break;
        default: break;
    }

    for (auto* voice : voices)
        if (midiChannel <= 0 || voice->isPlayingChannel (midiChannel))
            voice->controllerMoved (controllerNumber, controllerValue);
}

void ScriptSynthesiser::handleAftertouch (int midiChannel, int midiNoteNumber, int aftertouchValue)
{
    AfterTouch message (processor.context);
    message.setChannel (midiChannel);
    message.setKey (midiNoteNumber);
    message.setAmount (aftertouchValue);
    callGlobalCallback (attribute::aftertouchChanged, message);

    for (auto* voice : voices)
        if (voice->getCurrentlyPlayingNote() == midiNoteNumber && (midiChannel <= 0 || voice->isPlayingChannel (midiChannel)))
            voice->aftertouchChanged (aftertouchValue);
}

void ScriptSynthesiser::handleChannelPressure (int midiChannel, int channelPressureValue)
{
    ChannelPressure message (processor.context);
    message.setChannel (midiChannel);
    message.setPressure (channelPressureValue);
    callGlobalCallback (attribute::channelPressureChanged, message);

    for (auto* voice : voices)
        if (midiChannel <= 0 || voice->isPlayingChannel (midiChannel))
            voice->channelPressureChanged (channelPressureValue);
}

void ScriptSynthesiser::allNotesOff (int midiChannel, bool allowTailOff)
{
    for (auto* voice : voices)
        if (midiChannel <= 0 || voice->isPlayingChannel (midiChannel))
            voice->stopNote (1.0f, allowTailOff);

    sustainDown.reset();
}

void ScriptSynthesiser::handleSustainPedal (int midiChannel, bool isDown)
{
    if (midiChannel < 1 || midiChannel > 16)
        return;

    if (isDown)
    {
        sustainDown.set ((size_t) midiChannel);
        for (auto* voice : voices)
            if (voice->isPlayingChannel (midiChannel) && voice->isKeyDown())
                voice->setSustainPedalDown (true);
        return;
    }

    for (auto* voice : voices)
    {
        if (voice->isPlayingChannel (midiChannel))
        {
            voice->setSustainPedalDown (false);
            if (! (voice->isKeyDown() || voice->isSostenutoPedalDown()))
                stopVoice (voice, 1.0f, true);
        }
    }
    sustainDown.reset ((size_t) midiChannel);
}

void ScriptSynthesiser::handleSostenutoPedal (int midiChannel, bool isDown)
{
    for (auto* voice : voices)
    {
        if (voice->isPlayingChannel (midiChannel))
        {
            if (isDown)
                voice->setSostenutoPedalDown (true);
            else if (voice->isSostenutoPedalDown())
                stopVoice (voice, 1.0f, true);
        }
    }
}

juce::SynthesiserVoice* ScriptSynthesiser::findFreeVoice (juce::SynthesiserSound* sound, int midiChannel,
                                                          int midiNoteNumber, bool stealIfNoneAvailable) const
{
    for (auto* voice : voices)
        if (! voice->isVoiceActive() && voice->canPlaySound (sound))
            return voice;

    return stealIfNoneAvailable ? findVoiceToSteal (sound, midiChannel, midiNoteNumber) : nullptr;
}

juce::SynthesiserVoice* ScriptSynthesiser::findVoiceToSteal (juce::SynthesiserSound* sound, int,
                                                             int midiNoteNumber) const
{
    // The oldest voices go first; the lowest and the highest note that are not
    // released are kept while anything else may go.
    juce::SynthesiserVoice* low = nullptr;
    juce::SynthesiserVoice* top = nullptr;

    // Room for every voice was made as they were added. Sorted by insertion,
    // which keeps voices started together in their order and needs no buffer.
    stealOrder.clear();
    for (auto* voice : voices)
    {
        if (! voice->canPlaySound (sound))
            continue;

        auto at = stealOrder.size();
        stealOrder.push_back (voice);
        for (; at > 0 && voice->wasStartedBefore (*stealOrder[at - 1]); --at)
            stealOrder[at] = stealOrder[at - 1];
        stealOrder[at] = voice;

        if (! voice->isPlayingButReleased())
        {
            const auto note = voice->getCurrentlyPlayingNote();
            if (low == nullptr || note < low->getCurrentlyPlayingNote())
                low = voice;
            if (top == nullptr || note > top->getCurrentlyPlayingNote())
                top = voice;
        }
    }

    if (top == low)
        top = nullptr;

    for (auto* voice : stealOrder)
        if (voice->getCurrentlyPlayingNote() == midiNoteNumber)
            return voice;
    for (auto* voice : stealOrder)
        if (voice != low && voice != top && voice->isPlayingButReleased())
            return voice;
    for (auto* voice : stealOrder)
        if (voice != low && voice != top && ! voice->isKeyDown())
            return voice;
    for (auto* voice : stealOrder)
        if (voice != low && voice != top)
            return voice;

    return top != nullptr ? top : low;
}

void ScriptSynthesiser::renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    juce::Synthesiser::renderVoices (buffer, startSample, numSamples);
    renderPosition = startSample + numSamples;
}

void ScriptSynthesiser::renderNextBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiIn,
                                         juce::MidiBuffer& midiOut, int startSample, int numSamples)
{
    const EngineBlock block (*this);
    installPendingSounds();

    // Held messages go first, at the block's start, once the engine is free;
    // until then this block's own messages join them.
    // The synthesiser is always given whole blocks, from sample 0.
    jassert (startSample == 0);
    renderPosition = startSample;
    const auto* input = &midiIn;
    if (! held.isEmpty())
    {
        if (enterEngine())
        {
            if (const auto dropped = numDropped.exchange (0); dropped > 0 && processor.context != nullptr)
                processor.context->logMessage (spdlog::level::warn,
                                               fmt::format ("{} MIDI events that arrived while the script engine was busy were dropped",
                                                            dropped));

            // A share at the block's start, before any sample is rendered, as
            // the block's own messages at position 0 are handled. The share
            // ends where half the block's script time is spent, so that on a
            // slow machine no held message is skipped for the budget and the
            // block keeps time for its patterns; the rest follow in the next
            // blocks. The block's own messages follow when none is left, else
            // they wait behind the rest.
            handingOver = true;
            auto* context = processor.context;
            held.handOver (
                [this] (const juce::uint8* data, int numBytes) { handleMidiEvent (juce::MidiMessage (data, numBytes, 0.0)); },
                [context] { return context == nullptr || ! context->hasSpentBlockBudget (handOverBudgetShare); });
            handingOver = false;
            if (! held.isEmpty())
            {
                held.hold (midiIn, startSample, numSamples);
                input = &none;
            }
        }
        else
        {
            held.hold (midiIn, startSample, numSamples);
            input = &none;
        }
        numHeld = held.getNumHeld();
        countDropped();
    }

    // Each message takes effect at its own sample: the voices render up to it,
    // then it is handled. Messages at or past the block's end are handled
    // after all of it is rendered.
    {
        auto position = startSample;
        auto remaining = numSamples;
        auto it = input->findNextSamplePosition (startSample);
        for (; it != input->cend() && remaining > 0; ++it)
        {
            const auto metadata = *it;
            const auto toMessage = metadata.samplePosition - position;
            if (toMessage >= remaining)
                break;
            if (toMessage > 0)
            {
                renderVoices (buffer, position, toMessage);
                position += toMessage;
                remaining -= toMessage;
            }
            handleMidiEvent (metadata.getMessage());
        }
        if (remaining > 0)
            renderVoices (buffer, position, remaining);
        for (; it != input->cend(); ++it)
            handleMidiEvent ((*it).getMessage());
    }

    released.clear();
    const auto now = juce::Time::getMillisecondCounterHiRes();
    for (auto* voice : scriptVoices)
        voice->collector.drain (numSamples, now, [this] (int position, const juce::uint8* data, int numBytes) {
            released.add (position, data, numBytes);
        });

    // In the output, messages at one position keep voice order and queue order.
    released.writeTo (midiOut);

    // Messages handled before the next block renders act at its start.
    renderPosition = 0;
}

ScriptSynthesiserVoice* ScriptSynthesiser::addScriptVoice (ScriptSynthesiserVoice* voice)
{
    const juce::ScopedLock sl (lock);
    addVoice (voice);
    scriptVoices.push_back (voice);
    stealOrder.reserve ((size_t) voices.size());
    return voice;
}

void ScriptSynthesiser::PendingSounds::set (std::vector<juce::SynthesiserSound::Ptr> newSounds, std::uint64_t newTag)
{
    // The sounds replaced go with newSounds, outside the lock.
    const juce::SpinLock::ScopedLockType sl (lock);
    std::swap (sounds, newSounds);
    tag = newTag;
    waiting = true;
}

void ScriptSynthesiser::PendingSounds::clear()
{
    // Called on the audio thread too: the sounds dropped are freed by the next
    // set, on its thread, or with this object.
    const juce::SpinLock::ScopedLockType sl (lock);
    waiting = false;
}

std::uint64_t ScriptSynthesiser::installPendingSounds()
{
    if (soundsWait)
        return 0;

    auto& pending = *pendingSounds;
    const juce::SpinLock::ScopedTryLockType sl (pending.lock);
    if (! sl.isLocked() || ! pending.waiting)
        return 0;

    // A run's sounds replace those in force, by exchange; the replaced ones
    // go to be freed off this thread.
    removeSounds();
    currentSounds.swap (pending.sounds);
    pending.waiting = false;
    installedTag = pending.tag;
    return pending.tag;
}

void ScriptSynthesiser::removeSounds() noexcept
{
    for (auto& sound : currentSounds)
        releasedSounds.push (std::move (sound));
    currentSounds.clear();
}

} // namespace korvane
