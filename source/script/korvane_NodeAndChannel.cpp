/*
 * Registers NodeAndChannel as a bare class on the `korvane` template, so that values of this type
 * can pass through scripts without exposing their contents.
 */
#include "script/korvane_NodeAndChannel.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Names.h"

namespace korvane::scripting::js
{
void registerNodeAndChannel (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<NodeAndChannel> nodeAndChannel (isolate, type::nodeandchannel_t);
    korvane->Set (binding::toV8String (isolate, type::nodeandchannel_t), nodeAndChannel.finish());
}
} // namespace korvane::scripting::js
