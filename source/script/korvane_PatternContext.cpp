/*
 * Gives a pattern callback its view of the notes and MIDI messages behind the call, and collects
 * the steps the script passes to "step". A ScriptObject wraps the context just before the callback
 * and detaches it when it goes out of scope. In between, addStep() appends to a script array that
 * getSteps() hands back to the host. That array comes into being with the first accepted call, so
 * a callback that adds nothing costs no allocation.
 */
#include "script/korvane_PatternContext.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"
#include "script/korvane_Step.h"

#include <fmt/format.h>

#include <memory>

namespace korvane::scripting::js
{
PatternContext::PatternContext (bool canAdd) : canAddSteps (canAdd) {}

PatternContext::~PatternContext() = default;

void PatternContext::addStep (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();
    if (! canAddSteps)
        throw binding::ScriptError ("Steps cannot be added in this context..");

    // Tested before anything is built, because the Step constructor would take a missing argument
    // as a step without events.
    if (info[0]->IsUndefined())
        throw binding::invalidArgument (isolate, Step::stepArgumentKinds, info[0]);

    if (steps.IsEmpty())
        steps.Reset (isolate, v8::Array::New (isolate));

    auto list = steps.Get (isolate);
    const auto index = list->Length();
    // The index equals the current length, so slots 0 to 127 can be filled and the 129th call is
    // the first one refused.
    if (index >= (uint32_t) maxSteps)
        throw binding::ScriptError (fmt::format ("{} maximum number of steps exceeded", maxSteps));

    // A Step goes into the list as the same script object, so later changes to it show there.
    // Anything else is read as the Step constructor's arguments, and release() passes the new
    // object to its wrapper, which owns it.
    v8::Local<v8::Value> step = info[0];
    if (binding::unwrap<Step> (isolate, step) == nullptr)
        step = binding::wrap (isolate, std::make_unique<Step> (info).release(), true);

    if (list->Set (isolate->GetCurrentContext(), index, step).IsNothing())
        throw binding::PendingException();
}

v8::Local<v8::Array> PatternContext::getSteps (v8::Isolate* isolate) const
{
    return steps.IsEmpty() ? v8::Local<v8::Array>() : steps.Get (isolate);
}

void PatternContext::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<PatternContext> registration (isolate, type::patterncontext_t);
    registration.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>&) -> PatternContext* {
            throw binding::ScriptError (fmt::format ("{} has no constructor", type::patterncontext_t));
        })
        .property (attribute::note, &PatternContext::getNote)
        .property (attribute::isNoteOn, &PatternContext::isNoteOn)
        .property (attribute::count, &PatternContext::getCount)
        .property (attribute::controller, &PatternContext::getController)
        .property (attribute::pitchBend, &PatternContext::getPitchBend)
        .property (attribute::aftertouch, &PatternContext::getAfterTouch)
        .property (attribute::channelPressure, &PatternContext::getChannelPressure)
        .method (attribute::step, &PatternContext::addStep);
    korvane->Set (binding::toV8String (isolate, type::patterncontext_t), registration.finish());
}

//==============================================================================
PatternContext::ScriptObject::ScriptObject (v8::Isolate* i, PatternContext& c)
    : isolate (i), context (c), object (binding::wrap (isolate, &context, false))
{
}

PatternContext::ScriptObject::~ScriptObject()
{
    // Cuts the script object's link to the context. The context dies soon after, and the script
    // may have kept the object.
    binding::forget (isolate, &context);
}
} // namespace korvane::scripting::js
