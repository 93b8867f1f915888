#pragma once

#include "core/korvane_DocumentManager.h"
#include "core/korvane_FileModificationDetector.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

namespace korvane
{
// A script, SOUL source or SOUL patch manifest the user edits. The text is read
// on first need, kept exactly as read (line endings included) and written as
// UTF-8 without a byte-order mark. A file that a text cannot hold whole (one
// with a NUL character) is never read into the text, shown or written back
// unchanged. Message thread only.
class ScriptDocument : public DocumentManager::Document
{
public:
    ScriptDocument (Project* project, const juce::File& file);
    ~ScriptDocument() override;

    struct Type : public DocumentManager::DocumentType
    {
        bool canOpenFile (const juce::File& file) override { return file.hasFileExtension ("js;soul;soulpatch"); }
        Document* openFile (Project* project, const juce::File& file) override { return new ScriptDocument (project, file); }
    };

    bool loadedOk() const override { return true; }
    bool isForFile (const juce::File& file) const override { return getFile() == file; }
    bool isForNode (const juce::ValueTree&) const override { return false; }
    bool refersToProject (Project& other) const override { return project == &other; }
    Project* getProject() const override { return project; }
    juce::String getName() const override { return getFile().getFileName(); }
    juce::String getType() const override { return getFile().getFileExtension() + " file"; }
    juce::File getFile() const override { return modDetector.getFile(); }
    bool needsSaving() const override;
    bool save() override;
    bool saveAs() override;
    bool hasFileBeenModifiedExternally() override { return modDetector.hasBeenModified(); }
    void reloadFromFile() override;
    juce::Component* createEditor() override;
    juce::Component* createViewer() override { return createEditor(); }
    void fileHasBeenRenamed (const juce::File& newFile) override { modDetector.fileHasBeenRenamed (newFile); }
    juce::String getState() const override { return {}; }
    void restoreState (const juce::String&) override {}

    // The text, read from the file on first use.
    juce::CodeDocument& getCodeDocument();

    // Reads the file into the text as the smallest set of edits; a file the text
    // cannot hold whole leaves the text as it is.
    void reloadInternal();

    // The file changed on disk while the text had unsaved changes, and the user
    // keeps the text: it then counts as changed against the new file, which is
    // not asked about again until it changes once more.
    void keepTextOverChangedFile();

    // Whether the text is other than what was last read from or written to its
    // file (or was kept over a changed file): marks of change that leave the
    // text as it was do not count.
    bool holdsTextOtherThanItsFile() const override;

private:
    FileModificationDetector modDetector;
    std::unique_ptr<juce::CodeDocument> codeDoc;
    Project* project;
    bool fileIsText = true, textWasRead = false, textKeptOverChangedFile = false;
    int64_t lastFileTextHash = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScriptDocument)
};

// Makes the editor of a script document; the editor's own code provides it.
juce::Component* createScriptEditor (ScriptDocument& document, juce::CodeDocument& text);

// Writes the text through a temporary file beside the file's real target.
bool writeCodeDocToFile (const juce::File& file, juce::CodeDocument& codeDoc);

// Turns the document's text into the new text with the smallest set of undoable
// edits, line endings included.
void applyChangesKeepingLineEndings (juce::CodeDocument& document, const juce::String& newText);

// Applies a text from the code editor, which gives every line the same ending:
// lines that stay keep their own line endings, new lines get the document's
// usual one. A text that differs only in line endings changes nothing.
void applyEditorText (juce::CodeDocument& document, const juce::String& editorText);
} // namespace korvane
