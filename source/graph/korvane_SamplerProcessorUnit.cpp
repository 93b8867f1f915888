#include "graph/korvane_SamplerProcessorUnit.h"

#include "processors/korvane_ScriptMidiMessage.h"
#include "script/korvane_Sound.h"
#include "streamingsampler/streamingsampler_SoundFileCheck.h"
#include "streamingsampler/streamingsampler_StreamingSamplerVoice.h"

#include <limits>

namespace korvane
{
namespace
{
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

void SamplerProcessorUnit::SamplerSynthesiser::noteOn (int midiChannel, int midiNoteNumber, float velocity)
{
    const juce::ScopedLock sl (lock);

    for (auto* sound : sounds)
        if (sound->appliesToNote (midiNoteNumber) && sound->appliesToChannel (midiChannel))
            startVoice (findFreeVoice (sound, midiChannel, midiNoteNumber, isNoteStealingEnabled()), sound, midiChannel,
                        midiNoteNumber, velocity);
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

    unitMidi.ensureSize (16384);
}

SamplerProcessorUnit::~SamplerProcessorUnit() = default;

std::unique_ptr<SamplerProcessorUnit::SamplerSynthesiser> SamplerProcessorUnit::takeSynthesiser()
{
    const juce::SpinLock::ScopedLockType sl (synthesiserLock);
    return std::move (synthesiser);
}

std::unique_ptr<SamplerProcessorUnit::SamplerSynthesiser> SamplerProcessorUnit::exchangeSynthesiser (std::unique_ptr<SamplerSynthesiser> newSynthesiser)
{
    if (newSynthesiser != nullptr && getSampleRate() > 0.0)
        newSynthesiser->setCurrentPlaybackSampleRate (getSampleRate());

    const juce::SpinLock::ScopedLockType sl (synthesiserLock);
    return std::exchange (synthesiser, std::move (newSynthesiser));
}

void SamplerProcessorUnit::loadSounds (const std::vector<scripting::js::Sound>& sounds, spdlog::logger* logger,
                                       const std::function<bool()>& shouldStop)
{
    for (const auto& source : sounds)
    {
        if (shouldStop && shouldStop())
            return;

        const auto path = source.getFile();
        if (! path.has_value() || path->empty())
            continue;

        const juce::File file (juce::String::fromUTF8 (path->c_str()));
        if (! file.existsAsFile())
            continue;

        auto* sound = new Sound (file, formatManager);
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
        sound->ampVelocityTracking = source.getAmpVelocityTracking() * 100.0;
        sound->requestedStartSample = source.getStartSample();
        sound->requestedEndSample = source.getEndSample();

        snapToQuietSample (*sound);
        if (const auto problem = sound->getLoadProblem(); problem.isNotEmpty())
        {
            if (logger != nullptr)
                logger->warn (streamingsampler::SoundFileCheck::warningFor (sound->file, problem).toStdString());
            continue;
        }

        const juce::SpinLock::ScopedLockType sl (synthesiserLock);
        if (synthesiser != nullptr)
            synthesiser->addSound (keep);
    }
}

void SamplerProcessorUnit::snapToQuietSample (Sound& sound)
{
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
    const auto end = juce::jlimit (start, length, sound.requestedEndSample.value_or (length));
    const auto span = end - start;

    // The first quiet sample (|x| <= 0.001) from `from` over `count` samples,
    // backwards from the sample before `from` when count is negative.
    const auto search = [&] (std::int64_t from, std::int64_t count) -> std::optional<std::int64_t> {
        if (count > 0)
            count = juce::jmin (count, length - from);
        else
            count = -juce::jmin (-count, from);
        if (count == 0 || from < 0 || from > length)
            return std::nullopt;

        const auto found = reader.searchForLevel (from, count, 0.0, 0.001, 1);
        return found >= 0 ? std::optional<std::int64_t> (found) : std::nullopt;
    };

    const auto forward = span > 1 ? search (start, span - 1) : std::nullopt;
    const auto backward = start >= span ? (span > 1 ? search (start, -(span - 1)) : std::nullopt) : forward;

    auto newStart = start;
    if (backward.has_value() && forward.has_value() && (start - *backward) < (*forward - start))
        newStart = *backward;
    else if (forward.has_value())
        newStart = *forward;

    const auto from = forward.value_or (start);
    const auto endCandidate = juce::jmin (length, from + span);
    const auto newEnd = (span > 1 ? search (endCandidate, -(span - 1)) : std::nullopt).value_or (endCandidate);

    sound.load (toInt (newStart));
    sound.endSample = juce::jlimit (sound.startSample, sound.lengthInSamples, toInt (newEnd));
}

void SamplerProcessorUnit::prepareToPlay (double sampleRate, int)
{
    meter->setSampleRate (sampleRate);

    const juce::SpinLock::ScopedLockType sl (synthesiserLock);
    if (synthesiser != nullptr)
        synthesiser->setCurrentPlaybackSampleRate (sampleRate);
}

void SamplerProcessorUnit::processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    audio.clear();
    unitMidi.clear();

    takeOwnEvents (midi, unitMidi, [] (const ScriptMidiMessage::Event&) {});
    addPlainMidiInput (midi, unitMidi);

    {
        const juce::SpinLock::ScopedTryLockType sl (synthesiserLock);
        if (sl.isLocked() && synthesiser != nullptr)
            synthesiser->renderNextBlock (audio, unitMidi, 0, audio.getNumSamples());
    }

    level.process (audio);
    meter->updateLevels (audio);
}
} // namespace korvane
