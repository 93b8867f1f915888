// The editor tests open real windows and web views on the virtual display that
// scripts/with-display.sh gives each test program.

#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // JUCE installs its lenient X error handler only in applications; without a
    // window manager some of its property reads fail, which Xlib's default
    // handler would end the program for.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    return RUN_ALL_TESTS();
}
