/*
 * Keeps the channel and data values of script MIDI messages and turns them into raw MIDI bytes.
 * Values from a script are clamped on their way into the fields, so they are already in range when
 * messagePair builds the bytes. Each subclass adds statusChannel to its own status base for the
 * first byte. Note and AfterTouch also accept note names as keys, both through Note::keyFromValue.
 * The subclasses start their registration with messageClass and then add their own properties.
 */
#include "script/korvane_MidiMessage.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"

#include <algorithm>

namespace korvane::scripting::js
{
namespace
{
// Limits a value to a MIDI data byte, whose top bit must stay clear: 200 becomes 127 and -5
// becomes 0.
int clamp7Bit (int value) noexcept
{
    return std::clamp (value, 0, 127);
}

// Fills both halves of the pair for messages that have no closing counterpart, as a note-on has.
MidiMessage::Pair twice (const juce::MidiMessage& message)
{
    return { message, message };
}

// Starts the registration of a subclass with its bases and script constructor. The caller still
// has to add the properties, call finish and put the result on the korvane template.
template <class T>
binding::Class<T> messageClass (v8::Isolate* isolate, const char* name)
{
    binding::Class<T> registration (isolate, name);
    registration.template inherit<ObjectBase>()
        .template inherit<MidiMessage>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new T (info); });
    return registration;
}

// T needs getKey and a setKey overload for script values. The setter hands on the raw value
// instead of an int, so a script can assign a note name as well as a number.
template <class T>
void keyAccessor (binding::Class<T>& registration)
{
    registration.property (attribute::key, &T::getKey, [] (T& message, v8::Local<v8::Value> value) {
        message.setKey (v8::Isolate::GetCurrent(), value);
    });
}

void put (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane, const char* name, v8::Local<v8::FunctionTemplate> type)
{
    korvane->Set (binding::toV8String (isolate, name), type);
}
} // namespace

//==============================================================================
MidiMessage::MidiMessage (juce::WeakReference<Context> context) : ObjectBase (std::move (context)) {}

MidiMessage::MidiMessage (const v8::FunctionCallbackInfo<v8::Value>&) {}

MidiMessage::Pair MidiMessage::messagePair() const
{
    return twice (juce::MidiMessage());
}

void MidiMessage::setChannel (int newChannel) noexcept
{
    channel = std::clamp (newChannel, 1, 16);
}

// Maps channel 1 to 0 and 16 to 15, ready to be added to a status base such as 0x90.
int MidiMessage::statusChannel() const noexcept
{
    return std::clamp (channel - 1, 0, 15);
}

// Any other value keeps the current channel, which is 1 in a new message; the number 0 becomes 1
// and 20 becomes 16.
void MidiMessage::setChannelIfNumber (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    if (auto number = binding::ifNumber<int> (isolate, value))
        setChannel (*number);
}

void MidiMessage::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<MidiMessage> registration (isolate, type::midimessage_t);
    registration.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new MidiMessage (info); })
        .property (attribute::channel, &MidiMessage::getChannel, &MidiMessage::setChannel);
    put (isolate, korvane, type::midimessage_t, registration.finish());
}

//==============================================================================
Note::Note (juce::WeakReference<Context> context) : MidiMessage (std::move (context)) {}

// Missing arguments arrive as undefined and leave the defaults: "C3" alone gives key 60, velocity
// 127 and channel 1.
Note::Note (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    setKey (isolate, info[0]);
    if (auto number = binding::ifNumber<int> (isolate, info[1]))
        setVelocity (*number);
    setChannelIfNumber (isolate, info[2]);
}

MidiMessage::Pair Note::messagePair() const
{
    const auto c = statusChannel();
    // Channel 10, key 60 and velocity 100 give 99 3c 64 and 89 3c 64. The velocity needs no mask,
    // since setVelocity keeps it in 0..127.
    return { juce::MidiMessage (0x90 + c, key & 0x7f, velocity), juce::MidiMessage (0x80 + c, key & 0x7f, velocity) };
}

