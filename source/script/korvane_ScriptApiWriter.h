#pragma once

// Writes the script API's description (ScriptApi) as the reference,
// docs/script-api.md, and as the code editor's TypeScript declarations,
// resources/codeeditor/korvane.d.ts. Both files are committed; the build makes
// them again and a test compares.

#include <string>

namespace korvane::scripting::js
{
struct ScriptApiWriter
{
    static std::string reference();
    static std::string declarations();

    // The declarations as a script the code editor page loads with a script
    // tag (a page opened from a file cannot fetch files).
    static std::string pageScript();
};
} // namespace korvane::scripting::js
