#include "korvane_RenderSession.h"

#include "graph/korvane_SamplerProcessorUnit.h"
#include "processors/korvane_ScriptMidiMessage.h"
#include "script/korvane_Context.h"
#include "script/korvane_Graph.h"
#include "script/korvane_Sampler.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvane
{
class RenderSession::Listener : public ScriptAudioProcessorListener
{
public:
    // Both arrive on the thread that renders, which is the session's own.
    void scriptWillChange (ScriptAudioProcessor*) override { runStarted = true; }
    void scriptDidChange (ScriptAudioProcessor*, const std::function<void()>&) override { runHandedOver = true; }

    bool runStarted = false;
    bool runHandedOver = false;
};

// A stopped transport at the session's tempo in 4/4, as the runner has always played.
class RenderSession::PlayHead : public juce::AudioPlayHead
{
public:
    explicit PlayHead (double bpm) : tempo (bpm) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (tempo);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }

    const double tempo;
};

namespace
{
std::string hex (const juce::uint8* bytes, int size)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < size; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}
} // namespace

std::string RenderSession::OutputEvent::line() const
{
    if (fromUnitGraph)
        return fmt::format ("@{} midi {}", sample, hex (message.getRawData(), message.getRawDataSize()));

    juce::MidiMessage carried;
    ScriptMidiMessage::Data data;
    if (! ScriptMidiMessage::decode (message, carried, data))
        return fmt::format ("@{} - {}", sample, hex (message.getRawData(), message.getRawDataSize()));

    auto text = fmt::format ("@{} {} {}", sample, data.getSourceId(), hex (carried.getRawData(), carried.getRawDataSize()));
    for (const auto& [key, value] : data.getValues())
    {
        text += " " + key + "=";
        if (auto* flag = std::get_if<bool> (&value))
            text += *flag ? "true" : "false";
        else if (auto* integer = std::get_if<std::int64_t> (&value))
            text += std::to_string (*integer);
        else if (auto* number = std::get_if<float> (&value))
            text += fmt::format ("{}", *number);
        else
            text += std::get<std::string> (value);
    }
    return text;
}

bool RenderSession::parseInputEvent (const std::string& text, InputEvent& event)
{
    const auto colon = text.find (':');
    if (colon == std::string::npos || colon == 0)
        return false;

    char* end = nullptr;
    event.sample = std::strtoll (text.c_str(), &end, 10);
    if (end != text.c_str() + colon || event.sample < 0)
        return false;

    const auto digits = text.substr (colon + 1);
    if (digits.empty() || digits.size() % 2 != 0 || digits.find_first_not_of ("0123456789abcdefABCDEF") != std::string::npos)
        return false;

    std::vector<juce::uint8> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back ((juce::uint8) std::stoi (digits.substr (i, 2), nullptr, 16));

    event.message = juce::MidiMessage (bytes.data(), (int) bytes.size());
    return true;
}

