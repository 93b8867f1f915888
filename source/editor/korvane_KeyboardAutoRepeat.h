#pragma once

namespace korvane
{
// A computer key held down repeats on the X server after a moment: by default
// as a release and a press each time, which a keyboard that plays notes would
// take for the key being let go and struck again. Asked for once the program
// talks to its display, the server repeats a held key as presses alone, and a
// held key then plays one note until it is let go.
struct KeyboardAutoRepeat
{
    // Once per display connection; does nothing without a display.
    static void repeatAsPressesOnly();
};
} // namespace korvane
