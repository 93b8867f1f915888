#include "processors/korvane_ScriptAudioProcessor.h"

#include "core/korvane_FileModificationDetector.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "processors/korvane_ScriptSynthesiser.h"
#include "processors/korvane_ScriptSynthesiserSound.h"
#include "processors/korvane_ScriptSynthesiserVoice.h"
#include "script/korvane_Context.h"

namespace korvane
{
namespace
{
constexpr int numVoices = 128;

// A note-on (velocity above 0) or note-off of a message: its channel (0-15) and key.
bool readNote (const juce::MidiMessageMetadata& m, int& channel, int& key, bool& on) noexcept
{
    if (m.numBytes < 3)
        return false;
    const auto status = m.data[0] & 0xf0;
    if (status != 0x90 && status != 0x80)
        return false;
    channel = m.data[0] & 0x0f;
    key = m.data[1] & 0x7f;
    on = status == 0x90 && m.data[2] != 0;
    return true;
}

// The next event of the same channel and key after `from`, or end.
juce::MidiBufferIterator nextOfKey (juce::MidiBufferIterator from, juce::MidiBufferIterator end, int channel, int key, bool& on) noexcept
{
    for (auto it = std::next (from); it != end; ++it)
    {
        int c = 0, k = 0;
        if (readNote (*it, c, k, on) && c == channel && k == key)
            return it;
    }
    return end;
}
} // namespace

ScriptAudioProcessor::ScriptAudioProcessor (scripting::js::Context* c, const juce::File& f, juce::MidiKeyboardState* keyboard)
    : context (c),
      file (f),
      keyboardState (keyboard),
      fileDetector (std::make_unique<FileModificationDetector> (f)),
      synthesiser (std::make_unique<ScriptSynthesiser> (*this)),
      runState (std::make_shared<RunState>())
{
    for (int i = 0; i < numVoices; ++i)
        synthesiser->addScriptVoice (new ScriptSynthesiserVoice (*synthesiser));

    // Makes the sounds of the last successful run off the audio thread and hands
    // them over; the synthesiser installs them before its next block.
    addSounds = [state = runState, pending = synthesiser->getPendingSounds(), engine = context] {
        std::shared_ptr<Run> run;
        {
            const juce::SpinLock::ScopedLockType sl (state->lock);
            run = state->completed;
        }

        std::vector<juce::SynthesiserSound::Ptr> sounds;
        if (run != nullptr)
            for (const auto id : run->patternIds)
                sounds.push_back (new ScriptSynthesiserSound (engine, id));
        pending->set (std::move (sounds), run != nullptr ? run->id : 0);
    };

    synthesiserBuffer.setSize (1, 512);
    synthesiserOutput.ensureSize (1 << 16);
    keyboardMessages.ensureSize (16384);
    MidiHold::reserveForMerging (mergedInput);
    MidiHold::reserveForMerging (preparedInput);
}

ScriptAudioProcessor::~ScriptAudioProcessor()
{
    synthesiser->getPendingSounds()->clear();
}

void ScriptAudioProcessor::setFile (const juce::File& newFile)
{
    file = newFile;
    fileChanged = true;

    if (newFile.getFullPathName().equalsIgnoreCase (juce::String()))
        forceReparse = true;

    fileDetector = std::make_unique<FileModificationDetector> (newFile);
}

void ScriptAudioProcessor::setCurrentPositionInfo (const juce::AudioPlayHead::CurrentPositionInfo& info)
{
    for (auto* voice : synthesiser->getScriptVoices())
        voice->setPositionInfo (info);
}

void ScriptAudioProcessor::addListener (ScriptAudioProcessorListener* listener)
{
    listeners.add (listener);
}

void ScriptAudioProcessor::removeListener (ScriptAudioProcessorListener* listener)
{
    listeners.remove (listener);
}

void ScriptAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    for (auto* voice : synthesiser->getScriptVoices())
        voice->collector.reset (sampleRate);

    synthesiser->setCurrentPlaybackSampleRate (sampleRate);
    synthesiserBuffer.setSize (1, juce::jmax (1, maximumExpectedSamplesPerBlock), false, false, true);
}

