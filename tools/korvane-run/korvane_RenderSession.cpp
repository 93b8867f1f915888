/*
 * Drives a plug-in processor block by block without a host. The constructor prepares it and hooks
 * in a play head, a listener and an output tap; start() installs a project and renders until its
 * unit graph is in place; render() then advances the counted position. Both go through
 * renderBlock(), which processes one block, gathers output when asked and waits for the script
 * work that block set off, as told by the listener's flags. The first failure is kept and makes
 * render() return nothing from then on. The static parsers turn text into the events and edits
 * that render() takes.
 */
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

    // Once set, both flags stay set until renderBlock() swaps them back to false, so an outcome
    // tells what happened since the one before it.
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
        // A fresh PositionInfo is not playing and has no time or beat position, so the script sees
        // tempo and time signature but no moving transport.
        PositionInfo info;
        info.setBpm (tempo);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }

    const double tempo;
};

namespace
{
// Two digits per byte, high half first: the bytes 0x90 0x3c 0x64 become "903c64". A size of 0
// gives an empty text.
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
    // The unit graph's messages are plain MIDI, so they must not go through the script message
    // decoder.
    if (fromUnitGraph)
        return fmt::format ("@{} midi {}", sample, hex (message.getRawData(), message.getRawDataSize()));

    juce::MidiMessage carried;
    ScriptMidiMessage::Data data;
    // A script message that does not decode is still reported, with its raw bytes and "-" in place
    // of the unit, so nothing sent disappears from the output.
    if (! ScriptMidiMessage::decode (message, carried, data))
        return fmt::format ("@{} - {}", sample, hex (message.getRawData(), message.getRawDataSize()));

