// The application as a user starts it: build/bin/Korvane on the test's own
// virtual display, with a JACK dummy server of the test's own name.
#include "support/korvane_ConsoleTestSupport.h"
#include "support/korvane_FakeInput.h"
#include "support/korvane_TestAudioFiles.h"
#include "support/korvane_TestEnvironment.h"
#include "support/korvane_TestProcesses.h"
#include "support/korvane_VirtualDisplay.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

// After gtest: Xlib's macros clash with its names.
#include "support/korvane_HeadlessDesktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using korvane::test::JackServer;
using korvane::test::Process;
using korvane::test::waitFor;
using korvane::test::Desktop;
using korvane::test::WindowInfo;

juce::File settingsFile()
{
    return juce::File (juce::String (std::getenv ("XDG_CONFIG_HOME"))).getChildFile ("Korvane/Korvane.settings");
}

std::unique_ptr<juce::PropertiesFile> readSettings()
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return std::make_unique<juce::PropertiesFile> (settingsFile(), options);
}

juce::StringArray appArgs (juce::StringArray more = {})
{
    more.insert (0, KORVANE_APP);
    return more;
}

// A project folder whose main script is the given text.
juce::File writeProject (const juce::String& folderName, const juce::String& mainScript)
{
    const auto folder = korvane::test::freshTestFolder (folderName);
    folder.getChildFile ("main.js").replaceWithText (mainScript);
    const auto project = folder.getChildFile ("Played.korvaneproj");
    project.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<project name=\"Played\" id=\"PLAYED\" korvaneVersion=\"0.9.52\">\n"
                             "  <maingroup name=\"Played\" id=\"PLYGRP\">\n"
                             "    <file id=\"PLYMJS\" name=\"main.js\" path=\"main.js\" main=\"1\"/>\n"
                             "  </maingroup>\n</project>\n");
    return project;
}

// The program's own output ports, as jack_lsp lists them, in order.
juce::StringArray outputPorts (const JackServer& jack)
{
    juce::StringArray ports;
    for (auto& line : juce::StringArray::fromLines (jack.ports()))
        if (line.trim().isNotEmpty() && ! line.startsWith ("system:") && line.contains (":out_"))
            ports.add (line.trim());
    return ports;
}

// Records the ports for a while with jack_rec; empty when it failed.
juce::AudioBuffer<float> record (const juce::StringArray& ports, int seconds, const juce::File& file)
{
    file.deleteFile();
    juce::StringArray args { "/usr/bin/jack_rec", "-f", file.getFullPathName(), "-d", juce::String (seconds), "-b", "24" };
    args.addArray (ports);
    Process recorder (args, true);
    if (recorder.waitForExit() != 0)
        return {};

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    return buffer;
}
} // namespace

class Application : public ::testing::Test
{
protected:
    // Asks the program's window to close, again every few seconds as a user
    // would while the program is still starting, and gives the exit code.
    int closeAndWait (Process& app)
    {
        int code = -1;
        waitFor ([&]
        {
            desktop.requestClose ("Korvane");
            code = app.waitForExit (3000);
            return code != -1 || ! app.isRunning();
        });
        return code;
    }

    void SetUp() override
    {
        settingsFile().deleteFile();
        ASSERT_NE (desktop.display, nullptr) << "the test runs on a virtual display";
    }

    Desktop desktop;
};

