#pragma once

// The framed messages between the program and its web view helper, korvane-webview.
// Each frame is a 32-bit little-endian length (of what follows), one type byte
// and the payload. Used by both sides, so it depends on nothing but the standard
// library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::webview
{
enum class Message : uint8_t
{
    // Program to helper.
    load = 'L',     // file URL, NUL, folder URL the page may read
    evaluate = 'E', // u32 id, JavaScript text; answered with `evaluated`
    snapshot = 'S', // u32 id; answered with `snapshotTaken`
    quit = 'Q',     // no payload

    // Helper to program.
    started = 'P',       // u32 process id of the helper, before anything else: a helper that hangs while it starts can still be ended
    ready = 'R',         // u32 process id of the helper: it runs
    committed = 'C',     // URL
    finished = 'F',      // URL
    scriptMessage = 'M', // JSON body of an "observe" message
    keyPressed = 'K',    // u32 key symbol, u32 modifier state, u32 character
    evaluated = 'e',     // u32 id, u8 success, the result as text
    snapshotTaken = 's', // u32 id, PNG bytes (none when no image could be taken)
    exiting = 'X'        // no payload: the helper ends in order
};

// Far above any text a user edits; a longer frame means the stream is broken.
constexpr uint32_t maxFrameSize = 256u * 1024u * 1024u;

inline void appendU32 (std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back ((char) ((value >> (8 * i)) & 0xff));
}

inline uint32_t readU32 (std::string_view in, size_t offset = 0)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && offset + i < in.size(); ++i)
        value |= (uint32_t) (uint8_t) in[offset + i] << (8 * i);
    return value;
}

inline std::string makeFrame (Message type, std::string_view payload = {})
{
    std::string frame;
    frame.reserve (payload.size() + 5);
    appendU32 (frame, (uint32_t) payload.size() + 1);
    frame.push_back ((char) type);
    frame.append (payload);
    return frame;
}

inline std::string withId (uint32_t id, std::string_view rest = {})
{
    std::string payload;
    appendU32 (payload, id);
    payload.append (rest);
    return payload;
}

// Collects bytes as they arrive and hands out whole frames.
class FrameReader
{
public:
    void append (const char* data, size_t size) { buffer.append (data, size); }

    // False when no whole frame is there yet; `broken` is set when the stream
    // announces a frame no sender makes.
    bool next (Message& type, std::string& payload)
    {
        if (buffer.size() - start < 4)
            return false;

        const auto length = readU32 (buffer, start);
        if (length == 0 || length > maxFrameSize)
        {
            broken = true;
            return false;
        }

        if (buffer.size() - start - 4 < length)
            return false;

        type = (Message) (uint8_t) buffer[start + 4];
        payload.assign (buffer, start + 5, length - 1);
        start += 4 + length;

        if (start == buffer.size())
        {
            buffer.clear();
            start = 0;
        }
        else if (start > 65536)
        {
            buffer.erase (0, start);
            start = 0;
        }

        return true;
    }

    bool broken = false;

private:
    std::string buffer;
    size_t start = 0;
};
} // namespace korvane::webview
