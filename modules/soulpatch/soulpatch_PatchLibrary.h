#pragma once

#include "soulpatch/soulpatch_LoaderInterface.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace soul::patch
{
// A loaded SOUL patch loader library. Each library file is opened once per
// process (immediate binding, local symbols) and stays loaded until the process
// ends, so players and their function table never outlive their code.
class PatchLibrary
{
public:
    // The library at that path, opened on first request; none when it cannot be
    // opened, reports another version than SOUL_PATCH_LIBRARY_VERSION or has no
    // bundle entry point. A refused file is tried again on the next request.
    static std::shared_ptr<PatchLibrary> open (const juce::File& file);

    const SOULPatchBundle& getBundle() const noexcept { return *bundle; }
    const juce::File& getFile() const noexcept { return file; }

    PatchLibrary (juce::File file, const SOULPatchBundle* bundle);

private:
    const juce::File file;
    const SOULPatchBundle* const bundle;

    JUCE_DECLARE_NON_COPYABLE (PatchLibrary)
};
} // namespace soul::patch
