/*
 * Turns the path of a patch manifest into a plug-in description, and such a description into a
 * SOULPatchAudioProcessor. The library is opened once, in the constructor, and the processors
 * created here share it along with the cache and the callback. Scanning looks at the path alone
 * and compiles nothing, so a patch can be listed and still fail later; whether the file exists is
 * checked on creation and in doesPluginStillExist.
 */
#include "soulpatch/soulpatch_SOULPatchAudioPluginFormat.h"

namespace soul::patch
{
// A library that cannot be opened leaves the pointer null; construction still succeeds, and
// createInstance reports the failure.
SOULPatchAudioPluginFormat::SOULPatchAudioPluginFormat (const juce::File& libraryFile, CompilerCacheFolder::Ptr cacheFolder,
                                                        SOULPatchAudioProcessor::ReinitialiseCallback callback)
    : library (PatchLibrary::open (libraryFile)), cache (std::move (cacheFolder)), reinitialiseCallback (std::move (callback))
{
}

SOULPatchAudioPluginFormat::~SOULPatchAudioPluginFormat() = default;

std::unique_ptr<juce::AudioPluginInstance> SOULPatchAudioPluginFormat::createInstance (const juce::PluginDescription& description,
                                                                                        double sampleRate, int blockSize,
                                                                                        juce::String& errorMessage)
{
    if (library == nullptr)
    {
        errorMessage = "The SOUL patch loader library is not loaded";
        return {};
    }
    if (description.pluginFormatName != formatName)
    {
        errorMessage = "Not a SOUL patch";
        return {};
    }

    const juce::File manifest (description.fileOrIdentifier);
    if (! fileMightContainThisPluginType (description.fileOrIdentifier) || ! manifest.existsAsFile())
    {
        errorMessage = "No SOUL patch at " + description.fileOrIdentifier;
        return {};
    }

    // The caller's string may still hold an earlier error, which would otherwise sit beside a
    // valid instance.
    errorMessage.clear();
    return std::make_unique<SOULPatchAudioProcessor> (library, manifest, cache, reinitialiseCallback, sampleRate, blockSize);
}

// Works synchronously: the callback runs on the calling thread before this returns, with an
// instance and an empty error or with null and the reason.
void SOULPatchAudioPluginFormat::createPluginInstance (const juce::PluginDescription& description, double sampleRate,
                                                       int blockSize, PluginCreationCallback callback)
{
    juce::String error;
    auto instance = createInstance (description, sampleRate, blockSize, error);
    callback (std::move (instance), error);
}

void SOULPatchAudioPluginFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                                                      const juce::String& fileOrIdentifier)
{
    if (! fileMightContainThisPluginType (fileOrIdentifier))
        return;

    // The array owns the description. createInstance later reads back the format name and the
    // path, so both must be set here.
    auto* description = results.add (new juce::PluginDescription());
    description->pluginFormatName = formatName;
    description->fileOrIdentifier = juce::File (fileOrIdentifier).getFullPathName();
    description->name = getNameOfPluginFromIdentifier (fileOrIdentifier);
}

bool SOULPatchAudioPluginFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    // The absolute path test comes first so that no juce::File is built from a relative path.
    // "/p/Echo.soulpatch" passes whether or not it exists; "Echo.soulpatch" does not.
    return juce::File::isAbsolutePath (fileOrIdentifier) && juce::File (fileOrIdentifier).hasFileExtension (".soulpatch");
}

juce::String SOULPatchAudioPluginFormat::getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier)
{
    return juce::File (fileOrIdentifier).getFileNameWithoutExtension();
}

bool SOULPatchAudioPluginFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    return fileMightContainThisPluginType (description.fileOrIdentifier) && juce::File (description.fileOrIdentifier).existsAsFile();
}
} // namespace soul::patch
