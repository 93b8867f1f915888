#include "core/korvane_FileModificationDetector.h"

#include "core/korvane_FileHelpers.h"

namespace korvane
{
namespace
{
int64_t presentModificationTime (const juce::File& file)
{
    return file.exists() ? file.getLastModificationTime().toMilliseconds() : 0;
}

int64_t presentSize (const juce::File& file)
{
    return file.exists() ? file.getSize() : 0;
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

void FileModificationDetector::updateHash()
{
    modificationTime = presentModificationTime (file);
    size = presentSize (file);
    hash = FileHelpers::calculateFileHashCode (file);
}
} // namespace korvane
