/*
 * Gives the rows of the project tree their shared look and behaviour on top of juce::TreeViewItem.
 * Selecting a row starts a short timer, and its expiry calls showDocument, which derived rows fill
 * in; a double click or a deselection drops the timer. A row menu goes through launchPopupMenu,
 * then treeViewMenuItemChosen, then the row's handlePopupMenuResult, and the rename box ends in
 * setName. Rows can be deleted between these steps, so whatever runs later holds a weak reference
 * and tests it before touching the row.
 */
#include "editor/korvane_ProjectTreeViewItemBase.h"

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_ProjectExplorerComponent.h"

namespace korvane
{
namespace
{
ProjectTreeHost* findTreeHost (juce::TreeView* tree)
{
    return tree != nullptr ? tree->findParentComponentOfClass<ProjectTreeHost>() : nullptr;
}

// Menus go into the editor window, rather than a window of their own, when
// the program runs as a plug-in.
bool isInsidePlugin (juce::TreeView* tree)
{
    if (tree == nullptr)
        return false;

    // The explorer above the tree knows the processor, whose wrapper type tells how the program
    // was started. A tree that is in no explorer counts as not inside a plug-in, so its menus get
    // a window of their own.
    if (auto* explorer = tree->findParentComponentOfClass<ProjectExplorerComponent>())
        return explorer->processor.wrapperType != juce::AudioProcessor::wrapperType_Standalone;

    return false;
}
} // namespace

void Icon::draw (juce::Graphics& g, const juce::Rectangle<float>& area) const
{
    // An empty outline has no size to work out a scale from, and with an empty clip area nothing
    // could be seen, so both end here like a missing outline.
    if (path == nullptr || path->isEmpty() || g.getClipBounds().isEmpty())
        return;

    g.setColour (colour);
    const juce::RectanglePlacement placement (juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);
    // A 10 by 10 outline in a 20 by 20 area keeps its size and gets a margin of 5 on each side;
    // one of 40 by 40 is halved.
    g.fillPath (*path, placement.getTransformToFit (path->getBounds(), area));
}

ProjectTreeViewItemBase::ProjectTreeViewItemBase()
{
    setLinesDrawnForSubItems (false);
    // Lets a row paint to the left of its own content, which paintItem relies on to colour the
    // indentation as well.
    setDrawsInLeftMargin (true);
}

ProjectTreeViewItemBase::~ProjectTreeViewItemBase()
{
    // Weak references to the row turn null here, which is what the pending menu and rename
    // callbacks test for.
    masterReference.clear();
}

std::unique_ptr<juce::Component> ProjectTreeViewItemBase::createItemComponent()
{
    // A starting value for the rename box until paintIcon has run. With an icon column of 34 the
    // icon spans 7 to 27, and paintIcon's 27 + 7 comes to 34 again.
    labelOffsetX = getIconWidth();
    return std::make_unique<ItemComponent> (*this);
}

void ProjectTreeViewItemBase::paintItem (juce::Graphics& g, int, int height)
{
    const auto clip = g.getClipBounds();
    g.setColour (juce::Colour (isSelected() ? selectedColour : backgroundColour));
    // The fill follows the clip area instead of the row's width, so that the strip left of the row
    // takes the same colour as the row.
    g.fillRect (clip.getX(), 0, clip.getWidth(), juce::jmax (0, height));
}

void ProjectTreeViewItemBase::paintOpenCloseButton (juce::Graphics& g, const juce::Rectangle<float>& area, juce::Colour, bool isMouseOver)
{
    g.setColour (juce::Colour (textColour));
    TreeViewItem::paintOpenCloseButton (g, area, juce::Colour (backgroundColour), isMouseOver);
}

void ProjectTreeViewItemBase::itemClicked (const juce::MouseEvent& e)
{
    // Only the right button: here Ctrl+click adds a row to the selection.
    if (e.mods.isRightButtonDown())
    {
        auto* tree = getOwnerView();
        if (tree != nullptr && tree->getRootItem() != nullptr && tree->getNumSelectedItems() > 1)
            showMultiSelectionPopupMenu();
        else
            showPopupMenu();
        return;
    }

    // Clicking a row that is already selected changes no selection, so the timer is started by
    // hand here. If the same click has just started one, it is replaced, and the document is still
    // shown once.
    if (isSelected())
        itemSelectionChanged (true);
}

void ProjectTreeViewItemBase::itemDoubleClicked (const juce::MouseEvent&)
{
    // The first click of the pair may have left a timer running, which would show the document a
    // second time.
    selectionTimer.reset();
    showDocument();
}

void ProjectTreeViewItemBase::itemSelectionChanged (bool isNowSelected)
{
    if (isNowSelected)
    {
        selectionTimer = std::make_unique<ItemSelectionTimer> (*this);
        // The wait leaves time for a drag to begin, which then cancels the timer. The row owns the
        // timer, so deleting the row also stops it.
        selectionTimer->startTimer (getMillisecsAllowedForDragGesture());
    }
    else
    {
        selectionTimer.reset();
    }
}

void ProjectTreeViewItemBase::ItemSelectionTimer::timerCallback()
{
    // The row is taken out of the timer first, because owner is a member of the object that the
    // next line destroys.
    auto& item = owner;
    item.selectionTimer.reset(); // deletes this timer
    item.showDocument();
}

juce::Font ProjectTreeViewItemBase::getFont() const
{
    return juce::Font (juce::Font::getDefaultMonospacedFontName(), 18.0f, juce::Font::plain);
}

void ProjectTreeViewItemBase::paintIcon (juce::Graphics& g, juce::Rectangle<float> area)
{
    g.setColour (getContentColour (true));
    getIcon().draw (g, area);
    labelOffsetX = juce::roundToInt (area.getRight()) + 7;
}

void ProjectTreeViewItemBase::paintContent (juce::Graphics& g, juce::Rectangle<int> area)
{
    g.setFont (getFont());
    g.setColour (getContentColour (false));
    g.drawFittedText (getDisplayName(), area, juce::Justification::centredLeft, 1, 1.0f);
}

juce::Colour ProjectTreeViewItemBase::getContentColour (bool) const
{
    return juce::Colour (isMissing() ? missingColour : textColour);
}

ProjectTreeViewItemBase::ItemComponent::ItemComponent (ProjectTreeViewItemBase& i) : item (i)
{
    // Clicks pass through to the tree view underneath, which does the selecting and dragging.
    setInterceptsMouseClicks (false, false);
}

void ProjectTreeViewItemBase::ItemComponent::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto height = getHeight();
    const auto iconWidth = juce::jmin (width, item.getIconWidth());

