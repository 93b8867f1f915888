#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "korvane_RenderSession.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TestAudioFiles.h"

#include <gtest/gtest.h>

using korvane::PluginProcessor;
using korvane::RenderSession;
using korvane::SamplerProcessorUnit;
using korvane::test::ScriptHarness;

namespace
{
// Two seconds whose frame f reads f / 100000: where a voice plays shows.
juce::File rampFile()
{
    static const auto file = korvane::test::makeTestAudioFile ("ramp", korvane::test::TestAudioFormat::wav32Float, 88200, 1,
                                                               44100.0, [] (int frame, int) { return (float) frame / 100000.0f; });
    return file;
}

// A sampler made in a module, so that a new run of the main script keeps it
// (and its id), playing the ramp for the plain MIDI it gets.
std::string samplerModule()
{
    return "const s = new korvane.Sampler();\n"
           "const sound = new korvane.Sound('" + rampFile().getFullPathName().toStdString() + "');\n"
           "sound.attack = 0; sound.release = 0;\n"
           "s.sounds = [sound];\n"
           "export { s };\n";
}

std::string mainWithGain (const char* gain)
{
    return std::string ("import { s } from './sampler.js';\n"
                        "s.gain = ") + gain + ";\n"
           "korvane.graph.add(s);\n"
           "korvane.graph.connect(korvane.graph.midiIn, s.midiIn);\n";
}

struct Rendered
{
    std::vector<float> left;

    void operator() (const juce::AudioBuffer<float>& stereo, int numSamples)
    {
        left.insert (left.end(), stereo.getReadPointer (0), stereo.getReadPointer (0) + numSamples);
    }
};
} // namespace

// A sampler kept across runs keeps its loaded sound and sounding voice; its
// gain follows the new run. A failed run leaves the previous graph playing.
TEST (ScriptChangedJob, CarriesSamplersOverByIdAndAFailedRunChangesNothing)
{
    ScriptHarness harness;
    harness.write ("sampler.js", samplerModule());
    const auto main = harness.write ("main.js", mainWithGain ("1"));
    const auto louder = harness.write ("louder.js", mainWithGain ("2"));
    const auto broken = harness.write ("broken.js", "throw 'no';\n");

    RenderSession session (harness.getProcessor(), {});
    auto rendered = std::make_shared<Rendered>();
    session.setAudioSink ([rendered] (const juce::AudioBuffer<float>& stereo, int n) { (*rendered) (stereo, n); });
    ASSERT_TRUE (session.start (main));
    auto* firstGraph = session.getUnitGraph();
    ASSERT_NE (firstGraph, nullptr);

    // Half a second of audio per file check: the edit is seen at 20992, the
    // run is handed over at 21504 and its graph comes in at 22016. The note
    // starts just before, so that it plays from the sound's preloaded start.
    session.render (26000, { { 20500, juce::MidiMessage::noteOn (1, 60, 1.0f) }, { 25999, juce::MidiMessage::noteOff (1, 60) } },
                    {}, { { 1000, louder } });
    auto* secondGraph = session.getUnitGraph();
    EXPECT_NE (secondGraph, firstGraph);

    // The failed run (seen at 43008) leaves the second graph playing.
    session.render (18000, { { 42800, juce::MidiMessage::noteOn (1, 60, 1.0f) } }, {}, { { 26000, broken } });
    EXPECT_EQ (session.getUnitGraph(), secondGraph);

    // Sampler centre pan and master centre pan: a quarter each side. The new
    // run's gain reaches the playing unit as soon as the run sets it (in the
    // block that started the run or the next, ramped over one block) and the
    // carried-over voice plays on through the swap and the failed run.
    ASSERT_EQ (rendered->left.size(), (size_t) 44000);
    const auto ramp = [] (size_t frame) { return (float) frame / 100000.0f * 0.25f; };
    for (size_t i = 0; i < 20500; ++i)
        ASSERT_EQ (rendered->left[i], 0.0f) << "frame " << i;

    size_t louderFrom = 20500;
    while (louderFrom < 26000 && std::abs (rendered->left[louderFrom] - ramp (louderFrom - 20500)) < 1.0e-6f)
        ++louderFrom;
    // A block's ramp starts from the previous gain.
    EXPECT_TRUE (louderFrom == 20993 || louderFrom == 21505) << louderFrom;
    for (auto i = louderFrom; i < 25999; ++i)
    {
        const auto value = rendered->left[i];
        if (i < louderFrom + 511)
            ASSERT_TRUE (value >= ramp (i - 20500) && value <= 2.0f * ramp (i - 20500)) << "frame " << i << ": " << value;
        else
            ASSERT_NEAR (value, 2.0f * ramp (i - 20500), 1.0e-6f) << "frame " << i;
    }
    for (size_t i = 42800; i < 44000; ++i)
        ASSERT_NEAR (rendered->left[i], 2.0f * ramp (i - 42800), 1.0e-6f) << "frame " << i;
}

