/*
 * Shows a project's groups and files as a tree inside a panel, and can store and restore which
 * rows are open and selected. The panel builds the tree from the processor's current project. The
 * tree component owns the root row and lends JUCE's tree view a raw pointer to it, so a root is
 * replaced through setRoot. saveOpenness looks for the panel among its parents and stores nothing
 * when the tree is outside one, while restoreOpenness takes its state from the caller.
 */
#include "editor/korvane_ProjectExplorerComponent.h"

#include "core/korvane_PluginProcessor.h"
#include "core/korvane_Project.h"
#include "editor/korvane_ProjectTreeViewItems.h"

namespace korvane
{
ProjectTreeViewComponentBase::ProjectTreeViewComponentBase (Project* p) : project (p), tree (juce::String())
{
    opennessStateKey = "ProjectFileTreeState";
    addAndMakeVisible (tree);
    tree.setRootItemVisible (true);
    tree.setDefaultOpenness (true);
    tree.setColour (juce::TreeView::backgroundColourId, juce::Colours::transparentBlack);
    tree.setIndentSize (15);
    tree.getViewport()->setScrollBarThickness (9);
    tree.addMouseListener (this, true);
}

ProjectTreeViewComponentBase::~ProjectTreeViewComponentBase()
{
    tree.removeMouseListener (this);
    // The root row is declared after the tree and would be destroyed first, leaving the tree with
    // a dangling pointer, so it is detached here.
    tree.setRootItem (nullptr);
    rootItem.reset();
}

void ProjectTreeViewComponentBase::setRoot (std::unique_ptr<GroupItem> root)
{
    tree.setRootItem (nullptr);
    rootItem = std::move (root);
    tree.setRootItem (rootItem.get());

    if (rootItem != nullptr)
    {
        // The root row is hidden below, and a hidden row cannot be opened by a click: left closed,
        // it would hide its children too.
        if (! rootItem->isOpen())
            rootItem->setOpen (true);
        tree.setRootItemVisible (false);
    }
}

void ProjectTreeViewComponentBase::mouseDown (const juce::MouseEvent& e)
{
    // Clicks on the tree's nested components arrive here as well, because the listener was added
    // for them too.
    if (e.eventComponent != &tree)
        return;

    tree.clearSelectedItems();

    if (e.mods.isRightButtonDown() && rootItem != nullptr)
        rootItem->showPopupMenu();
}

void ProjectTreeViewComponentBase::resized()
{
    tree.setBounds (0, 1, getWidth(), getHeight() - 1);
}

void ProjectTreeViewComponentBase::saveOpenness()
{
    if (project == nullptr || project->getFile().getFullPathName().isEmpty())
        return;

    auto* explorer = findParentComponentOfClass<ProjectExplorerComponent>();
    if (explorer == nullptr)
        return;

    auto state = tree.getOpennessState (true);
    if (state == nullptr)
        return;

    auto& processor = explorer->processor;
    if (processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
    {
        if (auto* settings = processor.getProjectProperties (project->idValue.get().toString()))
            settings->setValue (opennessStateKey, state.get());
    }
    else
    {
        processor.treeViewState = std::move (state);
    }
}

void ProjectTreeViewComponentBase::restoreOpenness (juce::XmlElement* state)
{
    if (state == nullptr)
        return;

    tree.restoreOpennessState (*state, true);

    // Restoring selects every stored row, and each would show its document:
    // only the last one in tree order does.
    const auto numSelected = tree.getNumSelectedItems();
    // With three rows selected, rows 1 and 0 are cancelled and row 2 keeps its timer; with one or
    // none the loop does not run.
    for (int i = numSelected - 2; i >= 0; --i)
        if (auto* row = dynamic_cast<ProjectTreeViewItemBase*> (tree.getSelectedItem (i)))
            row->cancelSelectionTimer();
}

ProjectFileTreeViewComponent::ProjectFileTreeViewComponent (Project& p) : ProjectTreeViewComponentBase (&p)
{
    tree.setMultiSelectEnabled (true);
    setRoot (std::make_unique<GroupItem> (p.getMainGroup()));
}

ProjectExplorerComponent::ProjectExplorerComponent (PluginProcessor& p) : processor (p) {}

ProjectExplorerComponent::~ProjectExplorerComponent()
{
    treeComponent.reset();
}

void ProjectExplorerComponent::createProjectTree()
{
    treeComponent.reset();

    if (processor.project == nullptr)
        return;

    treeComponent = std::make_unique<ProjectFileTreeViewComponent> (*processor.project);
    addAndMakeVisible (*treeComponent);
    // The panel's own size has not changed, so nothing else would give the new tree its bounds.
    resized();
}

void ProjectExplorerComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

void ProjectExplorerComponent::resized()
{
    if (treeComponent != nullptr)
        treeComponent->setBounds (getLocalBounds());
}
} // namespace korvane
