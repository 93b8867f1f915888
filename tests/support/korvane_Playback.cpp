/*
 * Plays a script through a render session on the harness's processor, with text going in and out.
 * The constructor writes the script to main.js and starts the session, and each render call then
 * parses its events, renders and returns the output as lines.
 */
#include "support/korvane_Playback.h"

#include <stdexcept>

namespace korvane::test
{
std::vector<RenderSession::InputEvent> inputEvents (const std::vector<std::string>& events)
{
    std::vector<RenderSession::InputEvent> parsed;
    for (const auto& text : events)
    {
        // A test's event that does not parse would make an empty output pass.
        RenderSession::InputEvent event;
        if (! RenderSession::parseInputEvent (text, event))
            throw std::invalid_argument ("unparsable input event: " + text);
        parsed.push_back (event);
    }
    return parsed;
}

Playback::Playback (const std::string& mainScript, RenderSession::Settings settings)
{
    const auto file = harness.write ("main.js", mainScript);
    session = std::make_unique<RenderSession> (harness.getProcessor(), settings);
    // A failed start does not throw; it shows only in isRunning().
    started = session->start (file);
}

std::vector<std::string> Playback::render (int64_t numSamples, const std::vector<std::string>& events,
                                           const std::function<int()>& nextBlockSize)
{
    // Events are parsed before rendering starts, so a bad one throws with nothing rendered.
    std::vector<std::string> lines;
    for (const auto& event : session->render (numSamples, inputEvents (events), nextBlockSize))
        lines.push_back (event.line());
    return lines;
}
} // namespace korvane::test
