#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace korvane
{
// Path tests and file writing shared by the project model and the script engine.
namespace FileHelpers
{
// Content hash: h = h * 65599 + byte over the unsigned bytes, wrapping at 2^64,
// starting at 0. Reads the stream to its end in blocks of 4096 bytes.
int64_t calculateStreamHashCode (juce::InputStream& input);

// The content hash of a whole file; 0 when it is no regular file or cannot be
// opened for reading (nothing else is opened).
int64_t calculateFileHashCode (const juce::File& file);

// Writes the bytes unless the file already holds exactly these bytes (same size
// and same content hash), so an unchanged file keeps its modification time.
bool overwriteFileWithNewDataIfDifferent (const juce::File& file, const void* data, size_t numBytes);

// The file a path finally names once every symbolic link on it is followed, so
// that a file replaced through a temporary file stays where its links point.
juce::File resolveSymbolicLinks (const juce::File& file);

// Replaces the file's content with what write() puts into a temporary file
// beside the file's real target; a symbolic link stays a link, and the file
// keeps its permission bits. Zero bytes leave an empty file. False when the temporary file cannot be written or moved.
bool replaceFileContent (const juce::File& file, const std::function<bool (juce::OutputStream&)>& write);

// Whether the folder directly holds a file that is not hidden.
bool containsAnyNonHiddenFiles (const juce::File& folder);

// Whether a path is taken as absolute: it starts with "/", "~" or "$", with a
// letter followed by ":", or with "smb:" in any case. Nothing is looked up on disk.
bool isAbsolutePath (const juce::String& path);
} // namespace FileHelpers
} // namespace korvane
