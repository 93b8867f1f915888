#pragma once

#include "script/korvane_ObjectBase.h"

#include <v8.h>

namespace korvane::scripting::js
{
// The base of everything that can become a node of a run's unit graph. Graph
// nodes take an identifier on first need; it is also the id of their processor
// unit and of their node.
class GraphNode : public ObjectBase
{
public:
    GraphNode() = default;

    // Script constructor: refused inside host callbacks; no arguments are used.
    explicit GraphNode (const v8::FunctionCallbackInfo<v8::Value>& info);

    bool requiresIdentifier() const override { return true; }

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

protected:
    // Every graph-node class refuses to be made inside host callbacks, with the
    // same text for all of them.
    static void refuseInsideCallbacks (v8::Isolate* isolate);
};
} // namespace korvane::scripting::js
