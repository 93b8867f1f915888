/*
 * Gives scripts the note-ons and note-offs of a MIDI file on disk, one track at a time. Both the
 * track count and parse go through load, which reads the file into midiFile on the first call and
 * hands out that same object afterwards. parse then copies the note events of the chosen track
 * into Note values. A failure reaches the script as a binding::ScriptError.
 */
#include "script/korvane_MidiFile.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_BoundedFileReader.h"
#include "script/korvane_File.h"
#include "script/korvane_Names.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvane::scripting::js
{
MidiFile::MidiFile (const v8::FunctionCallbackInfo<v8::Value>& info)
    : path (File::existingFilePath (*this, info.GetIsolate(), info[0]))
{
}

MidiFile::~MidiFile() = default;

std::optional<std::string> MidiFile::getFile() const
{
    const auto file = File::fileAt (path);
    if (! File::isUsable (file))
        return std::nullopt;
    return file.getFileName().toStdString();
}

juce::MidiFile& MidiFile::load()
{
    if (midiFile != nullptr)
        return *midiFile;

    // Set before the read, so a failed read leaves an empty file here: the first call throws,
    // later calls return it with 0 tracks and do not touch the disk again.
    midiFile = std::make_unique<juce::MidiFile>();

    // Read as every file a script names: a regular file, within the limit.
    const auto read = BoundedFileReader::read (File::fileAt (path), BoundedFileReader::dataLimitBytes);
    // The stream refers to read.bytes without copying, so the bytes must outlive it.
    juce::MemoryInputStream stream (read.bytes, false);

    // The file's own events only: no note-offs are made up for unmatched notes.
    if (read.status == BoundedFileReader::Status::read && midiFile->readFrom (stream, false))
    {
        midiFile->convertTimestampTicksToSeconds();
        return *midiFile;
    }

    // Tracks read before the failure are not offered as the file's content.
    midiFile->clear();
    if (read.status == BoundedFileReader::Status::notRegular || read.status == BoundedFileReader::Status::tooLarge)
        throw binding::ScriptError (
            fmt::format ("The file '{}' {}.", path, BoundedFileReader::describe (read.status, BoundedFileReader::dataLimitBytes)));
    throw binding::ScriptError (fmt::format ("The file '{}' cannot be read.", path));
}

int MidiFile::getNumTracks()
{
    return load().getNumTracks();
}

std::vector<Note> MidiFile::parse (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto& file = load();
    const auto index = binding::ifNumber<int> (info.GetIsolate(), info[0]).value_or (0);
    // After an earlier failed read there are 0 tracks, so even index 0 ends here.
    if (index < 0 || index >= file.getNumTracks())
        throw binding::ScriptError (fmt::format ("Track index {} is out-of-range.", index));

    std::vector<Note> notes;
    for (const auto* event : *file.getTrack (index))
    {
        const auto& message = event->message;
        // Shorter messages, such as a program change, have no third byte to read below.
        if (message.getRawDataSize() < 3)
            continue;

        const auto* bytes = message.getRawData();
        const auto kind = bytes[0] & 0xf0;
        // A 0x90 status with velocity 0 counts as a note-off: the bytes 93 3c 00 give channel 4,
        // key 60, velocity 0 and on = false.
        const auto isNoteOn = kind == 0x90 && bytes[2] > 0;
        if (kind != 0x80 && kind != 0x90)
            continue;

        Note note { juce::WeakReference<Context>() };
        note.setChannel ((bytes[0] & 0x0f) + 1);
        note.setKey (std::min<int> (bytes[1], 127));
        note.setVelocity (std::min<int> (bytes[2], 127));
        note.setOn (isNoteOn);
        notes.push_back (note);
    }
    return notes;
}

void MidiFile::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<MidiFile> registration (isolate, type::midifile_t);
    registration.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new MidiFile (info); })
        .method (attribute::file, &MidiFile::getFile)
        .method (attribute::parse, &MidiFile::parse)
        .property (attribute::numTracks, &MidiFile::getNumTracks);
    korvane->Set (binding::toV8String (isolate, type::midifile_t), registration.finish());
}
} // namespace korvane::scripting::js
