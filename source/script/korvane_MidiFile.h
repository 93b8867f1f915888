#pragma once

#include "script/korvane_MidiMessage.h"

#include <v8.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::scripting::js
{
// The notes of the tracks of a standard MIDI file. The file is read once, on
// the first "numTracks" or "parse", and kept in memory.
class MidiFile : public ObjectBase
{
public:
    // Script constructor: the path, resolved against the main script's folder.
    explicit MidiFile (const v8::FunctionCallbackInfo<v8::Value>& info);
    ~MidiFile() override;

    // The file name with its extension when the file exists, otherwise empty.
    std::optional<std::string> getFile() const;

    // 0 when the file could not be read.
    int getNumTracks();

    // The note-ons and note-offs of one track (the first argument, 0 when it is
    // no number) in their stored order, without time information.
    std::vector<Note> parse (const v8::FunctionCallbackInfo<v8::Value>& info);

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    // Reads the file on first need. A failed read throws "The file '{}' cannot be
    // read." once and leaves no tracks.
    juce::MidiFile& load();

    std::string path;
    std::unique_ptr<juce::MidiFile> midiFile;
};
} // namespace korvane::scripting::js
