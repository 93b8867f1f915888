#pragma once

#include "script/korvane_ObjectBase.h"

#include <v8.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

namespace korvane::scripting::js
{
class AudioUnit;

// The events of one step for one unit, as host-owned copies (Note, Controller,
// PitchBend, AfterTouch, ChannelPressure, OSCMessage or GenericMessage): every
// non-note event first, in the reverse of reading order, then the notes in
// reading order.
using StepEventList = std::deque<std::unique_ptr<ObjectBase>>;

// A step's events by unit id, ascending. Id 0 collects the events whose key is
// undefined or an object that is no unit.
using StepEventMap = std::map<uint32_t, StepEventList>;

// One element of a pattern: how many ticks it lasts (duration, at least 1), for
// how many of them its notes sound (gate, 0 to duration), and which events go to
// which units (a script Map from unit, or array of units, to event or array of
// events).
//
// The pattern voice copies the steps "run" returns. A copy shares the map holder
// and the parsed events with its source; getEvents() parses a copy's map once and
// keeps the result, so replays never read script objects again. Steps hold script
// handles: copy, parse and destroy them only with the isolate lock held.
class Step : public ObjectBase
{
public:
    // The kinds named by the first-argument error: as a constructor, and when
    // a pattern context's "step" builds the step.
    static constexpr const char* mapArgumentKinds = "Map | Array";
    static constexpr const char* stepArgumentKinds = "Map | Array | Step";

    using MapHolder = v8::Global<v8::Map>;

    // Script constructor (also used by a pattern context's "step"): map,
    // duration, gate, each optional.
    explicit Step (const v8::FunctionCallbackInfo<v8::Value>& info);
    Step (const Step&) = default;
    ~Step() override;

    int getDuration() const noexcept { return duration; }
    // d, or 1 when d is 0 or less; the gate is then limited to the new duration.
    void setDuration (int newDuration) noexcept;

    int getGate() const noexcept { return gate; }
    void setGate (int newGate) noexcept;

    // The kept Map itself.
    v8::Local<v8::Value> getMap() const;
    // A Map is kept by reference; an Array of key, value, key, value ... is
    // copied into a new Map; anything else is refused.
    void setMap (v8::Local<v8::Value> value);

    // The step's events by unit: parsedEvents, built from the map on first need.
    // Needs the isolate lock, a handle scope and the entered engine context.
    const StepEventMap& getEvents (v8::Isolate* isolate);

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

    std::shared_ptr<MapHolder> map;
    std::shared_ptr<StepEventMap> parsedEvents;

    // Turns a step's map into a StepEventMap. Nothing fails while parsing: keys
    // of other kinds, values that are not objects and anything that cannot be
    // read are dropped; objects that are no message objects become
    // GenericMessages.
    class Parser
    {
    public:
        Parser (v8::Isolate* isolate, v8::Local<v8::Context> context, std::shared_ptr<MapHolder> map);

        // Every entry of the map, in insertion order.
        StepEventMap parse();

        // Files the events of one value (an event or an array of events) under
        // the unit's id (which the unit receives now if it has none), or 0.
        void parseItem (StepEventMap* out, AudioUnit* unit, v8::Local<v8::Value> value);

        // A host copy of a message object, a GenericMessage of any other object,
        // or none when its property names cannot be read.
        std::unique_ptr<ObjectBase> parseEvent (v8::Local<v8::Object> object);

        // Notes go to the back of the unit's list, every other event to the front.
        static void push_item (StepEventMap* out, uint32_t unitId, std::unique_ptr<ObjectBase> event);

    private:
        AudioUnit* unitOf (v8::Local<v8::Value> key) const;

        v8::Isolate* isolate;
        v8::Local<v8::Context> context;
        std::shared_ptr<MapHolder> map;
    };

private:
    int duration = 4;
    int gate = 4;
};
} // namespace korvane::scripting::js
