#include "streamingsampler/streamingsampler_StreamingSamplerVoice.h"

#include <cmath>

namespace streamingsampler
{
namespace
{
// Nearest integer, halves to the even neighbour.
int roundToInt (double value) noexcept
{
    return (int) std::nearbyint (value);
}
} // namespace

//==============================================================================
const StreamingSamplerVoice::LFO::Lookups& StreamingSamplerVoice::LFO::lookups()
{
    static const Lookups tables = generateLookups();
    return tables;
}

StreamingSamplerVoice::LFO::Lookups StreamingSamplerVoice::LFO::generateLookups()
{
    Lookups tables {};
    juce::Random random;
    constexpr auto size = (double) tableSize;

    for (int a = 0; a < tableSize; ++a)
    {
        const auto i = (size_t) a;
        tables[0][i] = std::sin (juce::MathConstants<double>::twoPi * a / size);
        tables[1][i] = a <= tableSize / 2 ? 1.0 : -1.0;
        tables[2][i] = a * 2.0 / size - 1.0;
        tables[3][i] = a < tableSize / 2 ? a * 4.0 / size - 1.0 : (size - a) * 4.0 / size - 1.0;
        tables[4][i] = random.nextDouble();
    }

    return tables;
}

double StreamingSamplerVoice::LFO::valueAt (const Table& table, double phase) noexcept
{
    const auto i = (juce::int64) phase;
    const auto f = phase - (double) i;
    const auto a = table[(size_t) (i % tableSize)];
    const auto b = table[(size_t) ((i + 1) % tableSize)];
    return a + (b - a) * f;
}

void StreamingSamplerVoice::LFO::start (const StreamingSamplerSound::LFOSettings& settings, double playbackRate) noexcept
{
    on = settings.isOn() && juce::isPositiveAndBelow (settings.waveform, (int) lookups().size());

    if (! on)
        return;

    delayCounter = roundToInt (settings.delay * playbackRate);
    fadeCounter = roundToInt (settings.fade * playbackRate);
    phase = 0.0;
    table = &lookups()[(size_t) settings.waveform];
    phaseIncrement = tableSize * settings.rate / playbackRate;
    depth = settings.depth;
    currentDepth = 0.0;
    depthStep = fadeCounter > 0 ? depth / fadeCounter : 0.0;
}

double StreamingSamplerVoice::LFO::next() noexcept
{
    if (delayCounter > 0)
    {
        --delayCounter;
        return 0.0;
    }

    // Only the phase modulo the table size matters; wrapping keeps its precision.
    phase = std::fmod (phase + phaseIncrement, (double) tableSize);

    auto d = depth;

    if (fadeCounter > 0)
    {
        --fadeCounter;
        currentDepth += depthStep;
        d = currentDepth;
    }

    return valueAt (*table, phase) * d;
}

//==============================================================================
StreamingSamplerVoice::StreamingSamplerVoice (int voiceIndex, std::shared_ptr<SampleLoaderThreadManager> manager)
    : index (voiceIndex),
      loaders (manager != nullptr ? std::move (manager) : SampleLoaderThreadManager::getShared()),
      loaderThread (loaders->getThreadForVoice (voiceIndex))
{
    LFO::lookups();
    ringBuffer.clear();
    loaderThread.attach (*this);
}

StreamingSamplerVoice::~StreamingSamplerVoice()
{
    // Waits for a refill of this voice in progress.
    loaderThread.detach (*this);

    active = false;
    sound = nullptr;
    reader.reset();
}

bool StreamingSamplerVoice::canPlaySound (juce::SynthesiserSound* s)
{
    return dynamic_cast<StreamingSamplerSound*> (s) != nullptr;
}

bool StreamingSamplerVoice::isVoiceActive() const
{
    return active;
}

void StreamingSamplerVoice::controllerMoved (int, int) {}

void StreamingSamplerVoice::pitchWheelMoved (int value)
{
    const auto b = (value - 8192) / 8191.0;
    const auto range = b >= 0.0 ? bendRangeUp : bendRangeDown;
    pitchBendRatio = std::pow (2.0, range * b / 1200.0);
}

void StreamingSamplerVoice::startNote (int note, float velocity, juce::SynthesiserSound* juceSound, int pitchWheelPosition)
{
    auto* s = dynamic_cast<StreamingSamplerSound*> (juceSound);
    const auto rate = getSampleRate();

    if (s == nullptr || s->numChannels < 1 || rate <= 0.0)
    {
        clearCurrentNote();
        return;
    }

    const auto v = roundToInt (127.0 * velocity);

    if (v < s->lowVelocity || v > s->highVelocity)
    {
        clearCurrentNote();
        return;
    }

    active = true;

    const auto cents = (note - s->rootKey) * s->keyTrack + s->fineTune + roundToInt (s->velocityToPitch * (double) velocity);
    pitchRatio = std::pow (2.0, cents / 1200.0) * s->sampleRate / rate;

    if (pitchRatio >= 0.999 && pitchRatio < 1.001)
        pitchRatio = 1.0;

    samplePosition = 0.0;
    startDelayCounter = roundToInt (s->startDelay * rate);

    const auto t = s->ampVelocityTracking;
    const auto attenuation = t >= 0.0 ? (1.0 - velocity) * t / 100.0 : (-t / 100.0) * velocity;
    const auto gain = s->gainDecibels > -100.0 ? std::pow (10.0, 0.05 * s->gainDecibels) : 0.0;
    velocityGain = (float) (juce::jlimit (0.0, 1.0, 1.0 - attenuation) * gain);
    const auto a = velocityGain * (float) s->pan / 100.0f;
    leftGain = velocityGain - a;
    rightGain = velocityGain + a;

    bendRangeUp = s->pitchBendUp;
    bendRangeDown = s->pitchBendDown;
    pitchWheelMoved (pitchWheelPosition);

    const auto attackSeconds = juce::jmax (0.0, velocity * s->attackVelocityTracking + s->attack);
    envelope = {};
    envelope.delayCounter = roundToInt (s->envelopeDelay * rate);
    envelope.attackCounter = roundToInt (attackSeconds * rate);
    envelope.attackStep = envelope.attackCounter > 0 ? 1.0f / (float) envelope.attackCounter : 0.0f;
    envelope.holdCounter = roundToInt (s->hold * rate);
    envelope.decayCounter = roundToInt (s->decay * rate);
    envelope.decayStep = envelope.decayCounter > 0 ? (float) (1.0 - s->sustain) / (float) envelope.decayCounter : 0.0f;
    envelope.sustainLevel = (float) s->sustain;
    envelope.releaseCounter = juce::jmax (1, roundToInt (s->release * rate));

    pitchLfo.start (s->pitchLfo, rate);
    ampLfo.start (s->ampLfo, rate);

    const auto configure = [&] (auto& filters)
    {
        int used = 0;

        for (auto* description : s->filterDescriptions)
        {
            if (used >= (int) filters.size())
                break;

            if (StreamingSamplerSound::initialiseFilterFromXmlParams (*description, filters[(size_t) used], rate))
                filters[(size_t) used++].reset();
        }

        return used;
    };

    numFiltersInUse = configure (leftFilters);
    configure (rightFilters);

    // The last two preloaded frames; a file of fewer frames has silence there.
    const auto preloaded = s->preloadedLength;

    for (int i = 0; i < 2; ++i)
    {
        const auto frame = preloaded - 2 + i;
        const auto exists = frame >= 0;
        frameCache[(size_t) i] = { (juce::int64) (i - 2),
                                   exists ? s->getPreloadLeft()[frame] : 0.0f,
                                   exists ? s->getPreloadRight()[frame] : 0.0f };
    }

    {
        const juce::ScopedLock bl (bufferLock);
        const juce::ScopedLock rl (readerLock);
        sound = s;
        refillPosition = preloaded;
        ++generation;
        readIndex = 0;
        available = 0;
    }

    // The loader may serve the voice before its first block.
    priority.store (0);
}

void StreamingSamplerVoice::stopNote (float, bool allowTailOff)
{
    if (allowTailOff)
        envelope.releaseRequested = true;
    else
        endVoice();
}

void StreamingSamplerVoice::endVoice()
{
    active = false;
    priority.store (idlePriority);
    envelope.releaseRequested = false;
    pitchRatio = 1.0;

    {
        // The reader is closed by the loader thread, off the audio thread.
        const juce::ScopedLock bl (bufferLock);
        const juce::ScopedLock rl (readerLock);
        sound = nullptr;
        ++generation;
    }

    clearCurrentNote();
}

int StreamingSamplerVoice::getNumBufferedFrames() const
{
    const juce::ScopedLock bl (bufferLock);
    return available;
}

void StreamingSamplerVoice::takeFrame (juce::int64 k, float& left, float& right) noexcept
{
    const auto preloaded = (juce::int64) sound->preloadedLength;

    if (k < preloaded)
    {
        left = sound->getPreloadLeft()[k];
        right = sound->getPreloadRight()[k];
        return;
    }

    const auto r = k - preloaded;

    for (int i = 1; i >= 0; --i)
    {
        const auto& cached = frameCache[(size_t) i];

        if (cached.index == r)
        {
            left = cached.left;
            right = cached.right;
            return;
        }
    }

    const auto skip = r - frameCache[1].index - 1;

    // Offline, a frame of the file is worth waiting for; beyond the file's end
    // the ring holds only silence.
    if (available <= skip && waitsForReads.load (std::memory_order_relaxed)
        && (juce::int64) sound->startSample + k < (juce::int64) sound->lengthInSamples)
        waitForFrames ((int) juce::jmin ((juce::int64) ringSize, skip + 1));

    if (skip > 0)
    {
        readIndex = (int) (((juce::int64) readIndex + skip) % ringSize);
        available = (int) juce::jmax ((juce::int64) 0, (juce::int64) available - skip);
    }

    if (available > 0)
    {
        left = ringBuffer.getSample (0, readIndex);
        right = ringBuffer.getSample (1, readIndex);
        readIndex = (readIndex + 1) % ringSize;
        --available;
    }
    else
    {
        // Underrun: silence, and the ring waits for the missing frame.
        left = right = 0.0f;
    }

    frameCache[0] = frameCache[1];
    frameCache[1] = { r, left, right };
}

void StreamingSamplerVoice::waitForFrames (int needed) noexcept
{
    while (available < needed && unreadable.load() != generation && loaderThread.isThreadRunning())
    {
        // Asks for a refill as a render does, then lets the loader write.
        priority.store (ringSize - available);
        loaderThread.notify();

        const juce::ScopedUnlock ul (bufferLock);
        readsArrived.wait (100);
    }
}

void StreamingSamplerVoice::renderNextBlock (juce::AudioBuffer<float>& output, int startSample, int numSamples)
{
    if (sound == nullptr || output.getNumChannels() < 1)
        return;

    auto* const s = sound.get();
    const auto step = pitchRatio * pitchBendRatio;
    const auto stereo = output.getNumChannels() >= 2;
    auto* outLeft = output.getWritePointer (0, startSample);
    auto* outRight = stereo ? output.getWritePointer (1, startSample) : nullptr;
    const auto endsBeforeFileEnd = s->endSample != s->lengthInSamples;

    const juce::ScopedLock bl (bufferLock);

    for (int i = 0; i < numSamples; ++i)
    {
        if (startDelayCounter > 0)
        {
            --startDelayCounter;
            continue;
        }

        const auto k = (juce::int64) samplePosition;

        if (endsBeforeFileEnd && (juce::int64) s->startSample + k >= (juce::int64) s->endSample)
        {
            endVoice();
            return;
        }

        float left, right;
        takeFrame (k, left, right);

        const auto fraction = samplePosition - (double) k;

        if (fraction > 0.001)
        {
            float nextLeft, nextRight;
            takeFrame (k + 1, nextLeft, nextRight);
            left += (nextLeft - left) * (float) fraction;
            right += (nextRight - right) * (float) fraction;
        }

        float e;
        auto inEnvelopeDelay = false;

        if (envelope.releaseRequested)
        {
            if (envelope.releaseCounter <= 0)
            {
                endVoice();
                return;
            }

            if (envelope.releaseStep < 0.0f)
                envelope.releaseStep = envelope.currentLevel / (float) envelope.releaseCounter;

            --envelope.releaseCounter;
            e = (float) envelope.releaseCounter * envelope.releaseStep;
        }
        else if (envelope.delayCounter > 0)
        {
            --envelope.delayCounter;
            e = 0.0f;
            inEnvelopeDelay = true;
        }
        else if (envelope.attackCounter > 0)
        {
            --envelope.attackCounter;
            e = (float) envelope.attackIndex++ * envelope.attackStep;
        }
        else if (envelope.holdCounter > 0)
        {
            --envelope.holdCounter;
            e = 1.0f;
        }
        else if (envelope.decayCounter > 0)
        {
            --envelope.decayCounter;
            e = (float) envelope.decayCounter * envelope.decayStep + envelope.sustainLevel;
        }
        else
        {
            e = envelope.sustainLevel;
        }

        // During the envelope delay the amplitude LFO and the level wait.
        if (! inEnvelopeDelay)
        {
            if (ampLfo.on)
                e *= (float) std::pow (10.0, 0.05 * ampLfo.next());

            envelope.currentLevel = e;
        }

        if (stereo)
        {
            auto l = left * e * leftGain;
            auto r = right * e * rightGain;

            for (int f = 0; f < numFiltersInUse; ++f)
            {
                l = leftFilters[(size_t) f].processSingleSampleRaw (l);
                r = rightFilters[(size_t) f].processSingleSampleRaw (r);
            }

            outLeft[i] += l;
            outRight[i] += r;
        }
        else
        {
            auto m = (left + right) * e * velocityGain;

            for (int f = 0; f < numFiltersInUse; ++f)
                m = leftFilters[(size_t) f].processSingleSampleRaw (m);

            outLeft[i] += m;
        }

        samplePosition += pitchLfo.on ? step * std::pow (2.0, pitchLfo.next() / 1200.0) : step;
    }

    const auto free = ringSize - available;

    if (free >= SampleLoaderThread::minimumRefill)
    {
        const auto preloadRemaining = juce::jmax ((juce::int64) 0, (juce::int64) s->preloadedLength - (juce::int64) samplePosition);
        priority.store (free - (int) preloadRemaining);
        loaderThread.notify();
    }
    else
    {
        priority.store (idlePriority);
    }
}

//==============================================================================
void StreamingSamplerVoice::closeStaleReader()
{
    if (reader == nullptr)
        return;

    bool stale;

    {
        const juce::ScopedLock rl (readerLock);
        stale = readerGeneration != generation;
    }

    if (stale)
        reader.reset();
}

int StreamingSamplerVoice::refill (juce::AudioBuffer<float>& scratch, juce::AudioBuffer<float>& crossfadeScratch)
{
    int free;

    {
        const juce::ScopedLock bl (bufferLock);
        free = ringSize - available;
    }

    const auto n = juce::jmin (free, SampleLoaderThread::refillBlockSize, scratch.getNumSamples());

    if (n < SampleLoaderThread::minimumRefill)
        return 0;

    StreamingSamplerSound::Ptr s;
    int position;
    std::uint32_t readGeneration;

    {
        const juce::ScopedLock rl (readerLock);
        s = sound;
        position = refillPosition;
        readGeneration = generation;
    }

    // The disk read holds neither voice lock; the sound is kept alive by the
    // reference taken above.
    bool silent = s == nullptr;

    if (! silent)
    {
        if (reader == nullptr || readerGeneration != readGeneration)
        {
            reader = s->createReader();
            readerGeneration = readGeneration;
        }

        if (reader == nullptr)
        {
            unreadable.store (readGeneration);
            readsArrived.signal();
            return 0;
        }

        s->readLoopedSection (*reader, position, n, scratch, crossfadeScratch);
    }

    {
        const juce::ScopedLock rl (readerLock);

        if (generation != readGeneration)
            return 0;

        refillPosition = position + n;
    }

    int writeIndex, count;

    {
        const juce::ScopedLock bl (bufferLock);

        if (generation != readGeneration)
            return 0;

        writeIndex = (readIndex + available) % ringSize;
        count = juce::jmin (n, ringSize - available);
    }

    // These ring frames are not counted in available yet: the audio thread
    // does not read them until the update below.
    const auto first = juce::jmin (count, ringSize - writeIndex);
    const auto lastScratchChannel = scratch.getNumChannels() - 1;

    for (int ch = 0; ch < ringBuffer.getNumChannels(); ++ch)
    {
        const auto source = juce::jmin (ch, lastScratchChannel);

        if (silent)
        {
            ringBuffer.clear (ch, writeIndex, first);
            ringBuffer.clear (ch, 0, count - first);
        }
        else
        {
            ringBuffer.copyFrom (ch, writeIndex, scratch, source, 0, first);
            ringBuffer.copyFrom (ch, 0, scratch, source, first, count - first);
        }
    }

    {
        const juce::ScopedLock bl (bufferLock);

        if (generation != readGeneration)
            return 0;

        available += count;
    }

    if (waitsForReads.load (std::memory_order_relaxed))
        readsArrived.signal();
    return count;
}
} // namespace streamingsampler
