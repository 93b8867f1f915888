/*
 * Holds a step's duration, gate and script map, and turns the map into native events grouped by
 * audio unit identifier. The constructor and setMap accept a map or a flat array of keys and
 * values and keep it as a V8 map. The first getEvents call hands that map to Parser, which walks
 * its entries, finds the unit for each key and copies each event into the list for that unit.
 * Reading can run script getters, so Reader drops single failures and stops the loops once the
 * script is being terminated. Callers need an entered isolate and context.
 */
#include "script/korvane_Step.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_AudioUnit.h"
#include "script/korvane_GenericMessage.h"
#include "script/korvane_MidiMessage.h"
#include "script/korvane_Names.h"
#include "script/korvane_OSCMessage.h"

#include <algorithm>

namespace korvane::scripting::js
{
namespace
{
// Reads script values where a read that fails is dropped: what script code
// (getters, proxies) raises while being read is swallowed. A termination ends
// the reading; the engine keeps terminating the script regardless of this scope.
class Reader
{
public:
    // The TryCatch member ties a Reader to the stack: create it as a local and let it go out of
    // scope in reverse order of other TryCatch blocks.
    explicit Reader (v8::Isolate* i) : isolate (i), tryCatch (i) {}

    // False means "skip this value", and callers go on with the next one; their loops test
    // terminated() to tell a failed read from the end of all reading.
    template <class Key>
    bool get (v8::Local<v8::Context> context, v8::Local<v8::Object> object, Key key, v8::Local<v8::Value>& result)
    {
        if (terminated())
            return false;

        if (object->Get (context, key).ToLocal (&result))
            return true;

        // Clearing the exception lets the next read start fresh. A termination is left in place,
        // since a reset would make HasTerminated forget it.
        if (! terminated())
            tryCatch.Reset();
        return false;
    }

