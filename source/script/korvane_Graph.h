#pragma once

#include "script/korvane_ObjectBase.h"

#include <v8.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::scripting::js
{
class AudioUnit;
class Pattern;

// The graph object of one run: everything the run declares (patterns, units,
// the global MIDI callbacks). The Context owns it; its script wrapper does not.
class Graph : public ObjectBase
{
public:
    Graph();
    ~Graph() override;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

    // Marks the graph and every unit it holds read-only.
    void setReadonly() override;

    // Adds a script object (pattern, unit or graph node) and returns its id.
    uint32_t addItem (v8::Isolate* isolate, v8::Local<v8::Object> object);

    // Adds a pattern ("add" of `korvane`) and returns its id.
    uint32_t addPattern (v8::Isolate* isolate, v8::Local<v8::Value> value);

    // The script object of the pattern stored under id, or undefined.
    v8::Local<v8::Value> getPatternObject (v8::Isolate* isolate, uint32_t id) const;

    // Adds the run's MIDI output unit.
    void addMidiOut();

    // Stores a global MIDI callback; anything but a function is refused.
    void setCallback (v8::Isolate* isolate, const std::string& name, v8::Local<v8::Value> function);
    v8::Local<v8::Value> getCallback (v8::Isolate* isolate, const std::string& name) const;

    // The item stored under id, or an empty handle.
    v8::Local<v8::Object> getItem (v8::Isolate* isolate, uint32_t id) const;

    // The ids of the patterns, ascending.
    std::vector<uint32_t> getPatternIds() const;

    Pattern* getPattern (v8::Isolate* isolate, uint32_t id) const;
    void collectUnits (v8::Isolate* isolate, std::map<uint32_t, AudioUnit*>& units) const;

    std::unordered_map<uint32_t, v8::Global<v8::Object>> items;
    std::map<uint32_t, v8::Global<v8::Object>> patterns;
    std::map<uint32_t, v8::Global<v8::Object>> units;
    std::map<std::string, v8::Global<v8::Function>> callbacks;
};
} // namespace korvane::scripting::js
