#include "processors/korvane_ScriptSOULProcessor.h"

#include "core/korvane_PluginProcessor.h"
#include "core/korvane_PropertiesFiles.h"
#include "editor/korvane_PluginEditor.h"
#include "graph/korvane_SOULPatchProcessorUnit.h"
#include "script/korvane_Context.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace korvane
{
namespace
{
// At most this many instances wait for destruction after a release pass; a
// pass finding no room leaves the rest in the pool for the next one.
constexpr size_t maxReleasedInstances = 64;

// The shared object holding this code: the plug-in inside a host, else the program.
juce::File ownSharedObject()
{
    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (&ownSharedObject), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (info.dli_fname));
}

// The console of the open editor's project view, if there is one.
SOULMessageConsole* findEditorConsole (PluginProcessor& processor)
{
    if (auto* editor = dynamic_cast<PluginEditor*> (processor.getActiveEditor()))
        if (editor->projectComponent != nullptr)
            return &editor->projectComponent->getOutputPanel().console;
    return nullptr;
}
} // namespace

// Keeps the processor reachable from patch instances, which may outlive it,
// until it goes.
struct ScriptSOULProcessor::Anchor
{
    std::recursive_mutex mutex;
    ScriptSOULProcessor* owner = nullptr;
};

// Destroys released instances on the message thread, when there is one.
class ScriptSOULProcessor::Drainer : public juce::Timer
{
public:
    explicit Drainer (ScriptSOULProcessor& o) : owner (o) { startTimer (500); }
    ~Drainer() override { stopTimer(); }
    void timerCallback() override { owner.destroyReleasedInstances(); }

private:
    ScriptSOULProcessor& owner;
};

ScriptSOULProcessor::ScriptSOULProcessor (scripting::js::Context* c)
    : context (c), anchor (std::make_shared<Anchor>())
{
    anchor->owner = this;
    released.reserve (maxReleasedInstances);

    findConsole = [this]() -> SOULMessageConsole* {
        return context != nullptr ? findEditorConsole (context->processor) : nullptr;
    };

    // The cache lies beside the application settings file.
    const auto cacheFolder = getSettingsFolder().getChildFile ("Cache");
    if (! cacheFolder.isDirectory())
        cacheFolder.createDirectory();
    compilerCache = new soul::patch::CompilerCacheFolder (cacheFolder, maxCacheFiles);

    initializePatchFormat();

    // Only when made on the message thread, which then also destroys it, so a
    // drain never runs while the processor goes.
    if (juce::MessageManager::existsAndIsCurrentThread())
        drainer = std::make_unique<Drainer> (*this);
}

ScriptSOULProcessor::~ScriptSOULProcessor()
{
    drainer.reset();

    {
        // Waits for a reinitialise callback that is running.
        const std::lock_guard<std::recursive_mutex> guard (anchor->mutex);
        anchor->owner = nullptr;
    }

    messageIdsByPatch.clear();
    compilerCache = nullptr;
    {
        const juce::ScopedLock sl (lock);
        instances.clear();
        released.clear();
    }
    format.reset();
}

juce::File ScriptSOULProcessor::lookForSOULPatchDLL()
{
    const auto exists = [] (const juce::File& file) { return file.getFullPathName().isNotEmpty() && file.existsAsFile(); };

    if (const auto* named = std::getenv (libraryVariable); named != nullptr && *named != '\0')
        if (const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (named)));
            exists (file))
            return file;

    const auto executableFolder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    const auto bundleFolder = ownSharedObject().getParentDirectory();

    const juce::File folders[] = { executableFolder,
                                   executableFolder.getChildFile ("lib"),
                                   bundleFolder,
                                   bundleFolder.getParentDirectory(),
                                   juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                                   juce::File::getSpecialLocation (juce::File::userDesktopDirectory) };

    for (const auto& folder : folders)
        if (folder.getFullPathName().isNotEmpty())
            if (const auto file = folder.getChildFile (libraryFileName); exists (file))
                return file;

    return {};
}

void ScriptSOULProcessor::initializePatchFormat()
{
    const auto library = lookForSOULPatchDLL();
    auto* logger = context != nullptr ? context->processor.logger.get() : nullptr;

    // Korvane ships no loader library, so its absence is the usual case and is
    // not logged at every start: a script that makes a SOULPatch gets the error
    // "Can't find the SOUL patch DLL!" itself.
    if (library.getFullPathName().isEmpty() || ! library.existsAsFile())
        return;

    format = std::make_unique<soul::patch::SOULPatchAudioPluginFormat> (
        library, compilerCache, [a = anchor] (soul::patch::SOULPatchAudioProcessor& instance) {
            const std::lock_guard<std::recursive_mutex> guard (a->mutex);
            if (a->owner != nullptr)
                a->owner->reinitialise (instance);
        });

    if (! format->hasLoadedLibrary() && logger != nullptr)
        logger->error ("Failed to correctly load the patch DLL at {}", library.getFullPathName().toStdString());
}