// New samplers load their sounds, start and end moved to quiet samples.
TEST (ScriptChangedJob, LoadsTheSoundsOfNewSamplersWithTheirRanges)
{
    const auto quiet = korvane::test::makeTestAudioFile ("job-quiet-spots", korvane::test::TestAudioFormat::wav32Float, 1000, 1,
                                                         44100.0, [] (int frame, int) { return frame == 300 || frame == 700 ? 0.0f : 0.5f; });
    ScriptHarness harness;
    const auto path = quiet.getFullPathName().toStdString();
    const auto main = harness.write ("main.js", "const s = new korvane.Sampler();\n"
                                                "const a = new korvane.Sound('" + path + "');\n"
                                                "a.startSample = 120; a.endSample = 650;\n"
                                                "const b = new korvane.Sound('" + path + "');\n"
                                                "s.sounds = [a, b];\n"
                                                "korvane.graph.add(s);\n");

    RenderSession session (harness.getProcessor(), {});
    ASSERT_TRUE (session.start (main)) << ::testing::PrintToString (harness.takeLines());

    const auto units = harness.getProcessor().getProcessorUnits();
    ASSERT_EQ (units.size(), 2); // the run's MidiOut and the sampler
    auto* sampler = dynamic_cast<SamplerProcessorUnit*> (units[1]);
    ASSERT_NE (sampler, nullptr);
    auto* synthesiser = sampler->getSynthesiser();
    ASSERT_NE (synthesiser, nullptr);
    ASSERT_EQ (synthesiser->getNumSounds(), 2);

    auto* ranged = dynamic_cast<SamplerProcessorUnit::Sound*> (synthesiser->getSound (0).get());
    auto* whole = dynamic_cast<SamplerProcessorUnit::Sound*> (synthesiser->getSound (1).get());
    ASSERT_NE (ranged, nullptr);
    ASSERT_NE (whole, nullptr);
    EXPECT_EQ (ranged->startSample, 300);
    EXPECT_EQ (ranged->endSample, 700);
    EXPECT_EQ (whole->startSample, 0);
    EXPECT_EQ (whole->endSample, 1000);
}

// A voice carried over with its sampler gets its note-off from the MIDI input
// even when the new run no longer connects the input to the sampler: held
// before the edit and released after, it ends within its release, as it does
// when the route is kept. A key pressed afterwards reaches only a sampler the
// new run connects.
TEST (ScriptChangedJob, ACarriedOverVoiceEndsAtItsKeysNoteOffWhateverTheNewRunConnects)
{
    constexpr int release = 2205; // 0.05 s
    for (const auto connected : { true, false })
    {
        SCOPED_TRACE (connected ? "the new run connects the input" : "the new run does not connect the input");
        ScriptHarness harness;
        harness.write ("sampler.js", "const s = new korvane.Sampler();\n"
                                     "const sound = new korvane.Sound('" + rampFile().getFullPathName().toStdString() + "');\n"
                                     "sound.attack = 0; sound.release = 0.05;\n"
                                     "s.sounds = [sound];\n"
                                     "export { s };\n");
        const auto main = harness.write ("main.js", mainWithGain ("1"));
        const auto next = harness.write ("next.js", connected ? "// edited\n" + mainWithGain ("1")
                                                              : std::string ("import { s } from './sampler.js';\nkorvane.graph.add(s);\n"));

        RenderSession session (harness.getProcessor(), {});
        auto rendered = std::make_shared<Rendered>();
        session.setAudioSink ([rendered] (const juce::AudioBuffer<float>& stereo, int n) { (*rendered) (stereo, n); });
        ASSERT_TRUE (session.start (main));

        // The edit comes in at 22016 (see above); the key is held from 20500 to 30000.
        const auto* before = session.getUnitGraph();
        session.render (60000, { { 20500, juce::MidiMessage::noteOn (1, 60, 1.0f) }, { 30000, juce::MidiMessage::noteOff (1, 60) },
                                 { 40000, juce::MidiMessage::noteOn (1, 60, 1.0f) }, { 50000, juce::MidiMessage::noteOff (1, 60) } },
                        {}, { { 1000, next } });
        ASSERT_NE (session.getUnitGraph(), before);

        ASSERT_EQ (rendered->left.size(), (size_t) 60000);
        for (size_t i = 20501; i < 30000; ++i)
            ASSERT_GT (rendered->left[i], 0.0f) << "frame " << i;
        for (size_t i = 30000 + release; i < 40000; ++i)
            ASSERT_EQ (rendered->left[i], 0.0f) << "frame " << i;
        EXPECT_EQ (rendered->left[40001] > 0.0f, connected);
        for (size_t i = 50000 + release; i < 60000; ++i)
            ASSERT_EQ (rendered->left[i], 0.0f) << "frame " << i;
    }
}
