#include "processors/korvane_ScriptSOULProcessor.h"
#include "support/korvane_SOULTestSupport.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

using namespace korvane;

namespace
{
struct SOULProcessorFixture : ::testing::Test
{
    SOULProcessorFixture()
    {
        soul->setRateAndBufferSizeDetails (44100.0, 512);
        harness.takeLines (false);
    }

    // Renders blocks of 512 samples through the release pass.
    void renderBlocks (int count)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int i = 0; i < count; ++i)
            soul->processBlock (buffer, midi);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    test::ScopedLoader loader { test::testLoader() };
    test::ScriptHarness harness;
    std::unique_ptr<ScriptSOULProcessor> soul = std::make_unique<ScriptSOULProcessor> (&harness.getContext());
    juce::File folder = test::freshTestFolder ("pool");
    juce::File patch = test::writePatch (folder, "Synth", "instrument\nparam gain 0 2 1\n");
    juce::String key = patch.getFullPathName();
};
} // namespace

TEST_F (SOULProcessorFixture, PoolReusesFreeInstancesAndMakesNewOnesOnlyWhenNoneFits)
{
    ASSERT_TRUE (soul->hasFormat());
    EXPECT_EQ (soul->getName(), "SOUL Processor");
    EXPECT_FALSE (soul->acceptsMidi());

    // A unit's hold is a copy of the item.
    auto played = soul->getPluginInstance (patch, std::nullopt);
    ASSERT_NE (played, nullptr);
    EXPECT_EQ (played.use_count(), 2);
    EXPECT_EQ (played->instance->getName(), "Synth");

    // Every instance in use: a new one.
    auto second = soul->getPluginInstance (patch, std::nullopt);
    ASSERT_NE (second, nullptr);
    EXPECT_NE (second, played);
    EXPECT_EQ (soul->getNumInstances (key), 2u);

    // A free one is handed out again.
    auto* secondInstance = second->instance.get();
    second.reset();
    EXPECT_EQ (soul->getPluginInstance (patch, std::nullopt)->instance.get(), secondInstance);

    // minUseCount 2: the instance a unit plays, not the free one.
    EXPECT_EQ (soul->getPluginInstance (patch, 2), played);

    // With no unit playing, the free one instead of a new one at every read.
    played.reset();
    const auto read = soul->getPluginInstance (patch, 2);
    EXPECT_NE (read, nullptr);
    EXPECT_EQ (soul->getPluginInstance (patch, 2), read);
    EXPECT_EQ (soul->getNumInstances (key), 2u);

    // Nothing fits and no compile may run here (a caller on the audio thread):
    // none, and nothing made.
    const auto other = test::writePatch (folder, "Other", "effect\n");
    EXPECT_EQ (soul->getPluginInstance (other, 2, false), nullptr);
    EXPECT_EQ (soul->getNumInstances (other.getFullPathName()), 0u);

    // No patch there: none, and nothing logged.
    EXPECT_EQ (soul->getPluginInstance (folder.getChildFile ("Gone.soulpatch"), std::nullopt), nullptr);
    EXPECT_TRUE (harness.takeLines (false).empty());
}

TEST_F (SOULProcessorFixture, ReleasePassesLetOneFreeInstanceGoPerPatchAndDestroyItOffTheAudioThread)
{
    auto older = soul->getPluginInstance (patch, std::nullopt);
    auto newer = soul->getPluginInstance (patch, std::nullopt);
    const auto played = soul->getPluginInstance (patch, std::nullopt);
    const std::weak_ptr<ScriptSOULProcessor::PluginInstanceItem> olderWeak = older, newerWeak = newer;
    older.reset();
    newer.reset();

    // Passes at sample counts 0 and 512, then at 88576 (2 s at 44100 Hz, 512-sample blocks).
    renderBlocks (1);
    EXPECT_EQ (soul->getNumInstances (key), 2u);
    EXPECT_FALSE (olderWeak.expired()); // waits for destruction off the audio thread
    soul->destroyReleasedInstances();
    EXPECT_TRUE (olderWeak.expired());
    EXPECT_FALSE (newerWeak.expired());

    renderBlocks (1);
    soul->destroyReleasedInstances();
    EXPECT_TRUE (newerWeak.expired());
    EXPECT_EQ (soul->getNumInstances (key), 1u);

    // The instance a unit plays stays; a new free one waits for the next pass.
    auto later = soul->getPluginInstance (patch, std::nullopt);
    const std::weak_ptr<ScriptSOULProcessor::PluginInstanceItem> laterWeak = later;
    later.reset();
    EXPECT_EQ (soul->getNumInstances (key), 2u);
    renderBlocks (170); // up to sample count 88064
    EXPECT_EQ (soul->getNumInstances (key), 2u);
    renderBlocks (2); // 88576 is due
    EXPECT_EQ (soul->getNumInstances (key), 1u);
    soul->destroyReleasedInstances();
    EXPECT_TRUE (laterWeak.expired());
    EXPECT_EQ (soul->getPluginInstance (patch, 2), played);

    // Unprepared: no schedule, nothing released.
    ScriptSOULProcessor unprepared (&harness.getContext());
    const auto item = unprepared.getPluginInstance (patch, std::nullopt);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    unprepared.processBlock (buffer, midi);
    EXPECT_EQ (unprepared.getNumInstances (key), 1u);
}

TEST_F (SOULProcessorFixture, AnInstanceNoUnitPlaysIsNotReinitialisedButItsStateIsReported)
{
    const auto item = soul->getPluginInstance (patch, std::nullopt);
    auto* instance = item->getPatch();
    ASSERT_NE (instance, nullptr);

    // The new compile fails, but the callback leaves the clean player in place
    // and reports the clean state: nothing logged.
    test::editPatchSource (patch, "instrument\nbogus\n");
    ASSERT_TRUE (test::dispatchUntil ([&] { return instance->getNumRecompiles() == 1; }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (instance->isPlayable());
    EXPECT_EQ (instance->getCompileError(), "");
    EXPECT_TRUE (harness.takeSoulLines().empty());

    // Preparing it takes the compile that waited: its error is the state now,
    // while the last playable player keeps playing.
    instance->prepareToPlay (44100.0, 512);
    EXPECT_EQ (instance->getCompileError(), patch.withFileExtension (".soul").getFullPathName() + ":2: unknown directive 'bogus'");
    EXPECT_TRUE (instance->isPlayable());
}

TEST_F (SOULProcessorFixture, TheProcessorMayGoWhileAnInstanceRecompiles)
{
    auto item = soul->getPluginInstance (patch, std::nullopt);
    auto* instance = item->getPatch();
    test::editPatchSource (patch, "sleep 1000\ninstrument\nerror late\n");
    ASSERT_TRUE (test::dispatchUntil ([&] { return instance->isCompiling(); }));

    soul.reset();
    ASSERT_TRUE (test::dispatchUntil ([&] { return instance->getNumRecompiles() == 1; }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (harness.takeSoulLines().empty());

    // The instance lives on with its holder, and goes with it.
    instance->prepareToPlay (44100.0, 512);
    EXPECT_EQ (instance->getCompileError(), "late");
    item.reset();
}
