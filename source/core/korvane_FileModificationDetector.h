#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace korvane
{
// Detects changes of one file by modification time, size and content hash.
// A fresh detector reports any existing file as changed, and a missing one as not.
class FileModificationDetector
{
public:
    explicit FileModificationDetector (const juce::File& file);

    const juce::File& getFile() const noexcept { return file; }

    // Watches another file; the stored time, size and hash are kept.
    void fileHasBeenRenamed (const juce::File& newFile);

    // Whether the file differs from the stored state. Reads only the file's status
    // unless its modification time changed and its size did not, or the stored
    // state was taken so soon after the file was written that a second write
    // could carry the same time.
    bool hasBeenModified() const;

    // Stores the file's present modification time, size and content hash.
    void updateHash();

    // The same two without reading any content, for a thread that must not
    // wait on a file: a new modification time or size counts as a change, and
    // only time and size are stored.
    bool hasStatusChanged() const;
    void updateStatus();

private:
    juce::File file;
    int64_t modificationTime = 0;
    int64_t hash = 0;
    int64_t size = -1;
    // When the stored state was taken (wall clock, ms).
    mutable int64_t storedAt = 0;
};
} // namespace korvane
