#include "korvane_SamplerTestSupport.h"

#include "support/korvane_AllocationCounter.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <vector>

using namespace korvane::test;
using streamingsampler::SampleLoaderThread;

namespace
{
constexpr double rate = 44100.0;

juce::File indexFile (int frames)
{
    return makeTestAudioFile ("loader-index-" + juce::String (frames), TestAudioFormat::wav32Float, frames, 2, rate,
                              frameIndexGenerator());
}

void renderSamples (StreamingSamplerVoice& voice, int numSamples, int blockSize = 100)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    for (int done = 0; done < numSamples; done += blockSize)
    {
        buffer.clear();
        voice.renderNextBlock (buffer, 0, juce::jmin (blockSize, numSamples - done));
    }
}

// Waits (bounded) until the voice's ring holds what the next block will take
// from it, so a real loader thread never causes an underrun shift.
void waitForRing (const StreamingSamplerVoice& voice, int preloaded, int position, int blockSize)
{
    const auto needed = juce::jmax (0, position + blockSize - juce::jmax (position, preloaded));
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
    while (voice.getNumBufferedFrames() < juce::jmin (needed, StreamingSamplerVoice::ringSize))
    {
        ASSERT_LT (juce::Time::getMillisecondCounter(), deadline) << "the loader never delivered";
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
}
} // namespace

TEST (SampleLoaderThread, RefillsOnlyWithMoreThanAThousandAndTwentyFourFreeFrames)
{
    ManualLoader loader;
    StreamingSamplerVoice voice (0, loader.manager);
    voice.setCurrentPlaybackSampleRate (rate);
    const auto sound = makeLoadedSound (indexFile (60000));
    voice.startNote (63, 1.0f, sound.get(), 8192);

    EXPECT_EQ (loader.thread().runPass().framesDelivered, 4096);
    EXPECT_EQ (loader.fill(), 16000 - 4096);

    // Past the 12000 preloaded frames, 1000 frames leave the ring: 1000 free.
    renderSamples (voice, 13000);
    EXPECT_EQ (voice.getNumBufferedFrames(), 15000);
    const auto idle = loader.thread().runPass();
    EXPECT_FALSE (idle.pickedVoice);
    EXPECT_EQ (idle.framesDelivered, 0);

    renderSamples (voice, 100);
    EXPECT_EQ (voice.getPriority(), 1100);
    const auto served = loader.thread().runPass();
    EXPECT_TRUE (served.pickedVoice);
    EXPECT_EQ (served.framesDelivered, 1100);
    EXPECT_EQ (voice.getNumBufferedFrames(), 16000);
}

// More voices ask than one pass may read for: the pass serves them in priority
// order, the later voice first on ties, and the next pass counts what each has
// been given since its last render against it.
TEST (SampleLoaderThread, ServesInPriorityOrderWithinTheBoundOfAPass)
{
    ASSERT_EQ (SampleLoaderThread::maxReadsPerPass, 8) << "the table below cuts the order after 8 reads";

    // Samples each voice renders from its preload: its priority is 4000 plus these.
    // Order: 0, 5, 7, 9, 4 (before 2, its tie), 2, 6, 8 (before 3, its tie), then 3, 1.
    const int played[] = { 1000, 100, 600, 300, 600, 900, 400, 800, 300, 700 };
    constexpr int numVoices = (int) std::size (played);

    ManualLoader loader;
    const auto sound = makeLoadedSound (indexFile (60000));
    std::vector<std::unique_ptr<StreamingSamplerVoice>> voices;
    for (int i = 0; i <= numVoices; ++i)
    {
        voices.push_back (std::make_unique<StreamingSamplerVoice> (i, loader.manager));
        voices.back()->setCurrentPlaybackSampleRate (rate);
    }

    EXPECT_FALSE (loader.thread().runPass().pickedVoice); // nobody needs anything

    // The last voice stays idle.
    for (int i = 0; i < numVoices; ++i)
    {
        voices[(size_t) i]->startNote (63, 1.0f, sound.get(), 8192);
        renderSamples (*voices[(size_t) i], played[i]);
        ASSERT_EQ (voices[(size_t) i]->getPriority(), 4000 + played[i]);
    }

    const auto buffered = [&]
    {
        std::vector<int> frames;
        for (auto& v : voices)
            frames.push_back (v->getNumBufferedFrames());
        return frames;
    };

    const auto first = loader.thread().runPass();
    EXPECT_EQ (first.voicesServed, 8);
    EXPECT_EQ (first.framesDelivered, 8 * 4096);
    EXPECT_EQ (buffered(), (std::vector<int> { 4096, 0, 4096, 0, 4096, 4096, 4096, 4096, 4096, 4096, 0 }));

    // The two left out now need most, then the others in their first order
    // (each lowered by its 4096 frames): 6 and 8 are cut.
    loader.thread().runPass();
    EXPECT_EQ (buffered(), (std::vector<int> { 8192, 4096, 8192, 4096, 8192, 8192, 4096, 8192, 4096, 8192, 0 }));
}

