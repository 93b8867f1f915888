#pragma once

#include "script/korvane_ObjectBase.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <v8.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace korvane::scripting::js
{
// A script MIDI message. On the host side every message turns into a pair of
// MIDI messages (time stamp 0): for a note its note-on and note-off, for every
// other class the same message twice. Setters clamp into their ranges.
//
// Script constructors skip optional arguments that are not numbers; numbers go
// through the engine's ToInt32 and then the field's setter.
class MidiMessage : public ObjectBase
{
public:
    using Pair = std::pair<juce::MidiMessage, juce::MidiMessage>;

    // Takes the context of the engine context current on this thread.
    MidiMessage() = default;
    explicit MidiMessage (juce::WeakReference<Context> context);
    // Script constructor: every argument is ignored.
    explicit MidiMessage (const v8::FunctionCallbackInfo<v8::Value>& info);

    // A plain message gives the empty system-exclusive message twice.
    virtual Pair messagePair() const;

    int getChannel() const noexcept { return channel; }
    void setChannel (int newChannel) noexcept;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

protected:
    // The channel nibble of a status byte: channel - 1, limited to 0..15.
    int statusChannel() const noexcept;

    // Sets the channel from a script argument when it is a number.
    void setChannelIfNumber (v8::Isolate* isolate, v8::Local<v8::Value> value);

private:
    int channel = 1;
};

class Note : public MidiMessage
{
public:
    Note() = default;
    explicit Note (juce::WeakReference<Context> context);
    // Script constructor: key (number or note name), velocity, channel.
    explicit Note (const v8::FunctionCallbackInfo<v8::Value>& info);

    // Note-on and note-off with the same key and velocity; the on flag does not
    // change the pair.
    Pair messagePair() const override;

    int getKey() const noexcept { return key; }
    void setKey (int newKey) noexcept;
    // A number or a note name; any other value leaves the key unchanged.
    void setKey (v8::Isolate* isolate, v8::Local<v8::Value> value);

    int getVelocity() const noexcept { return velocity; }
    void setVelocity (int newVelocity) noexcept;

    bool isOn() const noexcept { return on; }
    void setOn (bool isNoteOn) noexcept { on = isNoteOn; }

    // The key a script value stands for: a number through ToInt32 clamped to
    // 0..127, a note name through the table (0 for a name not in it), nothing
    // for any other value.
    static std::optional<int> keyFromValue (v8::Isolate* isolate, v8::Local<v8::Value> value);

    // Every note name ("C3", "c#3", "Db3", "db3", ... from "C-2" to "G8") to its
    // number, middle C being C3 = 60. Built once per process and only read
    // afterwards, so lookups from any thread are safe.
    static const std::map<std::string, int>& noteNameLookup();

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    int key = 0;
    int velocity = 127;
    bool on = true;
};

class Controller : public MidiMessage
{
public:
    Controller() = default;
    explicit Controller (juce::WeakReference<Context> context);
    // Script constructor: number, value, channel.
    explicit Controller (const v8::FunctionCallbackInfo<v8::Value>& info);

    Pair messagePair() const override;

    int getNumber() const noexcept { return number; }
    // 1..127: 0 or less becomes 1.
    void setNumber (int newNumber) noexcept;

    int getValue() const noexcept { return value; }
    void setValue (int newValue) noexcept;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    int number = 1;
    int value = 0;
};

class PitchBend : public MidiMessage
{
public:
    static constexpr int min = 0;
    static constexpr int max = 16383;
    static constexpr int none = 8192;

    PitchBend() = default;
    explicit PitchBend (juce::WeakReference<Context> context);
    // Script constructor: value, channel.
    explicit PitchBend (const v8::FunctionCallbackInfo<v8::Value>& info);

    Pair messagePair() const override;

    int getValue() const noexcept { return value; }
    void setValue (int newValue) noexcept;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    int value = none;
};

// Polyphonic aftertouch.
class AfterTouch : public MidiMessage
{
public:
    AfterTouch() = default;
    explicit AfterTouch (juce::WeakReference<Context> context);
    // Script constructor: key (number or note name), amount, channel.
    explicit AfterTouch (const v8::FunctionCallbackInfo<v8::Value>& info);

    Pair messagePair() const override;

    int getKey() const noexcept { return key; }
    void setKey (int newKey) noexcept;
    void setKey (v8::Isolate* isolate, v8::Local<v8::Value> value);

    int getAmount() const noexcept { return amount; }
    void setAmount (int newAmount) noexcept;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    int key = 0;
    int amount = 0;
};

class ChannelPressure : public MidiMessage
{
public:
    ChannelPressure() = default;
    explicit ChannelPressure (juce::WeakReference<Context> context);
    // Script constructor: pressure, channel.
    explicit ChannelPressure (const v8::FunctionCallbackInfo<v8::Value>& info);

    Pair messagePair() const override;

    int getPressure() const noexcept { return pressure; }
    void setPressure (int newPressure) noexcept;

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    int pressure = 0;
};
} // namespace korvane::scripting::js
