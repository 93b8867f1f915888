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

bool FileModificationDetector::hasBeenModified() const
{
    if (presentModificationTime (file) == modificationTime)
        return false;

    if (presentSize (file) != size)
        return true;

    return FileHelpers::calculateFileHashCode (file) != hash;
}

bool FileModificationDetector::hasStatusChanged() const
{
    return presentModificationTime (file) != modificationTime || presentSize (file) != size;
}

void FileModificationDetector::updateStatus()
{
    modificationTime = presentModificationTime (file);
    size = presentSize (file);
}

void FileModificationDetector::updateHash()
{
    modificationTime = presentModificationTime (file);
    size = presentSize (file);
    hash = FileHelpers::calculateFileHashCode (file);
}
} // namespace korvane
