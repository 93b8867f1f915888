#pragma once

#include "graph/korvane_AudioProcessorLevel.h"
#include "graph/korvane_ProcessorUnit.h"
#include "script/korvane_GraphNode.h"
#include "script/korvane_NodeAndChannel.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::scripting::js
{
// A script unit: a graph node with a name that builds its processor unit on
// demand. Samplers, SOUL patches, OSC senders and receivers and the run's MIDI
// output derive from it. The unit owns the processor unit it made until a
// graph takes it; afterwards it keeps the processor unit's link, through which
// gain and pan still reach it for as long as it lives.
class AudioUnit : public GraphNode
{
public:
    // The linear gain never goes above +24 dB.
    static constexpr float maxGain = AudioProcessorLevel::maxGain;

    AudioUnit() = default;
    ~AudioUnit() override;

    // Script constructor: a name, or an options object whose "name" is the name.
    // Refused inside host callbacks.
    explicit AudioUnit (const v8::FunctionCallbackInfo<v8::Value>& info);

    // The stored name, or the class default, made unique within the run on
    // first request after it was set.
    virtual std::string getName();

    // The endpoints a graph connects.
    virtual std::vector<NodeAndChannel> getInput();
    virtual std::vector<NodeAndChannel> getOutput();
    virtual std::optional<NodeAndChannel> getMidiInput();

    // A new processor unit carrying the unit's id and name; none when the class
    // makes none (a bare unit).
    virtual std::unique_ptr<ProcessorUnit> createProcessor();

    // Makes a processor unit when the unit owns none and the last one it made
    // is gone (or, with freshIfHandedOver, went to a graph).
    void makeProcessor (bool freshIfHandedOver);

    // Hands the owned processor unit to the caller; the unit keeps a weak reference.
    std::unique_ptr<ProcessorUnit> releaseProcessor();

    // Gain (linear, 0 to maxGain, and in decibels) and pan (-1 to 1). A value
    // that is not a number leaves the old one.
    float getGainLinear() const noexcept { return gain; }
    void setGainLinear (float linearGain);
    float getGainDecibels() const noexcept;
    void setGainDecibels (float decibels);
    float getPan() const noexcept { return pan; }
    void setPan (float newPan);

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

protected:
    // For subclasses whose first argument is not a name: only the refusal.
    explicit AudioUnit (v8::Isolate* isolate);

    // The name used when none was given.
    virtual std::string getDefaultName() const { return "Untitled"; }

    void setStoredName (std::optional<std::string> newName);

    // {id, 0} and {id, 1}.
    std::vector<NodeAndChannel> stereoEndpoints();

    // Calls fn (processor unit) with the processor unit the unit made last,
    // whoever owns it now, while it lives.
    template <typename Fn>
    bool withProcessor (Fn&& fn) const
    {
        return processorLink != nullptr && processorLink->call (std::forward<Fn> (fn));
    }

public:
    // Whether the unit still exists, for processor units that cannot take the
    // isolate lock to look (the audio thread).
    using Presence = std::shared_ptr<const std::atomic<bool>>;
    Presence getPresence() const noexcept { return presence; }

private:
    void pushGain();
    void pushPan();

    std::optional<std::string> storedName;
    bool nameIsUnique = false;

    std::unique_ptr<ProcessorUnit> ownedProcessor;
    std::shared_ptr<ProcessorUnit::Link> processorLink;
    const std::shared_ptr<std::atomic<bool>> presence = std::make_shared<std::atomic<bool>> (true);
    float gain = 1.0f;
    float pan = 0.0f;
};
} // namespace korvane::scripting::js
