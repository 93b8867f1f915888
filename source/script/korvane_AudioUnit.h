#pragma once

#include "script/korvane_GraphNode.h"

#include <memory>
#include <optional>
#include <string>

namespace korvane
{
class ProcessorUnit;
}

namespace korvane::scripting::js
{
// A script unit: a graph node with a name that builds its processor unit on
// demand. Samplers, SOUL patches, OSC senders and receivers and the run's MIDI
// output derive from it.
class AudioUnit : public GraphNode
{
public:
    AudioUnit() = default;

    // Script constructor: a name, or an options object whose "name" is the name.
    // Refused inside host callbacks.
    explicit AudioUnit (const v8::FunctionCallbackInfo<v8::Value>& info);

    // The stored name, or the class default, made unique within the run on
    // first request after it was set.
    virtual std::string getName();

    // A new processor unit carrying the unit's id and name; none when the class
    // makes none (a bare unit).
    virtual std::unique_ptr<ProcessorUnit> createProcessor();

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

protected:
    // The name used when none was given.
    virtual std::string getDefaultName() const { return "Untitled"; }

    void setStoredName (std::optional<std::string> newName);

private:
    std::optional<std::string> storedName;
    bool nameIsUnique = false;
};
} // namespace korvane::scripting::js
