/*
 * Exposes the graph-node base class to scripts and gives its subclasses one shared check, passed
 * on to HostCallback, against being made inside a host callback.
 */
#include "script/korvane_GraphNode.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_HostCallback.h"
#include "script/korvane_Names.h"

namespace korvane::scripting::js
{
GraphNode::GraphNode (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    // Throws from the constructor, so a refused creation never yields a finished object.
    refuseInsideCallbacks (info.GetIsolate());
}

void GraphNode::refuseInsideCallbacks (v8::Isolate* isolate)
{
    HostCallback::refuseObjectCreation (isolate, type::graphnode_t);
}

void GraphNode::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<GraphNode> registration (isolate, type::graphnode_t);
    registration.inherit<ObjectBase>().constructor (
        [] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new GraphNode (info); });
    korvane->Set (binding::toV8String (isolate, type::graphnode_t), registration.finish());
}
} // namespace korvane::scripting::js