// The starving case: a voice whose priority is highest but whose ring is nearly
// full leaves nothing to read; a voice with a low priority and an empty ring is
// served in the same pass.
TEST (SampleLoaderThread, ANearlyFullVoiceWithTheHighestPriorityStarvesNobody)
{
    ManualLoader loader;
    StreamingSamplerVoice full (0, loader.manager), empty (1, loader.manager);
    const auto sound = makeLoadedSound (indexFile (60000));
    for (auto* v : { &full, &empty })
        v->setCurrentPlaybackSampleRate (rate);

    full.startNote (63, 1.0f, sound.get(), 8192);
    loader.fill();
    renderSamples (full, 12000 + 5000); // the preload, then 5000 frames from the ring
    ASSERT_EQ (full.getPriority(), 5000);
    EXPECT_EQ (loader.thread().runPass().framesDelivered, 4096);
    ASSERT_EQ (full.getNumBufferedFrames(), 16000 - 904); // too little room left
    ASSERT_EQ (full.getPriority(), 5000);                  // until its next render

    empty.startNote (63, 1.0f, sound.get(), 8192);
    ASSERT_EQ (empty.getPriority(), 0);

    const auto pass = loader.thread().runPass();
    EXPECT_EQ (pass.voicesServed, 1);
    EXPECT_EQ (pass.framesDelivered, 4096);
    EXPECT_EQ (empty.getNumBufferedFrames(), 4096);
    EXPECT_EQ (full.getNumBufferedFrames(), 16000 - 904);
}

TEST (SampleLoaderThread, VoicesMapOntoThreadsByIndex)
{
    for (const auto threads : { 1, 3, 8, 16 })
    {
        SCOPED_TRACE (threads);
        const auto manager = std::make_shared<SampleLoaderThreadManager> (threads, false);
        EXPECT_EQ (manager->getNumThreads(), threads);

        std::vector<std::unique_ptr<StreamingSamplerVoice>> voices;
        for (int i = 0; i < 16; ++i)
        {
            voices.push_back (std::make_unique<StreamingSamplerVoice> (i, manager));
            EXPECT_EQ (&voices.back()->getLoaderThread(), &manager->getThread (i % threads));
        }

        for (int t = 0; t < threads; ++t)
            EXPECT_EQ (manager->getThread (t).getNumVoices(), 16 / threads + (t < 16 % threads ? 1 : 0));

        voices.clear();
        for (int t = 0; t < threads; ++t)
            EXPECT_EQ (manager->getThread (t).getNumVoices(), 0);
    }
}

TEST (SampleLoaderThread, SharedManagerHasOneThreadPerCpuAndLivesWhileHeld)
{
    std::weak_ptr<SampleLoaderThreadManager> weak;
    {
        StreamingSamplerVoice a (0), b (juce::SystemStats::getNumCpus());
        const auto shared = SampleLoaderThreadManager::getShared();
        weak = shared;
        EXPECT_EQ (shared->getNumThreads(), juce::SystemStats::getNumCpus());
        EXPECT_EQ (&a.getLoaderThread(), &b.getLoaderThread());
        EXPECT_TRUE (a.getLoaderThread().isThreadRunning());
        EXPECT_EQ (a.getLoaderThread().getThreadName(), "sample reader");
    }
    EXPECT_TRUE (weak.expired());
}

