/*
 * Keeps the settings and callback functions of a script's pattern. The constructor takes an
 * options object or a plain name, and options and later property writes meet in the same range,
 * multiplier and callback setters, so the same limits hold for both. The table from callbackNames
 * drives slot creation, option reading and property registration, which keeps the aliases
 * consistent in all three places.
 */
#include "script/korvane_Pattern.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_HostCallback.h"
#include "script/korvane_Names.h"

#include <algorithm>
#include <cmath>

namespace korvane::scripting::js
{
namespace
{
Pattern::Range rangeOf (const std::vector<int>& values, Pattern::Range current) noexcept
{
    // A list with fewer than two values changes nothing; values after the second are ignored.
    if (values.size() < 2)
        return current;

    // Each end is clamped first and the pair is then ordered, so [200, 60] becomes 127 and 60 and
    // is stored as 60 to 127.
    const auto a = std::clamp (values[0], 0, 127);
    const auto b = std::clamp (values[1], 0, 127);
    return { std::min (a, b), std::max (a, b) };
}

// Every callback a pattern keeps, and the script names that reach each one.
struct CallbackNames
{
    // The key under which the function is stored. It need not be the name the script used: `loop`
    // is stored under `run`.
    const char* callback;
    std::vector<const char*> aliases;
};

// To add a callback, add a row here; the constructor, readOptions and registerClass pick it up by
// walking this table.
const std::vector<CallbackNames>& callbackNames()
{
    static const std::vector<CallbackNames> names {
        { attribute::run, { attribute::arrange, attribute::loop, attribute::run, attribute::sequence } },
        { attribute::advanced, { attribute::advanced } },
        { attribute::ended, { attribute::ended } },
        { attribute::controllerMoved, { attribute::controllerMoved } },
        { attribute::pitchWheelMoved, { attribute::pitchWheelMoved } },
        { attribute::aftertouchChanged, { attribute::aftertouchChanged } },
        { attribute::channelPressureChanged, { attribute::channelPressureChanged } },
        { attribute::noteOn, { attribute::noteOn } },
        { attribute::noteOff, { attribute::noteOff } },
    };
    return names;
}
} // namespace

// The refusal comes first, before any option is read or a name is requested from the context.
Pattern::Pattern (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    HostCallback::refuseObjectCreation (isolate, type::pattern_t);

    // Indexing creates an empty slot for each callback. An empty slot counts as no callback in
    // getCallback and hasCallback.
    for (const auto& names : callbackNames())
        callbacks[names.callback];

    if (info.Length() > 0)
    {
        // A first argument that is neither an object nor a string is ignored, so Pattern (42) gets
        // the same defaults as Pattern().
        if (info[0]->IsObject())
            readOptions (isolate, info[0].As<v8::Object>());
        else if (info[0]->IsString())
            name = binding::fromJS<std::string> (isolate, info[0]);
    }

    // This has to follow the options, which may supply the name. The context then turns the wanted
    // name, or the class name if there is none, into one not yet in use; without a context the
    // name stays as given.
    if (auto* owner = getContext())
        name = owner->getNonexistentObjectName (juce::String::fromUTF8 (name.value_or (type::pattern_t).c_str())).toStdString();
}

Pattern::~Pattern() = default;

void Pattern::readOptions (v8::Isolate* isolate, v8::Local<v8::Object> options)
{
    // A missing or undefined option leaves its field alone; a later alias wins.
    const auto read = [&] (const char* option, auto apply) {
        if (auto value = binding::optionValue (isolate, options, option); ! value.IsEmpty())
            apply (value);
    };

    read (attribute::name, [&] (auto value) { name = binding::fromJS<std::string> (isolate, value); });
    read (attribute::cycle, [&] (auto value) { cycle = binding::fromJS<bool> (isolate, value); });
    read (attribute::reversed, [&] (auto value) { reversed = binding::fromJS<bool> (isolate, value); });
    read (attribute::offset, [&] (auto value) { offset = binding::fromJS<int> (isolate, value); });
    read (attribute::keyRange, [&] (auto value) { setKeyRange (binding::fromJS<std::vector<int>> (isolate, value)); });
    read (attribute::velocityRange,
          [&] (auto value) { setVelocityRange (binding::fromJS<std::vector<int>> (isolate, value)); });

    // The order of the list decides which alias wins, so swapping the two would change the result
    // for scripts that give both.
    for (const auto* option : { attribute::clockMultiplier, attribute::multiplier })
        read (option, [&] (auto value) { setClockMultiplier (binding::fromJS<double> (isolate, value)); });

    for (const auto* option : { attribute::_mutable, attribute::resequence })
        read (option, [&] (auto value) { isMutable = binding::fromJS<bool> (isolate, value); });

    // Aliases are read in table order into one slot, so with both `run` and `sequence` given, the
    // function under `sequence` remains.
    for (const auto& names : callbackNames())
        for (const auto* alias : names.aliases)
            read (alias, [&] (auto value) { setCallback (isolate, names.callback, value); });
}

void Pattern::setKeyRange (const std::vector<int>& range) noexcept
{
    // The present range is passed in as the fallback for a list that is too short.
    keyRange = rangeOf (range, keyRange);
}

void Pattern::setVelocityRange (const std::vector<int>& range) noexcept
{
    velocityRange = rangeOf (range, velocityRange);
}

void Pattern::setClockMultiplier (double multiplier) noexcept
{
    // NaN needs its own case because its comparisons are all false, so std::clamp would hand it
    // back unchanged. Infinities are brought to the nearest limit.
    clockMultiplier = std::isnan (multiplier) ? 1.0 : std::clamp (multiplier, minClockMultiplier, maxClockMultiplier);
}

v8::Local<v8::Function> Pattern::getCallback (v8::Isolate* isolate, std::string_view callbackName) const
{
    // Uses find and not indexing, so asking for an unknown name adds no slot and the method can
    // stay const. Callers get an empty handle for an unknown name and for an unset callback alike.
    const auto it = callbacks.find (callbackName);
    if (it == callbacks.end() || it->second.IsEmpty())
        return {};
    return it->second.Get (isolate);
}

bool Pattern::hasCallback (std::string_view callbackName) const noexcept
{
    const auto it = callbacks.find (callbackName);
    return it != callbacks.end() && ! it->second.IsEmpty();
}

void Pattern::setCallback (v8::Isolate* isolate, const std::string& callbackName, v8::Local<v8::Value> function)
{
    // The empty test must come first, since calling IsFunction through an empty handle is not
    // allowed. Throwing before the slot is touched leaves the earlier function in place, and it
    // also means that a callback cannot be cleared by assigning undefined or null.
    if (function.IsEmpty() || ! function->IsFunction())
        throw binding::invalidArgument (isolate, "Function", function);

    callbacks[callbackName].Reset (isolate, function.As<v8::Function>());
}

void Pattern::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<Pattern> registration (isolate, type::pattern_t);
    // Where two names share one pair of accessors, a write through either is seen through both:
    // after multiplier = 2, clockMultiplier also reads 2.
    registration.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new Pattern (info); })
        .property (attribute::name, &Pattern::getName)
        .property (attribute::oneShot, &Pattern::isOneShot, &Pattern::setOneShot)
        .property (attribute::cycle, &Pattern::shouldCycle, &Pattern::setCycle)
        .property (attribute::reversed, &Pattern::isReversed, &Pattern::setReversed)
        .property (attribute::offset, &Pattern::getOffset, &Pattern::setOffset)
        .property (attribute::keyRange, &Pattern::getKeyRange, &Pattern::setKeyRange)
        .property (attribute::velocityRange, &Pattern::getVelocityRange, &Pattern::setVelocityRange)
        .property (attribute::clockMultiplier, &Pattern::getClockMultiplier, &Pattern::setClockMultiplier)
        .property (attribute::multiplier, &Pattern::getClockMultiplier, &Pattern::setClockMultiplier)
        .property (attribute::_mutable, &Pattern::getMutable, &Pattern::setMutable)
        .property (attribute::resequence, &Pattern::getMutable, &Pattern::setMutable);

    for (const auto& names : callbackNames())
    {
        // The lambdas below capture this string by value, because they are called long after the
        // loop variable has gone.
        const std::string callback = names.callback;
        for (const auto* alias : names.aliases)
            registration.property (
                alias,
                [callback] (Pattern& pattern) -> v8::Local<v8::Value> {
                    return pattern.getCallback (v8::Isolate::GetCurrent(), callback);
                },
                [callback] (Pattern& pattern, v8::Local<v8::Value> value) {
                    // Goes through the same check as the options, so assigning a value that is not
                    // a function raises an error here too.
                    pattern.setCallback (v8::Isolate::GetCurrent(), callback, value);
                });
    }

    korvane->Set (binding::toV8String (isolate, type::pattern_t), registration.finish());
}
} // namespace korvane::scripting::js
