// The application's main window made in this process, as the application
// makes it: its holder opens the devices, its editor shows the project.
#include "editor/korvane_WindowTestSupport.h"
#include "standalone/korvane_StandaloneFilterWindow.h"
#include "support/korvane_TestProcesses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

using namespace korvane;

namespace
{
using Content = StandaloneFilterWindow::MainContentComponent;
using Notice = StandaloneFilterWindow::AudioDeviceNotice;

Content& contentOf (StandaloneFilterWindow& window)
{
    return *dynamic_cast<Content*> (window.getContentComponent());
}

juce::Component* findWindowNamed (const juce::String& name)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c != nullptr && c->getName() == name && c->isShowing())
            return c;
    return nullptr;
}

// Whether the component paints a pixel of the colour (within a little) in the area.
bool paints (juce::Component& component, juce::Rectangle<int> area, juce::Colour colour)
{
    const auto image = component.createComponentSnapshot (component.getLocalBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            if (std::abs (c.getRed() - colour.getRed()) < 24 && std::abs (c.getGreen() - colour.getGreen()) < 24
                && std::abs (c.getBlue() - colour.getBlue()) < 24)
                return true;
        }
    return false;
}
} // namespace

using StandaloneWindow = test::WindowTest;

// Without a device nothing plays: a line above the editor says so, in the
// warning colour, and its button opens the settings dialog.
TEST_F (StandaloneWindow, WithoutAnAudioDeviceALineAboveTheEditorSaysSoAndOpensTheSettings)
{
    // No server of this name runs, and the machine has no sound card.
    setenv ("JACK_DEFAULT_SERVER", ("korvane-none-" + juce::String (getpid())).toRawUTF8(), 1);

    StandaloneFilterWindow window ("Korvane", juce::Colours::black, nullptr);
    ASSERT_EQ (window.getPluginHolder()->deviceManager.getCurrentAudioDevice(), nullptr);

    auto& content = contentOf (window);
    auto& notice = const_cast<Notice&> (content.getAudioDeviceNotice());
    ASSERT_TRUE (notice.isVisible());
    EXPECT_EQ (notice.getBounds(), juce::Rectangle<int> (0, 0, PluginEditor::standaloneWidth, Notice::height));
    EXPECT_EQ (content.getEditor()->getBounds(),
               juce::Rectangle<int> (0, Notice::height, PluginEditor::standaloneWidth, PluginEditor::standaloneHeight));
    EXPECT_EQ (content.getHeight(), PluginEditor::standaloneHeight + Notice::height);
    EXPECT_TRUE (paints (notice, notice.getLocalBounds().withRight (notice.settingsButton.getX()), juce::Colour (0xffffa500)));
    EXPECT_GT (notice.settingsButton.getX(), notice.getWidth() / 2);

    window.setVisible (true);
    notice.settingsButton.triggerClick();
    ASSERT_TRUE (test::dispatchWindowsUntil ([] { return findWindowNamed ("Audio/MIDI Settings") != nullptr; }));
    delete findWindowNamed ("Audio/MIDI Settings");
}

// With a device there is no such line; when the device closes the line comes,
// and it goes when the device opens again. The window keeps its size: the
// editor gives the line up and takes it back.
TEST_F (StandaloneWindow, TheLineFollowsTheDevice)
{
    test::JackServer jack ("window");
    ASSERT_TRUE (jack.running);

    // A JACK client can fail to open while another test's server starts or
    // stops beside this one: the window is made again then.
    std::unique_ptr<StandaloneFilterWindow> window;
    for (int attempt = 0; attempt < 3 && (window == nullptr || window->getPluginHolder()->deviceManager.getCurrentAudioDevice() == nullptr);
         ++attempt)
    {
        window.reset();
        window = std::make_unique<StandaloneFilterWindow> ("Korvane", juce::Colours::black, nullptr);
    }
    auto& devices = window->getPluginHolder()->deviceManager;
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);

    auto& content = contentOf (*window);
    const auto& notice = content.getAudioDeviceNotice();
    const juce::Rectangle<int> whole (0, 0, PluginEditor::standaloneWidth, PluginEditor::standaloneHeight);
    EXPECT_FALSE (notice.isVisible());
    EXPECT_EQ (content.getEditor()->getBounds(), whole);

    devices.closeAudioDevice();
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return notice.isVisible(); }));
    EXPECT_EQ (content.getLocalBounds(), whole);
    EXPECT_EQ (notice.getBounds(), whole.withHeight (Notice::height));
    EXPECT_EQ (content.getEditor()->getBounds(), whole.withTrimmedTop (Notice::height));

    devices.restartLastAudioDevice();
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    ASSERT_TRUE (test::dispatchWindowsUntil ([&] { return ! notice.isVisible(); }));
    EXPECT_EQ (content.getLocalBounds(), whole);
    EXPECT_EQ (content.getEditor()->getBounds(), whole);
}
