#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace korvane
{
// An outline from the icon cache with the colour to fill it in.
struct Icon
{
    const juce::Path* path = nullptr;
    juce::Colour colour;

    // Fits the outline into the area, centred and never enlarged.
    void draw (juce::Graphics& g, const juce::Rectangle<float>& area) const;
};

// The common part of every row of a project tree: geometry, painting, the
// delayed showing of a selected row's document, the rename box and the road
// a row's pop-up menu takes.
class ProjectTreeViewItemBase : public juce::TreeViewItem
{
public:
    static constexpr juce::uint32 backgroundColour = 0xff252525;
    static constexpr juce::uint32 selectedColour = 0xff383838;
    static constexpr juce::uint32 textColour = 0xffd4d4d4;
    static constexpr juce::uint32 missingColour = 0xffdc143c;

    ProjectTreeViewItemBase();
    ~ProjectTreeViewItemBase() override;

    int getItemWidth() const override { return -1; }
    int getItemHeight() const override { return 27; }
    std::unique_ptr<juce::Component> createItemComponent() override;
    void paintItem (juce::Graphics& g, int width, int height) override;
    void paintOpenCloseButton (juce::Graphics& g, const juce::Rectangle<float>& area, juce::Colour background, bool isMouseOver) override;
    void itemClicked (const juce::MouseEvent& e) override;
    void itemDoubleClicked (const juce::MouseEvent& e) override;
    void itemSelectionChanged (bool isNowSelected) override;

    virtual bool isRoot() const { return false; }
    virtual juce::Font getFont() const;
    virtual juce::String getRenamingName() const = 0;
    virtual juce::String getDisplayName() const = 0;
    virtual void setName (const juce::String& newName) = 0;
    virtual bool isMissing() const = 0;
    virtual Icon getIcon() const = 0;
    virtual void paintIcon (juce::Graphics& g, juce::Rectangle<float> area);
    virtual void paintContent (juce::Graphics& g, juce::Rectangle<int> area);
    virtual juce::Colour getContentColour (bool isIcon) const;
    virtual int getMillisecsAllowedForDragGesture() { return 120; }
    virtual void deleteItem() {}
    virtual void deleteAllSelectedItems() {}
    virtual void showDocument() {}
    virtual void showMultiSelectionPopupMenu() {}
    virtual void showRenameBox();
    virtual void showPopupMenu() {}
    virtual void handlePopupMenuResult (int) {}
    virtual bool isMainTarget() { return false; }
    virtual int getIconWidth() const = 0;
    virtual void addSubItems() {}

    // Shows the menu at the mouse (in the plug-in inside the editor window,
    // after the drag gesture time); its result reaches handlePopupMenuResult.
    void launchPopupMenu (juce::PopupMenu& menu);

    // Whether a document is waiting to be shown for this row.
    bool hasPendingSelectionTimer() const noexcept { return selectionTimer != nullptr; }
    void cancelSelectionTimer() { selectionTimer.reset(); }

    int labelOffsetX = 0;

    struct ItemSelectionTimer : public juce::Timer
    {
        explicit ItemSelectionTimer (ProjectTreeViewItemBase& o) : owner (o) {}
        void timerCallback() override;
        ProjectTreeViewItemBase& owner;
    };

    struct ItemComponent : public juce::Component
    {
        explicit ItemComponent (ProjectTreeViewItemBase& i);
        void paint (juce::Graphics& g) override;
        ProjectTreeViewItemBase& item;
    };

    std::unique_ptr<ItemSelectionTimer> selectionTimer;

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (ProjectTreeViewItemBase)
    JUCE_DECLARE_NON_COPYABLE (ProjectTreeViewItemBase)
};

// The rename box over a row's label, modal while it is open.
class RenameTreeItemCallback : public juce::ModalComponentManager::Callback
{
public:
    RenameTreeItemCallback (ProjectTreeViewItemBase& item, juce::Component& parent, const juce::Rectangle<int>& bounds);

    void modalStateFinished (int result) override;

    struct RenameEditor : public juce::TextEditor
    {
        void inputAttemptWhenModal() override { exitModalState (0); }
    };

    RenameEditor editor;
    ProjectTreeViewItemBase& item;

private:
    // The row may be rebuilt while the box is open; then the text goes nowhere.
    juce::WeakReference<ProjectTreeViewItemBase> itemReference;

    JUCE_DECLARE_NON_COPYABLE (RenameTreeItemCallback)
};

// Receives the result of every row menu; nothing happens for a row deleted meanwhile.
void treeViewMenuItemChosen (int result, juce::WeakReference<ProjectTreeViewItemBase> item);
} // namespace korvane
