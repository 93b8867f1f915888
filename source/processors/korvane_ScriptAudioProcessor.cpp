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
    if (change && context != nullptr)
        changeScript();
    else if (runState->scriptParsed.exchange (false))
        listeners.call ([this] (ScriptAudioProcessorListener& l) { l.scriptDidChange (this, addSounds); });

    // The synthesiser renders into a buffer of its own: it makes no sound, and
    // this processor's buffer may have no channels at all.
    if (synthesiserBuffer.getNumSamples() < numSamples)
        synthesiserBuffer.setSize (1, numSamples, false, false, true);

    // Sounds handed over are installed before the block's MIDI is handled. The
    // input held back since the script changed goes to the run it waited for
    // once that run's sounds are in, or to the callbacks in force when the run
    // ended without success (a successful run stays alive as the completed one;
    // a failed one goes with the engine's job).
    const auto installed = synthesiser->installPendingSounds();
    const juce::MidiBuffer* input = &midi;
    if (holdingInput)
    {
        if (installed == lastRunId || newestRun.expired())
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
