#include "korvane_EditorTestSupport.h"

#include "editor/korvane_ProjectMixerComponent.h"
#include "graph/korvane_ProcessorUnitGraph.h"
#include "graph/korvane_SamplerProcessorUnit.h"
#include "korvane_RenderSession.h"
#include "support/korvane_Playback.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TestAudioFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace korvane;
using korvane::test::pixelAt;
using korvane::test::pumpUntil;

namespace
{
using Strip = ProjectMixerChannelComponent;

// A component on screen, as the meters only measure while they show.
struct OnScreen
{
    explicit OnScreen (juce::Component& content, int width, int height)
    {
        window.setBounds (0, 0, width, height);
        content.setBounds (0, 0, width, height);
        window.addAndMakeVisible (content);
        window.addToDesktop (0);
        window.setVisible (true);
    }
    ~OnScreen() { window.removeFromDesktop(); }
    juce::Component window;
};

juce::File sineFile (const juce::String& name, float amplitude)
{
    // 441 Hz: a period of exactly 100 samples, peaks at frames 25, 125, ...
    return korvane::test::makeTestAudioFile (name, korvane::test::TestAudioFormat::wav32Float, 88200, 1, 44100.0,
                                             [amplitude] (int frame, int) {
                                                 return amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frame / 100.0);
                                             });
}

std::string samplerScript (const std::vector<std::pair<std::string, juce::File>>& samplers)
{
    std::string script = "korvane.Settings.executionTimeout = 1000;\nconst notes = new Map();\n";
    int index = 0;
    for (const auto& [name, file] : samplers)
    {
        const auto unit = "s" + std::to_string (index++);
        script += "const " + unit + " = new korvane.Sampler('" + name + "');\n" + unit + ".sounds = [new korvane.Sound('"
                  + file.getFullPathName().toStdString() + "')];\n" + unit + ".pan = -1;\nkorvane.graph.add(" + unit + ");\n"
                  + "notes.set(" + unit + ", [new korvane.Note(60, 127)]);\n";
    }
    // The MIDI output unit is no instrument: it gets no strip.
    script += "notes.set(korvane.graph.midiOut, [new korvane.Note(60, 127)]);\n"
              "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(notes, 64, 64) }));\n";
    return script;
}

juce::StringArray stripNames (ProjectMixerComponent& mixer)
{
    juce::StringArray names;
    for (const auto& strip : mixer.getStrips())
        names.add (strip->nameLabel->getText());
    return names;
}

double decibels (float level)
{
    return 20.0 * std::log10 ((double) level);
}
} // namespace

TEST (Mixer, SliderTextAndTypedValues)
{
    const auto minusInfinity = juce::String::fromUTF8 ("-\xe2\x88\x9e");
    EXPECT_EQ (Strip::maximumGain(), std::pow (10.0, 0.30000000000000004));
    EXPECT_EQ (Strip::maximumGain(), 1.9952623149688797);

    const std::vector<std::pair<double, juce::String>> texts {
        { 0.0, minusInfinity }, { 1.0, "0.0" }, { 1.9952623149688797, "6.0" }, { 0.999999, "0.0" },
        { 0.5, "-6.0" }, { 2.0e-5, "-94.0" }, { 1.0e-6, minusInfinity }, { -1.0, minusInfinity },
    };
    for (const auto& [value, text] : texts)
        EXPECT_EQ (Strip::textFromValue (value), text) << value;

    const std::vector<std::pair<const char*, double>> values {
        { "-6", std::pow (10.0, -0.3) }, { "-100", 0.0 }, { "-120", 0.0 }, { "+3", 1.0 }, { "abc", 1.0 },
        { " -6", 1.0 }, { "-6 dB", std::pow (10.0, -0.3) }, { "12", std::pow (10.0, 0.6) },
    };
    for (const auto& [text, value] : values)
        EXPECT_DOUBLE_EQ (Strip::valueFromText (text), value) << text;

    // The slider limits what it is given to 0..+6 dB.
    Strip strip ("x", nullptr);
    strip.levelSlider->setValue (Strip::valueFromText ("12"));
    EXPECT_EQ (strip.levelSlider->getValue(), Strip::maximumGain());
    strip.levelSlider->setValue (-1.0);
    EXPECT_EQ (strip.levelSlider->getValue(), 0.0);
    EXPECT_EQ (strip.levelSlider->getSkewFactor(), 0.25);
    EXPECT_EQ (strip.levelSlider->getDoubleClickReturnValue(), 1.0);
}

