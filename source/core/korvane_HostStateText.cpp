#include "core/korvane_HostStateText.h"

#include <cstring>

namespace korvane
{
namespace
{
// The framework's alphabet for the encoding, in the order of its values.
constexpr const char* alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

bool isInAlphabet (char c)
{
    return c != 0 && std::strchr (alphabet, c) != nullptr;
}
} // namespace

juce::Result HostStateText::check (const char* text, size_t size)
{
    if (text == nullptr || size == 0)
        return juce::Result::fail ("It is empty.");

    // White space at the end (a text kept in a file with a final newline) is
    // no part of the encoding; the framework's decoder skips it too.
    auto length = strnlen (text, size);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == '\r' || text[length - 1] == '\n'))
        --length;

    // At most ten digits: anything longer is beyond the bound anyway, and the
    // value cannot overflow while it is read.
    size_t digits = 0;
    juce::uint64 claimed = 0;
    while (digits < length && digits < 11 && text[digits] >= '0' && text[digits] <= '9')
        claimed = claimed * 10 + (juce::uint64) (text[digits++] - '0');

    if (digits == 0 || digits > 10 || digits >= length || text[digits] != '.')
        return juce::Result::fail ("Its length is not a plain number followed by a dot.");

    if (claimed > maxStateBytes)
        return juce::Result::fail ("It claims " + juce::String ((juce::int64) claimed) + " bytes, more than a state may hold ("
                                   + juce::String ((juce::int64) maxStateBytes) + ").");

    // Fewer characters than the length needs would leave the state short;
    // more are ignored by the decoder (edited texts carry one or two), up to
    // what the largest state could take.
    const auto encoded = length - digits - 1;
    const auto needed = (size_t) ((claimed * 8 + 5) / 6);
    if (encoded < needed || encoded > (maxStateBytes * 8 + 5) / 6)
        return juce::Result::fail ("It holds " + juce::String ((juce::int64) encoded) + " characters where its length needs "
                                   + juce::String ((juce::int64) needed) + ".");

    for (size_t i = digits + 1; i < length; ++i)
        if (! isInAlphabet (text[i]))
            return juce::Result::fail ("It holds a character outside its encoding at " + juce::String ((juce::int64) i) + ".");

    return juce::Result::ok();
}
} // namespace korvane
