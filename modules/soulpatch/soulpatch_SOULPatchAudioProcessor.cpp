/*
 * Turns a patch manifest into a player through the loader library's bundle and renders audio
 * blocks with it. Each compile yields a Build: the constructor installs the first itself, and
 * later ones go from the watcher thread into pending until reinitialise() or prepareToPlay() hands
 * them to install(). install() swaps the parameters and the player while processBlock() is locked
 * out, and processBlock() gives silence instead of waiting. Locks are nested in the order
 * stateLock, parameterLock, playerLock, and new code has to keep that order.
 */
#include "soulpatch/soulpatch_SOULPatchAudioProcessor.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace soul::patch
{
namespace
{
// Fixes the capacity of the event list, so that processBlock() can fill it without allocating;
// events beyond it are dropped.
constexpr int maxEventsPerBlock = 4096;
// Channels of a buffer beyond this count are not handed to the player and keep what they hold.
constexpr int maxChannels = 64;
// The pause between two looks at the source files, which bounds how long a change goes unnoticed
// while no compile runs.
constexpr int watchIntervalMs = 200;
} // namespace

// One compile's result: the player (or none) and what it reported.
struct SOULPatchAudioProcessor::Build
{
    // A copy of what the player reports, with its own id text, so that two builds can be compared
    // without asking their players.
    struct ParameterInfo
    {
        std::string id;
        float minValue, maxValue, defaultValue;

        // Compares exactly, without tolerance: the smallest difference in id, range or default
        // makes install() rebuild the parameters, which resets their values.
        bool operator== (const ParameterInfo& other) const
        {
            return id == other.id && minValue == other.minValue && maxValue == other.maxValue
                && defaultValue == other.defaultValue;
        }
    };

    struct Source
    {
        juce::File file;
        juce::int64 modified;
        juce::int64 size;

        // A different time counts even when it is older, so a restored backup is noticed. A
        // missing file reads as time 0 and size 0, so deleting or creating one counts too.
        bool hasChanged() const { return file.getLastModificationTime().toMilliseconds() != modified || file.getSize() != size; }
    };

    // Takes over the player, which is null when the compile gave none.
    Build (const SOULPatchBundle& b, SOULPatchPlayer* p) : bundle (b), player (p) {}
    ~Build()
    {
        if (player != nullptr)
            bundle.release (player);
    }

    // Needed to release the player, so the library behind it has to outlive the build. The
    // processor declares library before its builds and therefore destroys it after them.
    const SOULPatchBundle& bundle;
    SOULPatchPlayer* player;
    juce::String name;
    bool instrument = false;
    bool playable = false;
    std::vector<ParameterInfo> parameters;
    juce::StringArray messages;
    std::vector<Source> sources;

    JUCE_DECLARE_NON_COPYABLE (Build)
};

// Keeps the instance reachable from queued reinitialise requests until it goes.
struct SOULPatchAudioProcessor::Anchor
{
    // Recursive because the callback runs with it held: if the callback deletes the processor, the
    // destructor locks it again on the same thread.
    std::recursive_mutex mutex;
    // Read and written under the mutex; null once the destructor has begun.
    SOULPatchAudioProcessor* owner = nullptr;
};

// Watches the files of the last compile and compiles again when one changes.
class SOULPatchAudioProcessor::Watcher : public juce::Thread
{
public:
    Watcher (SOULPatchAudioProcessor& o, std::vector<Build::Source> s)
        : juce::Thread ("SOUL Patch Compiler"), owner (o), sources (std::move (s))
    {
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            // The destructor's notify() ends this wait early, hence the second look at the exit
            // flag right after it.
            wait (watchIntervalMs);
            if (threadShouldExit())
                return;

            if (std::none_of (sources.begin(), sources.end(), [] (const Build::Source& s) { return s.hasChanged(); }))
                continue;

            // Cleared again only after recompiles has gone up, so whoever sees this flag fall
            // finds the compile already counted.
            owner.compiling = true;
            auto build = owner.compile();
            // Copied before the build is moved away. An edited patch may read other files than
            // before, so the watch list is replaced after each compile.
            sources = build->sources;
            owner.compiledAgain (std::move (build));
            ++owner.recompiles;
            owner.compiling = false;
        }
    }

private:
    SOULPatchAudioProcessor& owner;
    std::vector<Build::Source> sources;
};

