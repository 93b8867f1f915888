#pragma once

#include "streamingsampler/streamingsampler_SampleLoaderThreadManager.h"
#include "streamingsampler/streamingsampler_StreamingSamplerSound.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>

namespace streamingsampler
{
// Plays a StreamingSamplerSound: the first frames from the sound's preload, the
// rest from a ring of its own that its loader thread fills from disk. The audio
// thread never touches the file: in real time, when the ring runs dry it plays
// silence and carries on with the next frame that arrives. When it renders
// offline (setWaitsForReads), it waits for the frames it needs instead, so a
// render has no gaps however loaded the machine.
//
// The ring (with the render's window onto it, some 140 KB) is memory for what
// plays: the loader thread makes it, before its first read for the voice's
// first note of a sound that has frames beyond its preload, and the voice keeps
// it for its later notes. A voice that never played such a sound holds none,
// and past the end of a sound held whole in its preload a voice plays silence
// without asking its loader for anything.
//
// Threads: startNote, stopNote, pitchWheelMoved and renderNextBlock run on the
// audio thread (under the synthesiser's lock). The loader reads sound,
// refillPosition and generation under readerLock and the ring indices under
// bufferLock, never both at once, and reads from disk holding neither; every
// start and end of a note bumps the generation under both locks, and frames
// read for an older generation are thrown away, so a voice stolen or restarted
// during a refill never plays frames of its previous note nor loses its own.
class StreamingSamplerVoice : public juce::SynthesiserVoice
{
public:
    static constexpr int ringSize = 16000;
    static constexpr int maxFiltersPerSide = 4;
    static constexpr int idlePriority = INT_MIN;

    // index picks the loader thread (index mod the manager's thread count).
    explicit StreamingSamplerVoice (int index,
                                    std::shared_ptr<SampleLoaderThreadManager> loaders = SampleLoaderThreadManager::getShared());
    ~StreamingSamplerVoice() override;

    bool canPlaySound (juce::SynthesiserSound*) override;
    void startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound*, int currentPitchWheelPosition) override;
    void stopNote (float velocity, bool allowTailOff) override;
    bool isVoiceActive() const override;
    void pitchWheelMoved (int newPitchWheelValue) override;
    void controllerMoved (int controllerNumber, int newControllerValue) override;
    void renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples) override;
    using juce::SynthesiserVoice::renderNextBlock;

    int getIndex() const noexcept                       { return index; }
    SampleLoaderThread& getLoaderThread() const noexcept { return loaderThread; }
    int getPriority() const noexcept                    { return priority.load (std::memory_order_relaxed); }

    // Frames waiting in the ring.
    int getNumBufferedFrames() const;

    // Whether the loader has made the voice's ring yet.
    bool hasRing() const;

    // Offline rendering: a frame of the file that is not in the ring yet is
    // waited for (the loader is asked for it), unless the loader cannot read
    // the file or does not run. In real time (the default) nothing waits.
    void setWaitsForReads (bool shouldWait) noexcept { waitsForReads.store (shouldWait, std::memory_order_relaxed); }

    // Audio-thread state, for the thread that renders (and tests).
    double getSamplePosition() const noexcept           { return samplePosition; }
    double getPitchRatio() const noexcept               { return pitchRatio; }
    double getPitchBendRatio() const noexcept           { return pitchBendRatio; }
    float getVelocityGain() const noexcept              { return velocityGain; }
    float getLeftGain() const noexcept                  { return leftGain; }
    float getRightGain() const noexcept                 { return rightGain; }
    float getCurrentLevel() const noexcept              { return envelope.currentLevel; }

    // The process-wide LFO tables: sine, square, saw, triangle, random; built
    // once, thread-safely, on first use.
    struct LFO
    {
        static constexpr int tableSize = 2048;
        using Table = std::array<double, tableSize>;
        using Lookups = std::array<Table, 5>;

        static const Lookups& lookups();
        static Lookups generateLookups();
        static double valueAt (const Table& table, double phase) noexcept;

        bool on = false;
        int delayCounter = 0;
        int fadeCounter = 0;
        double phase = 0.0;
        double phaseIncrement = 0.0;
        double depth = 0.0;
        double currentDepth = 0.0;
        double depthStep = 0.0;
        const Table* table = nullptr;

        void start (const StreamingSamplerSound::LFOSettings&, double playbackRate) noexcept;
        double next() noexcept; // the value for this sample, advancing the LFO
    };