    bool terminated() const { return tryCatch.HasTerminated() || isolate->IsExecutionTerminating(); }

private:
    v8::Isolate* isolate;
    v8::TryCatch tryCatch;
};

// Gives an empty string when the conversion fails, which V8 reports as a null pointer. The
// explicit length keeps text that contains zero characters whole.
std::string utf8 (v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    v8::String::Utf8Value text (isolate, value);
    return *text == nullptr ? std::string() : std::string (*text, (size_t) text.length());
}

// Fallback for objects that are none of the known event classes: number and string properties
// become message values, other types are left out. From { level: 0.5, name: "a", on: true } only
// level and name remain.
std::unique_ptr<ObjectBase> genericMessageOf (v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> object)
{
    v8::Local<v8::Array> names;
    {
        // A proxy can throw while listing its names. The null result then makes parseItem drop
        // this event and carry on with the others.
        v8::TryCatch failed (isolate);
        if (! object->GetPropertyNames (context).ToLocal (&names))
            return nullptr;
    }

    Reader reader (isolate);
    auto message = std::make_unique<GenericMessage>();
    for (uint32_t i = 0; i < names->Length() && ! reader.terminated(); ++i)
    {
        v8::Local<v8::Value> name, value;
        if (! reader.get (context, names, i, name) || ! name->IsString() || ! reader.get (context, object, name, value))
            continue;

        // Narrowed to float, so large integers and fine fractions lose precision.
        if (value->IsNumber())
            message->values[utf8 (isolate, name)] = (float) value.As<v8::Number>()->Value();
        else if (value->IsString())
            message->values[utf8 (isolate, name)] = utf8 (isolate, value);
    }
    return message;
}
} // namespace

//==============================================================================
Step::Step (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();

    // Reads map, duration and gate in that order. Passing undefined skips an argument, so
    // (undefined, 500) gives an empty map with duration and gate 500; other wrong types throw.
    if (info.Length() > 0)
    {
        const auto first = info[0];
        if (first->IsMap() || first->IsArray())
            setMap (first);
        else if (! first->IsUndefined())
            throw binding::invalidArgument (isolate, info.IsConstructCall() ? mapArgumentKinds : stepArgumentKinds, first);

        const auto second = info[1];
        if (second->IsNumber())
            setDuration (binding::fromJS<int> (isolate, second));
        else if (! second->IsUndefined())
            throw binding::invalidArgument (isolate, "number", second);

        // A duration alone sets the gate to the same value.
        const auto third = info[2];
        // The gate must come after the duration because setGate limits it to the current duration:
        // (map, 500, 800) ends with gate 500, (map, 500, 200) with gate 200.
        if (third->IsNumber())
            setGate (binding::fromJS<int> (isolate, third));
        else if (! third->IsUndefined())
            throw binding::invalidArgument (isolate, "number", third);
        else if (second->IsNumber())
            setGate (binding::fromJS<int> (isolate, second));
    }

    if (map == nullptr)
        map = std::make_shared<MapHolder> (isolate, v8::Map::New (isolate));
}

Step::~Step() = default;

// Keeps 0 <= gate <= duration with a duration of at least 1. A shorter duration pulls the gate
// down, but a longer one does not raise it again: from 500/500, setting 200 and then 500 leaves
// the gate at 200.
void Step::setDuration (int newDuration) noexcept
{
    duration = std::max (1, newDuration);
    gate = std::clamp (gate, 0, duration);
}

void Step::setGate (int newGate) noexcept
{
    gate = std::clamp (newGate, 0, duration);
}

// Hands out the live map, not a copy, so a script that changes it in place changes what a parse
// still to come will read.
v8::Local<v8::Value> Step::getMap() const
{
    auto* isolate = v8::Isolate::GetCurrent();
    if (map == nullptr || map->IsEmpty())
        return v8::Undefined (isolate);
    return map->Get (isolate);
}

// A map is kept as the same V8 object, while an array is read as alternating keys and values into
// a new map. The old map is replaced only at the very end, so each throw on the way leaves it
// untouched.
void Step::setMap (v8::Local<v8::Value> value)
{
    auto* isolate = v8::Isolate::GetCurrent();
    v8::Local<v8::Map> newMap;

    if (value->IsMap())
    {
        newMap = value.As<v8::Map>();
    }
    else if (value->IsArray())
    {
        auto context = isolate->GetCurrentContext();
        auto pairs = value.As<v8::Array>();
        newMap = v8::Map::New (isolate);

        Reader reader (isolate);
        // Taken once before any getter runs, so script code that lengthens the array while it is
        // read does not extend the loop.
        const auto length = pairs->Length();
        for (uint32_t i = 0; i < length && ! reader.terminated(); i += 2)
        {
            // A last key without a partner gets undefined: [a, x, b] becomes a to x and b to
            // undefined. If either half of a pair cannot be read, the whole pair is dropped.
            v8::Local<v8::Value> key, entry = v8::Undefined (isolate);
            if (! reader.get (context, pairs, i, key) || (i + 1 < length && ! reader.get (context, pairs, i + 1, entry)))
                continue;

            v8::TryCatch ignored (isolate);
            // As in any JavaScript map, a repeated key keeps its first position and takes the
            // later value.
            if (newMap->Set (context, key, entry).IsEmpty())
                continue;
        }

        // A half-filled map must not be installed when the script is being stopped.
        if (reader.terminated())
            throw binding::PendingException();
    }
    else
    {
        throw binding::invalidArgument (isolate, mapArgumentKinds, value);
    }

    // Copies share the holder, so they see the new map until they are parsed.
    if (map == nullptr)
        map = std::make_shared<MapHolder> (isolate, newMap);
    else
        map->Reset (isolate, newMap);
}

// Parses once and returns a reference to the stored result from then on. Setting or changing the
// map afterwards does not alter the events of a step that has been parsed.
const StepEventMap& Step::getEvents (v8::Isolate* isolate)
{
    if (parsedEvents == nullptr)
        parsedEvents = std::make_shared<StepEventMap> (Parser (isolate, isolate->GetCurrentContext(), map).parse());
    return *parsedEvents;
}

void Step::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<Step> registration (isolate, type::step_t);
    registration.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new Step (info); })
        .property (attribute::duration, &Step::getDuration, &Step::setDuration)
        .property (attribute::gate, &Step::getGate, &Step::setGate)
        .property (attribute::map, &Step::getMap, &Step::setMap);
    korvane->Set (binding::toV8String (isolate, type::step_t), registration.finish());
}

//==============================================================================
Step::Parser::Parser (v8::Isolate* i, v8::Local<v8::Context> c, std::shared_ptr<MapHolder> m)
    : isolate (i), context (c), map (std::move (m))
{
}

