/*
 * Turns XML text into a tree of juce::XmlElement in a single pass over the bytes, or into an error
 * message. The file and string entry points both end in the one that takes bytes, which checks
 * size, zero bytes and encoding before a Reader starts, because the Reader relies on those checks.
 * The Reader moves one pointer forward and keeps elements that still wait for their end tag on a
 * stack of its own, so nesting uses heap memory and not the call stack. The first failure is
 * recorded once, and the methods above it then return null or false straight away.
 */
#include "core/korvane_XmlReader.h"

#include "script/korvane_BoundedFileReader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvane
{
namespace
{
// Tests single bytes, which works on UTF-8 because the bytes of a multi-byte character are all
// 0x80 or above and can't equal one of these four.
bool isSpace (char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Ends a name: white space and the characters that follow names in markup.
bool endsName (char c)
{
    // This only finds where a name stops; readName decides whether it is valid. In a="1" the name
    // stops at the '='.
    return isSpace (c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'' || c == '&' || c == ';';
}

// Expects a code point that readEntity has already checked. The lead byte holds the top bits and
// each following byte six more: 0x20ac takes the three-byte branch and becomes e2 82 ac.
void appendUTF8 (std::string& out, juce::uint32 c)
{
    if (c < 0x80)
    {
        out += (char) c;
    }
    else if (c < 0x800)
    {
        out += (char) (0xc0 | (c >> 6));
        out += (char) (0x80 | (c & 0x3f));
    }
    else if (c < 0x10000)
    {
        out += (char) (0xe0 | (c >> 12));
        out += (char) (0x80 | ((c >> 6) & 0x3f));
        out += (char) (0x80 | (c & 0x3f));
    }
    else
    {
        out += (char) (0xf0 | (c >> 18));
        out += (char) (0x80 | ((c >> 12) & 0x3f));
        out += (char) (0x80 | ((c >> 6) & 0x3f));
        out += (char) (0x80 | (c & 0x3f));
    }
}

// Serves one document: position, error and stack are never reset. It points into the caller's
// text, which must outlive the call to read; the tree it returns holds its own copies.
class Reader
{
public:
    Reader (const char* text, size_t length) : start (text), p (text), end (text + length) {}

    XmlReader::Parsed read()
    {
        // The root has to be read before the result is built, since error and beyondBounds are
        // only settled by then.
        auto root = readDocument();
        return { error.isEmpty() ? std::move (root) : nullptr, error, beyondBounds };
    }

private:
    // An element whose end tag has not come yet, with the children read so far.
    struct Open
    {
        std::unique_ptr<juce::XmlElement> element;
        std::vector<std::unique_ptr<juce::XmlElement>> children;
    };

    const char* const start;
    const char* p;
    const char* const end;
    // Empty as long as nothing has failed.
    juce::String error;
    bool beyondBounds = false;
    // Outermost element first. It is non-empty throughout the content loop in readDocument, which
    // is why open.back() needs no check there.
    std::vector<Open> open;
    // Collects raw UTF-8 bytes and is converted in one go by flushText, so a multi-byte character
    // is never split.
    std::string text;

    // Keeps the first error, with the offset where reading stood at that moment. The offset counts
    // from after a byte-order mark, as parse has stepped over it. The null it returns converts to
    // an empty element pointer, so callers can write "return fail (...)".
    std::nullptr_t fail (const juce::String& why, bool bound = false)
    {
        if (error.isEmpty())
        {
            error = why + " (at byte " + juce::String ((juce::int64) (p - start)) + ").";
            beyondBounds = bound;
        }
        return nullptr;
    }

    // The same as fail, for methods that answer with a bool.
    bool refuse (const juce::String& why, bool bound = false)
    {
        fail (why, bound);
        return false;
    }

    bool startsWith (const char* s) const
    {
        const auto n = std::strlen (s);
        return (size_t) (end - p) >= n && std::memcmp (p, s, n) == 0;
    }

    // Only the document's side is lowered, so s must be given in lower case.
    bool startsWithIgnoringCase (const char* s) const
    {
        const auto n = std::strlen (s);
        if ((size_t) (end - p) < n)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) p[i]) != (juce::juce_wchar) s[i])
                return false;
        return true;
    }

    // Moves past the terminator; false when there is none.
    bool skipPast (const char* terminator)
    {
        const auto n = std::strlen (terminator);
        for (; (size_t) (end - p) >= n; ++p)
        {
            if (std::memcmp (p, terminator, n) == 0)
            {
                p += n;
                return true;
            }
        }
        // With no terminator left, the error that follows reports the end of the text as its
        // position.
        p = end;
        return false;
    }

    void skipSpace()
    {
        while (p < end && isSpace (*p))
            ++p;
    }

    // Comments and processing instructions outside the root element.
    bool skipMisc()
    {
        for (;;)
        {
            skipSpace();
            if (startsWith ("<!--"))
            {
                if (! skipPast ("-->"))
                    return refuse ("It holds a comment that never ends");
            }
            else if (startsWith ("<?"))
            {
                if (! skipPast ("?>"))
                    return refuse ("It holds a processing instruction that never ends");
            }
            else
            {
                return true;
            }
        }
    }

    bool readName (juce::String& name)
    {
        const auto* first = p;
        while (p < end && ! endsName (*p))
            ++p;
        name = juce::String::fromUTF8 (first, (int) (p - first));
        // The name has been passed already, so the error's offset lies just behind the bad name,
        // not at its start.
        if (name.isEmpty() || ! juce::XmlElement::isValidXmlName (name))
            return refuse ("It holds a missing or malformed name");
        return true;
    }

    // After '&': a named entity or a character reference, appended as UTF-8.
    bool readEntity (std::string& out)
    {
        ++p;
        // The ';' is part of each name, so "&amp" without it matches nothing here and goes on to
        // be refused below.
        static const struct
        {
            const char* name;
            char c;
        } named[] = { { "amp;", '&' }, { "quot;", '"' }, { "apos;", '\'' }, { "lt;", '<' }, { "gt;", '>' } };
        for (const auto& entity : named)
        {
            if (startsWithIgnoringCase (entity.name))
            {
                p += std::strlen (entity.name);
                out += entity.c;
                return true;
            }
        }

        if (p >= end || *p != '#')
            return refuse ("It holds an unknown entity or a bare '&'");

        ++p;
        const auto hex = p < end && (*p == 'x' || *p == 'X');
        if (hex)
            ++p;

        juce::uint32 code = 0;
        int digits = 0;
        for (; p < end && *p != ';'; ++p, ++digits)
        {
            // Any character that is no digit of the chosen base gives a negative value, which ends
            // the reading as malformed.
            const auto value = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) *p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
            // At most eight digits are taken, leading zeros included. Eight hex digits reach
            // 0xffffffff at most, so code can't overflow its 32 bits before the range check below.
            if (value < 0 || digits >= 8)
                return refuse ("It holds a malformed character reference");
            code = code * (hex ? 16u : 10u) + (juce::uint32) value;
        }
        if (p >= end || digits == 0)
            return refuse ("It holds a malformed character reference");
        ++p;

        // Zero would cut a string short, surrogates are not characters in UTF-8, and 0x10ffff is
        // the last code point. Thus "&#x41;" gives 'A' (4 * 16 + 1 = 65), while "&#xd800;" is
        // refused.
        if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return refuse ("It holds a character reference that names no character");

        appendUTF8 (out, code);
        return true;
    }

    // An element's start tag, after its '<': the element, and whether the tag closed it too.
    std::unique_ptr<juce::XmlElement> readStartTag (bool& closed)
    {
        juce::String name;
        if (! readName (name))
            return nullptr;

        auto element = std::make_unique<juce::XmlElement> (name);
        int attributes = 0;
        std::string value;
        for (;;)
        {
            // Remembered to tell whether any white space was skipped. The test comes after the one
            // for the tag's end, so <a> and <a/> need none, but <a b="1"c="2"> is refused at the
            // c.
            const auto* beforeSpace = p;
            skipSpace();
            if (p >= end)
                return fail ("It ends inside a tag");
            if (*p == '>' || startsWith ("/>"))
            {
                // Set only when the tag was read to its end; after a null result the value means
                // nothing.
                closed = *p == '/';
                p += closed ? 2 : 1;
                return element;
            }
            if (p == beforeSpace)
                return fail ("It holds an attribute without white space before it");

            juce::String attribute;
            if (! readName (attribute))
                return nullptr;
            skipSpace();
            if (p >= end || *p != '=')
                return fail ("It holds an attribute without a value");
            ++p;
            skipSpace();
            if (p >= end || (*p != '"' && *p != '\''))
                return fail ("It holds an attribute value without quotes");

            const auto quote = *p++;
            value.clear();
            // Only the quote that opened the value ends it, so the other kind may stand inside.
            // Line breaks are kept as they are, unlike in element text.
            while (p < end && *p != quote)
            {
                if (*p == '&')
                {
                    if (! readEntity (value))
                        return nullptr;
                }
                else
                {
                    value += *p++;
                }
            }
            if (p >= end)
                return fail ("It holds an attribute value that never ends");
            ++p;

            // Counted before the attribute is stored, so the element never holds more than the
            // bound. A repeated name replaces the earlier value but still counts.
            if (++attributes > XmlReader::maxAttributes)
                return fail ("It holds an element with more than " + juce::String (XmlReader::maxAttributes) + " attributes", true);
            element->setAttribute (juce::Identifier (attribute), juce::String::fromUTF8 (value.data(), (int) value.size()));
        }
    }

    // The text read since the last markup becomes a text element, unless it is only white space.
    void flushText()
    {
        // White space written as a character reference counts as white space too. Text with any
        // other content is kept whole, with the spaces around it.
        const auto hasContent = std::any_of (text.begin(), text.end(), [] (char c) { return ! isSpace (c); });
        if (hasContent)
            open.back().children.emplace_back (juce::XmlElement::createTextElement (juce::String::fromUTF8 (text.data(), (int) text.size())));
        text.clear();
    }

    // Ends the innermost open element: its children go into it (in their
    // order; prepending each costs nothing, where appending walks the list),
    // and it goes to its parent's children, or is the root.
    std::unique_ptr<juce::XmlElement> close()
    {
        auto finished = std::move (open.back());
        open.pop_back();
        // Going backwards keeps the order: for a, b, c it prepends c, then b, then a. The release
        // hands each child over to its new parent.
        for (auto it = finished.children.rbegin(); it != finished.children.rend(); ++it)
            finished.element->prependChildElement (it->release());

        if (open.empty())
            return std::move (finished.element);
        open.back().children.push_back (std::move (finished.element));
        return nullptr;
    }

    bool push (std::unique_ptr<juce::XmlElement> element)
    {
        // The stack holds the elements around the new one, so 512 may be open at once and the next
        // is refused. An element closed by its own start tag is never pushed and doesn't count.
        if ((int) open.size() >= XmlReader::maxDepth)
            return refuse ("It nests deeper than " + juce::String (XmlReader::maxDepth) + " elements", true);
        open.push_back ({ std::move (element), {} });
        return true;
    }

    std::unique_ptr<juce::XmlElement> readDocument()
    {
        if (! skipMisc())
            return nullptr;
        if (startsWith ("<!DOCTYPE") || startsWith ("<!doctype"))
            return fail ("It declares a document type, which is not read");
        if (p >= end || *p != '<')
            return fail ("It holds no root element");

        ++p;
        bool closed = false;
        auto root = readStartTag (closed);
        // A root such as <a/> is complete here and never reaches the stack. A null root has
        // recorded its error already.
        if (root == nullptr || closed)
            return root;
        if (! push (std::move (root)))
            return nullptr;

        // The content of the open elements, until the root's end tag.
        while (p < end)
        {
            if (*p == '&')
            {
                // Goes into the same buffer as plain text, so "a&amp;b" becomes one text element.
                // A CR given as "&#13;" stays a CR, since only literal ones are turned into LF.
                if (! readEntity (text))
                    return nullptr;
                continue;
            }
            if (*p != '<')
            {
                // CR LF and a lone CR in text read as LF.
                if (*p == '\r')
                {
                    text += '\n';
                    p += (p + 1 < end && p[1] == '\n') ? 2 : 1;
                }
                else
                {
                    text += *p++;
                }
                continue;
            }

            // Has to come before flushText: "a<!-- x -->b" then gives the single text "ab",
            // whereas a processing instruction in the same place gives two texts.
            if (startsWith ("<!--"))
            {
                if (! skipPast ("-->"))
                    return fail ("It holds a comment that never ends");
                continue;
            }
            // Comments vanish from text; anything else ends it.
            flushText();
            if (startsWith ("<?"))
            {
                if (! skipPast ("?>"))
                    return fail ("It holds a processing instruction that never ends");
                continue;
            }
            if (startsWith ("<![CDATA["))
            {
                // Steps over the nine characters of the opening mark, so that first points at the
                // content.
                p += 9;
                const auto* first = p;
                if (! skipPast ("]]>"))
                    return fail ("It holds a CDATA section that never ends");
                // The pointer now stands behind the terminator, so its three characters are taken
                // off: "<![CDATA[hi]]>" leaves 14 - 3 - 9 = 2. The section becomes a text element
                // of its own even when blank.
                open.back().children.emplace_back (juce::XmlElement::createTextElement (juce::String::fromUTF8 (first, (int) (p - 3 - first))));
                continue;
            }
            if (startsWith ("<!"))
                return fail ("It holds markup that is not an element");

            if (startsWith ("</"))
            {
                p += 2;
                juce::String name;
                if (! readName (name))
                    return nullptr;
                if (name != open.back().element->getTagName())
                    return fail ("It ends the element \"" + open.back().element->getTagName() + "\" with \"" + name + "\"");
                skipSpace();
                if (p >= end || *p != '>')
                    return fail ("It holds a malformed end tag");
                ++p;
                // Null means that a nested element ended and reading goes on in its parent.
                if (auto finished = close())
                    return finished; // what follows the root element is not read
                continue;
            }

            ++p;
            auto element = readStartTag (closed);
            if (element == nullptr)
                return nullptr;
            // An element without content goes straight to its parent's children; any other waits
            // on the stack until its end tag.
            if (closed)
                open.back().children.push_back (std::move (element));
            else if (! push (std::move (element)))
                return nullptr;
        }
        return fail ("It ends before its root element does");
    }
};

