#include "core/korvane_PluginProcessor.h"
#include "korvane_RenderSession.h"
#include "processors/korvane_ScriptSynthesiser.h"

#include <benchmark/benchmark.h>

using namespace korvane;

namespace
{
// A processor playing `script`; numVoices keys are held, 0 .. 127 on channel 1,
// then on channel 2 and so on. Blocks render on the real-time road a host's
// audio thread takes: the session renders offline only to set it up.
struct PatternEngine
{
    PatternEngine (const std::string& script, int numVoices)
    {
        file = juce::File::createTempFile ("js");
        file.replaceWithText (script);
        session = std::make_unique<RenderSession> (processor, RenderSession::Settings {});
        session->start (file);

        std::vector<RenderSession::InputEvent> notes;
        for (int key = 0; key < numVoices; ++key)
            notes.push_back ({ session->getPosition(), juce::MidiMessage::noteOn (1 + key / 128, key % 128, (juce::uint8) 100) });
        session->render (512, notes);
        processor.setNonRealtime (false);

        buffer.setSize (juce::jmax (2, processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()), 512);
        midi.ensureSize (1 << 16);
    }

    ~PatternEngine()
    {
        session.reset();
        file.deleteFile();
    }

    // One block as a host renders it: the whole plug-in processor (the script
    // processor, the output keyboard it feeds, the unit graph), under its
    // callback lock.
    void renderBlock()
    {
        midi.clear();
        const juce::ScopedLock sl (processor.getCallbackLock());
        processor.processBlock (buffer, midi);
    }

    PluginProcessor processor;
    juce::File file;
    std::unique_ptr<RenderSession> session;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

const char* const playingPattern = R"(
    const u = new korvane.AudioUnit("u");
    const step = (key) => new korvane.Step(new Map([[u, [new korvane.Note(key, 100), new korvane.Controller(1, key)]]]), 1, 1);
    korvane.add(new korvane.Pattern({ clockMultiplier: 32, mutable: false,
                                      run: () => [step(60), step(62), step(64), step(65)] }));
)";
} // namespace

// One 512-sample block at 44100 Hz with N voices playing sixteenths at
// multiplier 32 (about three steps per voice and block, 1500 events at 128
// voices), the output keyboard fed as in the application.
static void PatternBlockWithPlayingVoices (benchmark::State& state)
{
    PatternEngine engine (playingPattern, (int) state.range (0));
    for (auto _ : state)
        engine.renderBlock();

    // The synthesiser holds a fixed number of voices: the larger sizes say how
    // many of their keys play.
    auto& synthesiser = engine.session->getScriptProcessor().getSynthesiser();
    int playing = 0;
    for (int i = 0; i < synthesiser.getNumVoices(); ++i)
        playing += synthesiser.getVoice (i)->isVoiceActive() ? 1 : 0;
    state.counters["voices"] = playing;
}
BENCHMARK (PatternBlockWithPlayingVoices)->Arg (1)->Arg (16)->Arg (128)->Arg (512)->Arg (1024)->Unit (benchmark::kMicrosecond);

// One controller message through the synthesiser: the global callback and the
// framework's handling.
static void PatternGlobalMidiCallback (benchmark::State& state)
{
    PatternEngine engine ("korvane.controllerMoved = (c) => { globalThis.last = c.value; };\n", 0);
    auto& synthesiser = engine.session->getScriptProcessor().getSynthesiser();
    for (auto _ : state)
        synthesiser.handleController (1, 7, 64);
}
BENCHMARK (PatternGlobalMidiCallback);
