#include "core/korvane_ScriptDocument.h"

#include "core/korvane_DesktopServices.h"
#include "core/korvane_FileHelpers.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace korvane
{
namespace
{
int64_t hashOfText (const juce::String& text)
{
    juce::MemoryInputStream stream (text.toRawUTF8(), text.getNumBytesAsUTF8(), false);
    return FileHelpers::calculateStreamHashCode (stream);
}

// The file's text, decoded as the framework does (UTF-8, byte-order-marked
// UTF-16, else Windows-1252); a missing file reads as empty. Nothing when the
// file cannot be read, or when the text cannot hold all of it: a string ends
// at a NUL character, and the framework drops the last byte of a UTF-16 file
// of odd length.
std::optional<juce::String> readText (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (file.existsAsFile() && ! file.loadFileAsData (bytes))
        return std::nullopt;

    const auto* data = static_cast<const uint8_t*> (bytes.getData());
    const auto size = bytes.getSize();

    if (size >= 2 && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (data) || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (data)))
    {
        if (size % 2 != 0)
            return std::nullopt;
        for (size_t i = 2; i < size; i += 2)
            if (data[i] == 0 && data[i + 1] == 0)
                return std::nullopt;
    }
    else if (size > 0 && std::memchr (data, 0, size) != nullptr)
    {
        return std::nullopt;
    }

    return juce::String::createStringFromData (data, (int) size);
}

void warnNotText (const juce::String& title, const juce::File& file, const juce::String& rest)
{
    const auto cause = file.hasReadAccess()
                         ? TRANS ("holds a NUL character or an incomplete UTF-16 character, which the code editor cannot keep.")
                         : TRANS ("cannot be read.");
    DesktopServices::get().showWarningAsync (TRANS (title), "\"" + file.getFileName() + "\" " + cause + " " + TRANS (rest));
}
} // namespace

ScriptDocument::ScriptDocument (Project* p, const juce::File& file) : modDetector (file), project (p) {}

ScriptDocument::~ScriptDocument() = default;

juce::CodeDocument& ScriptDocument::getCodeDocument()
{
    if (codeDoc == nullptr)
    {
        codeDoc = std::make_unique<juce::CodeDocument>();
        reloadInternal();
        codeDoc->clearUndoHistory();
        // Also when the file was not taken in: an untouched text is no change.
        codeDoc->setSavePoint();
        lastFileTextHash = hashOfText (codeDoc->getAllContent());
    }

    return *codeDoc;
}

void ScriptDocument::reloadInternal()
{
    const auto text = readText (getFile());
    const auto wasText = fileIsText;
    fileIsText = text.has_value();

    if (! fileIsText)
    {
        // Taking in a cut text would lose the rest at the next save: the
        // document keeps what it has, and no check of it reloads it again.
        if (wasText && textWasRead)
            warnNotText ("File Not Reloaded", getFile(),
                         "The editor keeps its text, and the file is only written when that text is changed and saved.");
        modDetector.updateHash();
        return;
    }

    applyChangesKeepingLineEndings (*codeDoc, *text);
    codeDoc->setSavePoint();
    lastFileTextHash = hashOfText (codeDoc->getAllContent());
    modDetector.updateHash();
    textWasRead = true;
    textKeptOverChangedFile = false;
}

void ScriptDocument::keepTextOverChangedFile()
{
    getCodeDocument();
    textKeptOverChangedFile = true;
    modDetector.updateHash();
}

void ScriptDocument::reloadFromFile()
{
    getCodeDocument();
    reloadInternal();
}

bool ScriptDocument::needsSaving() const
{
    if (codeDoc == nullptr)
        return false;

    // Kept over a changed file, the text differs from the file even where it
    // went back to the state last read or written.
    if (! codeDoc->hasChangedSinceSavePoint() && ! textKeptOverChangedFile)
        return false;

    const auto onDisk = readText (getFile());
    return ! onDisk.has_value() || hashOfText (codeDoc->getAllContent()) != hashOfText (*onDisk);
}

bool ScriptDocument::save()
{
    auto& text = getCodeDocument();

    // A file the text cannot hold is replaced only by text the user changed.
    if (! text.hasChangedSinceSavePoint() && ! readText (getFile()).has_value())
        return true;

    if (! writeCodeDocToFile (getFile(), text))
        return false;

    codeDoc->setSavePoint();
    lastFileTextHash = hashOfText (codeDoc->getAllContent());
    modDetector.updateHash();
    textKeptOverChangedFile = false;
    return true;
}

bool ScriptDocument::holdsTextOtherThanItsFile() const
{
    if (codeDoc == nullptr)
        return false;
    return textKeptOverChangedFile || hashOfText (codeDoc->getAllContent()) != lastFileTextHash;
}

bool ScriptDocument::saveAs()
{
    const auto chosen = DesktopServices::get().chooseFileToSave (TRANS ("Save As..."), getFile(), "*");
    if (chosen == juce::File())
        return true;

    return writeCodeDocToFile (chosen, getCodeDocument());
}

juce::Component* ScriptDocument::createEditor()
{
    auto& text = getCodeDocument();

    // Shown, the cut text would be the file as far as the user can tell. Text
    // the user changed before the file became unreadable stays reachable.
    if (! fileIsText && ! text.hasChangedSinceSavePoint())
    {
        warnNotText ("File Not Opened", getFile(), "It is not opened as text, and the file is left unchanged.");
        return nullptr;
    }

    return createScriptEditor (*this, text);
}

