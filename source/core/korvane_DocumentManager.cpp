/*
 * Keeps the open documents in opening order, finds or creates one for a file through the
 * registered types, and closes them once the listeners agree. The close methods share one path:
 * pick a document, ask the listeners, then delete it by address. Listeners may change the lists
 * while being asked, so the closing loops check their index again. Documents and types are owned
 * here, whereas listeners are plain pointers that must be removed before they are destroyed.
 */
#include "core/korvane_DocumentManager.h"

#include "core/korvane_DesktopServices.h"

#include <algorithm>

namespace korvane
{
DocumentManager::~DocumentManager()
{
    listeners.clear();

    // Newest first, and before the types, so the type that made a document still exists while the
    // document is destroyed.
    while (! documents.empty())
        documents.pop_back();

    types.clear();
}

void DocumentManager::registerType (std::unique_ptr<DocumentType> type)
{
    types.push_back (std::move (type));
}

DocumentManager::Document* DocumentManager::openFile (Project* project, const juce::File& file)
{
    for (auto it = documents.rbegin(); it != documents.rend(); ++it)
        if ((*it)->isForFile (file))
            return it->get();

    // UnknownDocument::Type accepts every file, so it has to be registered before the others, or
    // it would win over the types registered earlier.
    for (auto it = types.rbegin(); it != types.rend(); ++it)
    {
        if (! (*it)->canOpenFile (file))
            continue;

        if (auto* document = (*it)->openFile (project, file))
        {
            documents.emplace_back (document);
            return document;
        }
    }

    return nullptr;
}

bool DocumentManager::allListenersAgreeToClose (Document* document)
{
    // Every listener is asked, also after one refused. A copy, since listeners
    // may go away while they are asked.
    const auto toAsk = listeners;
    bool agreed = true;

    // A listener removed during an earlier answer is skipped. The call stands left of agreed,
    // since the short circuit would otherwise leave out the rest after a refusal.
    for (auto it = toAsk.rbegin(); it != toAsk.rend(); ++it)
        if (std::find (listeners.begin(), listeners.end(), *it) != listeners.end())
            agreed = (*it)->documentAboutToClose (document) && agreed;

    return agreed;
}

void DocumentManager::deleteDocument (Document* document)
{
    const auto it = std::find_if (documents.begin(), documents.end(), [document] (const auto& d) { return d.get() == document; });
    if (it != documents.end())
        documents.erase (it);
}

void DocumentManager::closeFile (const juce::File& file)
{
    closeDocumentsFor (file, false);
}

void DocumentManager::closeFileUnlessChanged (const juce::File& file)
{
    closeDocumentsFor (file, true);
}

void DocumentManager::closeDocumentsFor (const juce::File& file, bool keepChanged)
{
    // Listeners can close further documents: if five shrink to two while index 4 is handled,
    // indices 3 and 2 are skipped and the loop goes on at 1.
    for (int i = (int) documents.size(); --i >= 0;)
    {
        if (i >= (int) documents.size())
            continue;

        auto* document = documents[(size_t) i].get();
        if (document->isForFile (file) && ! (keepChanged && document->needsSaving()) && allListenersAgreeToClose (document))
            deleteDocument (document);
    }
}

bool DocumentManager::saveAll()
{
    for (int i = getNumOpenDocuments(); --i >= 0;)
        if (! getOpenDocument (i)->save())
            return false;
    return true;
}

// Documents closed before a cancel, a failed save or a refusal stay closed.
bool DocumentManager::closeAllDocumentsUsingProject (Project& project, bool askUserToSave)
{
    for (int i = (int) documents.size(); --i >= 0;)
    {
        if (i >= (int) documents.size())
            continue;

        auto* document = documents[(size_t) i].get();
        if (! document->refersToProject (project))
            continue;

        if (askUserToSave && document->needsSaving())
        {
            const auto answer = DesktopServices::get().askYesNoCancel (
                TRANS ("Closing document..."),
                TRANS ("Do you want to save the changes to \"") + document->getName() + "\"?",
                TRANS ("Save"), TRANS ("Discard changes"), TRANS ("Cancel"));

            // 0 is cancel and 1 is save; any other answer discards the changes.
            if (answer == 0)
                return false;

            if (answer == 1 && ! document->save())
                return false;
        }

        // Asked after the save, so a refusal leaves the document open but already saved.
        if (! allListenersAgreeToClose (document))
            return false;

        deleteDocument (document);
    }

    return true;
}

void DocumentManager::addListener (DocumentCloseListener* listener)
{
    if (std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back (listener);
}

void DocumentManager::removeListener (DocumentCloseListener* listener)
{
    const auto it = std::find (listeners.begin(), listeners.end(), listener);
    if (it != listeners.end())
        listeners.erase (it);
}

UnknownDocument::UnknownDocument (Project* p, const juce::File& f) : project (p), file (f) {}

DocumentManager::Document* UnknownDocument::Type::openFile (Project* project, const juce::File& file)
{
    auto* document = new UnknownDocument (project, file);
    // Without this first reading the stored time would still be zero, and an existing file would
    // count as modified at once.
    document->reloadFromFile();
    return document;
}

juce::String UnknownDocument::getType() const
{
    const auto extension = file.getFileExtension();
    return extension.isEmpty() ? juce::String ("Unknown") : extension + " file";
}

bool UnknownDocument::hasFileBeenModifiedExternally()
{
    // Any difference counts, an older time too, as after restoring a backup.
    return fileModificationTime != file.getLastModificationTime();
}

void UnknownDocument::reloadFromFile()
{
    fileModificationTime = file.getLastModificationTime();
}
} // namespace korvane
