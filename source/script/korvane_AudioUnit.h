#pragma once

#include "graph/korvane_AudioProcessorLevel.h"
#include "script/korvane_GraphNode.h"
#include "script/korvane_NodeAndChannel.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane
{
class ProcessorUnit;
}

namespace korvane::scripting::js
{
// A script unit: a graph node with a name that builds its processor unit on
// demand. Samplers, SOUL patches, OSC senders and receivers and the run's MIDI
// output derive from it. The unit owns the processor unit it made until a
// graph takes it; afterwards it keeps a weak reference, through which gain and
// pan still reach the running processor unit.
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

    // The unit's current processor unit, made when it has none (or, with
    // freshIfHandedOver, when the last one it made went to a graph).
    ProcessorUnit* getProcessor (bool freshIfHandedOver);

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

    // The processor unit the unit made last, whoever owns it now.
    ProcessorUnit* getCurrentProcessor() const noexcept;

private:
    void pushGain();
    void pushPan();

    std::optional<std::string> storedName;
    bool nameIsUnique = false;

    std::unique_ptr<ProcessorUnit> ownedProcessor;
    juce::WeakReference<ProcessorUnit> processorReference;
    float gain = 1.0f;
    float pan = 0.0f;
};
} // namespace korvane::scripting::js
