#include "core/korvane_FileModificationDetector.h"

#include "core/korvane_FileHelpers.h"

#include <sys/stat.h>

namespace korvane
{
namespace
{
// What one look at the file tells: its modification time (the framework
// reads whole seconds on Linux, which would hide a second save within the same
// second; the file system keeps nanoseconds) and, for a regular file, its size.
struct Status
{
    int64_t time = 0, size = 0;
};

Status presentStatus (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return {};
    return { (int64_t) info.st_mtim.tv_sec * 1000 + (int64_t) info.st_mtim.tv_nsec / 1000000,
             S_ISREG (info.st_mode) ? (int64_t) info.st_size : 0 };
}
} // namespace

FileModificationDetector::FileModificationDetector (const juce::File& f)
    : file (f)
{
}

void FileModificationDetector::fileHasBeenRenamed (const juce::File& newFile)
{
    file = newFile;
}

// The file system stamps writes with a clock that moves in ticks of a few
// milliseconds: two writes within one tick carry the same time. A state taken
// within this long of the file's time may have missed a write; only the
// content tells then.
constexpr int64_t sameTimeWindowMs = 100;

bool FileModificationDetector::hasBeenModified() const
{
    const auto present = presentStatus (file);
    const auto mayHideAWrite = storedAt != 0 && storedAt - modificationTime < sameTimeWindowMs;
    if (present.time == modificationTime && ! mayHideAWrite)
        return false;

    if (present.size != size)
        return true;

    if (FileHelpers::calculateFileHashCode (file) != hash)
        return true;

    // The same content: once the file's time lies well in the past, its time
    // alone tells again.
    if (present.time == modificationTime)
        storedAt = juce::Time::currentTimeMillis();
    return false;
}

bool FileModificationDetector::hasStatusChanged() const
{
    // As for the content: a file that is missing and was never there is no change.
    const auto present = presentStatus (file);
    if (present.time == 0 && modificationTime == 0)
        return false;
    return present.time != modificationTime || present.size != size;
}

void FileModificationDetector::updateStatus()
{
    const auto present = presentStatus (file);
    modificationTime = present.time;
    size = present.size;
}

void FileModificationDetector::updateHash()
{
    storedAt = juce::Time::currentTimeMillis();
    updateStatus();
    hash = FileHelpers::calculateFileHashCode (file);
}
} // namespace korvane
