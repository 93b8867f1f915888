/*
 * Keeps closed documents out of the history lists and converts the lists to and from XML. They
 * hold plain pointers, so documentAboutToClose has to run before a document is destroyed. Saving
 * writes each document's path and state, and restoring reopens those files through the project's
 * document manager in the same order.
 */
#include "core/korvane_RecentDocumentList.h"

#include "core/korvane_Project.h"

namespace korvane
{
bool RecentDocumentList::documentAboutToClose (DocumentManager::Document* document)
{
    // A document can stand in a list several times, so all its entries go.
    previousDocs.removeAllInstancesOf (document);
    nextDocs.removeAllInstancesOf (document);
    return true;
}

namespace
{
const juce::XmlElement* childNamedIgnoringCase (const juce::XmlElement& xml, const juce::String& name)
{
    for (auto* child : xml.getChildIterator())
        if (child->getTagName().equalsIgnoreCase (name))
            return child;

    return nullptr;
}
} // namespace

void RecentDocumentList::restoreFromXml (Project& project, const juce::XmlElement& xml)
{
    // Cleared before the tag check, so an element of another kind leaves an empty history.
    previousDocs.clear();
    nextDocs.clear();

    if (! xml.getTagName().equalsIgnoreCase ("recent_documents"))
        return;

    restoreDocList (project, previousDocs, childNamedIgnoringCase (xml, "previous"));
    restoreDocList (project, nextDocs, childNamedIgnoringCase (xml, "next"));
}

std::unique_ptr<juce::XmlElement> RecentDocumentList::createXml() const
{
    auto xml = std::make_unique<juce::XmlElement> ("recent_documents");
    saveDocList (previousDocs, *xml->createNewChildElement ("previous"));
    saveDocList (nextDocs, *xml->createNewChildElement ("next"));
    return xml;
}

void saveDocList (const juce::Array<DocumentManager::Document*>& list, juce::XmlElement& element)
{
    for (auto* document : list)
    {
        auto* doc = element.createNewChildElement ("doc");
        doc->setAttribute ("file", document->getFile().getFullPathName());
        doc->setAttribute ("state", document->getState());
    }
}

void restoreDocList (Project& project, juce::Array<DocumentManager::Document*>& list, const juce::XmlElement* element)
{
    // A missing "previous" or "next" child arrives here as null and leaves its list empty.
    if (element == nullptr)
        return;

    for (auto* child : element->getChildIterator())
    {
        if (! child->getTagName().equalsIgnoreCase ("doc"))
            continue;

        const auto path = child->getStringAttribute ("file");
        // Only full paths name a file; anything else would be taken against the working folder.
        if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
            continue;

        const juce::File file (path);
        if (! file.exists())
            continue;

        // An entry that cannot be opened is skipped without ending the loop, and the state is
        // restored before the document joins the list.
        if (auto* document = project.getDocumentManager().openFile (&project, file))
        {
            document->restoreState (child->getStringAttribute ("state"));
            list.add (document);
        }
    }
}
} // namespace korvane