TEST (Mixer, StripLayoutKeepsEveryPartInsideItsArea)
{
    LevelMeterTimer::Ptr timer (new LevelMeterTimer());
    Strip strip ("Kick", timer);
    strip.setSize (100, 400);

    EXPECT_EQ (strip.nameLabel->getBounds(), juce::Rectangle<int> (0, 373, 100, 27));
    EXPECT_EQ (strip.meter->getBounds(), juce::Rectangle<int> (87, 35, 10, 331));
    EXPECT_EQ (strip.peakLabel->getBounds(), juce::Rectangle<int> (52, 3, 45, 20));
    // The slider ends where the name bar begins.
    EXPECT_EQ (strip.levelSlider->getBounds(), juce::Rectangle<int> (3, 3, 45, 370));
    ASSERT_EQ (strip.tickPositions.size(), strip.scaleTicks.size());
    for (size_t i = 0; i < strip.scaleTicks.size(); ++i)
        EXPECT_EQ (strip.tickPositions[i], (int) (331.0 - (strip.scaleTicks[i] + 60) * (331.0 / 60.0)));
    EXPECT_NEAR (strip.tickPositions.back(), -331, 1);
}

TEST (Mixer, LongNamesLoseTheirMiddle)
{
    ProjectMixerChannelNameLabel fits ("Kick");
    fits.setSize (100, 27);
    EXPECT_EQ (fits.getText(), "Kick");

    ProjectMixerChannelNameLabel label ("A very long sampler name");
    label.setSize (100, 27);
    const auto text = label.getText();
    EXPECT_TRUE (text.contains ("...")) << text;
    EXPECT_FALSE (text.containsChar (' ')) << text;
    EXPECT_TRUE (text.startsWith ("A")) << text;
    EXPECT_TRUE (text.endsWith ("e")) << text;
    EXPECT_LT (juce::roundToInt (std::ceil (label.font.getStringWidthFloat (text)) * 1.1), 100);

    // Narrower than "..." the shortening ends all the same.
    ProjectMixerChannelNameLabel narrow ("A very long sampler name");
    narrow.setSize (3, 27);
    EXPECT_FALSE (narrow.getText().isEmpty());
}

TEST (Mixer, PeakLabelShowsTheHighestLevelUntilClicked)
{
    LevelMeterTimer::Ptr timer (new LevelMeterTimer());
    Strip strip ("Kick", timer);
    OnScreen screen (strip, 100, 300);
    LevelMeter::Ptr levels (new LevelMeter());
    strip.levelMeter = levels;

    EXPECT_EQ (strip.peakLabel->getText(), "");
    levels->levels[1] = 0.5f;
    timer->timerCallback();
    EXPECT_EQ (strip.peakLabel->getText(), "-6.0");
    levels->levels[1] = 0.25f;
    timer->timerCallback();
    EXPECT_EQ (strip.peakLabel->getText(), "-6.0");

    const auto click = [&] (juce::ModifierKeys mods) {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        const juce::MouseEvent event (source, { 5.0f, 5.0f }, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, strip.peakLabel.get(),
                                      strip.peakLabel.get(), juce::Time::getCurrentTime(), { 5.0f, 5.0f },
                                      juce::Time::getCurrentTime(), 1, false);
        strip.peakLabel->mouseUp (event);
    };

    click (juce::ModifierKeys::rightButtonModifier);
    EXPECT_EQ (strip.peakLabel->getText(), "-6.0");
    click (juce::ModifierKeys::leftButtonModifier);
    EXPECT_EQ (strip.peakLabel->getText(), "");
    EXPECT_EQ (strip.peak, 0.0f);
    timer->timerCallback();
    EXPECT_EQ (strip.peakLabel->getText(), "-12.0");
}