TEST_F (Application, StartsCentredPlaysThroughJackAndQuitsCleanlyOnClose)
{
    JackServer jack ("start");
    ASSERT_TRUE (jack.running);

    Process app (appArgs());
    const int screenWidth = DisplayWidth (desktop.display, DefaultScreen (desktop.display));
    const int screenHeight = DisplayHeight (desktop.display, DefaultScreen (desktop.display));

    // Shown at its size first, then centred.
    std::optional<WindowInfo> window;
    waitFor ([&] {
        window = desktop.findWindow ("Korvane");
        return window && window->bounds.getWidth() == 1188 && window->bounds.getHeight() == 792
               && std::abs (window->bounds.getCentreX() - screenWidth / 2) <= 1
               && std::abs (window->bounds.getCentreY() - screenHeight / 2) <= 1;
    });
    ASSERT_TRUE (window.has_value());
    EXPECT_EQ (window->bounds.getWidth(), 1188);
    EXPECT_EQ (window->bounds.getHeight(), 792);
    EXPECT_NEAR (window->bounds.getCentreX(), screenWidth / 2, 1);
    EXPECT_NEAR (window->bounds.getCentreY(), screenHeight / 2, 1);

    // The JACK client carries the program's name, with the main output pair.
    ASSERT_TRUE (waitFor ([&] { return outputPorts (jack).size() >= 2; })) << jack.ports();
    EXPECT_EQ (outputPorts (jack).joinIntoString (" "), "Korvane:out_1 Korvane:out_2");

    // The empty editor as painted: toolbar, document area and status bar.
    std::function<juce::uint32 (int, int)> pixel;
    ASSERT_TRUE (waitFor ([&]
    {
        pixel = desktop.capture (*window);
        return pixel (600, 5) == 0xff2d2d2du;
    }));
    EXPECT_EQ (pixel (600, 49), 0xff252525u);
    EXPECT_EQ (pixel (300, 200), 0xff1e1e1eu);
    EXPECT_EQ (pixel (600, 792 - 12), 0xff2d2d2du);
    EXPECT_EQ (pixel (600, 792 - 25), 0xff252525u);
    EXPECT_EQ (pixel (12, 792 - 12), 0xff252525u);
    EXPECT_EQ (pixel (0, 0), 0xff2d2d2du);

    EXPECT_EQ (closeAndWait (app), 0);

    const auto settings = readSettings();
    EXPECT_TRUE (settings->getValue ("windowState").isNotEmpty());
    EXPECT_EQ (settings->getValue ("shouldMuteInput"), "1");
    EXPECT_TRUE (settings->containsKey ("audioSetup"));
    EXPECT_EQ (settings->getValue ("audioSetup"), "") << "no device set-up was chosen or loaded";
}

TEST_F (Application, RestoresItsPlacementAndDevicesAndOpensAProjectFromTheCommandLine)
{
    JackServer jack ("restore");
    ASSERT_TRUE (jack.running);

    const auto folder = korvane::test::freshTestFolder ("app-project");
    const auto project = folder.getChildFile ("Demo.korvaneproj");
    project.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<project name=\"Demo\" id=\"DEMO01\" korvaneVersion=\"0.9.52\">\n"
                             "  <maingroup name=\"Demo\" id=\"GRP001\"/>\n</project>\n");
    {
        auto settings = readSettings();
        settings->setValue ("windowState", "100 60 900 640");
        settings->setValue ("shouldMuteInput", "0");
        settings->setValue ("audioSetup", "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" "
                                          "audioInputDeviceName=\"\" audioDeviceRate=\"44100.0\" audioDeviceBufferSize=\"512\"/>");
        settings->save();
    }

    Process app (appArgs ({ project.getFullPathName() }));
    const auto window = desktop.waitForWindowAt ("Korvane", { 100, 60, 900, 640 });
    ASSERT_TRUE (window.has_value());
    EXPECT_EQ (window->bounds, juce::Rectangle<int> (100, 60, 900, 640));

    EXPECT_EQ (closeAndWait (app), 0);

    const auto settings = readSettings();
    EXPECT_EQ (settings->getValue ("shouldMuteInput"), "0");
    const auto audioSetup = settings->getValue ("audioSetup");
    EXPECT_TRUE (audioSetup.startsWith ("<DEVICESETUP")) << audioSetup;
    EXPECT_FALSE (audioSetup.containsChar ('\n'));
    EXPECT_TRUE (audioSetup.contains ("deviceType=\"JACK\"")) << audioSetup;
    EXPECT_TRUE (settings->getValue ("recentlyOpenedFilesList").contains (project.getFullPathName()));
}

