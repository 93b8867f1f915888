#include "graph/korvane_ProcessorUnit.h"
#include "script/korvane_IsolateLock.h"
#include "script/korvane_Sampler.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
struct TestUnit : korvane::ProcessorUnit
{
    using ProcessorUnit::ProcessorUnit;
    using ProcessorUnit::BusesProperties;
    void prepareToPlay (double, int) override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};
} // namespace

TEST (ProcessorUnit, BaseAnswersAndDefaults)
{
    TestUnit unit (0xfffffffeu, "drums");

    EXPECT_EQ (unit.unitId, 0xfffffffeu);
    EXPECT_EQ (unit.getName(), "drums");
    EXPECT_FALSE (unit.midiInputConnected);
    EXPECT_FALSE (unit.isInstrument());
    EXPECT_TRUE (unit.acceptsMidi());
    EXPECT_FALSE (unit.producesMidi());
    EXPECT_FALSE (unit.hasEditor());
    EXPECT_EQ (unit.createEditor(), nullptr);
    EXPECT_EQ (unit.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (unit.getNumPrograms(), 1);
    EXPECT_EQ (unit.getCurrentProgram(), 0);
    EXPECT_EQ (unit.getProgramName (0), "");

    juce::MemoryBlock state;
    unit.getStateInformation (state);
    EXPECT_EQ (state.getSize(), 0u);

    // The framework's default buses are both disabled: no audio channels.
    EXPECT_EQ (unit.getBusCount (true), 1);
    EXPECT_EQ (unit.getBusCount (false), 1);
    EXPECT_EQ (unit.getTotalNumInputChannels(), 0);
    EXPECT_EQ (unit.getTotalNumOutputChannels(), 0);

    EXPECT_EQ (unit.level.gain.load(), 1.0f);
    EXPECT_EQ (unit.level.pan.load(), 0.0f);
    ASSERT_NE (unit.meter, nullptr);
    EXPECT_EQ (unit.meter->getReferenceCount(), 1);
}

TEST (ProcessorUnit, GivenBusesAreUsed)
{
    TestUnit unit (3, "sampler", TestUnit::BusesProperties()
                                     .withOutput ("Output", juce::AudioChannelSet::stereo(), true));
    EXPECT_EQ (unit.getBusCount (true), 0);
    EXPECT_EQ (unit.getTotalNumOutputChannels(), 2);
}

TEST (ProcessorUnit, WeakReferencesClearWhenTheUnitGoes)
{
    auto unit = std::make_unique<TestUnit> (1, "a");
    juce::WeakReference<korvane::ProcessorUnit> ref (unit.get());
    EXPECT_EQ (ref.get(), unit.get());

    // A meter display may outlive its unit.
    korvane::LevelMeter::Ptr display = unit->meter;
    unit.reset();

    EXPECT_EQ (ref.get(), nullptr);
    EXPECT_EQ (display->getReferenceCount(), 1);
}

// Gain and pan setters in callbacks reach the unit the script's unit made
// last, while another thread destroys those units without the engine (as the
// release queue's drain does with old unit graphs): a setter either writes a
// living unit or finds it gone, never one being destroyed.
TEST (ProcessorUnit, LevelSettersInCallbacksMeetUnitsDestroyedElsewhereStress)
{
    korvane::test::ScriptHarness harness;
    ASSERT_TRUE (harness.runScript ("const s = new korvane.Sampler();\nkorvane.graph.add(s);\n"
                                    "let n = 0;\n"
                                    "globalThis.turn = () => { n = (n + 1) % 100; s.gain = n / 50; s.pan = n / 50 - 1; };\n"
));
    auto& context = harness.getContext();

    korvane::scripting::js::Sampler* sampler = nullptr;
    {
        korvane::scripting::js::IsolateLock locker (context.isolate);
        v8::Isolate::Scope isolateScope (context.isolate);
        v8::HandleScope handleScope (context.isolate);
        for (const auto& [id, unit] : context.getUnits())
            if (auto* found = dynamic_cast<korvane::scripting::js::Sampler*> (unit))
                sampler = found;
    }
    ASSERT_NE (sampler, nullptr);

    constexpr int rounds = 2000;
    std::atomic<bool> done { false };
    std::thread destroyer ([&] {
        for (int i = 0; i < rounds; ++i)
        {
            std::unique_ptr<korvane::ProcessorUnit> unit;
            {
                // A new unit graph takes a fresh unit of the script's sampler...
                korvane::scripting::js::IsolateLock locker (context.isolate);
                v8::Isolate::Scope isolateScope (context.isolate);
                v8::HandleScope handleScope (context.isolate);
                sampler->makeProcessor (true);
                unit = sampler->releaseProcessor();
            }
            // ...and goes, on a thread that does not hold the engine.
            unit.reset();
        }
        done = true;
    });

    int calls = 0;
    while (! done.load() || calls < rounds)
    {
        ASSERT_TRUE (harness.callGlobal ("turn"));
        ++calls;
    }
    destroyer.join();

    // The script's unit kept what its setters made its values: a unit made now
    // starts from them.
    const auto n = calls % 100;
    {
        korvane::scripting::js::IsolateLock locker (context.isolate);
        v8::Isolate::Scope isolateScope (context.isolate);
        v8::HandleScope handleScope (context.isolate);
        sampler->makeProcessor (true);
        const auto unit = sampler->releaseProcessor();
        ASSERT_NE (unit, nullptr);
        // The script computes in doubles; the unit keeps floats.
        EXPECT_EQ (unit->level.gain.load(), (float) (n / 50.0));
        EXPECT_EQ (unit->level.pan.load(), (float) (n / 50.0 - 1.0));
    }
}