// Gives an empty result for a missing or empty holder. Entries with unreadable parts are skipped
// singly, and a termination returns what was collected so far.
StepEventMap Step::Parser::parse()
{
    StepEventMap out;
    if (map == nullptr || map->IsEmpty())
        return out;

    Reader reader (isolate);
    // AsArray gives a snapshot in insertion order, key and value alternating, hence the stride of
    // two. Getters that change the map during parsing do not disturb this walk.
    auto entries = map->Get (isolate)->AsArray();

    for (uint32_t i = 0; i + 1 < entries->Length() && ! reader.terminated(); i += 2)
    {
        v8::Local<v8::Value> key, value;
        if (! reader.get (context, entries, i, key) || ! reader.get (context, entries, i + 1, value))
            continue;

        if (key->IsArray())
        {
            // Each unit of the array gets its own copies of the events.
            auto units = key.As<v8::Array>();
            for (uint32_t j = 0; j < units->Length() && ! reader.terminated(); ++j)
            {
                v8::Local<v8::Value> element;
                if (reader.get (context, units, j, element) && (element->IsObject() || element->IsUndefined()))
                    parseItem (&out, unitOf (element), value);
            }
        }
        else if (key->IsObject() || key->IsUndefined())
        {
            parseItem (&out, unitOf (key), value);
        }
    }

    return out;
}

void Step::Parser::parseItem (StepEventMap* out, AudioUnit* unit, v8::Local<v8::Value> value)
{
    // Identifier 0 collects the events of undefined keys, of objects that are no audio unit and of
    // units without an identifier.
    const auto unitId = unit != nullptr ? unit->getIdentifier().value_or (0u) : 0u;

    const auto add = [&] (v8::Local<v8::Value> event) {
        if (event->IsObject())
            if (auto parsed = parseEvent (event.As<v8::Object>()))
                push_item (out, unitId, std::move (parsed));
    };

    // One level of array is unpacked here, so a key can carry a single event or a list of them.
    if (value->IsArray())
    {
        Reader reader (isolate);
        auto events = value.As<v8::Array>();
        for (uint32_t i = 0; i < events->Length() && ! reader.terminated(); ++i)
        {
            v8::Local<v8::Value> event;
            if (reader.get (context, events, i, event))
                add (event);
        }
    }
    else
    {
        add (value);
    }
}

// Copies the native event, so later script changes to a note's own fields do not reach the parsed
// step; an OSC message is rebuilt around its shared message instead. When the object wraps no
// native event, each cast gives null and the generic fallback takes over.
std::unique_ptr<ObjectBase> Step::Parser::parseEvent (v8::Local<v8::Object> object)
{
    auto* native = binding::unwrap<ObjectBase> (isolate, object);

    if (auto* note = dynamic_cast<Note*> (native))
        return std::make_unique<Note> (*note);
    if (auto* controller = dynamic_cast<Controller*> (native))
        return std::make_unique<Controller> (*controller);
    if (auto* pitchBend = dynamic_cast<PitchBend*> (native))
        return std::make_unique<PitchBend> (*pitchBend);
    if (auto* aftertouch = dynamic_cast<AfterTouch*> (native))
        return std::make_unique<AfterTouch> (*aftertouch);
    if (auto* channelPressure = dynamic_cast<ChannelPressure*> (native))
        return std::make_unique<ChannelPressure> (*channelPressure);
    if (auto* oscMessage = dynamic_cast<OSCMessage*> (native))
        return std::make_unique<OSCMessage> (oscMessage->getSharedMessage());

    return genericMessageOf (isolate, context, object);
}

// Notes go to the back and everything else to the front, so controllers and the like precede the
// notes of the same step. Adding note A, controller 1, note B, controller 2 gives controller 2,
// controller 1, A, B: the non-notes end up in reverse order.
void Step::Parser::push_item (StepEventMap* out, uint32_t unitId, std::unique_ptr<ObjectBase> event)
{
    auto& events = (*out)[unitId];
    if (dynamic_cast<Note*> (event.get()) != nullptr)
        events.push_back (std::move (event));
    else
        events.push_front (std::move (event));
}

AudioUnit* Step::Parser::unitOf (v8::Local<v8::Value> key) const
{
    // Through the common base, so every unit class counts, whatever script parent
    // it was registered with.
    return dynamic_cast<AudioUnit*> (binding::unwrap<ObjectBase> (isolate, key));
}
} // namespace korvane::scripting::js