    auto text = fmt::format ("@{} {} {}", sample, data.getSourceId(), hex (carried.getRawData(), carried.getRawDataSize()));
    for (const auto& [key, value] : data.getValues())
    {
        text += " " + key + "=";
        // The last branch takes the value as a string, and std::get throws for anything else, so
        // another value type needs a branch of its own.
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

namespace
{
std::string hexByte (juce::uint8 byte)
{
    return hex (&byte, 1);
}

// What is wrong with the bytes as one whole MIDI message, or nothing: a status
// byte, then data bytes below 80, as many as the status takes (a system
// exclusive message runs to its f7).
std::string midiMessageFault (const std::vector<juce::uint8>& bytes)
{
    // Needs at least one byte; parseInputEvent() has refused empty digits by then.
    const auto status = bytes[0];
    if (status < 0x80)
        return fmt::format ("the first byte, {}, is no status byte (80 to ff)", hexByte (status));

    // Undefined system messages, and an end of exclusive without its start.
    if (status == 0xf4 || status == 0xf5 || status == 0xf7 || status == 0xf9 || status == 0xfd)
        return fmt::format ("status {} starts no MIDI message", hexByte (status));

    // The last byte of a system exclusive message is left to the f7 test below, as the data test
    // would refuse it. For a lone f0 the loop has nothing to check, and the size test there
    // reports the missing end.
    const auto lastData = status == 0xf0 ? bytes.size() - 1 : bytes.size();
    for (size_t i = 1; i < lastData; ++i)
        if (bytes[i] >= 0x80)
            return fmt::format ("byte {}, {}, is no data byte (00 to 7f)", i + 1, hexByte (bytes[i]));

    if (status == 0xf0)
        return bytes.size() >= 2 && bytes.back() == 0xf7 ? std::string() : "a system exclusive message ends with f7";

    // Only fixed-length messages get here, since the first byte does not tell how long a system
    // exclusive message is. For example 903c gives "status 90 takes 3 bytes, not 2".
    const auto length = (size_t) juce::MidiMessage::getMessageLengthFromFirstByte (status);
    if (bytes.size() != length)
        return fmt::format ("status {} takes {} byte{}, not {}", hexByte (status), length, length == 1 ? "" : "s", bytes.size());
    return {};
}
} // namespace

// The event is filled in along the way, so its contents count only when the result is true.
bool RenderSession::parseInputEvent (const std::string& text, InputEvent& event, std::string* error)
{
    const auto fail = [&] (const std::string& why) {
        if (error != nullptr)
            *error = fmt::format ("--event {}: {}", text, why);
        return false;
    };

    const auto colon = text.find (':');
    if (colon == std::string::npos || colon == 0)
        return fail ("not SAMPLE:HEX");

    char* end = nullptr;
    // strtoll skips leading blanks and takes a sign, hence the test that the text starts with a
    // digit. It must also stop exactly at the colon: "12x:903c64" stops at the x and is refused.
    event.sample = std::strtoll (text.c_str(), &end, 10);
    if (end != text.c_str() + colon || text[0] < '0' || text[0] > '9')
        return fail ("the sample is no whole number of 0 or more");

    const auto digits = text.substr (colon + 1);
    if (digits.empty() || digits.size() % 2 != 0 || digits.find_first_not_of ("0123456789abcdefABCDEF") != std::string::npos)
        return fail ("the message is not pairs of hexadecimal digits");

    std::vector<juce::uint8> bytes;
    // stoi cannot throw here, because the text is known to be complete pairs of hexadecimal
    // digits.
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back ((juce::uint8) std::stoi (digits.substr (i, 2), nullptr, 16));

    if (const auto fault = midiMessageFault (bytes); ! fault.empty())
        return fail (fault);

    event.message = juce::MidiMessage (bytes.data(), (int) bytes.size());
    return true;
}

bool RenderSession::parseEdit (const std::string& text, const juce::File& folder, Edit& edit)
{
    // Splits at the first colon, so a file name may hold more of them: "1000:a:b" is sample 1000
    // and file "a:b". An empty sample or file name is refused.
    const auto colon = text.find (':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;

    char* end = nullptr;
    edit.sample = std::strtoll (text.c_str(), &end, 10);
    if (end != text.c_str() + colon || edit.sample < 0)
        return false;

    // getChildFile() takes an absolute path as it is, so the folder matters for relative names
    // only.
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
    // The processor keeps the bare pointer, so the destructor has to take it back before the play
    // head goes.
    processor.setPlayHead (playHead.get());
    processor.setRateAndBufferSizeDetails (settings.sampleRate, settings.blockSize);
    processor.prepareToPlay (settings.sampleRate, settings.blockSize);

    // Remembered so that the destructor can tell whether the processor still has the script
    // processor that was hooked.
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

    // Sized for the largest block up front; renderBlock() then shrinks and regrows the buffers
    // without allocating.
    buffer.setSize (juce::jmax (2, processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()), settings.blockSize);
    stereo.setSize (2, settings.blockSize);
    midi.ensureSize (8192);
}

RenderSession::~RenderSession()
{
    // Lets work still under way end, within the limit, before the hooks it may call are removed.
    processor.waitUntilScriptChangeDone (settings.waitLimitMs);
    processor.getContext().waitUntilIdle (settings.waitLimitMs);

    // The pointer is compared before it is used: if the processor has another main script
    // processor by now, the old one may be gone. The tap captures this session, so it must not
    // outlive it.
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

// An empty File means that no script is played, which start() relies on to refuse a project.
juce::File RenderSession::getPlayedScript() const
{
    auto* script = processor.getMainScriptProcessor();
    return script != nullptr ? script->getFile() : juce::File();
}

// The caller fills `midi` beforehand, and processBlock() replaces its contents with what the
// processor sends. `position` must still be the block's start, since render() advances it only
// afterwards.
RenderSession::BlockOutcome RenderSession::renderBlock (int numSamples, std::vector<OutputEvent>* output)
{
    // The resize keeps the memory but not meaningful contents, hence the clear.
    buffer.setSize (buffer.getNumChannels(), numSamples, false, false, true);
    buffer.clear();
    scriptOutput.clear();
    scriptOutputPositions.clear();

    {
        // Held around the block alone, so the waits further down run without the lock.
        const juce::ScopedLock sl (processor.getCallbackLock());
        collectingOutput = output != nullptr;
        processor.processBlock (buffer, midi);
        collectingOutput = false;
    }

    if (output != nullptr)
    {
        // Offsets within the block become absolute: offset 10 in a block that starts at 1024 is
        // sample 1034. The script's messages come before the unit graph's, so a block's output is
        // not sorted by sample across the two.
        for (size_t i = 0; i < scriptOutput.size(); ++i)
            output->push_back ({ position + scriptOutputPositions[i], scriptOutput[i] });
        for (const auto metadata : midi)
            output->push_back ({ position + metadata.samplePosition, metadata.getMessage(), true });

        // Cleared first so that a processor with one output channel leaves the second one silent.
        stereo.setSize (2, numSamples, false, false, true);
        stereo.clear();
        for (int channel = 0; channel < juce::jmin (2, processor.getTotalNumOutputChannels()); ++channel)
            stereo.copyFrom (channel, 0, buffer, channel, 0, numSamples);
        if (audioSink)
            audioSink (stereo, numSamples);
    }

    // What a block set going ends before the next block, whatever the machine's
    // speed: the run, then the job that builds its unit graph. A wait that runs
    // out ends the session: what it would render next is not what a host plays.
    BlockOutcome outcome { std::exchange (listener->runStarted, false), std::exchange (listener->runHandedOver, false) };
    // The run is waited for first, because the hand-over follows from it; when that wait runs out,
    // the second is skipped.
    if (outcome.runStarted && ! processor.getContext().waitUntilIdle (settings.waitLimitMs))
        fail (Failure::waitRanOut, "the script's run did not end within " + juce::String (settings.waitLimitMs / 1000.0) + " s");
    else if (outcome.runHandedOver && ! processor.waitUntilScriptChangeDone (settings.waitLimitMs))
        fail (Failure::waitRanOut, "the unit graph of the script's run was not built within " + juce::String (settings.waitLimitMs / 1000.0) + " s");
    return outcome;
}

void RenderSession::fail (Failure kind, const juce::String& message)
{
    // The first failure is the cause, so later ones must not replace it.
    if (failure != Failure::none)
        return;
    failure = kind;
    failureMessage = message;
}

bool RenderSession::start (const juce::File& file)
{
    std::unique_ptr<Project> project;
    if (file.hasFileExtension (".korvaneproj"))
    {
        project = std::make_unique<Project> (file);
        if (const auto loaded = project->loadDocument (file); loaded.failed())
        {
            fail (Failure::projectNotLoaded, loaded.getErrorMessage());
            return false;
        }
    }
    else
    {
        // A lone script gets an unsaved project of its own. If the file cannot be added, the
        // result is false with no failure recorded.
        project = Project::create ("Untitled", juce::File());
        if (! project->getMainGroup().addFileAtIndex (file, 0, true))
            return false;
    }
    processor.setProject (std::move (project));
    if (getPlayedScript() == juce::File())
    {
        fail (Failure::nothingToPlay, file.getFullPathName() + " has no main target to play");
        return false;
    }

    // The first file check runs the script; the block after the run hands it
    // over and the one after that plays its unit graph.
    for (;;)
    {
        // The block before left the processor's output in `midi`, which would otherwise be fed
        // back as input.
        midi.clear();
        const auto outcome = renderBlock (settings.blockSize, nullptr);
        if (failure != Failure::none)
            return false;

        // A block that only started a run goes round again. None of these blocks moves `position`,
        // so render() begins counting at 0.
        if (outcome.runHandedOver)
        {
            midi.clear();
            renderBlock (settings.blockSize, nullptr);
            return failure == Failure::none;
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
    if (failure != Failure::none)
        return {};

    auto sorted = events;
    // Stable, so messages at the same sample keep the order they were given in, such as a note-off
    // before a note-on.
    std::stable_sort (sorted.begin(), sorted.end(), [] (const InputEvent& a, const InputEvent& b) { return a.sample < b.sample; });
    auto next = sorted.begin();

    auto sortedEdits = edits;
    std::stable_sort (sortedEdits.begin(), sortedEdits.end(), [] (const Edit& a, const Edit& b) { return a.sample < b.sample; });
    auto nextEdit = sortedEdits.begin();

    std::vector<OutputEvent> output;
    // Counted from the current position, so a second call carries on where the first ended.
    const auto end = position + numSamples;
    int pendingLength = 0;

    while (position < end)
    {
        // A host never exceeds the block size it prepared the processor for.
        if (pendingLength <= 0)
            pendingLength = nextBlockSize ? juce::jmax (1, nextBlockSize()) : settings.blockSize;
        // A requested length beyond the prepared size is split: 1200 with a block size of 512
        // gives 512, 512 and 176. The end of the render cuts the last block short.
        const auto blockLength = (int) std::min<int64_t> ({ (int64_t) pendingLength, (int64_t) settings.blockSize, end - position });
        pendingLength -= blockLength;

        // An edit placed before the current position is still made, ahead of the first block; one
        // at or past the end is not made by this call.
        for (; nextEdit != sortedEdits.end() && nextEdit->sample < position + blockLength; ++nextEdit)
        {
            if (! nextEdit->file.copyFileTo (getPlayedScript()))
            {
                fail (Failure::editNotMade, "cannot copy " + nextEdit->file.getFullPathName() + " over " + getPlayedScript().getFullPathName());
                return output;
            }
        }

        midi.clear();
        // An event at 1100 in a block from 1024 gets offset 76. Unlike edits, events before the
        // current position are dropped, as they have no place in the block.
        for (; next != sorted.end() && next->sample < position + blockLength; ++next)
            if (next->sample >= position)
                midi.addEvent (next->message, (int) (next->sample - position));

        renderBlock (blockLength, &output);
        // The block that met a failure still counts, and its output is returned with the rest.
        position += blockLength;
        if (failure != Failure::none)
            break;
    }

    return output;
}
} // namespace korvane