void ScriptAudioProcessor::changeScript()
{
    synthesiser->allNotesOff (0, false);
    synthesiser->removeSounds();
    synthesiser->getPendingSounds()->clear();

    listeners.call ([this] (ScriptAudioProcessorListener& l) { l.scriptWillChange (this); });

    // The keys still down are pressed again for the new run, ahead of what
    // waits for it. While input is held, they are in the hold already.
    if (! holdingInput)
    {
        spareInput.clear();
        while (! heldInput.isEmpty())
            heldInput.handOver ([this] (const juce::uint8* data, int numBytes) { spareInput.hold (data, numBytes); }, [] { return true; });
        for (int channel = 0; channel < 16; ++channel)
            for (int key = 0; key < 128; ++key)
                if (const auto velocity = keysDown[(size_t) channel][(size_t) key]; velocity != 0)
                {
                    const juce::uint8 press[] { (juce::uint8) (0x90 | channel), (juce::uint8) key, velocity };
                    heldInput.hold (press, 3);
                    repressed[(size_t) channel][(size_t) key] = true;
                }
        while (! spareInput.isEmpty())
            spareInput.handOver ([this] (const juce::uint8* data, int numBytes) { heldInput.hold (data, numBytes); }, [] { return true; });
    }

    auto run = std::make_shared<Run>();
    run->file = file;
    run->id = ++lastRunId;
    newestRun = run;
    holdingInput = true;
    auto& runFile = run->file;
    auto& runPatternIds = run->patternIds;

    context->parse (runFile, runPatternIds, fileChanged.exchange (false), [state = runState, run] {
        {
            const juce::SpinLock::ScopedLockType sl (state->lock);
            state->completed = run;
        }
        state->scriptParsed = true;
    });
}

const juce::MidiBuffer& ScriptAudioProcessor::prepareInput (const juce::MidiBuffer& input, int numSamples)
{
    // Most blocks have no note that ends where it starts: they go as they are.
    bool reshape = false;
    for (auto it = input.begin(); it != input.end() && ! reshape; ++it)
    {
        int channel = 0, key = 0;
        bool on = false, nextOn = false;
        if (readNote (*it, channel, key, on) && on)
        {
            const auto next = nextOfKey (it, input.end(), channel, key, nextOn);
            reshape = next != input.end() && ! nextOn && (*next).samplePosition == (*it).samplePosition;
        }
    }
    if (! reshape)
        return input;

    // The release of such a note moves to the key's next event in the block,
    // or to the block's last sample: the press reaches the script and plays.
    // A press that a change repeated and whose release came meanwhile is no
    // press any more: both go. What each note-on decides, its note-off takes.
    preparedInput.clear();
    for (auto it = input.begin(); it != input.end(); ++it)
    {
        const auto m = *it;
        int channel = 0, key = 0;
        bool on = false, nextOn = false;
        if (! readNote (m, channel, key, on))
        {
            preparedInput.addEvent (m.data, m.numBytes, m.samplePosition);
            continue;
        }

        auto& skip = skipRelease[(size_t) channel][(size_t) key];
        auto& at = releaseAt[(size_t) channel][(size_t) key];
        if (! on)
        {
            if (std::exchange (skip, false))
                continue;
            preparedInput.addEvent (m.data, m.numBytes, juce::jmax (m.samplePosition, std::exchange (at, 0)));
            continue;
        }

        const auto next = nextOfKey (it, input.end(), channel, key, nextOn);
        if (next == input.end() || nextOn || (*next).samplePosition != m.samplePosition)
        {
            preparedInput.addEvent (m.data, m.numBytes, m.samplePosition);
            continue;
        }

        if (repressed[(size_t) channel][(size_t) key])
        {
            repressed[(size_t) channel][(size_t) key] = false;
            keysDown[(size_t) channel][(size_t) key] = 0;
            skip = true;
            continue;
        }

        bool afterOn = false;
        const auto after = nextOfKey (next, input.end(), channel, key, afterOn);
        at = after != input.end() ? (*after).samplePosition : juce::jmax (m.samplePosition, numSamples - 1);
        preparedInput.addEvent (m.data, m.numBytes, m.samplePosition);
    }
    return preparedInput;
}

