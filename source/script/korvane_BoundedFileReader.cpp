/*
 * Reads a whole file into memory under a byte limit, checking the file both by path and again
 * through the open descriptor. The read loop then counts the bytes that really arrive, since the
 * reported size may be out of date. Every failure after reading has begun drops the partial bytes,
 * so a result holds data only with the status read. asText and describe turn the bytes and the
 * status into what callers show or compile.
 */
#include "script/korvane_BoundedFileReader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::scripting::js
{
namespace
{
constexpr size_t pieceBytes = (size_t) 1024 * 1024;

// Closes the descriptor on every return path of read; -1 means nothing was opened.
struct Descriptor
{
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    int fd = -1;
};
} // namespace

BoundedFileReader::Result BoundedFileReader::read (const juce::File& file, size_t limitBytes,
                                                   bool (*shouldStop) (const void*), const void* stopState)
{
    Result result;
    const auto path = file.getFullPathName();
    // The default status is missing, so an empty path reports as a file that is not there.
    if (path.isEmpty())
        return result;

    // Looked at before opening: opening a FIFO blocks until a writer comes.
    struct stat info {};
    if (::stat (path.toRawUTF8(), &info) != 0)
    {
        result.status = errno == ENOENT || errno == ENOTDIR ? Status::missing : Status::unreadable;
        return result;
    }
    if (! S_ISREG (info.st_mode))
    {
        result.status = Status::notRegular;
        return result;
    }
    if ((uint64_t) info.st_size > limitBytes)
    {
        result.status = Status::tooLarge;
        return result;
    }

    // Non-blocking, and looked at again once open: the path may name something
    // else by now.
    Descriptor descriptor;
    descriptor.fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor.fd < 0)
    {
        result.status = Status::unreadable;
        return result;
    }
    if (::fstat (descriptor.fd, &info) != 0)
    {
        result.status = Status::unreadable;
        return result;
    }
    if (! S_ISREG (info.st_mode))
    {
        result.status = Status::notRegular;
        return result;
    }

    // A file that grows while it is read is still held to the limit.
    size_t total = 0;
    // The extra byte lets the end be seen without growing the block: a 100-byte file gets 101
    // bytes, and the second read asks for 1 and gets 0. It also exposes an excess: with a limit of
    // 10, an 11th byte means too large.
    result.bytes.setSize (std::min ((size_t) info.st_size, limitBytes) + 1, false);
    for (;;)
    {
        if (shouldStop != nullptr && shouldStop (stopState))
        {
            result.status = Status::stopped;
            result.bytes.reset();
            return result;
        }

        // Reached when the file held more than its reported size. Here total is at most the limit,
        // so the block always grows by at least one byte; a read of zero bytes would look like the
        // end of the file.
        if (total == result.bytes.getSize())
            result.bytes.setSize (std::min (total + pieceBytes, limitBytes + 1), false);
        const auto wanted = std::min (pieceBytes, result.bytes.getSize() - total);
        const auto got = ::read (descriptor.fd, static_cast<char*> (result.bytes.getData()) + total, wanted);
        // An interrupted read has taken nothing, so the loop starts over, asking shouldStop again
        // first.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            result.status = Status::unreadable;
            result.bytes.reset();
            return result;
        }
        if (got == 0)
            break;

        total += (size_t) got;
        if (total > limitBytes)
        {
            result.status = Status::tooLarge;
            result.bytes.reset();
            return result;
        }
    }

    result.bytes.setSize (total);
    result.status = Status::read;
    return result;
}

std::optional<std::string> BoundedFileReader::asText (const juce::MemoryBlock& bytes)
{
    const auto* data = static_cast<const juce::uint8*> (bytes.getData());
    const auto size = bytes.getSize();
    const auto utf16 = size >= 2 && ((data[0] == 0xff && data[1] == 0xfe) || (data[0] == 0xfe && data[1] == 0xff));

    if (utf16)
    {
        // Goes by whole 16-bit units, since plain letters have one zero byte each in UTF-16: 41 00
        // is "A", and only 00 00 is a NUL. Without a byte-order mark the same text is refused
        // below.
        for (size_t i = 2; i + 1 < size; i += 2)
            if (data[i] == 0 && data[i + 1] == 0)
                return std::nullopt;
    }
    else if (size > 0 && std::memchr (data, 0, size) != nullptr) // an empty block has no data pointer
    {
        return std::nullopt;
    }

    return juce::String::createStringFromData (data, (int) size).toStdString();
}

std::string BoundedFileReader::describe (Status status, size_t limitBytes)
{
    switch (status)
    {
        case Status::read: return {};
        case Status::missing: return "does not exist";
        case Status::notRegular: return "is not a regular file";
        case Status::tooLarge: return fmt::format ("is larger than {} MB", limitBytes / (1024 * 1024));
        case Status::unreadable: return "cannot be read";
        case Status::stopped: return "was not read to its end: the callback's time ran out";
    }
    return {};
}
} // namespace korvane::scripting::js