void Note::setKey (int newKey) noexcept
{
    key = clamp7Bit (newKey);
}

void Note::setKey (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    // keyFromValue has already clamped the result, so it is stored directly.
    if (auto newKey = keyFromValue (isolate, value))
        key = *newKey;
}

void Note::setVelocity (int newVelocity) noexcept
{
    velocity = clamp7Bit (newVelocity);
}

std::optional<int> Note::keyFromValue (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    // An empty handle must not be dereferenced by the type checks below.
    if (value.IsEmpty())
        return std::nullopt;

    if (value->IsNumber())
        return clamp7Bit (binding::fromJS<int> (isolate, value));

    if (value->IsString())
    {
        const auto& names = noteNameLookup();
        const auto found = names.find (binding::fromJS<std::string> (isolate, value));
        // The match is exact: only spellings entered by noteNameLookup are found, so "Db3" gives
        // 61 but "DB3" gives 0.
        return found != names.end() ? found->second : 0;
    }

    return std::nullopt;
}

const std::map<std::string, int>& Note::noteNameLookup()
{
    static const std::map<std::string, int> lookup = [] {
        std::map<std::string, int> names;
        for (int n = 0; n < 128; ++n)
        {
            // 60 / 12 - 2 gives octave 3, key 0 gives -2 and key 127 gives 8.
            const auto octave = std::to_string (n / 12 - 2);
            for (const auto useSharps : { true, false })
            {
                // getMidiNoteName is told to leave the octave out, because the suffix computed
                // above is appended instead.
                const auto name = juce::MidiMessage::getMidiNoteName (n, useSharps, false, 0) + octave;
                // A natural note has the same name with sharps and with flats. On the second pass
                // emplace leaves the first entry in place, which holds the same number.
                names.emplace (name.toStdString(), n);
                names.emplace (name.toLowerCase().toStdString(), n);
            }
        }
        return names;
    }();
    return lookup;
}

void Note::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    auto registration = messageClass<Note> (isolate, type::note_t);
    keyAccessor (registration);
    // The on property gets no setter: a script can only read it, while C++ code such as
    // MidiFile::parse sets it through setOn.
    registration.property (attribute::velocity, &Note::getVelocity, &Note::setVelocity)
        .property (attribute::on, &Note::isOn);
    put (isolate, korvane, type::note_t, registration.finish());
}

//==============================================================================
Controller::Controller (juce::WeakReference<Context> context) : MidiMessage (std::move (context)) {}

// Each argument is tested by itself, so a skipped number does not keep the value or the channel
// from being set.
Controller::Controller (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    if (auto newNumber = binding::ifNumber<int> (isolate, info[0]))
        setNumber (*newNumber);
    if (auto newValue = binding::ifNumber<int> (isolate, info[1]))
        setValue (*newValue);
    setChannelIfNumber (isolate, info[2]);
}

MidiMessage::Pair Controller::messagePair() const
{
    // Number 7 and value 100 on channel 3 give b2 07 64.
    return twice (juce::MidiMessage (0xb0 + statusChannel(), number & 0x7f, value & 0x7f));
}

void Controller::setNumber (int newNumber) noexcept
{
    number = std::clamp (newNumber, 1, 127);
}

void Controller::setValue (int newValue) noexcept
{
    value = clamp7Bit (newValue);
}

void Controller::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    auto registration = messageClass<Controller> (isolate, type::controller_t);
    registration.property (attribute::number, &Controller::getNumber, &Controller::setNumber)
        .property (attribute::value, &Controller::getValue, &Controller::setValue);
    put (isolate, korvane, type::controller_t, registration.finish());
}

//==============================================================================
PitchBend::PitchBend (juce::WeakReference<Context> context) : MidiMessage (std::move (context)) {}