    // The icon keeps 7 pixels free on both sides and 5 above and below, so a row of 27 leaves it
    // 17 in height. In a very small row the size stops at 0 instead of turning negative.
    item.paintIcon (g, { 7.0f, 5.0f, (float) juce::jmax (iconWidth - 14, 0), (float) juce::jmax (height - 10, 0) });
    item.paintContent (g, { iconWidth, 0, width - iconWidth, height });
}

void ProjectTreeViewItemBase::showRenameBox()
{
    auto* tree = getOwnerView();
    if (tree == nullptr)
        return;

    if (canBeSelected())
    {
        // The row being renamed ends up as the one selected row, whatever was selected before.
        tree->clearSelectedItems();
        if (! isSelected())
            setSelected (true, true);
    }

    // The position is relative to the tree view, which becomes the parent of the box. A row at x
    // 20 with width 200 and label offset 34 gives a box at 52 with width 168, so both end at 220.
    const auto position = getItemPosition (true);
    const juce::Rectangle<int> bounds (position.getX() + labelOffsetX - 2, position.getY(),
                                       juce::jmax (0, position.getWidth() - labelOffsetX + 2), getItemHeight());

    // The modal manager owns the callback, and the editor with it.
    new RenameTreeItemCallback (*this, *tree, bounds);
}