TEST_F (Application, RunsWithoutAnAudioDevice)
{
    // No server of this name runs, and the machine has no sound card.
    setenv ("JACK_DEFAULT_SERVER", ("korvane-none-" + juce::String (getpid())).toRawUTF8(), 1);

    Process app (appArgs());
    // A 30-pixel line above the editor says so.
    auto window = desktop.waitForWindow ("Korvane", { 1188, 792 + 30 });
    ASSERT_TRUE (window.has_value());
    std::function<juce::uint32 (int, int)> pixel;
    ASSERT_TRUE (waitFor ([&]
    {
        pixel = desktop.capture (*window);
        return pixel (600, 30 + 5) == 0xff2d2d2du;
    }));
    EXPECT_EQ (pixel (600, 2), 0xff252525u);
    bool warned = false;
    for (int x = 0; x < 600 && ! warned; ++x)
        for (int y = 0; y < 30 && ! warned; ++y)
            warned = pixel (x, y) == 0xffffa500u;
    EXPECT_TRUE (warned) << "the line's text is drawn in the warning colour";

    // Its button, at the line's right end, opens the settings (again now and
    // then, as a user would while the program is busy starting).
    korvane::test::FakeInput input;
    EXPECT_TRUE (waitFor ([&]
    {
        if (auto now = desktop.findWindow ("Korvane"))
            window = now;
        input.click (window->bounds.getPosition() + juce::Point<int> (window->bounds.getWidth() - 60, 15));
        return waitFor ([&] { return desktop.findWindow ("Audio/MIDI Settings").has_value(); }, 5000);
    })) << "no window titled Audio/MIDI Settings";
    EXPECT_TRUE (waitFor ([&]
    {
        desktop.requestClose ("Audio/MIDI Settings");
        return waitFor ([&] { return ! desktop.findWindow ("Audio/MIDI Settings").has_value(); }, 3000);
    }));

    EXPECT_EQ (closeAndWait (app), 0);
    EXPECT_EQ (readSettings()->getValue ("audioSetup"), "");
}

TEST_F (Application, SaysSoAndEndsWithoutADisplay)
{
    const juce::String display (std::getenv ("DISPLAY"));
    unsetenv ("DISPLAY");
    Process app (appArgs());
    const auto code = app.waitForExit();
    setenv ("DISPLAY", display.toRawUTF8(), 1);
    EXPECT_NE (code, 0);
    EXPECT_NE (code, -1) << "it ends by itself";
}

