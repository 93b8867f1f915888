#pragma once

#include "core/korvane_DocumentManager.h"
#include "core/korvane_RecentDocumentList.h"
#include "editor/korvane_ConsoleComponent.h"
#include "editor/korvane_ProjectExplorerComponent.h"
#include "editor/korvane_ProjectItemEditorComponent.h"
#include "editor/korvane_ProjectOutputComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>

namespace korvane
{
class PluginProcessor;

// Shown in the document area while no document is.
class EmptyEditorComponent : public juce::Component
{
public:
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff1e1e1e)); }
    void resized() override {}
};

// Everything of the editor window below the toolbar: the document area with
// the output panel below it, the explorer at its right, two dividers and the
// status bar. It shows documents and keeps their history, caches script
// editors, polls open files for outside changes and shows the newest warning.
class ProjectComponent : public juce::Component,
                         public juce::Button::Listener,
                         public juce::Timer,
                         public DocumentManager::DocumentCloseListener,
                         public ProjectTreeHost,
                         public DocumentEditorHost,
                         public ConsoleComponent::LogLevelTarget
{
public:
    static constexpr const char* versionText = "0.9.52";
    static constexpr int statusBarHeight = 25;
    static constexpr int timerIntervalMs = 275;

    explicit ProjectComponent (PluginProcessor& processor);
    ~ProjectComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool documentAboutToClose (DocumentManager::Document* document) override;
    void buttonClicked (juce::Button*) override {}
    void timerCallback() override;

    bool showDocument (DocumentManager::Document* document, bool grabFocus);
    void hideDocument (DocumentManager::Document* document) override;
    bool showEditorForFile (const juce::File& file, bool grabFocus) override;
    juce::Array<juce::Component*> getEditorComponents() const;

    void saveOpenDocumentListState();
    void restoreOpenDocumentListState();

    // Any thread: the console is cleared on the message thread.
    void clearConsole();
    void setLastLogLevel (spdlog::level::level_enum level) override;
    void setProjectOutputVisible (bool visible);

    // The explorer tree's openness, stored under its key in the project's
    // settings (application) or handed over as XML (plug-in).
    void restoreTreeOpenness (const juce::XmlElement* state);
    void saveTreeOpenness();
    void repaintProjectTree() override;

    // Plug-in build: a row menu of the tree is drawn inside the editor window,
    // over a picture of a native editor view.
    void prepareForPopupMenu (std::function<void()> showMenu) override;
    void popupMenuFinished() override;

    void focusInputKeyboard() override;

    DocumentManager::Document* getCurrentDocument() const noexcept { return currentDocument; }
    juce::Component* getContentComponent() const noexcept { return content; }
    RecentDocumentList& getHistory() noexcept { return history; }

    // The explorer and its divider; the editor shows and hides them.
    ProjectExplorerComponent& getExplorer() noexcept { return explorer; }
    juce::Component& getExplorerDivider() noexcept { return *explorerDivider; }
    ProjectOutputComponent& getOutputPanel() noexcept { return outputPanel; }
    juce::Component& getEditorArea() noexcept { return *editorArea; }

    class CodeEditorLookup
    {
    public:
        // With an editor: cache it for the document. With null: delete the
        // document's cached editor and map the document to null.
        void reset (DocumentManager::Document* document, juce::Component* editor);
        juce::Component* get (DocumentManager::Document* document) const;
        bool owns (juce::Component* editor) const { return editors.contains (editor); }
        const juce::OwnedArray<juce::Component>& getEditors() const noexcept { return editors; }

    private:
        juce::OwnedArray<juce::Component> editors;
        std::map<DocumentManager::Document*, juce::Component*> lookup;
    };

    class BottomToolbarPanel : public juce::Component
    {
    public:
        explicit BottomToolbarPanel (ProjectComponent& owner);
        void mouseUp (const juce::MouseEvent&) override;
        void paint (juce::Graphics&) override;
        void resized() override;

        int level = spdlog::level::off;
        juce::Path triangle;
        ProjectComponent& owner;
    };

    BottomToolbarPanel& getStatusBar() noexcept { return statusBar; }
    bool isExplorerVisible() const noexcept { return explorerVisible; }
    void setExplorerVisibleFlag (bool visible) noexcept { explorerVisible = visible; }
    bool isOutputVisible() const noexcept { return outputVisible; }

private:
    class ContainerComponent;
    friend class ContainerComponent;

    void setContent (juce::Component* component, bool owned);
    void showPlaceholder();
    void repaintExplorerDivider();
    int getOutputKeyboardTop() const;

    void selectConsoleTab();

    // A document's file changed on disk while its text has unsaved changes:
    // asks whether to reload it or keep the text. False when the view was
    // deleted while the question was open.
    bool askAboutChangedFile (DocumentManager::Document& document);

    PluginProcessor& processor;
    DocumentManager::Document* currentDocument = nullptr;
    RecentDocumentList history;
    std::unique_ptr<juce::Component> outerContainer;
    juce::StretchableLayoutManager horizontalLayout;
    std::unique_ptr<juce::StretchableLayoutResizerBar> explorerDivider;
    juce::StretchableLayoutManager verticalLayout;
    std::unique_ptr<juce::StretchableLayoutResizerBar> consoleDivider;
    const int dividerThickness = 5;
    juce::Component* content = nullptr;
    bool contentOwned = false;
    ProjectOutputComponent outputPanel;
    bool explorerVisible = true;
    bool outputVisible = true;
    CodeEditorLookup editorLookup;
    std::unique_ptr<juce::Component> editorArea;
    ProjectExplorerComponent explorer;
    BottomToolbarPanel statusBar;
    int lastLogLevel = spdlog::level::off;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProjectComponent)
};
} // namespace korvane
