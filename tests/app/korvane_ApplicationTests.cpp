// The application as a user starts it: build/bin/Korvane on the test's own
// virtual display, with a JACK dummy server of the test's own name.
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include "support/korvane_HeadlessDesktop.h"

#include <cstdlib>
#include <unistd.h>

namespace
{
using namespace korvane::test;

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
} // namespace

class Application : public ::testing::Test
{
protected:
    // Asks the window to close, again every few seconds as a user would while
    // the program is still starting, and gives the exit code.
    int closeAndWait (Process& app, Window window)
    {
        int code = -1;
        waitFor ([&]
        {
            desktop.requestClose (window);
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

    ASSERT_TRUE (waitFor ([&] { return jack.ports().contains ("out_1"); }));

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

    EXPECT_EQ (closeAndWait (app, window->id), 0);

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

    EXPECT_EQ (closeAndWait (app, window->id), 0);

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
    const auto window = desktop.waitForWindow ("Korvane", { 1188, 792 });
    ASSERT_TRUE (window.has_value());
    EXPECT_EQ (closeAndWait (app, window->id), 0);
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