bool writeCodeDocToFile (const juce::File& file, juce::CodeDocument& codeDoc)
{
    return FileHelpers::replaceFileContent (file, [&codeDoc] (juce::OutputStream& out) { return codeDoc.writeToStream (out); });
}

namespace
{
// A change of one stretch of `from`: `length` characters at `start` replaced by `text`.
struct Change
{
    int start = 0, length = 0;
    juce::String text;
};

// The changes from one text to the other, left to right, each `start` counted in
// the old text. Common ends are taken off first; a very long middle (which the
// finer comparison would take too long over) becomes one replacement.
std::vector<Change> changesBetween (const juce::String& from, const juce::String& to)
{
    const auto a = from.getCharPointer(), b = to.getCharPointer();
    const int lengthA = from.length(), lengthB = to.length();

    int prefix = 0;
    for (auto pa = a, pb = b; prefix < lengthA && prefix < lengthB && *pa == *pb; ++pa, ++pb)
        ++prefix;

    int suffix = 0;
    {
        auto pa = a + lengthA, pb = b + lengthB;
        while (suffix < lengthA - prefix && suffix < lengthB - prefix)
        {
            --pa;
            --pb;
            if (*pa != *pb)
                break;
            ++suffix;
        }
    }

    const int middleA = lengthA - prefix - suffix, middleB = lengthB - prefix - suffix;
    std::vector<Change> changes;
    if (middleA == 0 && middleB == 0)
        return changes;

    const auto middleOfA = from.substring (prefix, prefix + middleA);
    const auto middleOfB = to.substring (prefix, prefix + middleB);

    if ((int64_t) middleA * (int64_t) middleB > 4 * 1024 * 1024)
    {
        changes.push_back ({ prefix, middleA, middleOfB });
        return changes;
    }

    // TextDiff counts each change's start in the text as changed so far.
    int shift = 0;
    for (const auto& c : juce::TextDiff (middleOfA, middleOfB).changes)
    {
        if (c.isDeletion())
        {
            changes.push_back ({ prefix + c.start - shift, c.length, {} });
            shift -= c.length;
        }
        else
        {
            const auto at = prefix + c.start - shift;
            if (! changes.empty() && changes.back().start + changes.back().length == at && changes.back().text.isEmpty())
                changes.back().text = c.insertedText;
            else
                changes.push_back ({ at, 0, c.insertedText });
            shift += c.insertedText.length();
        }
    }

    return changes;
}

// "\n" as `newLine`, in one pass over the bytes: String::replace copies the
// whole text at every match, which took most of a minute over a long text.
juce::String withLineEndings (const juce::String& text, const juce::String& newLine)
{
    if (newLine.isEmpty() || newLine == "\n")
        return text;

    const std::string_view in (text.toRawUTF8(), text.getNumBytesAsUTF8());
    const std::string_view ending (newLine.toRawUTF8(), newLine.getNumBytesAsUTF8());
    std::string out;
    out.reserve (in.size() + in.size() / 8);

    for (const auto c : in)
    {
        if (c == '\n')
            out.append (ending);
        else
            out.push_back (c);
    }

    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

void apply (juce::CodeDocument& document, const std::vector<Change>& changes, const std::vector<int>& positionOf,
            const juce::String& newLine)
{
    // Edits from the end keep the earlier positions valid.
    for (auto c = changes.rbegin(); c != changes.rend(); ++c)
    {
        const auto start = positionOf.empty() ? c->start : positionOf[(size_t) c->start];
        const auto end = positionOf.empty() ? c->start + c->length : positionOf[(size_t) (c->start + c->length)];

        if (end > start)
            document.deleteSection (start, end);
        if (c->text.isNotEmpty())
            document.insertText (start, withLineEndings (c->text, newLine));
    }
}

juce::String withUnixLineEndings (const juce::String& text)
{
    std::vector<juce::juce_wchar> chars;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if (*p == '\r')
        {
            if (p[1] == '\n')
                ++p;
            chars.push_back ('\n');
        }
        else
        {
            chars.push_back (*p);
        }
    }

    chars.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (chars.data()));
}
} // namespace

void applyChangesKeepingLineEndings (juce::CodeDocument& document, const juce::String& newText)
{
    apply (document, changesBetween (document.getAllContent(), newText), {}, {});
}

void applyEditorText (juce::CodeDocument& document, const juce::String& editorText)
{
    const auto current = document.getAllContent();

    // The text with one "\n" for each line ending, and where each of its
    // characters lies in the document.
    std::vector<juce::juce_wchar> plain;
    std::vector<int> positionOf;
    int crlf = 0, other = 0;
    {
        const auto length = current.length();
        plain.reserve ((size_t) length + 1);
        positionOf.reserve ((size_t) length + 1);
        auto p = current.getCharPointer();

        for (int i = 0; i < length; ++i, ++p)
        {
            positionOf.push_back (i);
            if (*p == '\r' && i + 1 < length && p[1] == '\n')
            {
                plain.push_back ('\n');
                ++crlf;
                ++p;
                ++i;
                continue;
            }

            if (*p == '\r' || *p == '\n')
                ++other;
            plain.push_back (*p == '\r' ? (juce::juce_wchar) '\n' : *p);
        }

        positionOf.push_back (length);
        plain.push_back (0);
    }

    const auto changes = changesBetween (juce::String (juce::CharPointer_UTF32 (plain.data())), withUnixLineEndings (editorText));
    if (changes.empty())
        return;

    apply (document, changes, positionOf, crlf > other ? "\r\n" : "\n");
}
} // namespace korvane