// A sampler plays a constant of 0.8 at the gain of 0.5 its script sets: after
// the sampler's centre pan and the master level's (half each side), 0.1 on both
// outputs. The note comes from the on-screen keyboard, held down with the mouse.
TEST_F (Application, PlaysAProjectFromTheCommandLineThroughJackAtTheLevelItsScriptSets)
{
    JackServer jack ("record");
    ASSERT_TRUE (jack.running);

    // Long enough to outlast a few recordings on a slow machine.
    const auto sound = korvane::test::makeTestAudioFile ("app-constant", korvane::test::TestAudioFormat::wav32Float, 44100 * 60, 1,
                                                         44100.0, [] (int, int) { return 0.8f; });
    const auto project = writeProject ("app-played", "const s = new korvane.Sampler();\n"
                                                     "const sound = new korvane.Sound('" + sound.getFullPathName() + "');\n"
                                                     "sound.attack = 0; sound.release = 0;\n"
                                                     // the level must not depend on where the key is pressed
                                                     "sound.ampVelocityTracking = 0;\n"
                                                     "s.sounds = [sound];\n"
                                                     "s.gain = 0.5;\n"
                                                     "korvane.graph.add(s);\n"
                                                     "korvane.graph.connect(korvane.graph.midiIn, s.midiIn);\n");

    // A JACK client can fail to open while another test's server starts or
    // stops beside this one; the program then says it has no device, and is
    // started again.
    const auto log = korvane::test::freshTestFolder ("app-played-log").getChildFile ("output.txt");
    std::unique_ptr<Process> app;
    juce::StringArray ports;
    for (int attempt = 0; attempt < 3 && ports.size() < 2; ++attempt)
    {
        app.reset();
        app = std::make_unique<Process> (appArgs ({ project.getFullPathName() }), false, juce::StringArray {}, log);
        waitFor ([&]
        {
            ports = outputPorts (jack);
            return ports.size() >= 2 || log.loadFileAsString().contains ("no audio device");
        });
    }
    ASSERT_GE (ports.size(), 2) << jack.ports() << log.loadFileAsString();
    ports.removeRange (2, ports.size());
    EXPECT_EQ (ports.joinIntoString (" "), "Korvane:out_1 Korvane:out_2");

    // The input keyboard runs along the bottom of the output panel, just above
    // the 25-pixel status bar: a point low on a white key. The window is mapped
    // at another size before the program places it, so the point is taken
    // from the window as it is at each press.
    auto window = desktop.waitForWindow ("Korvane", { 1188, 792 });
    ASSERT_TRUE (window.has_value());
    const auto keyIn = [] (const WindowInfo& w) { return juce::Point<int> (300, w.bounds.getHeight() - 25 - 6); };
    ASSERT_TRUE (waitFor ([&] { return desktop.capture (*window) (keyIn (*window).x, keyIn (*window).y) != 0xff000000u; }));

    // The sound starts when the script has run and its sampler has loaded, and
    // a note held down before that plays nothing: press the key again for each
    // recording until one holds at least a second of sound after its onset.
    korvane::test::FakeInput input;
    constexpr float expected = 0.8f * 0.5f * 0.25f;
    const auto file = korvane::test::freshTestFolder ("app-recording").getChildFile ("recording.wav");
    juce::AudioBuffer<float> recording;
    int onset = -1;
    juce::StringArray attempts;
    ASSERT_TRUE (waitFor ([&]
    {
        if (auto now = desktop.findWindow ("Korvane"))
            window = now;
        input.releaseButton();
        input.holdButton (window->bounds.getPosition() + keyIn (*window));
        recording = record (ports, 3, file);
        onset = -1;
        for (int i = 0; i < recording.getNumSamples() && onset < 0; ++i)
            if (std::abs (recording.getSample (0, i)) > expected * 0.5f)
                onset = i;
        attempts.add (juce::String (recording.getNumSamples()) + " frames, peak "
                      + juce::String (recording.getNumSamples() > 0 ? recording.getMagnitude (0, 0, recording.getNumSamples()) : 0.0f)
                      + " in a window at " + window->bounds.toString());
        return onset >= 0 && recording.getNumSamples() - onset >= 44100;
    })) << "no sound in the recordings:\n" << attempts.joinIntoString ("\n") << "\n" << log.loadFileAsString();
    ASSERT_EQ (recording.getNumChannels(), 2);

    // Before the onset: silence. After it: the level, on both sides; an
    // overloaded machine may drop a block now and then, so a tenth of the
    // samples may fall short, none may go above.
    for (int i = 0; i < onset; ++i)
        ASSERT_NEAR (recording.getSample (0, i), 0.0f, 1.0e-4f) << "frame " << i;
    for (int channel = 0; channel < 2; ++channel)
    {
        int atLevel = 0;
        float peak = 0.0f;
        for (int i = onset; i < recording.getNumSamples(); ++i)
        {
            const auto value = recording.getSample (channel, i);
            peak = juce::jmax (peak, std::abs (value));
            if (std::abs (value - expected) <= expected * 0.02f)
                ++atLevel;
        }
        const int length = recording.getNumSamples() - onset;
        EXPECT_LE (peak, expected * 1.02f) << "channel " << channel;
        EXPECT_GE (atLevel, length * 9 / 10) << "channel " << channel << ": " << atLevel << " of " << length;
    }

    input.releaseButton();
    EXPECT_EQ (closeAndWait (*app), 0);
}

