#include "korvane_EditorTestSupport.h"
#include "support/korvane_TestEnvironment.h"
#include "support/korvane_VirtualDisplay.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace korvane::test
{
namespace
{
// Components need a display and the message thread: each test program starts a
// virtual X display of its own, on a number the server picks, unless it runs
// under one already (scripts/with-display.sh), and initialises the framework's GUI on the
// thread that runs the tests.
class GuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (std::getenv ("DISPLAY") == nullptr || *std::getenv ("DISPLAY") == 0)
        {
            display = std::make_unique<PrivateDisplay>();
            ASSERT_TRUE (display->getName().isNotEmpty()) << "Xvfb did not start";
            setenv ("DISPLAY", display->getName().toRawUTF8(), 1);
        }
        ignoreXErrors();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        gui.reset();
        display.reset();
    }

private:
    // The framework ignores X errors in an application only; with no window
    // manager a window's properties name atoms nobody made yet, and the X
    // library's own handler would end the test program.
    static void ignoreXErrors()
    {
        using Handler = int (*) (void*, void*);
        using SetHandler = Handler (*) (Handler);
        if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
            if (auto set = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
                set ([] (void*, void*) { return 0; });
    }

    std::unique_ptr<PrivateDisplay> display;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new GuiEnvironment());
} // namespace

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    return runMessageLoopUntil (condition, timeoutMs);
}

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

juce::Colour pixelAt (juce::Component& component, int x, int y)
{
    const auto image = component.createComponentSnapshot ({ x, y, 1, 1 }, false, 1.0f);
    return image.getPixelAt (0, 0);
}

bool sendKey (const char* keySymbolName, bool press)
{
    // Through the X test extension, loaded as the framework loads X itself.
    using OpenDisplay = void* (*) (const char*);
    using StringToKeysym = unsigned long (*) (const char*);
    using KeysymToKeycode = unsigned char (*) (void*, unsigned long);
    using FakeKeyEvent = int (*) (void*, unsigned int, int, unsigned long);
    using Flush = int (*) (void*);

    static void* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    static void* xtest = dlopen ("libXtst.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (x11 == nullptr || xtest == nullptr)
        return false;

    static auto* display = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay")) (nullptr);
    const auto toKeysym = reinterpret_cast<StringToKeysym> (dlsym (x11, "XStringToKeysym"));
    const auto toKeycode = reinterpret_cast<KeysymToKeycode> (dlsym (x11, "XKeysymToKeycode"));
    const auto fake = reinterpret_cast<FakeKeyEvent> (dlsym (xtest, "XTestFakeKeyEvent"));
    const auto flush = reinterpret_cast<Flush> (dlsym (x11, "XFlush"));
    if (display == nullptr || toKeysym == nullptr || toKeycode == nullptr || fake == nullptr || flush == nullptr)
        return false;

    const auto keycode = toKeycode (display, toKeysym (keySymbolName));
    if (keycode == 0 || fake (display, keycode, press ? 1 : 0, 0) == 0)
        return false;
    flush (display);
    return true;
}

bool areaContainsColour (juce::Component& component, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    const auto image = component.createComponentSnapshot (area, false, 1.0f);
    for (int y = 0; y < image.getHeight(); ++y)
    {
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto pixel = image.getPixelAt (x, y);
            if (std::abs (pixel.getRed() - colour.getRed()) <= tolerance && std::abs (pixel.getGreen() - colour.getGreen()) <= tolerance
                && std::abs (pixel.getBlue() - colour.getBlue()) <= tolerance)
                return true;
        }
    }
    return false;
}
} // namespace korvane::test
