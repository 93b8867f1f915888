// What the application costs while it waits: build/bin/Korvane with a project
// open and nothing playing, on a virtual display of its own and a JACK dummy
// server of its own, measured from /proc over ten seconds.
#include "support/korvane_TestProcesses.h"
#include "support/korvane_VirtualDisplay.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <X11/Xlib.h>

#include <optional>
#include <unistd.h>

namespace
{
using korvane::test::Process;
using korvane::test::waitFor;

// A project whose main script builds a sampler with a sound, and no note comes.
juce::File writeProject (const juce::File& folder)
{
    const auto sound = folder.getChildFile ("tone.wav");
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (sound.createOutputStream().release(), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> block (1, 44100);
        for (int i = 0; i < 44100; ++i)
            block.setSample (0, i, 0.25f * (float) std::sin (i * 0.03));
        writer->writeFromAudioSampleBuffer (block, 0, 44100);
    }
    folder.getChildFile ("main.js").replaceWithText ("const s = new korvane.Sampler();\n"
                                                     "s.sounds = [new korvane.Sound('" + sound.getFullPathName() + "')];\n"
                                                     "korvane.graph.add(s);\n"
                                                     "korvane.graph.connect(korvane.graph.midiIn, s.midiIn);\n");
    const auto project = folder.getChildFile ("Idle.korvaneproj");
    project.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<project name=\"Idle\" id=\"IDLE01\" korvaneVersion=\"0.9.52\">\n"
                             "  <maingroup name=\"Idle\" id=\"IDLGRP\">\n"
                             "    <file id=\"IDLMJS\" name=\"main.js\" path=\"main.js\" main=\"1\"/>\n"
                             "    <file id=\"IDLWAV\" name=\"tone.wav\" path=\"tone.wav\"/>\n"
                             "  </maingroup>\n</project>\n");
    return project;
}
} // namespace

// Percent of one core that the program (with its helper processes) uses over
// ten seconds, once it has settled with the project open; the virtual display's
// own cost, which the program's painting causes, beside it. The goal is below 5.
static void IdleCostApplication (benchmark::State& state)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("korvane-idle", "");
    root.getChildFile ("home/.config").createDirectory();
    root.getChildFile ("home/.cache").createDirectory();
    root.getChildFile ("home/.local/share").createDirectory();
    root.getChildFile ("project").createDirectory();
    const auto project = writeProject (root.getChildFile ("project"));
    const auto home = root.getChildFile ("home").getFullPathName();

    korvane::test::PrivateDisplay display;
    const auto displayName = display.getName();
    auto* connection = displayName.isEmpty() ? nullptr : XOpenDisplay (displayName.toRawUTF8());
    if (connection == nullptr)
    {
        state.SkipWithError ("Xvfb did not start");
        return;
    }
    // Kept open while the program runs, so that they last. A window may go
    // between listing it and asking about it.
    korvane::test::internWindowManagerAtoms (connection);
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    korvane::test::JackServer jack ("idle");
    if (! jack.running)
    {
        state.SkipWithError ("the JACK server did not start");
        XCloseDisplay (connection);
        return;
    }

    Process app ({ KORVANE_APP, project.getFullPathName() }, true,
                 { "DISPLAY=" + displayName, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                   "XDG_CACHE_HOME=" + home + "/.cache", "XDG_DATA_HOME=" + home + "/.local/share" });
    if (! waitFor ([&] { return korvane::test::findTopLevelWindow (connection, "Korvane").has_value() && jack.ports().contains ("out_1"); }))
    {
        state.SkipWithError ("the program did not show its window");
        XCloseDisplay (connection);
        return;
    }
    // Starting, the first script run and loading the sound are over well within this.
    juce::Thread::sleep (15000);

    for (auto _ : state)
    {
        const auto wallStart = juce::Time::getMillisecondCounterHiRes();
        const auto appStart = korvane::test::cpuSecondsOfProcessTree (app.pid);
        const auto displayStart = korvane::test::cpuSecondsOfProcessTree (display.getPid());
        juce::Thread::sleep (10000);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
        state.counters["percentOfOneCore"] = 100.0 * (korvane::test::cpuSecondsOfProcessTree (app.pid) - appStart) / seconds;
        state.counters["displayPercentOfOneCore"] =
            100.0 * (korvane::test::cpuSecondsOfProcessTree (display.getPid()) - displayStart) / seconds;
        state.SetIterationTime (seconds);
    }
    if (! app.isRunning())
        state.SkipWithError ("the program ended while it was measured");

    app.stop();
    XCloseDisplay (connection);
    root.deleteRecursively();
}
BENCHMARK (IdleCostApplication)->Name ("IdleCost/Application")->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);
