#pragma once

#include <string>
#include <sys/types.h>

namespace korvane::test
{
// A private X server (Xvfb) for tests that open windows: it picks a free display
// number itself, so test programs running side by side never share one. DISPLAY
// names it while it runs.
class VirtualDisplay
{
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();

    // False when no server could be started.
    bool start();
    const std::string& getName() const { return name; }

private:
    pid_t pid = 0;
    std::string name;
};
} // namespace korvane::test