void ScriptAudioProcessor::noteKeys (const juce::MidiBuffer& input)
{
    for (const auto m : input)
    {
        int channel = 0, key = 0;
        bool on = false;
        if (readNote (m, channel, key, on))
        {
            keysDown[(size_t) channel][(size_t) key] = on ? m.data[2] : 0;
            repressed[(size_t) channel][(size_t) key] = false;
        }
        else if (m.numBytes >= 3 && (m.data[0] & 0xf0) == 0xb0 && (m.data[1] == 120 || m.data[1] == 123))
        {
            keysDown[(size_t) (m.data[0] & 0x0f)].fill (0);
            repressed[(size_t) (m.data[0] & 0x0f)].fill (false);
        }
    }
}

bool ScriptAudioProcessor::scriptFileChanged()
{
    // Rendering offline, the content decides whether a file with a new time
    // changed, as for documents. In real time the audio thread reads no
    // content at all (a large file would hold it, a device or FIFO for ever):
    // a new modification time or size is a change.
    if (isNonRealtime())
    {
        if (! fileDetector->hasBeenModified())
            return false;
        fileDetector->updateHash();
        return true;
    }

    if (! fileDetector->hasStatusChanged())
        return false;
    fileDetector->updateStatus();
    return true;
}

void ScriptAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const auto numSamples = buffer.getNumSamples();
    buffer.clear();

    // Stopping the voices for a change calls the script too: the whole block
    // enters the engine only when it is free.
    const ScriptSynthesiser::EngineBlock engineBlock (*synthesiser);

    bool change = false;
    const auto interval = (int64_t) (getSampleRate() * 0.5);
    if (interval > 0 && sampleCounter % interval <= numSamples && scriptFileChanged())
        change = true;
    else
        change = forceReparse.exchange (false);

    // A finished run is taken up in the block after the one that started it at
    // the earliest, however soon it ends: which block hands it over must not
    // depend on the machine's speed.
    bool handedOver = false;
    if (change && context != nullptr)
    {
        changeScript();
    }
    else if (runState->scriptParsed.exchange (false))
    {
        listeners.call ([this] (ScriptAudioProcessorListener& l) { l.scriptDidChange (this, addSounds); });
        handedOver = true;
    }

    // The run's sounds wait out the block that hands it over: their unit
    // graph comes in after it, and a note played now would reach no MIDI
    // output while its note-off, later, would.
    synthesiser->setSoundsWait (handedOver);

    // The synthesiser renders into a buffer of its own: it makes no sound, and
    // this processor's buffer may have no channels at all.
    if (synthesiserBuffer.getNumSamples() < numSamples)
        synthesiserBuffer.setSize (1, numSamples, false, false, true);

    // Sounds handed over are installed before the block's MIDI is handled. The
    // input held back since the script changed goes to the run it waited for
    // once that run's sounds are in, or to the callbacks in force when the run
    // ended without success (a successful run stays alive as the completed one;
    // a failed one goes with the engine's job).
    synthesiser->installPendingSounds();
    const juce::MidiBuffer* input = &midi;
    if (holdingInput)
    {
        if (synthesiser->getInstalledTag() == lastRunId || newestRun.expired())
        {
            holdingInput = false;
        }
        else
        {
            heldInput.hold (midi);
            input = &noInput;
        }
    }

    // A long hold goes over a few blocks, each block's own input after it.
    if (! holdingInput && ! heldInput.isEmpty())
    {
        heldInput.release (midi, mergedInput);
        input = &mergedInput;
    }

    synthesiserOutput.clear();
    input = &prepareInput (*input, numSamples);
    noteKeys (*input);
    synthesiser->renderNextBlock (synthesiserBuffer, *input, synthesiserOutput, 0, numSamples);
    midi.swapWith (synthesiserOutput);

    if (outputTap)
        outputTap (midi);

    if (keyboardState != nullptr)
    {
        // Only the notes change what the keyboard shows; they are gathered in
        // one pass (the block is in position order already).
        keyboardNotes.clear();
        for (const auto metadata : midi)
        {
            juce::MidiMessage carried;
            if (metadata.numBytes > 0 && metadata.data[0] == 0xf0
                && ScriptMidiMessage::getCarriedMessage (metadata.data, metadata.numBytes, carried)
                && (carried.isNoteOnOrOff() || carried.isAllNotesOff()))
                keyboardNotes.add (metadata.samplePosition, carried);
        }

        keyboardMessages.clear();
        keyboardNotes.writeTo (keyboardMessages);
        keyboardState->processNextMidiBuffer (keyboardMessages, 0, numSamples, false);
    }

    sampleCounter += numSamples;
}
} // namespace korvane
