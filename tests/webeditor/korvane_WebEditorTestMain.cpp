// The editor tests open real windows and web views: they run on an X server of
// their own, started here (and not for the listing of the tests at build time).

#include "support/korvane_VirtualDisplay.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>

#include <cstdio>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    korvane::test::VirtualDisplay display;
    if (! testing::GTEST_FLAG (list_tests) && ! display.start())
    {
        std::fprintf (stderr, "No virtual display (Xvfb) could be started.\n");
        return 1;
    }

    // JUCE installs its lenient X error handler only in applications; without a
    // window manager some of its property reads fail, which Xlib's default
    // handler would end the program for.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    return RUN_ALL_TESTS();
}