private:
    friend class SampleLoaderThread;

    struct Envelope
    {
        int delayCounter = 0;
        int attackCounter = 0;
        int attackIndex = 0;
        float attackStep = 0.0f;
        int holdCounter = 0;
        int decayCounter = 0;
        float decayStep = 0.0f;
        float sustainLevel = 1.0f;
        int releaseCounter = 0;
        float releaseStep = -1.0f;
        float currentLevel = 0.0f;
        bool releaseRequested = false;
    };

    struct CachedFrame
    {
        juce::int64 index;
        float left, right;
    };

    struct Refill
    {
        int frames = 0;          // added to the ring
        bool unreadable = false; // the voice had room, but its file could not be opened
    };

    // Loader side: one refill of at most SampleLoaderThread::refillBlockSize frames, reading from disk
    // into the ring without holding either voice lock; crossfadeScratch is the
    // looped read's scratch, of 2 channels and refillBlockSize frames.
    Refill refill (juce::AudioBuffer<float>& crossfadeScratch);

    // Loader side: closes a reader left from an ended or earlier note.
    void closeStaleReader();

    struct FrameSource;

    void endVoice();
    // The same, from a render, which holds bufferLock (a spin lock, not
    // taken twice).
    void endVoiceHoldingBufferLock();

    const int index;
    const std::shared_ptr<SampleLoaderThreadManager> loaders;
    SampleLoaderThread& loaderThread;

    // Guarded by readerLock (written by the audio thread with bufferLock held too).
    // The voice keeps the sound it plays alive, whoever else lets go of it.
    // Both locks are spin locks: the audio thread takes them, and the loader
    // holds each only for a few reads and writes.
    juce::SpinLock readerLock;
    StreamingSamplerSound::Ptr sound;
    int refillPosition = 0;
    std::uint32_t generation = 0;

    // Loader thread only (and the destructor, once detached).
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::uint32_t readerGeneration = 0;
    const StreamingSamplerSound* readerSound = nullptr;

    // Audio thread: ring frames of a render copied in a row, behind the two
    // cached ones, so a stretch of samples reads them without wrapping.
    static constexpr int windowFrames = 2 + 2048;

    // Neither part is cleared: only ring frames counted in `available` are
    // read, and the window only where a render has just written it.
    struct Stream
    {
        juce::AudioBuffer<float> ring { 2, ringSize };
        std::array<std::array<float, windowFrames>, 2> window;
    };

    // Made and set by the loader thread, under bufferLock; the audio thread
    // reads it under bufferLock. Null until the voice first streams.
    juce::SpinLock bufferLock;
    std::unique_ptr<Stream> stream;
    int readIndex = 0;
    int available = 0;

    std::atomic<int> priority { idlePriority };

    // Offline rendering: the audio thread waits for readsArrived, which the
    // loader signals after each refill of this voice, and gives up on a note
    // whose file the loader could not open (its generation in unreadable).
    std::atomic<bool> waitsForReads { false };
    juce::WaitableEvent readsArrived;
    std::atomic<std::uint32_t> unreadable { 0 };

    // Audio thread.
    bool active = false;
    double samplePosition = 0.0;
    double pitchRatio = 1.0;
    double pitchBendRatio = 1.0;
    int startDelayCounter = 0;
    float velocityGain = 0.0f, leftGain = 0.0f, rightGain = 0.0f;
    int bendRangeUp = 200, bendRangeDown = 200;
    Envelope envelope;
    LFO pitchLfo, ampLfo;
    std::array<juce::IIRFilter, maxFiltersPerSide> leftFilters, rightFilters;
    int numFiltersInUse = 0;
    std::array<CachedFrame, 2> frameCache {};
    // Whether the note's sound has frames beyond its preload (see
    // StreamingSamplerSound::streamsBeyondPreload).
    bool streaming = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StreamingSamplerVoice)
};
} // namespace streamingsampler
