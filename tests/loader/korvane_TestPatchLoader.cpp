// A SOUL patch loader library of our own, for the tests: it "compiles" a tiny
// patch language into players that render known samples.
//
// The manifest is a ".soulpatch" JSON file, {"soulPatchV1": {"name": ..., "source": ...}};
// the source file (relative to the manifest) holds one directive a line, blank
// lines and lines starting with "//" ignored:
//
//     instrument | effect          exactly one of them
//     param ID MIN MAX DEFAULT     a parameter
//     error TEXT                   the compile fails with TEXT as its message
//     sleep MS                     the compile takes MS milliseconds
//
// Any other line is a compile error naming the file and the line. An instrument
// outputs, on every channel, the velocity of its last held note / 127 times its
// parameter "gain" (1 without one), and silence while no note is held; an effect
// multiplies its input by "gain".
//
// Variants for the host's refusals: TEST_LOADER_VERSION sets the reported
// version, TEST_LOADER_NO_BUNDLE leaves out the bundle entry point.

#include "soulpatch/soulpatch_LoaderInterface.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TEST_LOADER_VERSION
 #define TEST_LOADER_VERSION SOUL_PATCH_LIBRARY_VERSION
#endif

// C linkage keeps the function's name unmangled, so a host can look it up by name, and default
// visibility exports it even when the build hides symbols.
#define EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace
{
struct Parameter
{
    std::string id;
    float minValue, maxValue, defaultValue, value;
};
} // namespace

// One compiled patch with its playing state. The strings the getters return point into it, so they
// last only until release.
struct SOULPatchPlayer
{
    std::string name;
    bool instrument = false;
    // Set only when compile gets to its end without a message; until then render gives silence.
    bool playable = false;
    std::vector<Parameter> parameters;
    std::vector<std::string> messages;
    std::vector<std::string> sources;

    // An index and not a pointer, since the vector may move its elements as later param lines are
    // added. -1 means no such parameter, and gain() is then 1.
    int gainIndex = -1;
    // Note-ons still open for each key, while numHeld counts the keys above zero. A key pressed
    // twice thus needs two note-offs before it falls silent.
    int heldNotes[128] = {};
    int numHeld = 0;
    float velocity = 0.0f;

    float gain() const { return gainIndex >= 0 ? parameters[(size_t) gainIndex].value : 1.0f; }
};

