#include "core/korvane_FileModificationDetector.h"

#include "core/korvane_FileHelpers.h"

#include <sys/stat.h>

namespace korvane
{
namespace
{
// The framework reads whole seconds on Linux, which would hide a second save
// within the same second; the file system keeps nanoseconds.
int64_t presentModificationTime (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return 0;
    return (int64_t) info.st_mtim.tv_sec * 1000 + (int64_t) info.st_mtim.tv_nsec / 1000000;
}

int64_t presentSize (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return 0;
    return (int64_t) info.st_size;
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
    const auto present = presentModificationTime (file);
    const auto mayHideAWrite = storedAt != 0 && storedAt - modificationTime < sameTimeWindowMs;
    if (present == modificationTime && ! mayHideAWrite)
        return false;

    if (presentSize (file) != size)
        return true;

    if (FileHelpers::calculateFileHashCode (file) != hash)
        return true;

    // The same content: once the file's time lies well in the past, its time
    // alone tells again.
    if (present == modificationTime)
        storedAt = juce::Time::currentTimeMillis();
    return false;
}

bool FileModificationDetector::hasStatusChanged() const
{
    // As for the content: a file that is missing and was never there is no change.
    const auto present = presentModificationTime (file);
    if (present == 0 && modificationTime == 0)
        return false;
    return present != modificationTime || presentSize (file) != size;
}

void FileModificationDetector::updateStatus()
{
    modificationTime = presentModificationTime (file);
    size = presentSize (file);
}

void FileModificationDetector::updateHash()
{
    storedAt = juce::Time::currentTimeMillis();
    modificationTime = presentModificationTime (file);
    size = presentSize (file);
    hash = FileHelpers::calculateFileHashCode (file);
}
} // namespace korvane
