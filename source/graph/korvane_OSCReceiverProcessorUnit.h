#pragma once

#include "graph/korvane_ProcessorUnit.h"
#include "script/korvane_EmbedderData.h"

namespace korvane
{
// The processor unit of a script OSC receiver: hands received messages to the
// script's callbacks.
class OSCReceiverProcessorUnit : public ProcessorUnit
{
public:
    // In its slot while an OSC receiver callback of the script runs.
    class CallbackContext : public EmbedderData
    {
    public:
        static const int EmbedderDataIndex;
    };
};
} // namespace korvane