juce::String megabytes (size_t bytes)
{
    return juce::String ((juce::int64) (bytes / (1024 * 1024))) + " MB";
}
} // namespace

XmlReader::Parsed XmlReader::parse (const char* text, size_t length)
{
    if (text == nullptr || length == 0)
        return { nullptr, "It is empty." };
    // Comes before the scans below, and also keeps the later casts of lengths to int in range.
    if (length > maxBytes)
        return { nullptr, "It is larger than " + megabytes (maxBytes) + ".", true };
    // Strings made from the text end at a zero byte, so one inside would silently cut a name or
    // value.
    if (std::memchr (text, 0, length) != nullptr)
        return { nullptr, "It holds a zero byte." };

    if (length >= 3 && std::memcmp (text, "\xef\xbb\xbf", 3) == 0)
    {
        text += 3;
        length -= 3;
    }
    if (! juce::CharPointer_UTF8::isValidString (text, (int) length))
        return { nullptr, "It is not UTF-8 text." };

    return Reader (text, length).read();
}

XmlReader::Parsed XmlReader::parse (const juce::String& text)
{
    // The byte count leaves out the terminating zero, which would otherwise be refused as a zero
    // byte.
    return parse (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

XmlReader::Parsed XmlReader::parse (const juce::File& file)
{
    // Regular files only, looked at before anything is read, so a FIFO cannot
    // hold the caller; never more than the bound.
    using Reader = scripting::js::BoundedFileReader;
    // Inside this function Reader means the file reader, not the parser class above.
    const auto read = Reader::read (file, maxBytes);
    switch (read.status)
    {
        case Reader::Status::read: break;
        case Reader::Status::notRegular: return { nullptr, "It is not a regular file.", true };
        case Reader::Status::tooLarge: return { nullptr, "It is larger than " + megabytes (maxBytes) + ".", true };
        case Reader::Status::missing:
        case Reader::Status::unreadable:
        case Reader::Status::stopped: return { nullptr, "It cannot be opened." };
    }
    // The bytes belong to read, which lives until the parse is done.
    return parse (static_cast<const char*> (read.bytes.getData()), read.bytes.getSize());
}
} // namespace korvane
