#include "core/korvane_FileHelpers.h"

#include <clocale>
#include <filesystem>
#include <cwctype>
#include <locale.h>
#include <sys/stat.h>

namespace korvane::FileHelpers
{
int64_t calculateStreamHashCode (juce::InputStream& input)
{
    uint64_t hash = 0;
    uint8_t block[4096];

    for (;;)
    {
        const auto numRead = input.read (block, (int) sizeof (block));
        if (numRead <= 0)
            break;

        for (int i = 0; i < numRead; ++i)
            hash = hash * 65599u + block[i];
    }

    return (int64_t) hash;
}

int64_t calculateFileHashCode (const juce::File& file)
{
    // Only a regular file has an end: a device would be read for ever, and a
    // FIFO would hold the caller before the first byte.
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return 0;

    juce::FileInputStream input (file);
    if (! input.openedOk())
        return 0;

    return calculateStreamHashCode (input);
}

bool overwriteFileWithNewDataIfDifferent (const juce::File& file, const void* data, size_t numBytes)
{
    if (file.getSize() == (int64_t) numBytes)
    {
        juce::MemoryInputStream dataStream (data, numBytes, false);
        if (calculateStreamHashCode (dataStream) == calculateFileHashCode (file))
            return true;
    }

    if (file.exists())
        return replaceFileContent (file, [&] (juce::OutputStream& out) { return out.write (data, numBytes); });

    if (! file.getParentDirectory().createDirectory())
        return false;

    if (numBytes == 0)
        return true;

    juce::FileOutputStream output (file, 8192);
    return output.openedOk() && output.write (data, numBytes);
}

juce::File resolveSymbolicLinks (const juce::File& file)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path path (file.getFullPathName().toStdString());

    // Link by link, so that a link to a file that does not exist yet is followed
    // too; a chain longer than the system allows (or a loop) is left alone.
    for (int hops = 0; fs::is_symlink (fs::symlink_status (path, error)); ++hops)
    {
        const auto target = fs::read_symlink (path, error);
        if (error || hops == 40)
            return file;

        path = target.is_absolute() ? target : path.parent_path() / target;
    }

    return juce::File (juce::String (path.string()));
}

bool replaceFileContent (const juce::File& file, const std::function<bool (juce::OutputStream&)>& write)
{
    const auto target = resolveSymbolicLinks (file);
    const juce::TemporaryFile temporary (target);

    {
        juce::FileOutputStream output (temporary.getFile(), 16384);
        if (! output.openedOk() || ! write (output))
            return false;

        output.flush();
        if (output.getStatus().failed())
            return false;
    }

    // The temporary file has the default mode; the file it replaces keeps its
    // own, so an executable script stays executable and a private file private.
    struct stat info;
    if (::stat (target.getFullPathName().toRawUTF8(), &info) == 0
        && ::chmod (temporary.getFile().getFullPathName().toRawUTF8(), info.st_mode & 07777) != 0)
        return false;

    return temporary.overwriteTargetFileWithTemporary();
}

bool containsAnyNonHiddenFiles (const juce::File& folder)
{
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        if (! entry.isHidden())
            return true;

    return false;
}

namespace
{
// Letters beyond ASCII need Unicode character classes, whatever the process
// locale is.
bool isLetter (juce::juce_wchar c)
{
    if (c < 128)
        return juce::CharacterFunctions::isLetter ((char) c);

    static const locale_t utf8 = newlocale (LC_CTYPE_MASK, "C.UTF-8", (locale_t) nullptr);
    return utf8 != (locale_t) nullptr && iswalpha_l ((wint_t) c, utf8) != 0;
}
} // namespace

bool isAbsolutePath (const juce::String& path)
{
    if (path.isEmpty())
        return false;

    const auto first = path[0];
    if (first == '/' || first == '~' || first == '$')
        return true;

    if (isLetter (first) && path[1] == ':')
        return true;

    return path.startsWithIgnoreCase ("smb:");
}
} // namespace korvane::FileHelpers
