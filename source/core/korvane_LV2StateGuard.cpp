// The LV2 module's entry point. The framework's wrapper is compiled with its
// entry point renamed to juce_lv2_descriptor; this one hands hosts the same
// descriptor, except that its state interface checks the text a host restores
// before the framework decodes it (the framework trusts the length the text
// starts with, and a damaged preset made it allocate gigabytes or abort).

#include "core/korvane_HostStateText.h"
#include "core/korvane_LV2StateGuard.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

extern "C" const LV2_Descriptor* juce_lv2_descriptor (uint32_t index);

namespace korvane
{
namespace
{
const LV2_Descriptor& frameworkDescriptor()
{
    return *juce_lv2_descriptor (0);
}

// What the guard knows of each live instance: its processor (to tell the
// console) and the URID of atom:String (the type of the state text).
struct Instance
{
    LV2_Handle handle = nullptr;
    juce::AudioProcessor* processor = nullptr;
    LV2_URID stringType = 0;
};

// Instantiation, restores and clean-up only: never the audio thread.
std::mutex instancesLock;
std::vector<Instance> instances;

std::optional<Instance> findInstance (LV2_Handle handle)
{
    const std::lock_guard lock (instancesLock);
    const auto it = std::find_if (instances.begin(), instances.end(), [handle] (const auto& i) { return i.handle == handle; });
    return it != instances.end() ? std::optional (*it) : std::nullopt;
}

LV2_Handle instantiate (const LV2_Descriptor* descriptor, double sampleRate, const char* bundlePath, const LV2_Feature* const* features)
{
    LV2StateGuard::takeProcessorMadeOnThisThread();
    auto* handle = frameworkDescriptor().instantiate (descriptor, sampleRate, bundlePath, features);
    auto* processor = LV2StateGuard::takeProcessorMadeOnThisThread();
    if (handle == nullptr)
        return nullptr;

    // The framework refuses hosts without a URID map, so there is one here.
    LV2_URID stringType = 0;
    for (auto* const* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, LV2_URID__map) == 0)
            if (const auto* map = static_cast<const LV2_URID_Map*> ((*f)->data))
                stringType = map->map (map->handle, LV2_ATOM__String);

    const std::lock_guard lock (instancesLock);
    instances.push_back ({ handle, processor, stringType });
    return handle;
}

void cleanup (LV2_Handle handle)
{
    {
        const std::lock_guard lock (instancesLock);
        instances.erase (std::remove_if (instances.begin(), instances.end(), [handle] (const auto& i) { return i.handle == handle; }),
                         instances.end());
    }
    frameworkDescriptor().cleanup (handle);
}

const LV2_State_Interface& frameworkStateInterface()
{
    return *static_cast<const LV2_State_Interface*> (frameworkDescriptor().extension_data (LV2_STATE__interface));
}

// Stands between the framework and the host's retrieve function: a string
// the framework asks for (its only one is the state text) reaches it only
// when the text is whole and sane; otherwise it sees no state at all.
struct CheckedRetrieval
{
    LV2_State_Retrieve_Function retrieve;
    LV2_State_Handle handle;
    LV2_URID stringType;
    juce::Result verdict = juce::Result::ok();

    static const void* call (LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
    {
        auto& self = *static_cast<CheckedRetrieval*> (h);
        const auto* value = self.retrieve (self.handle, key, size, type, flags);
        if (value == nullptr || *type != self.stringType)
            return value;

        self.verdict = HostStateText::check (static_cast<const char*> (value), *size);
        return self.verdict.wasOk() ? value : nullptr;
    }
};

LV2_State_Status restore (LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle stateHandle,
                          uint32_t flags, const LV2_Feature* const* features)
{
    const auto instance = findInstance (handle);
    if (! instance.has_value() || retrieve == nullptr)
        return LV2_STATE_ERR_UNKNOWN;

    CheckedRetrieval checked { retrieve, stateHandle, instance->stringType };
    const auto status = frameworkStateInterface().restore (handle, CheckedRetrieval::call, &checked, flags, features);
    if (checked.verdict.wasOk())
        return status;

    if (instance->processor != nullptr)
        LV2StateGuard::reportRefusedState (*instance->processor, checked.verdict.getErrorMessage());
    return LV2_STATE_ERR_UNKNOWN;
}

LV2_State_Status save (LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle stateHandle,
                       uint32_t flags, const LV2_Feature* const* features)
{
    return frameworkStateInterface().save (handle, store, stateHandle, flags, features);
}

const void* extensionData (const char* uri)
{
    static const LV2_State_Interface checkedState { save, restore };
    if (std::strcmp (uri, LV2_STATE__interface) == 0)
        return &checkedState;
    return frameworkDescriptor().extension_data (uri);
}
} // namespace
} // namespace korvane

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    if (index != 0)
        return nullptr;

    static const LV2_Descriptor descriptor = []
    {
        auto d = korvane::frameworkDescriptor();
        d.instantiate = korvane::instantiate;
        d.cleanup = korvane::cleanup;
        d.extension_data = korvane::extensionData;
        return d;
    }();
    return &descriptor;
}
