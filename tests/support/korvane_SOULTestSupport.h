#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace korvane::test
{
// The tests' own SOUL patch loader library (built into build/test-loader), or
// one of its refused variants: "wrong-version", "no-bundle", "not-a-library".
juce::File testLoader (const juce::String& variant = {});

// While alive, the loader search finds `library` first (an empty file: the
// variable is unset, and the search looks only in its usual places).
class ScopedLoader
{
public:
    explicit ScopedLoader (const juce::File& library);
    ~ScopedLoader();

    JUCE_DECLARE_NON_COPYABLE (ScopedLoader)
};

// Writes NAME.soulpatch (naming NAME.soul) and NAME.soul with the directives of
// the stand-in loader; returns the manifest.
juce::File writePatch (const juce::File& folder, const juce::String& name, const juce::String& source);

// Replaces the patch's source so that its watcher sees a change however fast
// the edits come (the modification time moves on by at least a second).
void editPatchSource (const juce::File& manifest, const juce::String& source);

// Runs the message loop until condition holds; false after 60 s.
bool dispatchUntil (const std::function<bool()>& condition);
} // namespace korvane::test
