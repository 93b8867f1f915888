#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace korvane
{
class Project;

// The open documents of one project, the kinds of document it knows, and the
// closing of documents with their close listeners and the save prompt.
// Message thread only.
class DocumentManager
{
public:
    class Document
    {
    public:
        Document() = default;
        virtual ~Document() = default;

        virtual bool loadedOk() const = 0;
        virtual bool isForFile (const juce::File& file) const = 0;
        virtual bool isForNode (const juce::ValueTree& node) const = 0;
        virtual bool refersToProject (Project& project) const = 0;
        virtual Project* getProject() const = 0;
        virtual juce::String getName() const = 0;
        virtual juce::String getType() const = 0;
        virtual juce::File getFile() const = 0;
        virtual bool needsSaving() const = 0;
        // Whether a reload from the file would throw away text of the user's:
        // a document's editor may mark it changed without changing it.
        virtual bool holdsTextOtherThanItsFile() const { return needsSaving(); }
        virtual bool save() = 0;
        virtual bool saveAs() = 0;
        virtual bool hasFileBeenModifiedExternally() = 0;
        virtual void reloadFromFile() = 0;
        // A new component owned by the caller, or null.
        virtual juce::Component* createEditor() = 0;
        virtual juce::Component* createViewer() = 0;
        virtual void fileHasBeenRenamed (const juce::File& newFile) = 0;
        virtual juce::String getState() const = 0;
        virtual void restoreState (const juce::String& state) = 0;

        JUCE_DECLARE_NON_COPYABLE (Document)
    };

    class DocumentType
    {
    public:
        virtual ~DocumentType() = default;
        virtual bool canOpenFile (const juce::File& file) = 0;
        // A new document, which the manager owns.
        virtual Document* openFile (Project* project, const juce::File& file) = 0;
    };

    class DocumentCloseListener
    {
    public:
        virtual ~DocumentCloseListener() = default;
        // False refuses the closing.
        virtual bool documentAboutToClose (Document* document) = 0;
    };

    DocumentManager() = default;
    ~DocumentManager();

    void registerType (std::unique_ptr<DocumentType> type);

    // The open document for the file, or a new one of the last registered type
    // that can open it.
    Document* openFile (Project* project, const juce::File& file);

    // Closes every document for the file that no listener refuses; nothing is saved.
    void closeFile (const juce::File& file);

    // As closeFile, but a document with unsaved changes stays open: its text is
    // the user's, whatever became of the file.
    void closeFileUnlessChanged (const juce::File& file);

    // Closes the project's documents from the newest to the oldest, offering to
    // save changed ones when asked to; false when the user cancels, a save fails
    // or a listener refuses.
    bool closeAllDocumentsUsingProject (Project& project, bool askUserToSave);

    // Saves the open documents from the newest to the oldest and stops at the
    // first that fails; false then.
    bool saveAll();

    int getNumOpenDocuments() const { return (int) documents.size(); }
    Document* getOpenDocument (int index) const { return documents[(size_t) index].get(); }

    void addListener (DocumentCloseListener* listener);
    void removeListener (DocumentCloseListener* listener);

private:
    bool allListenersAgreeToClose (Document* document);
    void deleteDocument (Document* document);
    void closeDocumentsFor (const juce::File& file, bool keepChanged);

    std::vector<std::unique_ptr<DocumentType>> types;
    std::vector<std::unique_ptr<Document>> documents;
    std::vector<DocumentCloseListener*> listeners;

    JUCE_DECLARE_NON_COPYABLE (DocumentManager)
};

// A file the program does not edit: it only remembers the file's modification time.
class UnknownDocument : public DocumentManager::Document
{
public:
    UnknownDocument (Project* project, const juce::File& file);

    struct Type : public DocumentManager::DocumentType
    {
        bool canOpenFile (const juce::File&) override { return true; }
        Document* openFile (Project* project, const juce::File& file) override;
    };

    bool loadedOk() const override { return true; }
    bool isForFile (const juce::File& other) const override { return file == other; }
    bool isForNode (const juce::ValueTree&) const override { return false; }
    bool refersToProject (Project& other) const override { return project == &other; }
    Project* getProject() const override { return project; }
    juce::String getName() const override { return file.getFileName(); }
    juce::String getType() const override;
    juce::File getFile() const override { return file; }
    bool needsSaving() const override { return false; }
    bool save() override { return true; }
    bool saveAs() override { return false; }
    bool hasFileBeenModifiedExternally() override;
    void reloadFromFile() override;
    juce::Component* createEditor() override { return nullptr; }
    juce::Component* createViewer() override { return createEditor(); }
    void fileHasBeenRenamed (const juce::File& newFile) override { file = newFile; }
    juce::String getState() const override { return {}; }
    void restoreState (const juce::String&) override {}

private:
    Project* project;
    juce::File file;
    juce::Time fileModificationTime;
};
} // namespace korvane
