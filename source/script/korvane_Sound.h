#pragma once

#include "script/korvane_ObjectBase.h"

#include <v8.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace juce
{
class AudioFormatReader;
}

namespace korvane::scripting::js
{
// A sample file with the settings a sampler plays it with. A description only:
// a Sampler keeps copies, and the script-change job turns each copy into a
// streaming sampler sound. Setters clamp into the ranges noted.
class Sound : public ObjectBase
{
public:
    // A sound for `file` (a full path) with the default settings.
    Sound (juce::WeakReference<Context> context, std::string file);

    // Script constructor: the path, then an optional options object with any of
    // the settings below by their script names.
    explicit Sound (const v8::FunctionCallbackInfo<v8::Value>& info);

    // Throws "File at path '{}' does not exist." when the file is missing or a
    // folder.
    void checkFile() const;

    // The full path when it names an existing file, otherwise empty.
    std::optional<std::string> getFile() const;
    const std::string& getPath() const noexcept { return file; }

    // Seconds (sustain: a level), at least 0.
    double getAttack() const noexcept { return attack; }
    void setAttack (double seconds) noexcept;
    double getHold() const noexcept { return hold; }
    void setHold (double seconds) noexcept;
    double getDecay() const noexcept { return decay; }
    void setDecay (double seconds) noexcept;
    double getSustain() const noexcept { return sustain; }
    void setSustain (double level) noexcept;
    double getRelease() const noexcept { return release; }
    void setRelease (double seconds) noexcept;

    // MIDI values, 0..127; low and high are not ordered against each other.
    int getRootKey() const noexcept { return rootKey; }
    void setRootKey (int key) noexcept;
    int getLowKey() const noexcept { return lowKey; }
    void setLowKey (int key) noexcept;
    int getHighKey() const noexcept { return highKey; }
    void setHighKey (int key) noexcept;
    int getLowVelocity() const noexcept { return lowVelocity; }
    void setLowVelocity (int velocity) noexcept;
    int getHighVelocity() const noexcept { return highVelocity; }
    void setHighVelocity (int velocity) noexcept;

    // -1..1; the sampler uses it as a percentage (x 100).
    double getAmpVelocityTracking() const noexcept { return ampVelocityTracking; }
    void setAmpVelocityTracking (double tracking) noexcept;

    // Any value; empty until set (or until the length is first read).
    std::optional<int64_t> getStartSample() const noexcept { return startSample; }
    void setStartSample (int64_t sample) noexcept { startSample = sample; }
    std::optional<int64_t> getEndSample() const noexcept { return endSample; }
    void setEndSample (int64_t sample) noexcept { endSample = sample; }

    // The file's length, read once and cached; reading it sets endSample to it.
    // 0 (and nothing cached) when no reader fits the file or the file is
    // refused (see streamingsampler::SoundFileCheck), which logs a warning once.
    int64_t getLengthInSamples();

    // "slice": pieces of the file one key wide, laid out upwards from the root
    // key (wrapping from 127 to 0). Empty without a number or a readable file.
    std::vector<Sound> slice (const v8::FunctionCallbackInfo<v8::Value>& info) const;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    void readOptions (v8::Isolate* isolate, v8::Local<v8::Object> options);
    std::unique_ptr<juce::AudioFormatReader> createReader() const;

    std::string file;
    double attack = 0.0;
    double hold = 0.0;
    double decay = 0.0;
    double sustain = 1.0;
    double release = 0.01;
    int rootKey = 60;
    int lowKey = 0;
    int highKey = 127;
    int lowVelocity = 0;
    int highVelocity = 127;
    double ampVelocityTracking = 1.0;
    std::optional<int64_t> startSample;
    std::optional<int64_t> endSample;
    std::optional<int64_t> lengthCache;
    mutable bool refusalReported = false;
};
} // namespace korvane::scripting::js
