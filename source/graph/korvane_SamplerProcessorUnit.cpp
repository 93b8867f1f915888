/*
 * Renders a script's sounds into a stereo block. loadSounds turns script sounds into streaming
 * sounds, their start and end moved to quiet frames, and adds them to the synthesiser;
 * processBlock then gathers script events and admitted plain MIDI into unitMidi and has the
 * synthesiser render them. The synthesiser can move from one unit to another together with its
 * sounds, voices and held keys, so it may be null here and synthesiserLock guards it. The audio
 * thread only tries that lock, while taking, exchanging, preparing and adding a sound wait for it.
 */
#include "graph/korvane_SamplerProcessorUnit.h"

#include "processors/korvane_ScriptMidiMessage.h"
#include "script/korvane_Sound.h"
#include "streamingsampler/streamingsampler_SoundFileCheck.h"
#include "streamingsampler/streamingsampler_StreamingSamplerVoice.h"

#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace korvane
{
namespace
{
// Shared ownership matters here: sounds are handed this manager and travel with the synthesiser to
// another unit, so it may have to outlive the unit that made it.
std::shared_ptr<juce::AudioFormatManager> makeFormatManager()
{
    auto manager = std::make_shared<juce::AudioFormatManager>();
    manager->registerBasicFormats();
    return manager;
}
} // namespace

SamplerProcessorUnit::SamplerSynthesiser::SamplerSynthesiser()
{
    // Notes start at their own sample, not at the start of a 32-sample slice.
    setMinimumRenderingSubdivisionSize (1, true);
}

// Leaves out the step of juce::Synthesiser::noteOn that first stops a voice still ringing on the
// same note and channel; that is what lets repeats overlap. Two layered sounds covering note 60
// start two voices.
void SamplerProcessorUnit::SamplerSynthesiser::noteOn (int midiChannel, int midiNoteNumber, float velocity)
{
    const juce::ScopedLock sl (lock);

    for (auto* sound : sounds)
        if (sound->appliesToNote (midiNoteNumber) && sound->appliesToChannel (midiChannel))
            startVoice (findFreeVoice (sound, midiChannel, midiNoteNumber, isNoteStealingEnabled()), sound, midiChannel,
                        midiNoteNumber, velocity);
}

bool SamplerProcessorUnit::SamplerSynthesiser::InputHold::any() const noexcept
{
    if (sustain.any())
        return true;
    for (const auto& channel : keys)
        if (channel.any())
            return true;
    return false;
}

//==============================================================================
SamplerProcessorUnit::SamplerProcessorUnit (std::uint32_t id, const juce::String& unitName)
    : ProcessorUnit (id, unitName, BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      formatManager (makeFormatManager()),
      synthesiser (std::make_unique<SamplerSynthesiser>())
{
    for (int i = 0; i < numPlainVoices; ++i)
        synthesiser->addVoice (new juce::SamplerVoice());
    for (int i = 0; i < numStreamingVoices; ++i)
        synthesiser->addVoice (new streamingsampler::StreamingSamplerVoice (i));

    // Reserved here so that filling the buffer on the audio thread does not normally allocate.
    unitMidi.ensureSize (16384);
}

SamplerProcessorUnit::~SamplerProcessorUnit() = default;

// The move happens before the lock is released, so a block sees either the whole synthesiser or
// null.
std::unique_ptr<SamplerProcessorUnit::SamplerSynthesiser> SamplerProcessorUnit::takeSynthesiser()
{
    const juce::SpinLock::ScopedLockType sl (synthesiserLock);
    return std::move (synthesiser);
}

std::unique_ptr<SamplerProcessorUnit::SamplerSynthesiser> SamplerProcessorUnit::exchangeSynthesiser (std::unique_ptr<SamplerSynthesiser> newSynthesiser)
{
    // Done before locking to keep the lock short. A rate of 0 means the unit is not prepared yet,
    // and prepareToPlay sets it later. A synthesiser already at this rate keeps its notes
    // sounding; a different rate stops them.
    if (newSynthesiser != nullptr && getSampleRate() > 0.0)
        newSynthesiser->setCurrentPlaybackSampleRate (getSampleRate());

    const juce::SpinLock::ScopedLockType sl (synthesiserLock);
    // The new synthesiser's voices may have been told otherwise by another unit, so the next block
    // has to tell them again.
    voicesWaitForReads.reset();
    return std::exchange (synthesiser, std::move (newSynthesiser));
}

// Each sound is configured and loaded before it is added, so the audio thread never meets a
// half-built one. Stopping early keeps the sounds added so far.
void SamplerProcessorUnit::loadSounds (const std::vector<scripting::js::Sound>& sounds, std::shared_ptr<spdlog::logger> logger,
                                       const std::function<bool()>& shouldStop)
{
    for (const auto& source : sounds)
    {
        if (shouldStop && shouldStop())
            return;

        const auto path = source.getFile();
        if (! path.has_value() || path->empty())
            continue;

        // Only a regular file is a sound: a FIFO would hold the loading run
        // for ever and a device would be read without end.
        const juce::File file (juce::String::fromUTF8 (path->c_str()));
        struct stat info {};
        if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            continue;
        if (! S_ISREG (info.st_mode))
        {
            if (logger != nullptr)
                logger->warn (streamingsampler::SoundFileCheck::warningFor (file, "it is not a regular file").toStdString());
            continue;
        }

        auto* sound = new Sound (file, formatManager);
        // Owns the sound from here on: each continue below frees it, and the synthesiser shares it
        // once it is added.
        const juce::SynthesiserSound::Ptr keep (sound);
        sound->lowKey = source.getLowKey();
        sound->highKey = source.getHighKey();
        sound->rootKey = source.getRootKey();
        sound->lowVelocity = source.getLowVelocity();
        sound->highVelocity = source.getHighVelocity();
        sound->attack = source.getAttack();
        sound->hold = source.getHold();
        sound->decay = source.getDecay();
        sound->sustain = source.getSustain();
        sound->release = source.getRelease();
        // The script's fraction becomes a percentage: 0.5 is stored as 50.
        sound->ampVelocityTracking = source.getAmpVelocityTracking() * 100.0;
        sound->requestedStartSample = source.getStartSample();
        sound->requestedEndSample = source.getEndSample();
        // Installed before the load below, which may already read samples. Logger and file are
        // captured by value because the callback can run after this method has returned.
        if (logger != nullptr)
            sound->onDamagedSamples = [logger, file] {
                logger->warn ("The sound file '{}' holds damaged samples (not finite, or beyond {}); they play as silence.",
                              file.getFullPathName().toStdString(), (int) Sound::maxSampleMagnitude);
            };

        snapToQuietSample (*sound);
        if (const auto problem = sound->getLoadProblem(); problem.isNotEmpty())
        {
            if (logger != nullptr)
                logger->warn (streamingsampler::SoundFileCheck::warningFor (sound->file, problem).toStdString());
            continue;
        }

        // Locked for the insertion alone: held during the file reads above, it would silence the
        // unit for as long as they take. If the synthesiser was taken meanwhile, the sound is
        // dropped.
        const juce::SpinLock::ScopedLockType sl (synthesiserLock);
        if (synthesiser != nullptr)
            synthesiser->addSound (keep);
    }
}

void SamplerProcessorUnit::snapToQuietSample (Sound& sound)
{
    // Frames are int in the sound but 64-bit in the file; larger values stop at 2147483647 instead
    // of wrapping negative.
    const auto toInt = [] (std::int64_t frame) {
        return (int) juce::jlimit ((std::int64_t) 0, (std::int64_t) std::numeric_limits<int>::max(), frame);
    };

    if (! sound.requestedStartSample.has_value() && ! sound.requestedEndSample.has_value())
    {
        sound.load (0);
        return;
    }

    auto opened = streamingsampler::SoundFileCheck::openReader (sound.file, sound.format);
    if (opened.reader == nullptr)
    {
        // Not loaded; load() records why the check refused the file, if it did.
        if (opened.wasRefused())
            sound.load (0);
        return;
    }

    auto& reader = *opened.reader;
    const auto length = (std::int64_t) toInt (reader.lengthInSamples);

    // Every search stays inside the file, whatever the script asked for.
    const auto start = juce::jlimit ((std::int64_t) 0, length, sound.requestedStartSample.value_or (0));
    // An end before the start collapses onto it: with length 1000, start 800 and end 500, end
    // becomes 800 and span 0, no search runs, and both stay at 800.
    const auto end = juce::jlimit (start, length, sound.requestedEndSample.value_or (length));
    const auto span = end - start;

    // Trims count to the frames that exist on its side of from, keeping its sign, which gives the
    // direction. Nothing left to search counts as no hit.
    const auto search = [&] (std::int64_t from, std::int64_t count) -> std::optional<std::int64_t> {
        if (count > 0)
            count = juce::jmin (count, length - from);
        else
            count = -juce::jmin (-count, from);
        if (count == 0 || from < 0 || from > length)
            return std::nullopt;

        return findQuietFrame (reader, from, count);
    };

    const auto forward = span > 1 ? search (start, span - 1) : std::nullopt;
    // Searches backwards only when a whole span fits before the start; otherwise the forward
    // result stands in for it.
    const auto backward = start >= span ? (span > 1 ? search (start, -(span - 1)) : std::nullopt) : forward;

    // The nearer hit wins, and a tie goes forward. With start 5000, hits at 4990 and 5040 are 10
    // and 40 frames away, so 4990 is taken.
    auto newStart = start;
    if (backward.has_value() && forward.has_value() && (start - *backward) < (*forward - start))
        newStart = *backward;
    else if (forward.has_value())
        newStart = *forward;

    // The end is measured from the forward hit, not from newStart: a hit at 5040 and a span of
    // 1000 give 6040, cut to the file's length, and the search runs back from 6039.
    const auto from = forward.value_or (start);
    const auto endCandidate = juce::jmin (length, from + span);
    const auto newEnd = (span > 1 ? search (endCandidate, -(span - 1)) : std::nullopt).value_or (endCandidate);

    // Loading comes first because the end is clamped to the loaded sound's own start and length.
    sound.load (toInt (newStart));
    sound.endSample = juce::jlimit (sound.startSample, sound.lengthInSamples, toInt (newEnd));
}

// Keeps held in step with the input even while connected, so the record is right when the
// synthesiser reaches a unit whose script does not connect it.
void SamplerProcessorUnit::addPlainInput (const juce::MidiBuffer& midi, SamplerSynthesiser::InputHold& held)
{
    const auto connected = midiInputConnected.load();

    for (const auto metadata : midi)
    {
        // System exclusive messages are left out even when the input is connected.
        const auto* data = metadata.data;
        if (metadata.numBytes < 1 || data[0] == 0xf0)
            continue;

        auto pass = connected;
        if (metadata.numBytes >= 3)
        {
            const auto type = data[0] & 0xf0;
            const auto channel = (size_t) (data[0] & 0x0f);
            const auto number = (size_t) (data[1] & 0x7f);
            auto& keys = held.keys[channel];

            if (type == 0x90 && data[2] > 0)
            {
                // Unconnected presses are neither recorded nor passed, so their releases are not
                // passed either.
                if (connected)
                    keys.set (number);
            }
            else if (type == 0x80 || type == 0x90)
            {
                // Tested before the reset: the first release of a held key passes, a second one on
                // an unconnected input does not. A note-on with velocity 0 is a release too.
                pass = pass || keys.test (number);
                keys.reset (number);
            }
            else if (type == 0xb0 && number == 64)
            {
                // Pedal values from 64 up are down, 63 and below are up.
                if (data[2] >= 64 && connected)
                    held.sustain.set (channel);
                else if (data[2] < 64)
                {
                    pass = pass || held.sustain.test (channel);
                    held.sustain.reset (channel);
                }
            }
            else if (type == 0xb0 && (number == 120 || number == 123))
            {
                // All notes (or sound) off ends what the input holds on the channel.
                pass = pass || keys.any() || held.sustain.test (channel);
                keys.reset();
                held.sustain.reset (channel);
            }
        }

        if (pass)
            unitMidi.addEvent (data, metadata.numBytes, metadata.samplePosition);
    }
}

// Reads in blocks of up to 4096 frames. Backwards from 5000 over 5000 frames, it reads 904 to
// 4999, then 0 to 903, scanning each from its last frame. The caller keeps the range inside the
// file.
std::optional<std::int64_t> SamplerProcessorUnit::findQuietFrame (juce::AudioFormatReader& reader, std::int64_t from,
                                                                   std::int64_t count)
{
    // Read as floats: the framework's own level search negates the integer
    // samples it reads, which is undefined for the most negative one.
    constexpr float quiet = 0.001f;
    constexpr int blockSize = 4096;
    juce::AudioBuffer<float> block (2, blockSize);
    const auto backwards = count < 0;
    auto remaining = std::abs (count);
    auto next = from;

    while (remaining > 0)
    {
        const auto n = (int) juce::jmin (remaining, (std::int64_t) blockSize);
        const auto blockStart = backwards ? next - n : next;
        reader.read (&block, 0, n, blockStart, true, true);

        for (int k = 0; k < n; ++k)
        {
            const auto i = backwards ? n - 1 - k : k;
            const auto left = std::abs (block.getSample (0, i));
            const auto right = reader.numChannels > 1 ? std::abs (block.getSample (1, i)) : left;
            // A NaN fails both comparisons, so it cannot count as quiet itself.
            if (left <= quiet || right <= quiet)
                return blockStart + i;
        }

        next = backwards ? blockStart : blockStart + n;
        remaining -= n;
    }
    return std::nullopt;
}

void SamplerProcessorUnit::prepareToPlay (double sampleRate, int)
{
    meter->setSampleRate (sampleRate);

    const juce::SpinLock::ScopedLockType sl (synthesiserLock);
    if (synthesiser != nullptr)
        synthesiser->setCurrentPlaybackSampleRate (sampleRate);
}

// Computed from the fixed voice counts, so the figure stays the same after the synthesiser is
// taken.
size_t SamplerProcessorUnit::getNativeBytes() const noexcept
{
    return baseNativeBytes + sizeof (SamplerSynthesiser) + (size_t) numStreamingVoices * sizeof (streamingsampler::StreamingSamplerVoice)
         + (size_t) numPlainVoices * sizeof (juce::SamplerVoice);
}

void SamplerProcessorUnit::processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    // The synthesiser adds to the buffer, so leftovers would be heard under the notes.
    audio.clear();
    unitMidi.clear();

    // Goes before the plain input so that script events come first at equal positions.
    takeOwnEvents (midi, unitMidi, [] (const ScriptMidiMessage::Event&) {});

    {
        // On a failed try the block stays silent and its events are not kept for the next one.
        const juce::SpinLock::ScopedTryLockType sl (synthesiserLock);
        if (sl.isLocked() && synthesiser != nullptr)
        {
            addPlainInput (midi, synthesiser->heldFromInput);

            // Offline, the streaming voices wait for their reads: no gaps.
            if (const auto offline = isNonRealtime(); offline != voicesWaitForReads)
            {
                // Reached when the mode changed or is still unset, since an empty optional equals
                // neither true nor false. The cast skips the plain voices.
                for (int i = 0; i < synthesiser->getNumVoices(); ++i)
                    if (auto* voice = dynamic_cast<streamingsampler::StreamingSamplerVoice*> (synthesiser->getVoice (i)))
                        voice->setWaitsForReads (offline);
                voicesWaitForReads = offline;
            }

            synthesiser->renderNextBlock (audio, unitMidi, 0, audio.getNumSamples());
        }
    }

    // Runs for silent blocks too, so the meter follows them.
    level.process (audio);
    meter->updateLevels (audio);
}
} // namespace korvane