//==============================================================================
SOULPatchAudioProcessor::Parameter::Parameter (const SOULPatchParameterInfo& info)
    : id (info.id != nullptr ? info.id : ""),
      paramID (juce::String::fromUTF8 (id.c_str())),
      minValue (std::min (info.minValue, info.maxValue)),
      maxValue (std::max (info.minValue, info.maxValue)),
      defaultValue (juce::jlimit (minValue, maxValue, info.defaultValue)),
      value (defaultValue),
      lastSentValue (std::numeric_limits<float>::quiet_NaN())
{
}

// Ignores NaN, which clamping would not stop, and clamps the rest to the parameter's own range:
// with 20 to 200, a value of 250 is stored as 200. The player hears of it in the next
// processBlock().
void SOULPatchAudioProcessor::Parameter::setValue (float newValue)
{
    if (! std::isnan (newValue))
        value = juce::jlimit (minValue, maxValue, newValue);
}

juce::String SOULPatchAudioProcessor::Parameter::getName (int maximumStringLength) const
{
    return paramID.substring (0, maximumStringLength);
}

//==============================================================================
SOULPatchAudioProcessor::SOULPatchAudioProcessor (std::shared_ptr<PatchLibrary> lib, const juce::File& manifest,
                                                  CompilerCacheFolder::Ptr cacheFolder, ReinitialiseCallback callback,
                                                  double sampleRate, int blockSize)
    : juce::AudioPluginInstance (BusesProperties()
                                     .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                     .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      library (std::move (lib)),
      bundle (library->getBundle()),
      manifestFile (manifest),
      cache (std::move (cacheFolder)),
      reinitialiseCallback (std::move (callback)),
      compileRate (sampleRate > 0.0 ? sampleRate : 44100.0),
      compileBlockSize (blockSize > 0 ? blockSize : 512),
      anchor (std::make_shared<Anchor>())
{
    // Both lists get their full capacity here, since processBlock() must not allocate on the audio
    // thread.
    events.reserve (maxEventsPerBlock);
    channels.reserve (maxChannels);
    anchor->owner = this;

    auto build = compile();
    // Copied first, because install() takes the build and may destroy it.
    auto sources = build->sources;
    install (std::move (build));

    // Started last: its thread calls into this object, so the members it uses and the first build
    // must be ready.
    watcher = std::make_unique<Watcher> (*this, std::move (sources));
    watcher->startThread();
}

SOULPatchAudioProcessor::~SOULPatchAudioProcessor()
{
    {
        // Waits for a reinitialise request that is running.
        const std::lock_guard<std::recursive_mutex> guard (anchor->mutex);
        // Requests still queued on the message thread hold the anchor, find no owner and do
        // nothing.
        anchor->owner = nullptr;
    }

    // A compile under way ends first.
    watcher->signalThreadShouldExit();
    // Wakes the thread from its pause, so that destruction need not sit out the interval.
    watcher->notify();
    // A timeout of -1 waits without limit, as a thread killed in the middle of a compile would
    // leave the library in an unknown state.
    watcher->stopThread (-1);
    watcher.reset();

    const juce::SpinLock::ScopedLockType sl (playerLock);
    player = nullptr;
}

// Touches no state that the locks guard, so the watcher can run it while the current player
// renders. The result is a Build even on failure, then without a player.
std::unique_ptr<SOULPatchAudioProcessor::Build> SOULPatchAudioProcessor::compile() const
{
    const auto path = manifestFile.getFullPathName();
    auto* compiled = bundle.compile (path.toRawUTF8(), compileRate.load(), compileBlockSize.load(),
                                     cache != nullptr ? &cache->getHooks() : nullptr);
    // Owned from here on, so the player is released on whatever way the build goes.
    auto build = std::make_unique<Build> (bundle, compiled);

    if (compiled != nullptr)
    {
        build->name = juce::String::fromUTF8 (bundle.getName (compiled));
        build->instrument = bundle.isInstrument (compiled) != 0;
        build->playable = bundle.isPlayable (compiled) != 0;

        for (int32_t i = 0; i < bundle.getNumParameters (compiled); ++i)
        {
            const auto info = bundle.getParameter (compiled, i);
            build->parameters.push_back ({ info.id != nullptr ? info.id : "", info.minValue, info.maxValue, info.defaultValue });
        }
        for (int32_t i = 0; i < bundle.getNumCompileMessages (compiled); ++i)
            build->messages.add (juce::String::fromUTF8 (bundle.getCompileMessage (compiled, i)));
        for (int32_t i = 0; i < bundle.getNumSourceFiles (compiled); ++i)
            build->sources.push_back ({ juce::File (juce::String::fromUTF8 (bundle.getSourceFile (compiled, i))), 0, 0 });
    }

    // Falls back to the file's name: "Reverb.soulpatch" gives "Reverb".
    if (build->name.isEmpty())
        build->name = manifestFile.getFileNameWithoutExtension();
    // The watch list must not stay empty: the watcher would find no changed file in it and never
    // compile again. With the manifest in it, a patch that failed can recover once its manifest is
    // edited.
    if (build->sources.empty())
        build->sources.push_back ({ manifestFile, 0, 0 });

    for (auto& source : build->sources)
    {
        source.modified = source.file.getLastModificationTime().toMilliseconds();
        source.size = source.file.getSize();
    }
    return build;
}

// Makes a build the current one, or takes just its messages when it cannot play and the current
// one can.
void SOULPatchAudioProcessor::install (std::unique_ptr<Build> build)
{
    // Declared outside the locked scope, so the replaced player is released after the locks are
    // gone and after processBlock() has lost sight of it.
    std::unique_ptr<Build> old;
    {
        const juce::ScopedLock sl (stateLock);

        // Set before the early return below, so a failed compile is reported although the former
        // player goes on.
        compileError = build->player == nullptr ? juce::String (noPatchLoadedMessage) : build->messages.joinIntoString ("\n");

        // A failed compile keeps the last player that plays.
        if (current != nullptr && current->playable && ! build->playable)
            return;

        name = build->name;
        instrument = build->instrument;

        // With equal parameters the existing objects stay, and with them the values that were set.
        const bool sameParameters = current != nullptr && current->parameters == build->parameters;
        // Made before playerLock is taken, to keep the time short in which processBlock() has to
        // output silence.
        std::vector<std::unique_ptr<Parameter>> made;
        if (! sameParameters)
            for (const auto& info : build->parameters)
                made.push_back (std::make_unique<Parameter> (
                    SOULPatchParameterInfo { info.id.c_str(), info.minValue, info.maxValue, info.defaultValue }));

        {
            const juce::ScopedLock pl (parameterLock);
            const juce::SpinLock::ScopedLockType sl2 (playerLock);

            if (! sameParameters)
            {
                juce::AudioProcessorParameterGroup tree;
                // These pointers do not own anything; the tree does. They are dropped before the
                // old tree is replaced, which destroys the objects they point to.
                patchParameters.clear();
                for (auto& parameter : made)
                {
                    // The pointer is taken before the object moves into the tree. Its index here
                    // is the number by which processBlock() names the parameter to the player.
                    patchParameters.push_back (parameter.get());
                    tree.addChild (std::move (parameter));
                }
                setHostedParameterTree (std::move (tree));
            }

            // The new player gets every value again.
            for (auto* parameter : patchParameters)
                parameter->lastSentValue = std::numeric_limits<float>::quiet_NaN();

            // Stays valid when the build moves into current below, since only the owning pointer
            // moves. May be null, which processBlock() answers with silence.
            player = build->player;
        }

        old = std::exchange (current, std::move (build));
    }
}

void SOULPatchAudioProcessor::compiledAgain (std::unique_ptr<Build> build)
{
    {
        // There is one place for a waiting build: a newer one replaces one that nobody took.
        const juce::ScopedLock sl (stateLock);
        pending = std::move (build);
    }

    // Dropped when there is no message thread.
    juce::MessageManager::callAsync ([a = anchor] {
        // Held during the callback, so a destructor on another thread waits until the callback
        // returns. The request captures the anchor and not the processor, which may be gone by
        // then.
        const std::lock_guard<std::recursive_mutex> guard (a->mutex);
        if (auto* owner = a->owner; owner != nullptr && owner->reinitialiseCallback)
            owner->reinitialiseCallback (*owner);
    });
}

// Moves the build out under the lock, so of two callers only one installs it.
void SOULPatchAudioProcessor::takePending()
{
    std::unique_ptr<Build> build;
    {
        const juce::ScopedLock sl (stateLock);
        build = std::move (pending);
    }
    if (build != nullptr)
        install (std::move (build));
}

void SOULPatchAudioProcessor::reinitialise()
{
    takePending();
}

juce::String SOULPatchAudioProcessor::getCompileError() const
{
    const juce::ScopedLock sl (stateLock);
    return compileError;
}

// Speaks of the installed player, not of the last compile: it stays true when a failed recompile
// left the old player in place.
bool SOULPatchAudioProcessor::isPlayable() const
{
    const juce::ScopedLock sl (stateLock);
    return current != nullptr && current->playable;
}

const juce::String SOULPatchAudioProcessor::getName() const
{
    const juce::ScopedLock sl (stateLock);
    return name;
}

void SOULPatchAudioProcessor::fillInPluginDescription (juce::PluginDescription& description) const
{
    const juce::ScopedLock sl (stateLock);
    description = {};
    description.name = name;
    description.descriptiveName = name;
    description.pluginFormatName = "SOUL Patch";
    description.category = instrument ? "Synth" : "Effect";
    description.fileOrIdentifier = manifestFile.getFullPathName();
    description.lastFileModTime = manifestFile.getLastModificationTime();
    // Derived from the path alone, so the id survives edits to the patch but changes when the
    // manifest is moved.
    description.uniqueId = description.deprecatedUid = manifestFile.getFullPathName().hashCode();
    description.isInstrument = instrument;
    description.numInputChannels = instrument ? 0 : 2;
    description.numOutputChannels = 2;
}

// Values of zero or less leave the former rate or block size in force.
void SOULPatchAudioProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    if (sampleRate > 0.0)
        compileRate = sampleRate;
    if (blockSize > 0)
        compileBlockSize = blockSize;

    // A compile that finished while nobody played the instance.
    takePending();
}

