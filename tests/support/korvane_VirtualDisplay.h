#pragma once

namespace korvane::test
{
// A virtual display has no window manager, so the window-manager atoms that
// the framework looks up (without making them) when it moves, shows or
// decorates a window do not exist there, and the requests that name them fail.
// This makes them once and keeps a connection open, so they last.
void provideWindowManagerAtoms();
} // namespace korvane::test
