#include "streamingsampler/streamingsampler_StreamingSamplerVoice.h"

#include <cmath>
#include <new>
#include <type_traits>

// A lambda always inlined: GCC and clang take the attribute on either side of
// noexcept.
#if defined(__clang__)
 #define STREAMINGSAMPLER_INLINE_NOEXCEPT __attribute__ ((always_inline)) noexcept
#else
 #define STREAMINGSAMPLER_INLINE_NOEXCEPT noexcept __attribute__ ((always_inline))
#endif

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
        const juce::SpinLock::ScopedLockType bl (bufferLock);
        const juce::SpinLock::ScopedLockType rl (readerLock);
        sound = s;
        refillPosition = preloaded;
        ++generation;
        readIndex = 0;
        available = 0;
    }

    // The loader may serve the voice before its first block; a sound held
    // whole in its preload needs nothing from it.
    streaming = s->streamsBeyondPreload();
    priority.store (streaming ? 0 : idlePriority);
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
    {
        const juce::SpinLock::ScopedLockType bl (bufferLock);
        endVoiceHoldingBufferLock();
    }

    clearCurrentNote();
}

void StreamingSamplerVoice::endVoiceHoldingBufferLock()
{
    active = false;
    priority.store (idlePriority);
    envelope.releaseRequested = false;
    pitchRatio = 1.0;

    {
        // The reader is closed by the loader thread, off the audio thread.
        const juce::SpinLock::ScopedLockType rl (readerLock);
        sound = nullptr;
        ++generation;
    }
}

int StreamingSamplerVoice::getNumBufferedFrames() const
{
    const juce::SpinLock::ScopedLockType bl (bufferLock);
    return available;
}

bool StreamingSamplerVoice::hasRing() const
{
    const juce::SpinLock::ScopedLockType bl (bufferLock);
    return stream != nullptr;
}

// Where a render takes its frames from: the preload, then the ring. It works
// on copies of the voice's ring indices and frame cache, which the render
// keeps in registers (writes to the output buffer could otherwise alias them)
// and stores back when it ends.
struct StreamingSamplerVoice::FrameSource
{
    FrameSource (StreamingSamplerVoice& v, const StreamingSamplerSound& s) noexcept
        : voice (v),
          fileFrames ((juce::int64) s.lengthInSamples - (juce::int64) s.startSample),
          waits (v.waitsForReads.load (std::memory_order_relaxed)),
          preloadLeft (s.getPreloadLeft()),
          preloadRight (s.getPreloadRight()),
          preloaded (s.preloadedLength),
          rightChannel (s.numChannels > 1 ? 1 : 0),
          readIndex (v.readIndex),
          available (v.available),
          cache (v.frameCache)
    {
        bindRing();
    }

    // The ring's channels, once the loader has made it; until then nothing
    // is available, and they are not read.
    void bindRing() noexcept
    {
        auto* const s = voice.stream.get();
        ringLeft = s != nullptr ? s->ring.getReadPointer (0) : nullptr;
        ringRight = s != nullptr ? s->ring.getReadPointer (rightChannel) : nullptr;
    }

    void storeTo (StreamingSamplerVoice& v) const noexcept
    {
        v.readIndex = readIndex;
        v.available = available;
        v.frameCache = cache;
    }

    void take (juce::int64 k, float& left, float& right) noexcept
    {
        if (k < preloaded)
        {
            left = preloadLeft[k];
            right = preloadRight[k];
            return;
        }

        const auto r = k - preloaded;

        if (cache[1].index == r)
        {
            left = cache[1].left;
            right = cache[1].right;
            return;
        }

        if (cache[0].index == r)
        {
            left = cache[0].left;
            right = cache[0].right;
            return;
        }

        const auto skip = r - cache[1].index - 1;

        // Offline, a frame of the file is worth waiting for; beyond the file's
        // end the ring holds only silence.
        if (waits && available <= skip && k < fileFrames)
            waitForFrames ((int) juce::jmin ((juce::int64) ringSize, skip + 1));

        if (skip > 0)
        {
            readIndex = (int) (((juce::int64) readIndex + skip) % ringSize);
            available = (int) juce::jmax ((juce::int64) 0, (juce::int64) available - skip);
        }

        if (available > 0)
        {
            left = ringLeft[readIndex];
            right = ringRight[readIndex];

            if (++readIndex == ringSize)
                readIndex = 0;

            --available;
        }
        else
        {
            // Underrun: silence, and the ring waits for the missing frame.
            left = right = 0.0f;
        }

        cache[0] = cache[1];
        cache[1] = { r, left, right };
    }

