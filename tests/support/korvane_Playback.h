#pragma once

#include "korvane_RenderSession.h"
#include "support/korvane_ScriptHarness.h"

#include <memory>
#include <string>
#include <vector>

namespace korvane::test
{
// A script played as a host would, with the script's log lines captured.
class Playback
{
public:
    explicit Playback (const std::string& mainScript, RenderSession::Settings settings = {});

    bool isRunning() const noexcept { return started; }

    // The "@SAMPLE UNIT HEX ..." lines of the output of the next numSamples.
    std::vector<std::string> render (int64_t numSamples, const std::vector<std::string>& events = {},
                                     const std::function<int()>& nextBlockSize = {});

    ScriptHarness harness;
    std::unique_ptr<RenderSession> session;

private:
    bool started = false;
};

// "SAMPLE:HEX" input events.
std::vector<RenderSession::InputEvent> inputEvents (const std::vector<std::string>& events);
} // namespace korvane::test