TEST (SampleLoaderThread, FileDeletedAfterLoadingPlaysItsPreloadThenSilence)
{
    const auto file = testAudioFolder().getChildFile ("deleted.wav");
    ASSERT_TRUE (writeTestAudioFile (file, TestAudioFormat::wav16, 30000, 2, rate, frameIndexGenerator()));
    const auto reference = readWholeFile (file);
    const auto sound = makeLoadedSound (file);
    ASSERT_TRUE (file.deleteFile());

    ManualLoader loader;
    StreamingSamplerVoice voice (0, loader.manager);
    voice.setCurrentPlaybackSampleRate (rate);
    voice.startNote (63, 1.0f, sound.get(), 8192);

    juce::AudioBuffer<float> out (2, 20000);
    out.clear();
    const auto pass = loader.thread().runPass();
    EXPECT_TRUE (pass.pickedVoice);
    EXPECT_EQ (pass.framesDelivered, 0);
    voice.renderNextBlock (out, 0, 20000);

    for (int t = 0; t < 12000; ++t)
        ASSERT_EQ (out.getSample (0, t), reference.getSample (0, t)) << t;
    for (int t = 12000; t < 20000; ++t)
        ASSERT_EQ (out.getSample (0, t), 0.0f) << t;
    EXPECT_TRUE (voice.isVoiceActive());
}

TEST (SampleLoaderThread, SeamWithARealLoaderThreadIsFrameExactStress)
{
    const auto manager = std::make_shared<SampleLoaderThreadManager> (1);
    StreamingSamplerVoice voice (0, manager);
    voice.setCurrentPlaybackSampleRate (rate);
    const auto sound = makeLoadedSound (indexFile (200000));
    voice.startNote (63, 1.0f, sound.get(), 8192);

    constexpr int blockSize = 512;
    juce::AudioBuffer<float> buffer (2, blockSize);
    for (int position = 0; position < 200000; position += blockSize)
    {
        const auto n = juce::jmin (blockSize, 200000 - position);
        waitForRing (voice, sound->preloadedLength, position, n);
        buffer.clear();
        voice.renderNextBlock (buffer, 0, n);
        for (int i = 0; i < n; ++i)
        {
            ASSERT_EQ (buffer.getSample (0, i), frameIndexValue (position + i, 0)) << position + i;
            ASSERT_EQ (buffer.getSample (1, i), frameIndexValue (position + i, 1)) << position + i;
        }
    }
}

TEST (SampleLoaderThread, DestroyingAVoiceWaitsForItsRefillStress)
{
    ReadObserver observer;
    observer.readDelayMicroseconds = 50000;
    auto formats = makeBasicFormatManager();
    formats->registerFormat (new ObservedWavFormat (observer), false);

    const auto file = testAudioFolder().getChildFile (juce::String ("slow") + ObservedWavFormat::extension);
    ASSERT_TRUE (writeTestAudioFile (file, TestAudioFormat::wav32Float, 40000, 2, rate, frameIndexGenerator()));
    const auto sound = makeLoadedSound (file, formats);
    ASSERT_TRUE (sound->isLoaded());

    const auto manager = std::make_shared<SampleLoaderThreadManager> (1);
    auto voice = std::make_unique<StreamingSamplerVoice> (0, manager);
    voice->setCurrentPlaybackSampleRate (rate);
    const auto callsBefore = observer.readCalls.load();
    voice->startNote (63, 1.0f, sound.get(), 8192);
    manager->getThread (0).notify();

    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
    while (observer.readCalls.load() == callsBefore)
    {
        ASSERT_LT (juce::Time::getMillisecondCounter(), deadline);
        std::this_thread::yield();
    }

    voice.reset();
    EXPECT_FALSE (observer.readInProgress.load());
}

// Notes stolen and restarted over a slow reader, with refills in flight at every
// restart: each block is rendered once the ring holds what it needs, and every
// output sample must be the current note's own frame at its own position.
TEST (SampleLoaderThread, StealAndRestartStormPlaysOnlyTheCurrentNoteStress)
{
    ReadObserver observer;
    observer.readDelayMicroseconds = 300;
    auto formats = makeBasicFormatManager();
    formats->registerFormat (new ObservedWavFormat (observer), false);

    std::vector<StreamingSamplerSound::Ptr> sounds;
    for (int id = 1; id <= 3; ++id)
    {
        const auto file = testAudioFolder().getChildFile ("tagged-" + juce::String (id) + ObservedWavFormat::extension);
        ASSERT_TRUE (writeTestAudioFile (file, TestAudioFormat::wav32Float, 60000, 1, rate,
                                         [id] (int t, int) { return taggedValue (id, t); }));
        sounds.push_back (makeLoadedSound (file, formats, 0, [] (auto& s) { s.preloadSize = 600; }));
        ASSERT_EQ (sounds.back()->preloadedLength, 600);
    }

    const auto manager = std::make_shared<SampleLoaderThreadManager> (1);
    StreamingSamplerVoice voice (0, manager);
    voice.setCurrentPlaybackSampleRate (rate);

    std::mt19937 random (1234);
    constexpr int blockSize = 256;
    juce::AudioBuffer<float> buffer (2, blockSize);

    for (int note = 0; note < 150; ++note)
    {
        const auto id = (int) (random() % 3) + 1;
        const auto& sound = sounds[(size_t) id - 1];

        // As the synthesiser steals a voice: a hard stop, then the new note.
        voice.stopNote (0.0f, false);
        voice.startNote (63, 1.0f, sound.get(), 8192);
        if (random() % 2 == 0)
            std::this_thread::sleep_for (std::chrono::microseconds (random() % 400));

        const auto blocks = (int) (random() % 12) + 1;
        for (int b = 0; b < blocks; ++b)
        {
            const auto position = b * blockSize;
            waitForRing (voice, sound->preloadedLength, position, blockSize);
            buffer.clear();
            voice.renderNextBlock (buffer, 0, blockSize);
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (buffer.getSample (0, i), taggedValue (id, position + i))
                    << "note " << note << " sound " << id << " frame " << position + i;
        }
    }
}

