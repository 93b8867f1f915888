#include "graph/korvane_ProcessorUnit.h"

#include <gtest/gtest.h>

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
