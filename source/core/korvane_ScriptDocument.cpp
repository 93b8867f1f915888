#include "core/korvane_ScriptDocument.h"

#include "core/korvane_DesktopServices.h"
#include "core/korvane_FileHelpers.h"

namespace korvane
{
namespace
{
int64_t hashOfText (const juce::String& text)
{
    juce::MemoryInputStream stream (text.toRawUTF8(), text.getNumBytesAsUTF8(), false);
    return FileHelpers::calculateStreamHashCode (stream);
}
// The smallest set of undoable edits from the document's text to the new text.
// juce::CodeDocument::applyChanges would also turn every line ending into its
// own, which would rewrite a file's line endings at the next save.
void applyChangesKeepingLineEndings (juce::CodeDocument& document, const juce::String& newText)
{
    const juce::TextDiff diff (document.getAllContent(), newText);

    for (const auto& change : diff.changes)
    {
        if (change.isDeletion())
            document.deleteSection (change.start, change.start + change.length);
        else
            document.insertText (change.start, change.insertedText);
    }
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
    }

    return *codeDoc;
}

void ScriptDocument::reloadInternal()
{
    applyChangesKeepingLineEndings (*codeDoc, getFile().loadFileAsString());
    codeDoc->setSavePoint();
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

    return codeDoc->hasChangedSinceSavePoint()
        && hashOfText (codeDoc->getAllContent()) != hashOfText (getFile().loadFileAsString());
}

bool ScriptDocument::save()
{
    if (! writeCodeDocToFile (getFile(), getCodeDocument()))
        return false;

    codeDoc->setSavePoint();
    modDetector.updateHash();
    return true;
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
    // The script editor belongs to the editor window, which is not part of this library.
    return nullptr;
}

bool writeCodeDocToFile (const juce::File& file, juce::CodeDocument& codeDoc)
{
    return FileHelpers::replaceFileContent (file, [&codeDoc] (juce::OutputStream& out) { return codeDoc.writeToStream (out); });
}
} // namespace korvane