namespace
{
bool readFile (const std::filesystem::path& path, std::string& text)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// Goes on after a bad line, so that one compile can report several, and leaves its result in the
// player: any message makes the patch unplayable.
void compileSource (SOULPatchPlayer& player, const std::filesystem::path& file, const std::string& text)
{
    int kinds = 0;
    int lineNumber = 0;
    std::istringstream lines (text);
    std::string line;

    while (std::getline (lines, line))
    {
        ++lineNumber;
        // Files are read in binary, so lines ending in CRLF still carry the carriage return here.
        if (! line.empty() && line.back() == '\r')
            line.pop_back();

        std::istringstream words (line);
        std::string directive;
        // The extraction fails on a blank line, and searching backwards from position 0 matches
        // only at the word's start, which makes it a prefix test.
        if (! (words >> directive) || directive.rfind ("//", 0) == 0)
            continue;

        if (directive == "instrument" || directive == "effect")
        {
            player.instrument = directive == "instrument";
            ++kinds;
        }
        else if (directive == "param")
        {
            Parameter p;
            // All four values must parse: "param gain 0 2 1" gives the range 0 to 2 and starts at
            // 1. A line that fails adds no parameter.
            if (! (words >> p.id >> p.minValue >> p.maxValue >> p.defaultValue))
            {
                player.messages.push_back (file.string() + ":" + std::to_string (lineNumber) + ": param needs ID MIN MAX DEFAULT");
                continue;
            }
            p.value = p.defaultValue;
            // Taken before the push, so the size is the index this parameter is about to get. If
            // "gain" is declared twice, the later one is used.
            if (p.id == "gain")
                player.gainIndex = (int) player.parameters.size();
            player.parameters.push_back (p);
        }
        else if (directive == "error")
        {
            std::string rest;
            // Takes the rest of the line, spaces included. A bare "error" adds an empty message,
            // which still fails the compile.
            std::getline (words >> std::ws, rest);
            player.messages.push_back (rest);
        }
        else if (directive == "sleep")
        {
            int ms = 0;
            words >> ms;
            std::this_thread::sleep_for (std::chrono::milliseconds (ms));
        }
        else
        {
            player.messages.push_back (file.string() + ":" + std::to_string (lineNumber) + ": unknown directive '" + directive + "'");
        }
    }

    // Catches both a source with no declaration and one with several.
    if (kinds != 1)
        player.messages.push_back (file.string() + ": a patch is declared once as instrument or effect");
}

// Hands back a player even when the compile fails, with the reason in its messages, and the caller
// must release it in either case. The sample rate and block size style arguments are left unnamed
// because nothing here depends on them.
SOULPatchPlayer* compile (const char* manifestPath, double, int32_t, const SOULPatchCacheHooks* cache)
{
    auto* player = new SOULPatchPlayer();
    const std::filesystem::path manifest (manifestPath != nullptr ? manifestPath : "");
    // Each path is recorded before its file is read, so a failed compile still lists the files it
    // depended on.
    player->sources.push_back (manifest.string());
    player->name = manifest.stem().string();

    std::string manifestText;
    nlohmann::json patch;
    try
    {
        if (! readFile (manifest, manifestText))
            throw std::runtime_error ("cannot read the manifest");
        // Bad JSON and a missing key both throw, and end in the same message as an unreadable
        // file.
        patch = nlohmann::json::parse (manifestText).at ("soulPatchV1");
    }
    catch (const std::exception&)
    {
        player->messages.push_back (manifest.string() + ": not a SOUL patch manifest");
        return player;
    }

    if (patch.contains ("name") && patch["name"].is_string() && ! patch["name"].get<std::string>().empty())
        player->name = patch["name"].get<std::string>();

    // contains is false for a value that is not an object, so a manifest with "soulPatchV1": 3
    // also ends here.
    if (! patch.contains ("source") || ! patch["source"].is_string())
    {
        player->messages.push_back (manifest.string() + ": the manifest names no source");
        return player;
    }

    const auto source = manifest.parent_path() / patch["source"].get<std::string>();
    player->sources.push_back (source.string());

    std::string text;
    if (! readFile (source, text))
    {
        player->messages.push_back (source.string() + ": cannot read the source");
        return player;
    }

    // The cache holds each source compiled before, under a hash of its text.
    if (cache != nullptr)
    {
        const auto key = "source-" + std::to_string (std::hash<std::string>() (text));
        // The read passes no buffer, so only the returned size matters: if it equals the text's
        // length, the entry counts as stored. The cached text is never used, and the source is
        // compiled from the file either way.
        if (cache->readFromCache (cache->context, key.c_str(), nullptr, 0) != text.size())
            cache->writeToCache (cache->context, key.c_str(), text.data(), text.size());
    }

    compileSource (*player, source, text);
    player->playable = player->messages.empty();
    return player;
}

void release (SOULPatchPlayer* player) { delete player; }
const char* getName (const SOULPatchPlayer* player) { return player->name.c_str(); }
int32_t isInstrument (const SOULPatchPlayer* player) { return player->instrument ? 1 : 0; }
int32_t isPlayable (const SOULPatchPlayer* player) { return player->playable ? 1 : 0; }
int32_t getNumParameters (const SOULPatchPlayer* player) { return (int32_t) player->parameters.size(); }

SOULPatchParameterInfo getParameter (const SOULPatchPlayer* player, int32_t index)
{
    const auto& p = player->parameters.at ((size_t) index);
    return { p.id.c_str(), p.minValue, p.maxValue, p.defaultValue };
}

int32_t getNumCompileMessages (const SOULPatchPlayer* player) { return (int32_t) player->messages.size(); }
const char* getCompileMessage (const SOULPatchPlayer* player, int32_t index) { return player->messages.at ((size_t) index).c_str(); }
int32_t getNumSourceFiles (const SOULPatchPlayer* player) { return (int32_t) player->sources.size(); }
const char* getSourceFile (const SOULPatchPlayer* player, int32_t index) { return player->sources.at ((size_t) index).c_str(); }

void setParameter (SOULPatchPlayer* player, int32_t index, float value)
{
    // An index out of range is ignored here, whereas the getters use at(), which throws.
    if (index >= 0 && index < (int32_t) player->parameters.size())
        player->parameters[(size_t) index].value = value;
}

void handle (SOULPatchPlayer& player, const SOULPatchMidiEvent& event)
{
    // Drops the channel, so 0x93 is handled like 0x90. Masking the key keeps it within the 128
    // entries of heldNotes.
    const auto status = event.bytes[0] & 0xf0;
    const auto key = event.bytes[1] & 0x7f;
    if (status == 0x90 && event.bytes[2] > 0)
    {
        if (player.heldNotes[key]++ == 0)
            ++player.numHeld;
        player.velocity = (float) event.bytes[2] / 127.0f;
    }
    else if ((status == 0x80 || status == 0x90) && player.heldNotes[key] > 0)
    {
        if (--player.heldNotes[key] == 0)
            --player.numHeld;
    }
}

void render (SOULPatchPlayer* player, float* const* channels, int32_t numChannels, int32_t numFrames,
             const SOULPatchMidiEvent* events, int32_t numEvents)
{
    if (! player->playable)
    {
        for (int32_t c = 0; c < numChannels; ++c)
            std::fill (channels[c], channels[c] + numFrames, 0.0f);
        return;
    }

    // Read once, so a parameter set between two calls applies from the start of the next block.
    const auto gain = player->gain();
    int32_t next = 0;
    for (int32_t frame = 0; frame < numFrames; ++frame)
    {
        // Relies on events sorted by frame. They are applied before their own frame is computed: a
        // note-on at frame 3 with velocity 100 leaves frames 0 to 2 silent and gives 100 / 127,
        // about 0.79, times the gain from frame 3 on.
        for (; next < numEvents && events[next].frame <= frame; ++next)
            handle (*player, events[next]);

        for (int32_t c = 0; c < numChannels; ++c)
            channels[c][frame] = player->instrument ? (player->numHeld > 0 ? player->velocity * gain : 0.0f)
                                                    : channels[c][frame] * gain;
    }
    // Events stamped at or past the block's end still change the held notes, so a late note-off is
    // not lost but heard from the next block.
    for (; next < numEvents; ++next)
        handle (*player, events[next]);
}

// Positional, so the order must follow the struct's fields. Being static, it outlives its players,
// and the host gets a pointer it does not own.
const SOULPatchBundle bundle { compile,          release,           getName,  isInstrument,
                               isPlayable,       getNumParameters,  getParameter,
                               getNumCompileMessages, getCompileMessage, getNumSourceFiles,
                               getSourceFile,    setParameter,      render };
} // namespace

EXPORT int getSOULPatchLibraryVersion()
{
    return TEST_LOADER_VERSION;
}

#ifndef TEST_LOADER_NO_BUNDLE
EXPORT const SOULPatchBundle* createSOULPatchBundle()
{
    return &bundle;
}
#endif
