#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace korvane
{
class GroupItem;
class PluginProcessor;
class Project;

// What the project tree asks of the project view it sits in: the view derives
// from it, and the tree finds it among its parents.
class ProjectTreeHost
{
public:
    virtual ~ProjectTreeHost() = default;

    // Shows the file's editor in the view; false when nothing could be shown.
    virtual bool showEditorForFile (const juce::File& file, bool grabFocus) = 0;

    // Plug-in build: a row menu is about to be drawn inside the editor window.
    // The view calls `showMenu` once its content can be drawn over (a native
    // web view is replaced by a picture first); it may never call it.
    virtual void prepareForPopupMenu (std::function<void()> showMenu) { showMenu(); }

    // Plug-in build: the row menu closed, chosen or not.
    virtual void popupMenuFinished() {}
};

// The tree component: a tree view of one project's rows, with its openness
// stored per project.
class ProjectTreeViewComponentBase : public juce::Component
{
public:
    explicit ProjectTreeViewComponentBase (Project* project);
    ~ProjectTreeViewComponentBase() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void resized() override;

    // Stores the tree's openness, selection and scroll position: in the
    // application in the project's settings file, in the plug-in in the processor.
    void saveOpenness();

    // Applies a stored state; only the last selected row's document is shown.
    void restoreOpenness (juce::XmlElement* state);

    void setRoot (std::unique_ptr<GroupItem> root);

    Project* project = nullptr;
    juce::TreeView tree;
    std::unique_ptr<GroupItem> rootItem;
    juce::String opennessStateKey;

    JUCE_DECLARE_NON_COPYABLE (ProjectTreeViewComponentBase)
};

// The tree of the project's files and groups.
class ProjectFileTreeViewComponent : public ProjectTreeViewComponentBase
{
public:
    explicit ProjectFileTreeViewComponent (Project& project);
};

// The panel at the right of the project view that holds the tree.
class ProjectExplorerComponent : public juce::Component
{
public:
    static constexpr juce::uint32 backgroundColour = 0xff252525;

    explicit ProjectExplorerComponent (PluginProcessor& processor);
    ~ProjectExplorerComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Builds the tree of the processor's project; an empty panel without one.
    void createProjectTree();

    PluginProcessor& processor;
    std::unique_ptr<ProjectTreeViewComponentBase> treeComponent;

    JUCE_DECLARE_NON_COPYABLE (ProjectExplorerComponent)
};
} // namespace korvane
