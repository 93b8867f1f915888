#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>
#include <string>

namespace korvane::scripting::js
{
// Reads the files scripts name (the main script, its imports, `File` loads) so
// that no read blocks or runs without end: only regular files are read (a
// device, a FIFO or a folder is refused before it is opened), never more than a
// limit, and in pieces, so a caller whose deadline passed can stop between them.
class BoundedFileReader
{
public:
    // No script comes near this; compiling one this large already takes seconds.
    static constexpr size_t scriptLimitBytes = (size_t) 8 * 1024 * 1024;
    // What `File` loads may hold: text or bytes for a script, not a sound.
    static constexpr size_t dataLimitBytes = (size_t) 64 * 1024 * 1024;

    enum class Status
    {
        read,
        missing,    // nothing there
        notRegular, // a folder, device, FIFO or socket
        tooLarge,
        unreadable, // could not be opened or read
        stopped,    // `shouldStop` said so between two pieces
    };

    struct Result
    {
        Status status = Status::missing;
        juce::MemoryBlock bytes;
    };

    // Reads the whole file. `shouldStop` (may be null) is asked before every piece.
    static Result read (const juce::File& file, size_t limitBytes, bool (*shouldStop) (const void*) = nullptr,
                        const void* stopState = nullptr);

    // The bytes as UTF-8 text, the way the framework reads text files (a
    // byte-order mark chooses UTF-16), or nothing when they are not text: they
    // hold a NUL character, which would silently end the text there.
    static std::optional<std::string> asText (const juce::MemoryBlock& bytes);

    // "is not a regular file", "is larger than 8 MB" and so on, for messages
    // that name the file first; empty for `read`.
    static std::string describe (Status status, size_t limitBytes);
};
} // namespace korvane::scripting::js