void SOULPatchAudioProcessor::processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    // Only tried, because the audio thread must not wait for a swap; a block that meets one is
    // silent.
    const juce::SpinLock::ScopedTryLockType sl (playerLock);
    if (! sl.isLocked() || player == nullptr)
    {
        audio.clear();
        return;
    }

    for (size_t i = 0; i < patchParameters.size(); ++i)
    {
        auto* parameter = patchParameters[i];
        // Loaded once, so that the value sent and the value remembered agree even if setValue()
        // stores another in between.
        const auto value = parameter->value.load();
        // After an install lastSentValue is NaN, which differs from everything, so the first block
        // sends each value; later blocks send just the changed ones.
        if (value != parameter->lastSentValue)
        {
            bundle.setParameter (player, (int32_t) i, value);
            parameter->lastSentValue = value;
        }
    }

    events.clear();
    for (const auto metadata : midi)
    {
        // Longer messages such as system exclusive do not fit the event's three bytes. Once the
        // list is full the rest is skipped, as growing it would allocate.
        if (metadata.numBytes < 1 || metadata.numBytes > 3 || events.size() == events.capacity())
            continue;
        // Bytes that a shorter message does not fill stay 0.
        SOULPatchMidiEvent event { metadata.samplePosition, { 0, 0, 0 } };
        std::memcpy (event.bytes, metadata.data, (size_t) metadata.numBytes);
        events.push_back (event);
    }

    channels.clear();
    for (int channel = 0; channel < std::min (audio.getNumChannels(), maxChannels); ++channel)
        channels.push_back (audio.getWritePointer (channel));

    // The channels are the buffer's own memory, so the player renders in place over the input.
    bundle.render (player, channels.data(), (int32_t) channels.size(), audio.getNumSamples(), events.data(),
                   (int32_t) events.size());
}
} // namespace soul::patch