// When the first argument is not a number the value stays at none, the middle of the range.
PitchBend::PitchBend (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    if (auto newValue = binding::ifNumber<int> (isolate, info[0]))
        setValue (*newValue);
    setChannelIfNumber (isolate, info[1]);
}

MidiMessage::Pair PitchBend::messagePair() const
{
    // The 14-bit value goes out as two 7-bit halves, low half first. 10000 is 78 * 128 + 16, so on
    // channel 1 the bytes are e0 10 4e; none gives e0 00 40.
    return twice (juce::MidiMessage (0xe0 + statusChannel(), value & 0x7f, (value >> 7) & 0x7f));
}

void PitchBend::setValue (int newValue) noexcept
{
    // max is the largest value two 7-bit halves can hold; anything above it would lose its high
    // bits in the masks of messagePair.
    value = std::clamp (newValue, min, max);
}

void PitchBend::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    // Combining the flags yields an int, so the cast back to the enum is needed.
    const auto constant = static_cast<v8::PropertyAttribute> (v8::ReadOnly | v8::DontDelete);
    auto registration = messageClass<PitchBend> (isolate, type::pitchbend_t);
    registration.property (attribute::value, &PitchBend::getValue, &PitchBend::setValue)
        .staticValue (attribute::min, v8::Integer::New (isolate, min), constant)
        .staticValue (attribute::max, v8::Integer::New (isolate, max), constant)
        .staticValue (attribute::none, v8::Integer::New (isolate, none), constant);
    put (isolate, korvane, type::pitchbend_t, registration.finish());
}

//==============================================================================
AfterTouch::AfterTouch (juce::WeakReference<Context> context) : MidiMessage (std::move (context)) {}

AfterTouch::AfterTouch (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    setKey (isolate, info[0]);
    if (auto newAmount = binding::ifNumber<int> (isolate, info[1]))
        setAmount (*newAmount);
    setChannelIfNumber (isolate, info[2]);
}

MidiMessage::Pair AfterTouch::messagePair() const
{
    // Key 60 and amount 100 on channel 2 give a1 3c 64.
    return twice (juce::MidiMessage (0xa0 + statusChannel(), key & 0x7f, amount & 0x7f));
}

void AfterTouch::setKey (int newKey) noexcept
{
    key = clamp7Bit (newKey);
}

// Shares the conversion of Note, so the same names count, and a name that is not in the table sets
// key 0.
void AfterTouch::setKey (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    if (auto newKey = Note::keyFromValue (isolate, value))
        key = *newKey;
}

void AfterTouch::setAmount (int newAmount) noexcept
{
    amount = clamp7Bit (newAmount);
}

void AfterTouch::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    auto registration = messageClass<AfterTouch> (isolate, type::aftertouch_t);
    keyAccessor (registration);
    registration.property (attribute::amount, &AfterTouch::getAmount, &AfterTouch::setAmount);
    put (isolate, korvane, type::aftertouch_t, registration.finish());
}

//==============================================================================
ChannelPressure::ChannelPressure (juce::WeakReference<Context> context) : MidiMessage (std::move (context)) {}

ChannelPressure::ChannelPressure (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    if (auto newPressure = binding::ifNumber<int> (isolate, info[0]))
        setPressure (*newPressure);
    setChannelIfNumber (isolate, info[1]);
}

MidiMessage::Pair ChannelPressure::messagePair() const
{
    // This message has a single data byte, hence the constructor with two bytes: pressure 100 on
    // channel 16 gives df 64.
    return twice (juce::MidiMessage (0xd0 + statusChannel(), pressure & 0x7f));
}

void ChannelPressure::setPressure (int newPressure) noexcept
{
    pressure = clamp7Bit (newPressure);
}

void ChannelPressure::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    auto registration = messageClass<ChannelPressure> (isolate, type::channelpressure_t);
    registration.property (attribute::pressure, &ChannelPressure::getPressure, &ChannelPressure::setPressure);
    put (isolate, korvane, type::channelpressure_t, registration.finish());
}
} // namespace korvane::scripting::js
