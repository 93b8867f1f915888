#pragma once

#include "soulpatch/soulpatch_CompilerCacheFolder.h"
#include "soulpatch/soulpatch_PatchLibrary.h"
#include "soulpatch/soulpatch_SOULPatchAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace soul::patch
{
// The plug-in format "SOUL Patch": a description whose file or identifier is a
// ".soulpatch" manifest becomes a SOULPatchAudioProcessor compiled by the loader
// library. Instances are created on the calling thread, never through the
// message thread.
class SOULPatchAudioPluginFormat : public juce::AudioPluginFormat
{
public:
    static constexpr const char* formatName = "SOUL Patch";

    SOULPatchAudioPluginFormat (const juce::File& libraryFile, CompilerCacheFolder::Ptr cache,
                                SOULPatchAudioProcessor::ReinitialiseCallback reinitialiseCallback);
    ~SOULPatchAudioPluginFormat() override;

    // Whether the loader library was loaded and accepted.
    bool hasLoadedLibrary() const noexcept { return library != nullptr; }

    // Compiles the described patch on the calling thread (which may take a
    // while); none, with errorMessage set, when it cannot be created.
    std::unique_ptr<juce::AudioPluginInstance> createInstance (const juce::PluginDescription& description,
                                                               double sampleRate, int blockSize,
                                                               juce::String& errorMessage);

    juce::String getName() const override { return formatName; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& fileOrIdentifier) override;
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override;
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription& description) override;
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance (const juce::PluginDescription& description, double sampleRate, int blockSize,
                               PluginCreationCallback callback) override;

    const std::shared_ptr<PatchLibrary> library;
    const CompilerCacheFolder::Ptr cache;
    const SOULPatchAudioProcessor::ReinitialiseCallback reinitialiseCallback;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SOULPatchAudioPluginFormat)
};
} // namespace soul::patch