    // Offline: waits until the ring holds `needed` frames, or the loader cannot
    // read the file or does not run. The render holds bufferLock; it is let go
    // while the loader writes, with the voice's state stored and read back.
    void waitForFrames (int needed) noexcept
    {
        while (available < needed && voice.unreadable.load() != voice.generation && voice.loaderThread.isThreadRunning())
        {
            storeTo (voice);

            // Asks for a refill as a render does.
            voice.priority.store (ringSize - available);
            voice.loaderThread.requestRefill();

            {
                const juce::SpinLock::ScopedUnlockType ul (voice.bufferLock);
                voice.readsArrived.wait (100);
            }

            available = voice.available;
        }

        // The loader may have made the ring meanwhile.
        bindRing();
    }

    StreamingSamplerVoice& voice;
    const juce::int64 fileFrames;
    const bool waits;
    const float* const preloadLeft;
    const float* const preloadRight;
    const juce::int64 preloaded;
    const int rightChannel;
    const float* ringLeft = nullptr;
    const float* ringRight = nullptr;
    int readIndex;
    int available;
    std::array<CachedFrame, 2> cache;
};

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
    const auto endFrame = (juce::int64) s->endSample - (juce::int64) s->startSample;
    const auto pitchLfoOn = pitchLfo.on;
    const auto ampLfoOn = ampLfo.on;
    const auto filters = numFiltersInUse;
    const auto lGain = leftGain, rGain = rightGain, monoGain = velocityGain;

    const juce::SpinLock::ScopedLockType bl (bufferLock);

    // The state a sample changes, in locals for the loop; stored back when the
    // block ends or the voice does.
    FrameSource frames (*this, *s);
    auto position = samplePosition;
    auto delay = startDelayCounter;
    auto env = envelope;

    const auto storeState = [&]
    {
        frames.storeTo (*this);
        samplePosition = position;
        startDelayCounter = delay;
        envelope = env;
    };

    const auto endNow = [&]
    {
        storeState();
        endVoiceHoldingBufferLock();
        clearCurrentNote();
    };

    // Output sample i from its (interpolated) frame: the envelope, the
    // amplitude LFO, the gains and filters, then the advance. False when the
    // release is over, which ends the voice before the sample sounds. Inlined
    // into both loops so that its state stays in registers; `plain` (no LFO,
    // no filter) is a compile-time flag that keeps their code out of the
    // common loop.
    const auto emit = [&] (auto plain, int i, float left, float right) STREAMINGSAMPLER_INLINE_NOEXCEPT
    {
        constexpr bool withExtras = ! decltype (plain)::value;

        float e;
        auto inEnvelopeDelay = false;

        if (env.releaseRequested)
        {
            if (env.releaseCounter <= 0)
                return false;

            if (env.releaseStep < 0.0f)
                env.releaseStep = env.currentLevel / (float) env.releaseCounter;

            --env.releaseCounter;
            e = (float) env.releaseCounter * env.releaseStep;
        }
        else if (env.delayCounter > 0)
        {
            --env.delayCounter;
            e = 0.0f;
            inEnvelopeDelay = true;
        }
        else if (env.attackCounter > 0)
        {
            --env.attackCounter;
            e = (float) env.attackIndex++ * env.attackStep;
        }
        else if (env.holdCounter > 0)
        {
            --env.holdCounter;
            e = 1.0f;
        }
        else if (env.decayCounter > 0)
        {
            --env.decayCounter;
            e = (float) env.decayCounter * env.decayStep + env.sustainLevel;
        }
        else
        {
            e = env.sustainLevel;
        }

        // During the envelope delay the amplitude LFO and the level wait.
        if (! inEnvelopeDelay)
        {
            if (withExtras && ampLfoOn)
                e *= (float) std::pow (10.0, 0.05 * ampLfo.next());

            env.currentLevel = e;
        }

        if (stereo)
        {
            auto l = left * e * lGain;
            auto r = right * e * rGain;

            if constexpr (withExtras)
            {
                for (int f = 0; f < filters; ++f)
                {
                    l = leftFilters[(size_t) f].processSingleSampleRaw (l);
                    r = rightFilters[(size_t) f].processSingleSampleRaw (r);
                }
            }

            outLeft[i] += l;
            outRight[i] += r;
        }
        else
        {
            auto m = (left + right) * e * monoGain;

            if constexpr (withExtras)
                for (int f = 0; f < filters; ++f)
                    m = leftFilters[(size_t) f].processSingleSampleRaw (m);

            outLeft[i] += m;
        }

        position += withExtras && pitchLfoOn ? step * std::pow (2.0, pitchLfo.next() / 1200.0) : step;
        return true;
    };

    const auto plain = ! pitchLfoOn && ! ampLfoOn && filters == 0;

    int i = 0;

    while (i < numSamples)
    {
        if (delay > 0)
        {
            const auto waited = juce::jmin (delay, numSamples - i);
            delay -= waited;
            i += waited;
            continue;
        }

        // As many samples as one stretch of contiguous frames gives: the
        // preload, or the ring frames copied into the window (the frame cache
        // in front of them). The frames and the arithmetic are those of the
        // sample-by-sample way below; only the look-ups are cheaper. Past the
        // preload of a voice that has no ring yet every frame is silence,
        // which that way gives.
        if (const auto first = (juce::int64) position; first < frames.preloaded || stream != nullptr)
        {
            const float* windowL = nullptr;
            const float* windowR = nullptr;
            juce::int64 base = 0, size = 0;
            const auto fromRing = first >= frames.preloaded;
            auto* const window = fromRing ? &stream->window : nullptr;

            if (! fromRing)
            {
                windowL = frames.preloadLeft;
                windowR = frames.preloadRight;
                size = frames.preloaded;
            }
            else
            {
                // Ring frames after the cached last one, as many as the
                // remaining samples may take (a short guess only ends the stretch early).
                const auto last = frames.cache[1].index;
                const auto guess = (juce::int64) (position + step * 1.25 * (numSamples - i)) + 3 - frames.preloaded - last;
                const auto count = (int) juce::jlimit ((juce::int64) 0, (juce::int64) juce::jmin (frames.available, windowFrames - 2), guess);
                const auto firstPart = juce::jmin (count, ringSize - frames.readIndex);

                (*window)[0][0] = frames.cache[0].left;
                (*window)[1][0] = frames.cache[0].right;
                (*window)[0][1] = frames.cache[1].left;
                (*window)[1][1] = frames.cache[1].right;
                std::copy_n (frames.ringLeft + frames.readIndex, firstPart, (*window)[0].data() + 2);
                std::copy_n (frames.ringRight + frames.readIndex, firstPart, (*window)[1].data() + 2);
                std::copy_n (frames.ringLeft, count - firstPart, (*window)[0].data() + 2 + firstPart);
                std::copy_n (frames.ringRight, count - firstPart, (*window)[1].data() + 2 + firstPart);

                windowL = (*window)[0].data();
                windowR = (*window)[1].data();
                base = frames.preloaded + last - 1;
                size = 2 + count;
            }

            const auto stretchStart = i;
            auto lastTaken = (juce::int64) -1;
            auto ended = false;

            const auto stretch = [&] (auto plainness) STREAMINGSAMPLER_INLINE_NOEXCEPT
            {
                for (; i < numSamples; ++i)
                {
                    const auto k = (juce::int64) position;

                    if (endsBeforeFileEnd && k >= endFrame)
                        break;

                    const auto fraction = position - (double) k;
                    const auto interpolate = fraction > 0.001;
                    const auto j = k - base;

                    if ((juce::uint64) (j + (interpolate ? 1 : 0)) >= (juce::uint64) size)
                        break;

                    auto left = windowL[j];
                    auto right = windowR[j];

                    if (interpolate)
                    {
                        left += (windowL[j + 1] - left) * (float) fraction;
                        right += (windowR[j + 1] - right) * (float) fraction;
                    }

                    lastTaken = k + (interpolate ? 1 : 0);

                    if (! emit (plainness, i, left, right))
                    {
                        ended = true;
                        break;
                    }
                }
            };

            if (plain)
                stretch (std::true_type {});
            else
                stretch (std::false_type {});

            // Ring frames up to the last one taken are used up, as if taken one
            // by one; the cache keeps the last two.
            if (fromRing && lastTaken >= 0)
            {
                const auto r = lastTaken - frames.preloaded;
                const auto used = (int) (r - frames.cache[1].index);

                if (used > 0)
                {
                    const auto j = (size_t) (lastTaken - base);
                    frames.readIndex = (frames.readIndex + used) % ringSize;
                    frames.available -= used;
                    frames.cache[0] = { r - 1, (*window)[0][j - 1], (*window)[1][j - 1] };
                    frames.cache[1] = { r, (*window)[0][j], (*window)[1][j] };
                }
            }

            if (ended)
            {
                endNow();
                return;
            }

            if (i > stretchStart)
                continue;
        }

        // One sample the general way: across the seam of preload and ring, at
        // the end, or in an underrun.
        const auto k = (juce::int64) position;

        if (endsBeforeFileEnd && k >= endFrame)
        {
            endNow();
            return;
        }

        float left, right;
        frames.take (k, left, right);

        const auto fraction = position - (double) k;

        if (fraction > 0.001)
        {
            float nextLeft, nextRight;
            frames.take (k + 1, nextLeft, nextRight);
            left += (nextLeft - left) * (float) fraction;
            right += (nextRight - right) * (float) fraction;
        }

        if (! emit (std::false_type {}, i, left, right))
        {
            endNow();
            return;
        }

        ++i;
    }

    storeState();

    const auto free = ringSize - available;

    if (streaming && free >= SampleLoaderThread::minimumRefill)
    {
        const auto preloadRemaining = juce::jmax ((juce::int64) 0, (juce::int64) s->preloadedLength - (juce::int64) samplePosition);
        priority.store (free - (int) preloadRemaining);

        // Served whenever its loader passes; woken for once a whole refill
        // fits, which still leaves most of the ring to play meanwhile.
        if (free >= SampleLoaderThread::refillBlockSize)
            loaderThread.requestRefill();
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
        const juce::SpinLock::ScopedLockType rl (readerLock);
        stale = readerGeneration != generation;
    }

    if (stale)
        reader.reset();
}

