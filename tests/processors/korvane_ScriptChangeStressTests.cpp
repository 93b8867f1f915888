#include "processors/korvane_ScriptAudioProcessor.h"
#include "script/korvane_Context.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

using korvane::ScriptAudioProcessor;
using korvane::scripting::js::Context;
using korvane::test::ScriptHarness;

namespace
{
// Hands addSounds to a thread of its own, which calls it holding the isolate
// lock, as the plug-in's script-change job does.
class JobListener : public korvane::ScriptAudioProcessorListener
{
public:
    explicit JobListener (Context& c) : context (c), worker ([this] { work(); }) {}

    ~JobListener() override
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            quit = true;
        }
        wake.notify_all();
        worker.join();
    }

    void scriptWillChange (ScriptAudioProcessor*) override {}

    void scriptDidChange (ScriptAudioProcessor*, const std::function<void()>& addSounds) override
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            jobs.push_back (addSounds);
        }
        wake.notify_all();
    }

    std::atomic<int> soundsAdded { 0 };

private:
    void work()
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            wake.wait (lock, [this] { return quit || ! jobs.empty(); });
            if (quit)
                return;

            auto job = std::move (jobs.front());
            jobs.pop_front();
            lock.unlock();
            {
                Context::Scope scope (context);
                job();
            }
            ++soundsAdded;
            lock.lock();
        }
    }

    Context& context;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool quit = false;
    std::thread worker;
};
} // namespace

TEST (ScriptAudioProcessor, RapidEditsWhileMidiStreamsStress)
{
    ScriptHarness harness;
    auto& context = harness.getContext();
    JobListener listener (context);

    ScriptAudioProcessor processor (&context, juce::File(), nullptr);
    processor.addListener (&listener);
    processor.setPlayConfigDetails (0, 0, 44100.0, 512);
    processor.prepareToPlay (44100.0, 512);

    const auto scriptFor = [] (int version) {
        return "const u = new korvane.AudioUnit('u');\n"
               "korvane.noteOn = (n) => { globalThis.last = n.key; };\n"
               "korvane.add(new korvane.Pattern({ clockMultiplier: 32, run: (c) => [\n"
               "  new korvane.Step(new Map([[u, [new korvane.Note(60 + c.count % 12), new korvane.Controller(1, "
            + std::to_string (version % 128) + ")]]]), 1, 1),\n"
               "  new korvane.Step(new Map([[u, { gain: 0.5 }]]), 2, 1)] }));\n";
    };

    const auto file = harness.write ("main.js", scriptFor (0));
    processor.setFile (file);

    std::atomic<bool> done { false };
    std::thread editor ([&] {
        for (int version = 1; ! done; ++version)
        {
            const auto previous = file.getLastModificationTime();
            file.replaceWithText (scriptFor (version));
            file.setLastModificationTime (previous + juce::RelativeTime::seconds (1));
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
    });

    juce::AudioBuffer<float> buffer (1, 512);
    int events = 0;
    for (int block = 0; block < 4000; ++block)
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 40 + block % 40, (juce::uint8) 100), block % 512);
        midi.addEvent (juce::MidiMessage::noteOff (1, 40 + (block + 20) % 40), (block * 7) % 512);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, block % 128), 100);
        processor.processBlock (buffer, midi);
        events += midi.getNumEvents();
    }

    done = true;
    editor.join();
    context.waitUntilIdle (120000);

    EXPECT_GT (listener.soundsAdded.load(), 0);
    EXPECT_GT (events, 0);
    processor.removeListener (&listener);
}
