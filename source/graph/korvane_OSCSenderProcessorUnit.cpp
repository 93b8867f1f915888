#include "graph/korvane_OSCSenderProcessorUnit.h"

#include "core/korvane_PluginProcessor.h"
#include "graph/korvane_RealTime.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "script/korvane_Context.h"
#include "script/korvane_OSCSender.h"

namespace korvane
{
namespace
{
constexpr const char* oscMessageIdKey = "OSCMessageIDKey";
} // namespace

OSCSenderProcessorUnit::OSCSenderProcessorUnit (std::uint32_t id, const juce::String& unitName,
                                                scripting::js::OSCSender* scriptUnit)
    : ProcessorUnit (id, unitName)
{
    if (scriptUnit != nullptr)
    {
        scriptUnitPresent = scriptUnit->getPresence();
        context = scriptUnit->getContextReference();
        sender = shared->sender (juce::String::fromUTF8 (scriptUnit->getHostname().c_str()), scriptUnit->getPort());
    }
}

OSCSenderProcessorUnit::~OSCSenderProcessorUnit() = default;

void OSCSenderProcessorUnit::processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    audio.clear();

    if (scriptUnitPresent == nullptr || ! scriptUnitPresent->load())
        return;

    auto* owner = context.get();
    if (owner == nullptr || sender == nullptr)
        return;

    auto* store = owner->processor.getOSCProcessor();
    if (store == nullptr)
        return;

    ScriptMidiMessage::forEachFor (midi, unitId, [&] (const ScriptMidiMessage::Event& event) {
        if (const auto messageId = event.get<std::int64_t> (oscMessageIdKey))
            // Taken in place: the store's release pass frees it off the audio thread.
            if (const auto* message = store->takeOscMessageInPlace ({ unitId, *messageId }))
            {
                // The unit sends its step's message in the step's block, as
                // designed: the socket's send is the one system call it makes.
                const RealTimeChecksOff sending;
                sender->send (*message);
            }
    });
}
} // namespace korvane