StreamingSamplerVoice::Refill StreamingSamplerVoice::refill (juce::AudioBuffer<float>& crossfadeScratch)
{
    // Where the frames go stays valid while the audio thread plays (it only
    // takes frames from the front) until a new note starts, which changes the
    // generation read with it.
    int free, writeIndex;
    std::uint32_t readGeneration;
    auto* ring = stream.get(); // only this thread sets it

    {
        const juce::SpinLock::ScopedLockType bl (bufferLock);
        free = ringSize - available;
        writeIndex = (readIndex + available) % ringSize;
        readGeneration = generation;
    }

    const auto n = juce::jmin (free, SampleLoaderThread::refillBlockSize, crossfadeScratch.getNumSamples());

    if (n < SampleLoaderThread::minimumRefill)
        return {};

    StreamingSamplerSound::Ptr s;
    int position;

    {
        const juce::SpinLock::ScopedLockType rl (readerLock);

        if (generation != readGeneration)
            return {};

        s = sound;
        position = refillPosition;
    }

    // The disk read holds neither voice lock and goes straight into ring
    // frames that are not counted in available yet, which the audio thread
    // does not read until the update below. The sound is kept alive by the
    // reference taken above.
    const auto first = juce::jmin (n, ringSize - writeIndex);

    if (s == nullptr)
    {
        // A voice that never streamed has nothing to clear.
        if (ring == nullptr)
            return {};

        for (int ch = 0; ch < ring->ring.getNumChannels(); ++ch)
        {
            ring->ring.clear (ch, writeIndex, first);
            ring->ring.clear (ch, 0, n - first);
        }
    }
    else
    {
        // The first note that streams makes the ring. The audio thread reads
        // no ring frame before the update of `available` below.
        if (ring == nullptr)
        {
            try
            {
                std::unique_ptr<Stream> made (new Stream); // left uncleared, untouched until written
                const juce::SpinLock::ScopedLockType bl (bufferLock);
                stream = std::move (made);
                ring = stream.get();
            }
            catch (const std::bad_alloc&)
            {
                // Played as a file that cannot be read: silence after the preload.
                unreadable.store (readGeneration);
                readsArrived.signal();
                return { 0, true };
            }
        }

        if (reader == nullptr || readerGeneration != readGeneration)
        {
            reader = s->createReader();
            readerGeneration = readGeneration;
        }

        if (reader == nullptr)
        {
            unreadable.store (readGeneration);
            readsArrived.signal();
            return { 0, true };
        }

        // A mono sound fills one ring channel, which plays on both sides.
        const auto channels = s->numChannels > 1 ? 2 : 1;
        juce::AudioBuffer<float> head (ring->ring.getArrayOfWritePointers(), channels, writeIndex, first);
        juce::AudioBuffer<float> wrapped (ring->ring.getArrayOfWritePointers(), channels, 0, n - first);
        s->readLoopedSection (*reader, position, first, head, crossfadeScratch);
        s->readLoopedSection (*reader, position + first, n - first, wrapped, crossfadeScratch);
    }

    {
        const juce::SpinLock::ScopedLockType rl (readerLock);

        if (generation != readGeneration)
            return {};

        refillPosition = position + n;
    }

    {
        const juce::SpinLock::ScopedLockType bl (bufferLock);

        if (generation != readGeneration)
            return {};

        available += n;
    }

    if (waitsForReads.load (std::memory_order_relaxed))
        readsArrived.signal();
    return { n, false };
}
} // namespace streamingsampler
