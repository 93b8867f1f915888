/*
 * Gives scripts an object that stands for one existing file and reads it on demand. Construction
 * turns the script's argument into a full path through the owning Context and throws when no file
 * is there, so a constructed object holds a path that existed at that moment. Only the path is
 * kept: both loaders go through load(), which reads the disk anew on each call. Failures leave as
 * binding::ScriptError.
 */
#include "script/korvane_File.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_BoundedFileReader.h"
#include "script/korvane_Context.h"
#include "script/korvane_Names.h"

#include <fmt/format.h>

namespace korvane::scripting::js
{
// The base is constructed before `path`, so existingFilePath can already ask `*this` for its
// context. If it throws, no File comes into being.
File::File (const v8::FunctionCallbackInfo<v8::Value>& info)
    : path (existingFilePath (*this, info.GetIsolate(), info[0]))
{
}

namespace
{
// Stops a load in a callback whose deadline passed: the engine's stop does not
// reach native code.
bool callbackExpired (const void* state)
{
    // `state` is the Context that load() passed along; without one, no deadline applies.
    const auto* context = static_cast<const Context*> (state);
    return context != nullptr && context->executionProcess->hasExpired();
}
} // namespace

juce::MemoryBlock File::load() const
{
    const auto* context = getContext();
    auto read = BoundedFileReader::read (fileAt (path), BoundedFileReader::dataLimitBytes, &callbackExpired, context);
    switch (read.status)
    {
        // `bytes` is a member of a local, which a plain return would copy, so the move spares
        // duplicating the whole file.
        case BoundedFileReader::Status::read: return std::move (read.bytes);
        // As before the limits: a file gone since the constructor reads as empty.
        case BoundedFileReader::Status::missing:
        case BoundedFileReader::Status::unreadable: return {};
        // These leave the switch for the throw below, so a refused or stopped read is never
        // mistaken for an empty file.
        case BoundedFileReader::Status::notRegular:
        case BoundedFileReader::Status::tooLarge:
        case BoundedFileReader::Status::stopped: break;
    }
    throw binding::ScriptError (fmt::format ("File at path '{}' {}.", path,
                                             BoundedFileReader::describe (read.status, BoundedFileReader::dataLimitBytes)));
}

std::string File::loadFileAsString() const
{
    const auto bytes = load();
    // JUCE looks for a byte order mark: data starting with FF FE is decoded as UTF-16, and the
    // result is UTF-8 either way.
    return juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize()).toStdString();
}

v8::Local<v8::Value> File::loadFileAsData() const
{
    auto* isolate = v8::Isolate::GetCurrent();
    const auto bytes = load();
    return binding::newArrayBuffer (isolate, bytes.getData(), bytes.getSize());
}

void File::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<File> registration (isolate, type::file_t);
    registration.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new File (info); })
        .method (attribute::loadFileAsString, &File::loadFileAsString)
        .method (attribute::loadFileAsData, &File::loadFileAsData);
    korvane->Set (binding::toV8String (isolate, type::file_t), registration.finish());
}

//==============================================================================
std::optional<juce::File> File::resolve (const ObjectBase& owner, v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    auto* context = owner.getContext();
    // Nothing is coerced to text: the number 42 gives no file, which existingFilePath reports as
    // an undefined path.
    if (context == nullptr || value.IsEmpty() || ! value->IsString())
        return std::nullopt;

    return context->resolveFile (binding::fromJS<juce::String> (isolate, value));
}

std::string File::existingFilePath (const ObjectBase& owner, v8::Isolate* isolate, v8::Local<v8::Value> value)
{
    const auto file = resolve (owner, isolate, value);
    if (! file.has_value())
        throw undefinedPathError();

    const auto fullPath = file->getFullPathName().toStdString();
    // A folder fails this test too, and gets the same "does not exist" message.
    if (! isUsable (*file))
        throw missingFileError (fullPath);
    return fullPath;
}

bool File::isUsable (const juce::File& file)
{
    return file.getFullPathName().isNotEmpty() && file.existsAsFile();
}

juce::File File::fileAt (const std::string& fullPath)
{
    // The path was already made absolute by existingFilePath, so it needs no second parse;
    // fromUTF8 reverses the toStdString made there.
    return juce::File::createFileWithoutCheckingPath (juce::String::fromUTF8 (fullPath.c_str()));
}

binding::ScriptError File::missingFileError (const std::string& fullPath)
{
    return binding::ScriptError (fmt::format ("File at path '{}' does not exist.", fullPath));
}

binding::ScriptError File::undefinedPathError()
{
    return binding::ScriptError ("File path undefined.");
}
} // namespace korvane::scripting::js
