#pragma once

#include "soulpatch/soulpatch_LoaderInterface.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace soul::patch
{
// The compiler cache of SOUL patch players: one file per entry, named
// "soul_patch_cache_" and a hash of the entry's key, in one folder. It keeps at
// most maxNumFiles of its own files, deleting the oldest (by modification time)
// at construction and after each store; other files in the folder are left alone.
class CompilerCacheFolder : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<CompilerCacheFolder>;

    static constexpr const char* filePrefix = "soul_patch_cache_";

    CompilerCacheFolder (const juce::File& folder, uint32_t maxNumFiles);

    void storeItemInCache (const char* key, const void* data, uint64_t size);

    // Copies at most destSize bytes of the entry into dest (null: none) and
    // returns the entry's size; 0 when there is none.
    uint64_t readItemFromCache (const char* key, void* dest, uint64_t destSize);

    // Deletes the oldest cache files beyond maxNumFiles.
    void purgeOldestFiles (uint32_t maxNumFiles);

    // The hooks a loader library calls; valid while this object lives.
    const SOULPatchCacheHooks& getHooks() const noexcept { return hooks; }

    const juce::File& getFolder() const noexcept { return folder; }

private:
    juce::File getFileForKey (const char* key) const;

    const juce::File folder;
    const uint32_t maxNumFiles;
    juce::CriticalSection lock;
    SOULPatchCacheHooks hooks;

    JUCE_DECLARE_NON_COPYABLE (CompilerCacheFolder)
};
} // namespace soul::patch