ScriptSOULProcessor::Item ScriptSOULProcessor::getPluginInstance (const juce::File& patchFile, std::optional<int> minUseCount,
                                                                  bool mayCompile)
{
    if (format == nullptr)
        return {};

    // A caller that may not compile (on the audio thread) neither waits for the
    // pool nor destroys anything.
    if (mayCompile)
        destroyReleasedInstances();

    const auto key = patchFile.getFullPathName();
    {
        const juce::GenericScopedTryLock<juce::CriticalSection> tryLock (lock, ! mayCompile);
        if (! mayCompile && ! tryLock.isLocked())
            return {};
        const juce::ScopedLock sl (lock); // immediate after a successful try: the lock is recursive

        if (const auto found = instances.find (key); found != instances.end())
        {
            const auto& items = found->second;
            if (minUseCount.has_value())
                for (const auto& item : items)
                    if (item.use_count() >= *minUseCount)
                        return item;

            // A free instance before a new one: "parameters" reads while no unit
            // plays the patch would otherwise compile one each time.
            for (const auto& item : items)
                if (item.use_count() == 1)
                    return item;
        }
    }

    if (! mayCompile)
        return {};

    juce::PluginDescription description;
    description.pluginFormatName = soul::patch::SOULPatchAudioPluginFormat::formatName;
    description.fileOrIdentifier = key;

    // Outside the pool's lock: a compile may take seconds, and the release pass
    // and the other requests go on meanwhile.
    juce::String error;
    auto instance = format->createInstance (description, getSampleRate(), getBlockSize(), error);
    if (instance == nullptr)
        return {};

    auto item = std::make_shared<PluginInstanceItem> (std::move (instance));
    const juce::ScopedLock sl (lock);
    instances[key].push_back (item);
    return item;
}

void ScriptSOULProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numSamples = (uint32_t) buffer.getNumSamples();
    const auto rate = getSampleRate();
    const auto interval = rate >= 0.5 ? (uint32_t) (2.0 * rate) : 0u;

    // Unprepared: no schedule.
    if (interval != 0 && sampleCounter % interval <= numSamples)
    {
        // The audio thread never waits for the pool, and destroys nothing.
        const juce::ScopedTryLock sl (lock);
        if (sl.isLocked())
        {
            for (auto& [key, items] : instances)
            {
                if (released.size() == released.capacity())
                    break;

                const auto free = std::find_if (items.begin(), items.end(),
                                                [] (const Item& item) { return item == nullptr || item.use_count() == 1; });
                if (free != items.end())
                {
                    if (*free != nullptr)
                        released.push_back (std::move (*free));
                    items.erase (free);
                }
            }
        }
    }

    sampleCounter += numSamples;
}

void ScriptSOULProcessor::destroyReleasedInstances()
{
    std::vector<Item> dying;
    dying.reserve (maxReleasedInstances);
    {
        const juce::ScopedLock sl (lock);
        dying.swap (released);
    }
    // Outside the lock: an instance may wait for its compile to end.
    dying.clear();
}

std::set<int> ScriptSOULProcessor::getMessageIds (const juce::String& patchPath) const
{
    const auto found = messageIdsByPatch.find (patchPath);
    return found != messageIdsByPatch.end() ? found->second : std::set<int>();
}

size_t ScriptSOULProcessor::getNumInstances (const juce::String& patchPath) const
{
    const juce::ScopedLock sl (lock);
    const auto found = instances.find (patchPath);
    return found != instances.end() ? found->second.size() : 0;
}

void ScriptSOULProcessor::reinitialise (soul::patch::SOULPatchAudioProcessor& instance)
{
    if (context == nullptr)
        return;
    auto& processor = context->processor;

    // The counted node keeps the unit alive while it is reinstalled, even when
    // its unit graph is swapped out meanwhile.
    if (const auto node = processor.getSOULPatchProcessorUnit (&instance))
    {
        if (auto* unit = dynamic_cast<SOULPatchProcessorUnit*> (node->getProcessor()))
        {
            auto item = unit->getItem();
            unit->setItem ({});
            instance.reinitialise();
            unit->setItem (item);
            unit->update();
        }

        // The mixer shows the unit's new description.
        processor.graphChangedUpdater->cancelPendingUpdate();
        processor.graphChangedUpdater->triggerAsyncUpdate();
    }

    const auto key = instance.getPatchFile().getFullPathName();
    const auto error = instance.getCompileError();

    if (error.isEmpty())
    {
        const auto ids = messageIdsByPatch[key];
        auto* console = findConsole ? findConsole() : nullptr;
        if (console != nullptr)
            for (const auto id : ids)
                console->removeMessage (id);
        messageIdsByPatch[key].clear();
    }
    else
    {
        const auto id = ++messageIdCounter;
        processor.soulLogger->error ("{}{}{}", error.toStdString(), messageIdTag, id);
        messageIdsByPatch[key].insert ((int) id);
    }

    // The mixer refreshes once the plug-in processor notifies graph changes.
}
} // namespace korvane