namespace
{
// JUCE's own voice stealing builds a list of candidates on every steal; this one
// takes the voice that has played longest, without allocating, so the test
// counts only what the voices themselves do.
class StealingSynthesiser : public juce::Synthesiser
{
protected:
    juce::SynthesiserVoice* findVoiceToSteal (juce::SynthesiserSound* sound, int, int) const override
    {
        juce::SynthesiserVoice* oldest = nullptr;
        for (auto* voice : voices)
            if (voice->canPlaySound (sound) && (oldest == nullptr || voice->wasStartedBefore (*oldest)))
                oldest = voice;
        return oldest;
    }
};
} // namespace

// The rendering thread neither allocates nor reads from disk, with sixteen
// voices starting, stealing and ending in a synthesiser.
TEST (SampleLoaderThread, RenderingSixteenVoicesNeitherAllocatesNorReads)
{
    ReadObserver observer;
    auto formats = makeBasicFormatManager();
    formats->registerFormat (new ObservedWavFormat (observer), false);
    const auto file = testAudioFolder().getChildFile (juce::String ("voices") + ObservedWavFormat::extension);
    ASSERT_TRUE (writeTestAudioFile (file, TestAudioFormat::wav16, 100000, 2, rate, frameIndexGenerator()));

    const auto manager = std::make_shared<SampleLoaderThreadManager> (2);
    StealingSynthesiser synth;
    for (int i = 0; i < 16; ++i)
        synth.addVoice (new StreamingSamplerVoice (i, manager));
    synth.addSound (makeLoadedSound (file, formats, 0, [] (auto& s) { s.release = 0.01; s.preloadSize = 2000; }).get());
    synth.setCurrentPlaybackSampleRate (rate);

    constexpr int blockSize = 256, numBlocks = 1000;
    std::vector<juce::MidiBuffer> midi ((size_t) numBlocks);
    std::mt19937 random (99);
    for (auto& block : midi)
    {
        block.ensureSize (256);
        for (int e = 0; e < 3; ++e)
        {
            const auto note = 40 + (int) (random() % 30);
            const auto position = (int) (random() % blockSize);
            block.addEvent (random() % 3 == 0 ? juce::MidiMessage::noteOff (1, note)
                                              : juce::MidiMessage::noteOn (1, note, (juce::uint8) 100),
                            position);
        }
    }

    juce::AudioBuffer<float> buffer (2, blockSize);
    const auto renderingThread = std::this_thread::get_id();
    {
        // Loading read the preload on this thread; only rendering counts.
        const std::lock_guard<std::mutex> lock (observer.mutex);
        observer.readingThreads.clear();
    }
    const auto readsBefore = observer.readCalls.load();

    // Warm up once: the synthesiser sizes its own structures on first use.
    synth.renderNextBlock (buffer, midi[0], 0, blockSize);

    std::size_t allocations;
    {
        AllocationCounter counter;
        for (int b = 1; b < numBlocks; ++b)
        {
            buffer.clear();
            synth.renderNextBlock (buffer, midi[(size_t) b], 0, blockSize);
            if (b % 50 == 0)
                synth.allNotesOff (0, false);
        }
        allocations = counter.count();
    }

    EXPECT_EQ (allocations, 0u);
    EXPECT_FALSE (observer.wasReadOn (renderingThread));
    EXPECT_GT (observer.readCalls.load(), readsBefore);
}
