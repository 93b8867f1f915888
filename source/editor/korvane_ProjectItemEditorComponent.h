#pragma once

#include "core/korvane_DocumentManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace korvane
{
// What a document editor asks of the project view it sits in; the project view
// implements it, and editors find it among their ancestors.
class DocumentEditorHost
{
public:
    virtual ~DocumentEditorHost() = default;
    virtual void hideDocument (DocumentManager::Document* document) = 0;
    virtual void repaintProjectTree() = 0;
    // Gives the keyboard focus to the on-screen keyboard the user plays.
    virtual void focusInputKeyboard() = 0;
};

// The base of the document editors: a header with the file's path and a changed
// marker, hiding itself when its document closes, and a picture that can stand in
// for a native view while a menu is open. Message thread only.
class ProjectItemEditorComponent : public juce::Component, public DocumentManager::DocumentCloseListener
{
public:
    explicit ProjectItemEditorComponent (DocumentManager::Document* document);
    ~ProjectItemEditorComponent() override;

    virtual void drawSnapshotImage (juce::Graphics& g, juce::Image image);
    bool documentAboutToClose (DocumentManager::Document* document) override;
    virtual void showSnapshot (std::function<void()> callback);
    virtual void hideSnapshot();

    void paint (juce::Graphics& g) override;

    // Shows the document's full path again, and "*" when `changed`.
    void updateFileNameLabel (bool changed);

    DocumentManager::Document* getDocument() const { return document; }
    bool isChangedMarkerShown() const { return changedMarker.getText() == "*"; }
    juce::String getShownPath() const { return fileNameLabel.getText(); }

    class FileNameLabelContainer : public juce::Component
    {
    public:
        void paint (juce::Graphics& g) override;
    };

    class FileNameLabel : public juce::Label
    {
    public:
        void resized() override;
    };

    // The font of the editors' headers.
    static juce::Font headerFont (float height);

protected:
    DocumentManager::Document* document;
    DocumentManager* documentManager;
    bool changed = false;
    juce::Image snapshotImage;
    FileNameLabelContainer header;
    FileNameLabel fileNameLabel;
    juce::Label changedMarker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProjectItemEditorComponent)
};
} // namespace korvane
