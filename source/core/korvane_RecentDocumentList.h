#pragma once

#include "core/korvane_DocumentManager.h"

#include <juce_core/juce_core.h>

namespace korvane
{
class Project;

// The back and forward history of the documents shown in the project view.
// Closed documents leave it. Message thread only.
class RecentDocumentList : public DocumentManager::DocumentCloseListener
{
public:
    RecentDocumentList() = default;

    bool documentAboutToClose (DocumentManager::Document* document) override;

    // Replaces both lists from a "recent_documents" element, opening the
    // documents it names that still exist.
    void restoreFromXml (Project& project, const juce::XmlElement& xml);

    // The history as a "recent_documents" element.
    std::unique_ptr<juce::XmlElement> createXml() const;

    // Documents shown before, oldest first; the last is the one shown now.
    juce::Array<DocumentManager::Document*> previousDocs;
    // Documents to go forward to.
    juce::Array<DocumentManager::Document*> nextDocs;
};

void saveDocList (const juce::Array<DocumentManager::Document*>& list, juce::XmlElement& element);
void restoreDocList (Project& project, juce::Array<DocumentManager::Document*>& list, const juce::XmlElement* element);
} // namespace korvane