TEST (Mixer, WithoutInstrumentsOnlyTheMasterStripShows)
{
    PluginProcessor processor;
    ProjectMixerComponent mixer (processor);
    mixer.update();
    EXPECT_TRUE (mixer.getStrips().empty());

    // Below 205 px the strips keep 200 px and are cut off.
    mixer.setSize (500, 150);
    EXPECT_EQ (mixer.getMasterStrip().getBounds(), juce::Rectangle<int> (396, 0, 100, 200));

    // The master strip stores into the processor's master level.
    mixer.getMasterStrip().levelSlider->setValue (0.25, juce::sendNotificationSync);
    EXPECT_EQ (processor.level.gain.load(), 0.25f);
}

// Two samplers and a MIDI output, played through the processor's blocks:
// strips for the two samplers, meters reading their levels, sliders setting
// their gains in the rendered output, and after an edit that removes one the
// strips follow without touching the unit that went.
TEST (Mixer, StripsFollowTheUnitGraphTheProcessorPlays)
{
    korvane::test::ScriptHarness harness;
    auto& processor = harness.getProcessor();
    RenderSession session (processor, {});

    const auto full = sineFile ("full-scale", 1.0f);
    const auto quiet = sineFile ("minus-20", 0.1f);
    const auto main = harness.write ("mixer.js", samplerScript ({ { "Full", full }, { "Quiet", quiet } }));
    const auto edited = harness.write ("mixer-edited.js", samplerScript ({ { "Full", full } }));
    // File times may count whole seconds: the edit must not fall in the second
    // the script was written in to be seen.
    main.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::seconds (10));
    ASSERT_TRUE (session.start (main));

    ProjectMixerComponent mixer (processor);
    mixer.update();
    OnScreen screen (mixer, 600, 400);
    ASSERT_EQ (stripNames (mixer), juce::StringArray ("Full", "Quiet"));
    ASSERT_EQ (processor.getProcessorUnits().size(), 3);
    auto* fullUnit = mixer.findCurrentUnit (mixer.getStrips()[0].get());
    ASSERT_NE (fullUnit, nullptr);
    EXPECT_EQ (fullUnit->getName(), "Full");

    // Both samplers play from sample 0, panned left.
    std::vector<float> left;
    session.setAudioSink ([&] (const juce::AudioBuffer<float>& audio, int numSamples) {
        for (int i = 0; i < numSamples; ++i)
            left.push_back (audio.getSample (0, i));
    });
    session.render (8192, korvane::test::inputEvents ({ "0:903c7f" }));

    // The meters read the units' peaks: 0 dB and -20 dB.
    auto& timer = mixer.getLevelMeterTimer();
    juce::int64 now = 1000000;
    for (auto& strip : mixer.getStrips())
        strip->meter->clock = [&now] { return now; };
    timer.timerCallback();
    const auto& fullMeter = mixer.getStrips()[0]->meter->getChannel (0);
    const auto& quietMeter = mixer.getStrips()[1]->meter->getChannel (0);
    EXPECT_NEAR (decibels (fullMeter.level), 0.0, 0.1);
    EXPECT_NEAR (decibels (quietMeter.level), -20.0, 0.1);
    EXPECT_NEAR (mixer.getStrips()[0]->peakLabel->getText().getDoubleValue(), 0.0, 0.1);
    EXPECT_NEAR (mixer.getStrips()[1]->peakLabel->getText().getDoubleValue(), -20.0, 0.1);

    // On screen: the full bar reaches the top, the quiet one a third down.
    auto& quietBar = *mixer.getStrips()[1]->meter;
    const auto quietTop = quietBar.getYForDecibels (decibels (quietMeter.level));
    EXPECT_NEAR (quietTop, quietBar.getHeight() / 3, 1);
    EXPECT_GT (pixelAt (*mixer.getStrips()[0]->meter, 1, 0).getBrightness(), 0.5f);
    EXPECT_LT (pixelAt (quietBar, 1, quietTop - 2).getBrightness(), 0.2f);
    EXPECT_GT (pixelAt (quietBar, 1, quietTop + 2).getBrightness(), 0.5f);

    // The sum at a peak of the sines: master level halves the left side.
    ASSERT_GT (left.size(), 4125u);
    EXPECT_NEAR (left[4125], 0.5f * 1.1f, 1.0e-4f);

    // Full's slider at -6 dB: its part of the output follows from the next block.
    mixer.getStrips()[0]->levelSlider->setValue (0.5, juce::sendNotificationSync);
    EXPECT_EQ (fullUnit->level.gain.load(), 0.5f);
    left.clear();
    const auto position = session.getPosition();
    session.render (2048);
    auto peak = (size_t) 1024;
    while ((position + (int64_t) peak) % 100 != 25)
        ++peak;
    EXPECT_NEAR (left[peak], 0.5f * (0.5f + 0.1f), 1.0e-4f);

    // The peak stays for a second while the level falls silent, then follows it.
    session.render (44100, korvane::test::inputEvents ({ "0:803c00" }));
    now += 500;
    timer.timerCallback();
    EXPECT_NEAR (decibels (fullMeter.peak), 0.0, 0.1);
    EXPECT_LT (fullMeter.level, fullMeter.peak);
    now += 600;
    timer.timerCallback();
    EXPECT_EQ (fullMeter.peak, fullMeter.level);

    // An edit removes "Quiet": once the new graph plays its unit is gone, and
    // the strip that showed it must neither hold nor touch it.
    auto* quietStrip = mixer.getStrips()[1].get();
    session.render (44100, {}, {}, { { 0, edited } });
    ASSERT_EQ (processor.getProcessorUnits().size(), 2);
    processor.graph->getReleaseQueue().drain();

    timer.timerCallback();
    EXPECT_EQ (quietStrip->levelMeter, nullptr);
    EXPECT_EQ (quietStrip->meter->levelMeter, nullptr);
    EXPECT_EQ (mixer.findCurrentUnit (quietStrip), nullptr);
    quietStrip->levelSlider->setValue (0.25, juce::sendNotificationSync);

    // The graph-changed notice rebuilds the strips.
    ASSERT_TRUE (pumpUntil ([&] { return mixer.getStrips().size() == 1; }));
    EXPECT_EQ (stripNames (mixer), juce::StringArray ("Full"));
    auto* newFull = mixer.findCurrentUnit (mixer.getStrips()[0].get());
    ASSERT_NE (newFull, nullptr);
    EXPECT_NE (newFull, fullUnit);
    EXPECT_EQ (newFull->getName(), "Full");
    EXPECT_TRUE (processor.getProcessorUnits().contains (newFull));
}