bool RenderSession::parseEdit (const std::string& text, const juce::File& folder, Edit& edit)
{
    const auto colon = text.find (':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;

    char* end = nullptr;
    edit.sample = std::strtoll (text.c_str(), &end, 10);
    if (end != text.c_str() + colon || edit.sample < 0)
        return false;

    edit.file = folder.getChildFile (juce::String::fromUTF8 (text.c_str() + colon + 1));
    return true;
}

RenderSession::RenderSession (PluginProcessor& p, Settings s)
    : processor (p),
      settings (s),
      playHead (std::make_unique<PlayHead> (s.bpm)),
      listener (std::make_unique<Listener>())
{
    // A render waits for what it needs, disk reads included: it has no gaps.
    processor.setNonRealtime (true);
    processor.setPlayHead (playHead.get());
    processor.setRateAndBufferSizeDetails (settings.sampleRate, settings.blockSize);
    processor.prepareToPlay (settings.sampleRate, settings.blockSize);

    listenedTo = processor.getMainScriptProcessor();
    listenedTo->addListener (listener.get());
    // Collects only for the block renderBlock renders: a caller that runs the
    // processor itself (a benchmark) gets nothing piled up.
    listenedTo->outputTap = [this] (const juce::MidiBuffer& output) {
        if (! collectingOutput)
            return;

        for (const auto metadata : output)
        {
            scriptOutput.push_back (metadata.getMessage());
            scriptOutputPositions.push_back (metadata.samplePosition);
        }
    };

    buffer.setSize (juce::jmax (2, processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()), settings.blockSize);
    stereo.setSize (2, settings.blockSize);
    midi.ensureSize (8192);
}

RenderSession::~RenderSession()
{
    processor.waitUntilScriptChangeDone (120000);
    processor.getContext().waitUntilIdle (120000);

    if (processor.getMainScriptProcessor() == listenedTo && listenedTo != nullptr)
    {
        listenedTo->removeListener (listener.get());
        listenedTo->outputTap = nullptr;
    }
    processor.setPlayHead (nullptr);
    processor.setNonRealtime (false);
}

ProcessorUnitGraph* RenderSession::getUnitGraph() noexcept
{
    return processor.unitGraphNode != nullptr ? dynamic_cast<ProcessorUnitGraph*> (processor.unitGraphNode->getProcessor())
                                              : nullptr;
}

juce::File RenderSession::getPlayedScript() const
{
    auto* script = processor.getMainScriptProcessor();
    return script != nullptr ? script->getFile() : juce::File();
}

RenderSession::BlockOutcome RenderSession::renderBlock (int numSamples, std::vector<OutputEvent>* output)
{
    buffer.setSize (buffer.getNumChannels(), numSamples, false, false, true);
    buffer.clear();
    scriptOutput.clear();
    scriptOutputPositions.clear();

    {
        const juce::ScopedLock sl (processor.getCallbackLock());
        collectingOutput = output != nullptr;
        processor.processBlock (buffer, midi);
        collectingOutput = false;
    }

    if (output != nullptr)
    {
        for (size_t i = 0; i < scriptOutput.size(); ++i)
            output->push_back ({ position + scriptOutputPositions[i], scriptOutput[i] });
        for (const auto metadata : midi)
            output->push_back ({ position + metadata.samplePosition, metadata.getMessage(), true });

        stereo.setSize (2, numSamples, false, false, true);
        stereo.clear();
        for (int channel = 0; channel < juce::jmin (2, processor.getTotalNumOutputChannels()); ++channel)
            stereo.copyFrom (channel, 0, buffer, channel, 0, numSamples);
        if (audioSink)
            audioSink (stereo, numSamples);
    }

    // What a block set going ends before the next block, whatever the machine's
    // speed: the run, then the job that builds its unit graph.
    BlockOutcome outcome { std::exchange (listener->runStarted, false), std::exchange (listener->runHandedOver, false) };
    if (outcome.runStarted)
        processor.getContext().waitUntilIdle (120000);
    if (outcome.runHandedOver)
        processor.waitUntilScriptChangeDone (120000);
    return outcome;
}

bool RenderSession::start (const juce::File& file)
{
    std::unique_ptr<Project> project;
    if (file.hasFileExtension (".korvaneproj"))
    {
        project = std::make_unique<Project> (file);
        if (project->loadDocument (file).failed())
            return false;
    }
    else
    {
        project = Project::create ("Untitled", juce::File());
        if (! project->getMainGroup().addFileAtIndex (file, 0, true))
            return false;
    }
    processor.setProject (std::move (project));
    if (getPlayedScript() == juce::File())
        return false;

    // The first file check runs the script; the block after the run hands it
    // over and the one after that plays its unit graph.
    for (;;)
    {
        midi.clear();
        const auto outcome = renderBlock (settings.blockSize, nullptr);

        if (outcome.runHandedOver)
        {
            midi.clear();
            renderBlock (settings.blockSize, nullptr);
            return true;
        }

        // Either no run began, or the one that began ended without success.
        if (! outcome.runStarted)
            return false;
    }
}

std::vector<RenderSession::OutputEvent> RenderSession::render (int64_t numSamples, const std::vector<InputEvent>& events,
                                                               const std::function<int()>& nextBlockSize,
                                                               const std::vector<Edit>& edits)
{
    auto sorted = events;
    std::stable_sort (sorted.begin(), sorted.end(), [] (const InputEvent& a, const InputEvent& b) { return a.sample < b.sample; });
    auto next = sorted.begin();

    auto sortedEdits = edits;
    std::stable_sort (sortedEdits.begin(), sortedEdits.end(), [] (const Edit& a, const Edit& b) { return a.sample < b.sample; });
    auto nextEdit = sortedEdits.begin();

    std::vector<OutputEvent> output;
    const auto end = position + numSamples;
    int pendingLength = 0;

    while (position < end)
    {
        // A host never exceeds the block size it prepared the processor for.
        if (pendingLength <= 0)
            pendingLength = nextBlockSize ? juce::jmax (1, nextBlockSize()) : settings.blockSize;
        const auto blockLength = (int) std::min<int64_t> ({ (int64_t) pendingLength, (int64_t) settings.blockSize, end - position });
        pendingLength -= blockLength;

        for (; nextEdit != sortedEdits.end() && nextEdit->sample < position + blockLength; ++nextEdit)
            nextEdit->file.copyFileTo (getPlayedScript());

        midi.clear();
        for (; next != sorted.end() && next->sample < position + blockLength; ++next)
            if (next->sample >= position)
                midi.addEvent (next->message, (int) (next->sample - position));

        renderBlock (blockLength, &output);
        position += blockLength;
    }

    return output;
}
} // namespace korvane
