#pragma once

#include "script/korvane_MidiMessage.h"

#include <v8.h>

#include <optional>

namespace korvane::scripting::js
{
// The argument of every pattern callback: a snapshot of the MIDI state that led
// to the call, a counter, and the "step" method through which "run" may collect
// steps. Only the host makes contexts; scripts cannot.
//
// A context lives for one callback. The host owns it, hands it to the script
// through a ScriptObject (which does not give the script ownership) and lets the
// ScriptObject detach it before destroying it, so a script that keeps the object
// gets "method called on null instance" from every member afterwards. The step
// list is a script handle: destroy a context with the isolate lock held.
class PatternContext : public ObjectBase
{
public:
    static constexpr int maxSteps = 128;

    explicit PatternContext (bool canAddSteps = false);
    ~PatternContext() override;

    std::optional<Note> getNote() const { return note; }
    bool isNoteOn() const noexcept { return noteOn; }
    int getCount() const noexcept { return count; }
    std::optional<Controller> getController() const { return controller; }
    std::optional<PitchBend> getPitchBend() const { return pitchBend; }
    std::optional<AfterTouch> getAfterTouch() const { return aftertouch; }
    std::optional<ChannelPressure> getChannelPressure() const { return channelPressure; }

    // "step": appends a Step (the object itself, or one built from the arguments
    // as its constructor builds one). Only while canAddSteps is set, and at most
    // 128 steps.
    void addStep (const v8::FunctionCallbackInfo<v8::Value>& info);

    // The steps added with "step", or an empty handle when there are none.
    v8::Local<v8::Array> getSteps (v8::Isolate* isolate) const;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

    // Filled by the pattern voice before the callback.
    bool canAddSteps;
    std::optional<Note> note;
    bool noteOn = false;
    int count = 0;
    std::optional<Controller> controller;
    std::optional<PitchBend> pitchBend;
    std::optional<AfterTouch> aftertouch;
    std::optional<ChannelPressure> channelPressure;

    // The script object of a host-owned context for the length of one callback.
    // Needs the isolate lock, an open handle scope and the entered engine context
    // for its whole life.
    class ScriptObject
    {
    public:
        ScriptObject (v8::Isolate* isolate, PatternContext& context);
        ~ScriptObject();

        v8::Local<v8::Object> get() const { return object; }

        ScriptObject (const ScriptObject&) = delete;
        ScriptObject& operator= (const ScriptObject&) = delete;

    private:
        v8::Isolate* isolate;
        PatternContext& context;
        v8::Local<v8::Object> object;
    };

private:
    v8::Global<v8::Array> steps;
};
} // namespace korvane::scripting::js
