// A plug-in that does nothing, with the ports of Korvane's (MIDI in, MIDI out):
// the peer that benchmarks/idle-instance.sh measures an idle Korvane against,
// so that the figure is what the plug-in adds to its host and nothing else.
#include <lv2/core/lv2.h>

#include <cstdint>
#include <new>

namespace
{
struct NullPlugin
{
    void* ports[2] {};
};

LV2_Handle instantiate (const LV2_Descriptor*, double, const char*, const LV2_Feature* const*)
{
    return new (std::nothrow) NullPlugin();
}

void connectPort (LV2_Handle handle, uint32_t port, void* data)
{
    if (port < 2)
        static_cast<NullPlugin*> (handle)->ports[port] = data;
}

void activate (LV2_Handle) {}
// The output sequence is left as the host handed it; jalv reads none of it.
void run (LV2_Handle, uint32_t) {}
void deactivate (LV2_Handle) {}
void cleanup (LV2_Handle handle) { delete static_cast<NullPlugin*> (handle); }
const void* extensionData (const char*) { return nullptr; }

const LV2_Descriptor descriptor {
    "https://korvane.org/lv2/null", instantiate, connectPort, activate, run, deactivate, cleanup, extensionData
};
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
