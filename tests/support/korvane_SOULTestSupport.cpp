/*
 * Sets up what tests of SOUL patches need: a loader library chosen through an environment
 * variable, patch files on disk and a bounded wait on the message loop. The variable belongs to
 * the whole process, so one ScopedLoader at a time decides what the search finds.
 */
#include "support/korvane_SOULTestSupport.h"
#include "support/korvane_TestEnvironment.h"
#include "support/korvane_TestProcesses.h"

#include "processors/korvane_ScriptSOULProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdlib>

namespace korvane::test
{
juce::File testLoader (const juce::String& variant)
{
    const juce::File folder (KORVANE_TEST_LOADER_DIR);
    return (variant.isEmpty() ? folder : folder.getChildFile (variant)).getChildFile (ScriptSOULProcessor::libraryFileName);
}

ScopedLoader::ScopedLoader (const juce::File& library)
{
    if (library == juce::File())
        unsetenv (ScriptSOULProcessor::libraryVariable);
    else
        setenv (ScriptSOULProcessor::libraryVariable, library.getFullPathName().toRawUTF8(), 1);
}

ScopedLoader::~ScopedLoader()
{
    // Unsets the variable whatever it held before, so an outer ScopedLoader's choice does not come
    // back.
    unsetenv (ScriptSOULProcessor::libraryVariable);
}

juce::File writePatch (const juce::File& folder, const juce::String& name, const juce::String& source)
{
    folder.createDirectory();
    const auto manifest = folder.getChildFile (name + ".soulpatch");
    manifest.replaceWithText ("{\n  \"soulPatchV1\": {\n    \"name\": \"" + name + "\",\n    \"source\": \"" + name
                              + ".soul\"\n  }\n}\n");
    manifest.getSiblingFile (name + ".soul").replaceWithText (source);
    return manifest;
}

void editPatchSource (const juce::File& manifest, const juce::String& source)
{
    const auto file = manifest.withFileExtension (".soul");
    const auto before = file.getLastModificationTime();
    file.replaceWithText (source);
    // A file last changed at 5.0 s and rewritten at 5.2 s is stamped 6.0 s; one rewritten at 7.0 s
    // keeps its own time.
    const auto later = before + juce::RelativeTime::seconds (1.0);
    if (file.getLastModificationTime() < later)
        file.setLastModificationTime (later);
}

bool dispatchUntil (const std::function<bool()>& condition)
{
    return runMessageLoopUntil (condition, generousMs);
}
} // namespace korvane::test