// The toolbar's right-hand button opens the settings dialog in a window of its
// own; it closes on a close request, and the program then still quits cleanly.
TEST_F (Application, OpensTheAudioSettingsDialogFromTheToolbar)
{
    JackServer jack ("settings");
    ASSERT_TRUE (jack.running);

    Process app (appArgs());
    auto window = desktop.waitForWindow ("Korvane", { 1188, 792 });
    ASSERT_TRUE (window.has_value());

    // The button sits 63 pixels from the right edge, 45 by 18, centred in the
    // 50 pixels of the toolbar: wait until it is painted, then click it (again
    // now and then, as a user would while the program is busy starting).
    const juce::Point<int> button (window->bounds.getWidth() - 63 + 22, 25);
    ASSERT_TRUE (waitFor ([&] { return desktop.capture (*window) (button.x - 18, button.y) != 0xff2d2d2du; }));

    korvane::test::FakeInput input;
    std::optional<WindowInfo> dialog;
    ASSERT_TRUE (waitFor ([&]
    {
        // It is placed after it is shown: click where it is now.
        if (auto now = desktop.findWindow ("Korvane"))
            window = now;
        input.click (window->bounds.getPosition() + button);
        return waitFor ([&] { return (dialog = desktop.findWindow ("Audio/MIDI Settings")).has_value(); }, 5000);
    })) << "no window titled Audio/MIDI Settings";
    // The framework sizes the dialog for its own title bar before it turns to
    // the native one, so the window is a little larger than its 500 by 550 content.
    EXPECT_GE (dialog->bounds.getWidth(), 500);
    EXPECT_GE (dialog->bounds.getHeight(), 550);

    EXPECT_TRUE (waitFor ([&]
    {
        desktop.requestClose ("Audio/MIDI Settings");
        return waitFor ([&] { return ! desktop.findWindow ("Audio/MIDI Settings").has_value(); }, 3000);
    })) << "the dialog stays open";
    EXPECT_TRUE (app.isRunning()) << "closing the dialog leaves the program running";

    EXPECT_EQ (closeAndWait (app), 0);
}

// Fifty saves of the main script while the program plays: after each one the
// console shows exactly the lines of that run, the error report with its
// file:line:col when the run failed, and goes on showing them. The console's
// text is read as a user copies it: a click into it, Ctrl+A, Ctrl+C, and a paste.
TEST_F (Application, TheConsoleShowsExactlyTheLinesOfTheLastRunAfterEachSave)
{
    JackServer jack ("console");
    ASSERT_TRUE (jack.running);

    using korvane::test::savedScript;
    const auto project = writeProject ("app-console", savedScript (1).text);
    const auto main = project.getSiblingFile ("main.js");
    const auto log = korvane::test::freshTestFolder ("app-console-log").getChildFile ("output.txt");

    // Its file checks count samples: a program that got no device would never
    // run the script again; it is started again then.
    std::unique_ptr<Process> app;
    for (int attempt = 0; attempt < 3 && outputPorts (jack).isEmpty(); ++attempt)
    {
        app = std::make_unique<Process> (appArgs ({ project.getFullPathName() }), false, juce::StringArray {}, log);
        waitFor ([&] { return ! outputPorts (jack).isEmpty() || log.loadFileAsString().contains ("no audio device"); });
    }
    ASSERT_FALSE (outputPorts (jack).isEmpty()) << log.loadFileAsString();

    auto window = desktop.waitForWindow ("Korvane", { 1188, 792 });
    ASSERT_TRUE (window.has_value());

    korvane::test::FakeInput input;
    const auto consoleText = [&]
    {
        if (auto now = desktop.findWindow ("Korvane"))
            window = now;
        // Inside the console page, below its tabs, at the window's first size.
        return korvane::test::withoutTimeStamps (desktop.copyTextAt (input, window->bounds.getPosition() + juce::Point<int> (400, 600)));
    };

    juce::String shown;
    for (int save = 1; save <= 50; ++save)
    {
        SCOPED_TRACE (save);
        const auto [text, expected] = savedScript (save);
        if (save > 1)
            ASSERT_TRUE (main.replaceWithText (text));

        ASSERT_TRUE (waitFor ([&] { return (shown = consoleText()) == expected; }))
            << "the console shows:\n" << shown << "\ninstead of:\n" << expected << log.loadFileAsString();

        // What showed stays: nothing clears it afterwards.
        juce::Thread::sleep (300);
        ASSERT_EQ (consoleText(), expected) << "the program's output:\n" << log.loadFileAsString();
    }

    EXPECT_EQ (closeAndWait (*app), 0);
}

