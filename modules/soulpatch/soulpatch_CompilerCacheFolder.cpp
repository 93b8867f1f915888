/*
 * Backs the loader library's cache hooks with files in one folder. The hooks are plain C function
 * pointers, so the object travels through them as context and is cast back before the call reaches
 * the read or store method. A store that succeeds ends in a purge, which keeps the number of cache
 * files bounded. Reads, stores and purges share one re-entrant lock, so a store can purge while
 * still holding it.
 */
#include "soulpatch/soulpatch_CompilerCacheFolder.h"

#include <algorithm>

namespace soul::patch
{
CompilerCacheFolder::CompilerCacheFolder (const juce::File& f, uint32_t maxFiles) : folder (f), maxNumFiles (maxFiles)
{
    hooks.context = this;
    hooks.readFromCache = [] (void* context, const char* key, void* dest, uint64_t destSize) -> uint64_t {
        return static_cast<CompilerCacheFolder*> (context)->readItemFromCache (key, dest, destSize);
    };
    hooks.writeToCache = [] (void* context, const char* key, const void* data, uint64_t size) {
        static_cast<CompilerCacheFolder*> (context)->storeItemInCache (key, data, size);
    };

    purgeOldestFiles (maxNumFiles);
}

juce::File CompilerCacheFolder::getFileForKey (const char* key) const
{
    // Keys come from the library: hashed, so none can name a path.
    const auto hash = juce::String::toHexString (juce::String::fromUTF8 (key != nullptr ? key : "").hashCode64());
    return folder.getChildFile (filePrefix + hash);
}

void CompilerCacheFolder::storeItemInCache (const char* key, const void* data, uint64_t size)
{
    const juce::ScopedLock sl (lock);
    // A missing folder is not created: the store is dropped and later reads report no entry.
    if (! folder.isDirectory() || (data == nullptr && size > 0))
        return;

    // Written beside and moved into place, so a reader never sees half an entry.
    const auto file = getFileForKey (key);
    juce::TemporaryFile temporary (file);
    if (temporary.getFile().replaceWithData (data, (size_t) size) && temporary.overwriteTargetFileWithTemporary())
        purgeOldestFiles (maxNumFiles);
}

uint64_t CompilerCacheFolder::readItemFromCache (const char* key, void* dest, uint64_t destSize)
{
    const juce::ScopedLock sl (lock);
    juce::MemoryBlock data;
    if (! getFileForKey (key).loadFileAsData (data))
        return 0;

    // A short buffer gets a prefix: for a 100-byte entry and destSize 40, 40 bytes are copied and
    // 100 is returned.
    if (dest != nullptr)
        std::memcpy (dest, data.getData(), (size_t) std::min<uint64_t> (destSize, data.getSize()));
    return data.getSize();
}

void CompilerCacheFolder::purgeOldestFiles (uint32_t maxFiles)
{
    const juce::ScopedLock sl (lock);
    auto files = folder.findChildFiles (juce::File::findFiles, false, juce::String (filePrefix) + "*");
    if (files.size() <= (int) maxFiles)
        return;

    // Newest first; equal times fall back to the name, so the order stays the same from run to
    // run.
    std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) {
        const auto ta = a.getLastModificationTime(), tb = b.getLastModificationTime();
        return ta != tb ? ta > tb : a.getFileName() < b.getFileName();
    });

    // With maxFiles 2 and five files, indices 2 to 4 are deleted.
    for (int i = (int) maxFiles; i < files.size(); ++i)
        files.getReference (i).deleteFile();
}
} // namespace soul::patch
