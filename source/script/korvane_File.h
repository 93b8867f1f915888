#pragma once

#include "script/korvane_ObjectBase.h"

#include <v8.h>

#include <optional>
#include <string>

namespace korvane::scripting::js
{
// A file beside the main script, read as text or as bytes. Every load reads the
// file again.
class File : public ObjectBase
{
public:
    // Script constructor: the path, resolved against the main script's folder.
    explicit File (const v8::FunctionCallbackInfo<v8::Value>& info);

    // The empty string when the file cannot be read. A file that is no longer
    // a regular file, or is larger than BoundedFileReader::dataLimitBytes, is
    // refused with an error, as is a load in a callback whose time ran out.
    std::string loadFileAsString() const;
    // A new ArrayBuffer holding a copy of the bytes; empty when the file cannot
    // be read; refused as above.
    v8::Local<v8::Value> loadFileAsData() const;

    const std::string& getPath() const noexcept { return path; }

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

    //==============================================================================
    // Shared by the script classes that name files.

    // The file a script path names, resolved by the owner's context; empty when
    // the value is no string or the context is gone.
    static std::optional<juce::File> resolve (const ObjectBase& owner, v8::Isolate* isolate, v8::Local<v8::Value> path);

    // The resolved full path of an existing file that is not a folder, or the
    // error "File at path '{}' does not exist." / "File path undefined.".
    static std::string existingFilePath (const ObjectBase& owner, v8::Isolate* isolate, v8::Local<v8::Value> path);

    // A path names a usable file when it is not empty and names a file, not a
    // folder.
    static bool isUsable (const juce::File& file);
    static juce::File fileAt (const std::string& fullPath);

    static binding::ScriptError missingFileError (const std::string& fullPath);
    static binding::ScriptError undefinedPathError();

private:
    juce::MemoryBlock load() const;

    std::string path;
};
} // namespace korvane::scripting::js
