#pragma once

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_ProjectExplorerComponent.h"
#include "editor/korvane_ProjectTreeViewItems.h"
#include "project/korvane_ProjectTestSupport.h"
#include "support/korvane_TestProcesses.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace korvane::test
{
// The scripted prompts, with the desktop services the tree and the commands add.
struct EditorDesktop : public ScriptedDesktop
{
    juce::Array<juce::File> chooseFilesToOpen (const juce::String& title, const juce::File& initialFile,
                                               const juce::String& wildcard, bool multiple, bool foldersToo) override
    {
        choosers.add (title + "|" + initialFile.getFullPathName() + "|" + wildcard + "|" + (multiple ? "multiple" : "single")
                      + "|" + (foldersToo ? "folders" : "files"));
        return filesToOpen;
    }

    // The real freedesktop trash, inside the test's private XDG data folder.
    bool moveToTrash (const juce::File& file) override
    {
        trashed.add (file);
        return DesktopServices::moveToTrash (file);
    }

    void showInFileManager (const juce::File& file) override { shownInFileManager.add (file); }
    void openWithDefaultApplication (const juce::File& file) override { openedExternally.add (file); }

    juce::Array<juce::File> filesToOpen;
    juce::Array<juce::File> trashed, shownInFileManager, openedExternally;
};

// Stands in for the project view: holds the explorer and records the documents it is asked to show.
struct ProjectViewStandIn : public juce::Component, public ProjectTreeHost, public juce::DragAndDropContainer
{
    explicit ProjectViewStandIn (PluginProcessor& processor) : explorer (processor)
    {
        addAndMakeVisible (explorer);
        explorer.createProjectTree();
        setSize (400, 800);
    }

    void resized() override { explorer.setBounds (getLocalBounds()); }
    bool showEditorForFile (const juce::File& file, bool) override
    {
        shownFiles.add (file);
        return true;
    }

    void prepareForPopupMenu (std::function<void()> showMenu) override
    {
        ++menusPrepared;
        showMenu();
    }

    void popupMenuFinished() override { ++menusFinished; }

    ProjectExplorerComponent explorer;
    juce::Array<juce::File> shownFiles;
    int menusPrepared = 0, menusFinished = 0;
};

// A message thread, scripted prompts, a processor and the tree of its project.
class EditorTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    EditorDesktop desktop;
    DesktopServices::ScopedReplacement replacement { desktop };
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<ProjectViewStandIn> view;

    void makeProcessor (juce::AudioProcessor::WrapperType type)
    {
        view.reset();
        processor.reset();
        juce::AudioProcessor::setTypeOfNextNewPlugin (type);
        processor = std::make_unique<PluginProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    }

    void TearDown() override
    {
        view.reset();
        processor.reset();
    }

    // Installs the project and builds a fresh view of it.
    Project& install (std::unique_ptr<Project> project)
    {
        if (processor == nullptr)
            makeProcessor (juce::AudioProcessor::wrapperType_Standalone);

        view.reset();
        processor->setProject (std::move (project));
        rebuildView();
        return *processor->project;
    }

    void rebuildView() { view = std::make_unique<ProjectViewStandIn> (*processor); }

    juce::TreeView& tree() { return view->explorer.treeComponent->tree; }
    GroupItem& root() { return *view->explorer.treeComponent->rootItem; }

    // The row reached by display names separated by "/", opening groups on the way.
    FileTreeViewItemBase* row (const juce::String& path)
    {
        juce::TreeViewItem* current = &root();
        for (const auto& name : juce::StringArray::fromTokens (path, "/", {}))
        {
            current->setOpen (true);
            juce::TreeViewItem* next = nullptr;
            for (int i = 0; i < current->getNumSubItems() && next == nullptr; ++i)
                if (auto* sub = dynamic_cast<FileTreeViewItemBase*> (current->getSubItem (i)); sub != nullptr && sub->getDisplayName() == name)
                    next = sub;
            if (next == nullptr)
                return nullptr;
            current = next;
        }
        return dynamic_cast<FileTreeViewItemBase*> (current);
    }

    // Runs the message loop until the condition holds or a generous time passed.
    static bool dispatchUntil (const std::function<bool()>& condition, int timeoutMs = generousMs)
    {
        return runMessageLoopUntil (condition, timeoutMs);
    }

    static void dispatchFor (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
};

// A mouse event at a point of the component, as the framework delivers it.
inline juce::MouseEvent mouseEventAt (juce::Component& component, juce::Point<int> position, juce::ModifierKeys mods, int numClicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(), position.toFloat(), mods,
             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
             juce::MouseInputSource::defaultTiltY, &component, &component, now, position.toFloat(), now, numClicks, false };
}
} // namespace korvane::test