// The mixer rebuilds its strips, moves sliders and ticks on the message
// thread while the audio thread swaps in a new graph of instruments whenever
// one is ready and the old ones are destroyed on a third thread.
TEST (Mixer, RebuildsWhileTheAudioThreadSwapsGraphsStress)
{
    PluginProcessor processor;
    processor.setRateAndBufferSizeDetails (44100.0, 512);
    processor.prepareToPlay (44100.0, 512);

    std::atomic<bool> done { false };
    std::atomic<int> built { 0 };
    std::thread builder ([&] {
        while (! done)
        {
            processor.graph->drainReleaseQueue();
            auto units = std::make_unique<ProcessorUnitGraph> (0, 2, 44100.0, 512);
            for (uint32_t id = 100; id < 116; ++id)
                units->addNode (std::make_unique<SamplerProcessorUnit> (id, "S" + juce::String (id)), id);
            units->buildRenderingSequence();
            processor.swapInUnitGraph (std::move (units));
            ++built;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        while (! done)
        {
            {
                const juce::ScopedLock sl (processor.getCallbackLock());
                processor.processBlock (buffer, midi);
            }
            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    ProjectMixerComponent mixer (processor);
    const auto giveUp = juce::Time::getMillisecondCounterHiRes() + 60000.0;
    for (int round = 0; round < 200 || (built < 20 && juce::Time::getMillisecondCounterHiRes() < giveUp); ++round)
    {
        mixer.update();
        for (auto& strip : mixer.getStrips())
            strip->levelSlider->setValue (0.25 + 0.5 * (round % 2), juce::sendNotificationSync);
        mixer.getLevelMeterTimer().timerCallback();
    }

    done = true;
    audio.join();
    builder.join();
    EXPECT_GE (built.load(), 20);
    EXPECT_GT (blocks.load(), 0);

    mixer.update();
    EXPECT_EQ (mixer.getStrips().size(), 16u);
}
