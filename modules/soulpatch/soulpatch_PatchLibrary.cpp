/*
 * Loads a loader library, checks its version and function table, and wraps the table in a shared
 * PatchLibrary. Accepted libraries stay in a static map keyed by full path, so a later request
 * gets the same object without looking at the file again. One mutex is held through the whole of
 * open, so two threads asking at once cannot load the same path twice.
 */
#include "soulpatch/soulpatch_PatchLibrary.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace soul::patch
{
namespace
{
// A table with a missing entry would crash the first caller of that entry.
bool isComplete (const SOULPatchBundle* b)
{
    return b != nullptr && b->compile != nullptr && b->release != nullptr && b->getName != nullptr
        && b->isInstrument != nullptr && b->isPlayable != nullptr && b->getNumParameters != nullptr
        && b->getParameter != nullptr && b->getNumCompileMessages != nullptr && b->getCompileMessage != nullptr
        && b->getNumSourceFiles != nullptr && b->getSourceFile != nullptr && b->setParameter != nullptr
        && b->render != nullptr;
}
} // namespace

PatchLibrary::PatchLibrary (juce::File f, const SOULPatchBundle* b) : file (std::move (f)), bundle (b) {}

std::shared_ptr<PatchLibrary> PatchLibrary::open (const juce::File& file)
{
    static std::mutex lock;
    static std::map<juce::String, std::shared_ptr<PatchLibrary>> loaded;

    const std::lock_guard<std::mutex> guard (lock);
    const auto path = file.getFullPathName();
    if (auto found = loaded.find (path); found != loaded.end())
        return found->second;

    if (path.isEmpty() || ! file.existsAsFile())
        return {};

    // Immediate binding makes an unresolved symbol fail here instead of at a later call, perhaps
    // in the middle of rendering.
    auto* handle = dlopen (path.toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return {};

    const auto getVersion = reinterpret_cast<GetSOULPatchLibraryVersionFunction> (dlsym (handle, "getSOULPatchLibraryVersion"));
    const auto createBundle = reinterpret_cast<CreateSOULPatchBundleFunction> (dlsym (handle, "createSOULPatchBundle"));
    const SOULPatchBundle* bundle = nullptr;

    // The version is checked before the table is requested, because the table's layout is only
    // known for this version.
    if (getVersion != nullptr && createBundle != nullptr && getVersion() == SOUL_PATCH_LIBRARY_VERSION)
        bundle = createBundle();

    if (! isComplete (bundle))
    {
        // Nothing has kept a pointer into the library yet, so it can still be unloaded.
        dlclose (handle);
        return {};
    }

    // The handle is never closed: players may live until the process ends.
    auto library = std::make_shared<PatchLibrary> (file, bundle);
    loaded.emplace (path, library);
    return library;
}
} // namespace soul::patch