void ProjectTreeViewItemBase::launchPopupMenu (juce::PopupMenu& menu)
{
    auto* tree = getOwnerView();
    juce::WeakReference<ProjectTreeViewItemBase> self (this);

    if (! isInsidePlugin (tree))
    {
        menu.showMenuAsync ({}, juce::ModalCallbackFunction::create ([self] (int result) { treeViewMenuItemChosen (result, self); }));
        return;
    }

    // Inside a plug-in window the menu is drawn into the editor, over a still
    // picture of the code editor; the row may be gone by the time it opens.
    auto shared = std::make_shared<juce::PopupMenu> (menu);
    // The caller's menu may be gone when the timer fires, so the lambda shares a copy of it. The
    // row is tested again after the delay and once more after the host's preparation.
    juce::Timer::callAfterDelay (getMillisecsAllowedForDragGesture(), [self, shared]
    {
        if (self == nullptr)
            return;

        auto* host = findTreeHost (self->getOwnerView());
        if (host == nullptr)
            return;

        juce::Component::SafePointer<juce::Component> parent (dynamic_cast<juce::Component*> (host));
        host->prepareForPopupMenu ([self, shared, parent]
        {
            if (self == nullptr || parent == nullptr)
                return;

            shared->showMenuAsync (juce::PopupMenu::Options().withParentComponent (parent.getComponent()),
                                   juce::ModalCallbackFunction::create ([self] (int result) { treeViewMenuItemChosen (result, self); }));
        });
    });
}

void treeViewMenuItemChosen (int result, juce::WeakReference<ProjectTreeViewItemBase> item)
{
    if (item == nullptr)
        return;

    // The host is told even when the menu was dismissed with result 0. Its answer may rebuild the
    // rows, which is why the weak reference is tested a second time below.
    if (isInsidePlugin (item->getOwnerView()))
        if (auto* host = findTreeHost (item->getOwnerView()))
            host->popupMenuFinished();

    if (item != nullptr)
        item->handlePopupMenuResult (result);
}

RenameTreeItemCallback::RenameTreeItemCallback (ProjectTreeViewItemBase& i, juce::Component& parent, const juce::Rectangle<int>& bounds)
    : item (i), itemReference (&i)
{
    editor.setMultiLine (false, false);
    editor.setPopupMenuEnabled (false);
    editor.setSelectAllWhenFocused (true);
    editor.setFont (item.getFont());
    // Return ends the box with 1, which means rename; Escape, loss of focus and a click outside
    // end it with 0, which leaves the name as it was.
    editor.onReturnKey = [this] { editor.exitModalState (1); };
    editor.onEscapeKey = [this] { editor.exitModalState (0); };
    editor.onFocusLost = [this] { editor.exitModalState (0); };
    editor.setText (item.getRenamingName());
    editor.setBounds (bounds);

    editor.setIndents (2, 4);
    // The text is already in the editor, and the text colour ID set next applies to text added
    // later, so the present text is coloured separately.
    editor.applyColourToAllText (juce::Colour (ProjectTreeViewItemBase::textColour));
    editor.setColour (juce::TextEditor::textColourId, juce::Colour (ProjectTreeViewItemBase::textColour));
    editor.setColour (juce::TextEditor::backgroundColourId, juce::Colour (ProjectTreeViewItemBase::selectedColour));
    editor.setColour (juce::TextEditor::highlightColourId, juce::Colours::white);
    editor.setColour (juce::TextEditor::highlightedTextColourId, juce::Colours::black);
    editor.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    editor.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    editor.setColour (juce::CaretComponent::caretColourId, juce::Colours::white);

    editor.setVisible (true);
    parent.addAndMakeVisible (editor);
    // The false keeps the modal manager from deleting the editor, which is a member of this
    // callback and goes when the callback does.
    editor.enterModalState (true, this, false);
}

void RenameTreeItemCallback::modalStateFinished (int result)
{
    // The plain reference item may be used once itemReference has shown that the row still exists.
    if (result != 0 && itemReference != nullptr)
        item.setName (editor.getText());
}
} // namespace korvane