// A computer key held down on the on-screen keyboard plays one note until it
// is let go, while the X server repeats the key (its auto-repeat is on); the
// keyboard takes the keys after a click on it. The script logs each note its
// global callbacks get, and the console is read as a user copies it.
TEST_F (Application, AHeldComputerKeyPlaysOneNoteUntilItIsLetGo)
{
    JackServer jack ("held-key");
    ASSERT_TRUE (jack.running);

    const auto project = writeProject ("app-held-key", "korvane.Settings.executionTimeout = 1000;\n"
                                                       "korvane.noteOn = (n) => console.log('on', n.key);\n"
                                                       "korvane.noteOff = (n) => console.log('off', n.key);\n"
                                                       "console.log('ready');\n");
    const auto log = korvane::test::freshTestFolder ("app-held-key-log").getChildFile ("output.txt");
    std::unique_ptr<Process> app;
    for (int attempt = 0; attempt < 3 && outputPorts (jack).isEmpty(); ++attempt)
    {
        app = std::make_unique<Process> (appArgs ({ project.getFullPathName() }), false, juce::StringArray {}, log);
        waitFor ([&] { return ! outputPorts (jack).isEmpty() || log.loadFileAsString().contains ("no audio device"); });
    }
    ASSERT_FALSE (outputPorts (jack).isEmpty()) << log.loadFileAsString();

    auto window = desktop.waitForWindow ("Korvane", { 1188, 792 });
    ASSERT_TRUE (window.has_value());
    korvane::test::FakeInput input;
    // Without the server's repeats the key would prove nothing.
    ASSERT_TRUE (input.repeatsHeldKeys());
    const auto at = [&] (juce::Point<int> point)
    {
        if (auto now = desktop.findWindow ("Korvane"))
            window = now;
        return window->bounds.getPosition() + point;
    };
    const auto consoleText = [&] { return korvane::test::withoutTimeStamps (desktop.copyTextAt (input, at ({ 400, 600 }))); };
    ASSERT_TRUE (waitFor ([&] { return consoleText() == "[info] ready\n"; })) << consoleText();

    // A click low on a white key plays it and gives the keyboard the keys.
    // The key "a" is the lowest key of the keyboard's computer-key octave:
    // held for two seconds, far longer than the server waits before it
    // repeats. Reading the console takes the keys away, so it waits till then.
    input.click (at ({ 300, window->bounds.getHeight() - 25 - 6 }));
    juce::Thread::sleep (500);
    input.holdKey ('a');
    juce::Thread::sleep (2000);
    input.releaseKey ('a');

    const std::regex played (R"(\[info\] ready\n\[info\] on ([0-9]+)\n\[info\] off \1\n\[info\] on 72\n\[info\] off 72\n)");
    juce::String shown;
    EXPECT_TRUE (waitFor ([&] { return (shown = consoleText()).endsWith ("[info] off 72\n"); })) << shown;
    juce::Thread::sleep (500);
    shown = consoleText();
    EXPECT_TRUE (std::regex_match (shown.toStdString(), played)) << shown;

    EXPECT_EQ (closeAndWait (*app), 0);
}
