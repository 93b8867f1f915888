#include "graph/korvane_MidiProcessorUnit.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "processors/korvane_ScriptMidiMessage.h"

#include <benchmark/benchmark.h>

using namespace korvane;

namespace
{
constexpr std::uint32_t unitId = 0xfffffff0u;

juce::MidiMessage event (const juce::MidiMessage& carried)
{
    return *ScriptMidiMessage::create (carried, ScriptMidiMessage::Data (unitId));
}

// A one-second mono file of a sine, played looped.
juce::File sineFile()
{
    static const auto file = [] {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("korvane-bench-sine.wav");
        f.deleteFile();
        juce::AudioBuffer<float> audio (1, 44100);
        for (int i = 0; i < 44100; ++i)
            audio.setSample (0, i, 0.5f * std::sin (0.0627f * (float) i));
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (f.createOutputStream().release(), 44100.0, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, 44100);
        return f;
    }();
    return file;
}
} // namespace

// The MIDI output unit turning a block's script events into MIDI on two
// channels (each event gives two messages).
static void UnitsMidiOutBlock (benchmark::State& state)
{
    const auto numEvents = (int) state.range (0);
    MidiProcessorUnit unit (unitId, "MidiOut");
    unit.setChannels ({ 1, 2 });

    juce::MidiBuffer source;
    for (int i = 0; i < numEvents; ++i)
        source.addEvent (event (juce::MidiMessage::noteOn (1, 36 + i % 64, (juce::uint8) 100)), (i * 512) / numEvents);

    juce::AudioBuffer<float> audio (0, 512);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        // A plain copy of the block's input (addEvents would insert one by one).
        midi = source;
        unit.processBlock (audio, midi);
        benchmark::DoNotOptimize (midi.getNumEvents());
    }
    state.SetItemsProcessed (state.iterations() * numEvents);
}
BENCHMARK (UnitsMidiOutBlock)->Arg (64)->Arg (512);

// A sampler unit rendering 512-sample blocks with that many notes held on a
// looped sound. The unit has 16 streaming voices: 32 notes means 16 play and
// the other note-ons steal.
static void SamplerUnitBlock (benchmark::State& state)
{
    const auto numNotes = (int) state.range (0);
    SamplerProcessorUnit unit (unitId, "Sampler");
    unit.setRateAndBufferSizeDetails (44100.0, 512);
    unit.prepareToPlay (44100.0, 512);

    auto* sound = new SamplerProcessorUnit::Sound (sineFile(), unit.formatManager);
    sound->load (0);
    sound->loopEnabled = true;
    sound->loopStart = 0;
    sound->loopEnd = sound->lengthInSamples;
    sound->release = 0.0;
    unit.getSynthesiser()->addSound (sound);

    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer start;
    for (int i = 0; i < numNotes; ++i)
        start.addEvent (event (juce::MidiMessage::noteOn (1, 40 + i, (juce::uint8) 100)), i);
    unit.processBlock (audio, start);

    juce::MidiBuffer none;
    for (auto _ : state)
    {
        unit.processBlock (audio, none);
        benchmark::DoNotOptimize (audio.getSample (0, 0));
    }
    state.SetItemsProcessed (state.iterations() * 512);
}
BENCHMARK (SamplerUnitBlock)->Arg (16)->Arg (32)->UseRealTime();
