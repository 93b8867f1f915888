/*
 * Arranges the document area, output panel, explorer and status bar, and decides which document's
 * editor fills the document area. showDocument and hideDocument keep content, contentOwned and
 * currentDocument in step: script editors are owned by editorLookup and outlive being hidden,
 * while other editors are deleted when replaced. The history supplies the successor when the
 * current document closes. A timer polls the open files and asks when both a file and its text
 * here have changed. The view registers with the project's document manager, so it must be
 * destroyed while that project is still installed.
 */
#include "editor/korvane_ProjectComponent.h"

#include "core/korvane_DesktopServices.h"
#include "core/korvane_PluginProcessor.h"
#include "core/korvane_PropertiesFiles.h"
#include "core/korvane_ScriptDocument.h"
#include "core/korvane_XmlReader.h"
#include "editor/korvane_DarkLookAndFeel.h"
#include "editor/korvane_PluginEditor.h"
#include "editor/korvane_ProjectTreeViewItems.h"

#include <fmt/format.h>

#include <cmath>

namespace korvane
{
namespace
{
constexpr const char* lastDocsKey = "lastDocs";
const juce::Colour lineColour { 0xff414141 };

class CodeEditorConsoleResizerBar : public juce::StretchableLayoutResizerBar
{
public:
    using juce::StretchableLayoutResizerBar::StretchableLayoutResizerBar;

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xff1e1e1e));
        g.setColour (lineColour);
        g.fillRect (0, 0, getWidth(), 1);
    }
};
} // namespace

// Lays the view out again whenever it is resized itself.
class ProjectComponent::ContainerComponent : public juce::Component
{
public:
    explicit ContainerComponent (ProjectComponent& o) : owner (o) {}
    // A dragged divider arrives here too, since JUCE's resizer bar calls its parent's resized().
    // The owner's layout sets this component's bounds in turn; that recursion ends because JUCE
    // calls resized() only when the size changes.
    void resized() override { owner.resized(); }

private:
    ProjectComponent& owner;
};

namespace
{
// Draws its lines level with the console divider's and the output panel's.
class CodeEditorExplorerResizerBar : public juce::StretchableLayoutResizerBar
{
public:
    // The drawing is passed in because it needs private members of the view, which a lambda in the
    // view's constructor can reach and this class cannot.
    CodeEditorExplorerResizerBar (juce::StretchableLayoutManager* layout, int index, ProjectComponent& o,
                                  std::function<void (CodeEditorExplorerResizerBar&, juce::Graphics&)> painter)
        : juce::StretchableLayoutResizerBar (layout, index, true), owner (o), paintLines (std::move (painter))
    {
    }

    void paint (juce::Graphics& g) override { paintLines (*this, g); }

    ProjectComponent& owner;
    std::function<void (CodeEditorExplorerResizerBar&, juce::Graphics&)> paintLines;
};
} // namespace

//==============================================================================
void ProjectComponent::CodeEditorLookup::reset (DocumentManager::Document* document, juce::Component* editor)
{
    if (editor != nullptr)
    {
        // The array takes ownership. The document must have no live cached editor yet, or the
        // older one would stay in the array with no lookup entry leading to it; showDocument
        // checks this first.
        editors.add (editor);
        lookup[document] = editor;
        return;
    }

    const auto found = lookup.find (document);
    if (found != lookup.end() && found->second != nullptr && editors.contains (found->second))
        editors.removeObject (found->second, true);
    // The entry stays with a null editor, so get() answers null for a dropped document just as for
    // an unknown one, and a later document at the same address cannot find a deleted editor.
    lookup[document] = nullptr;
}

juce::Component* ProjectComponent::CodeEditorLookup::get (DocumentManager::Document* document) const
{
    const auto found = lookup.find (document);
    return found != lookup.end() ? found->second : nullptr;
}

//==============================================================================
ProjectComponent::BottomToolbarPanel::BottomToolbarPanel (ProjectComponent& o) : owner (o) {}

void ProjectComponent::BottomToolbarPanel::resized()
{
    const auto h = (float) getHeight();
    // At the bar's height of 25 the side is 25 * 0.35 = 8.75, rounded to 9, and the inset is (25 -
    // 9) / 2 = 8. The unit triangle is scaled first and then moved, so it spans 8 to 17 both ways.
    const auto s = (float) juce::roundToInt (h * 0.35f);
    const auto inset = (h - s) / 2.0f;

    triangle.clear();
    triangle.startNewSubPath (0.0f, 1.0f);
    triangle.lineTo (0.5f, 0.0f);
    triangle.lineTo (1.0f, 1.0f);
    triangle.closeSubPath();
    triangle.applyTransform (juce::AffineTransform::scale (s).translated (inset, inset));
}

void ProjectComponent::BottomToolbarPanel::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff2d2d2d));
    g.setColour (juce::Colour (0xff252525));
    g.fillRect (0, 0, getWidth(), 1);

    if (! triangle.isEmpty())
    {
        // Levels other than warn and err give the triangle the dark colour of the top line.
        g.setColour (level == spdlog::level::warn  ? juce::Colour (0xffffa500)
                     : level == spdlog::level::err ? juce::Colour (0xffdc143c)
                                                   : juce::Colour (0xff252525));
        g.fillPath (triangle);
    }

    const auto font = DarkLookAndFeel::Font::robotoMonoRegular (12.0f);
    const juce::String text (fmt::format ("v{}{}", versionText, ""));
    const int w = (int) std::ceil (font.getStringWidthFloat (text));
    g.setColour (juce::Colour (0xffd3d3d3));
    g.setFont (font);
    g.drawText (text, getWidth() - w - 12, 0, w, getHeight(), juce::Justification::centredRight, true);
}

void ProjectComponent::BottomToolbarPanel::mouseUp (const juce::MouseEvent& e)
{
    if (e.mouseWasDraggedSinceMouseDown() || e.mods.isPopupMenu())
        return;

    const auto bounds = triangle.getBounds();
    // The clickable area runs from the left edge to as far beyond the triangle as the triangle is
    // inset: 17 + 8 = 25 pixels at a height of 25, over the full height of the bar.
    const int right = (int) bounds.getRight() + (int) bounds.getX();
    const auto pos = e.getPosition();
    if (pos.y < 0 || pos.y >= getHeight() || pos.x < 0 || pos.x >= right)
        return;

    if (! owner.isOutputVisible())
        owner.setProjectOutputVisible (true);
    owner.selectConsoleTab();
}

//==============================================================================
ProjectComponent::ProjectComponent (PluginProcessor& p)
    : processor (p), outputPanel (p), explorer (p), statusBar (*this)
{
    if (processor.project != nullptr)
        explorer.createProjectTree();

    // A divider and the items it separates share one parent, since they are laid out in that
    // parent's coordinates: the outer container holds the document area and explorer, the editor
    // area holds the content and output panel.
    outerContainer = std::make_unique<ContainerComponent> (*this);
    editorArea = std::make_unique<ContainerComponent> (*this);
    addAndMakeVisible (*outerContainer);
    outerContainer->addAndMakeVisible (*editorArea);

    explorerDivider = std::make_unique<CodeEditorExplorerResizerBar> (
        &horizontalLayout, 1, *this, [this] (CodeEditorExplorerResizerBar& bar, juce::Graphics& g)
        {
            if (! outputVisible)
                return;
            // Converts the panel's top into the bar's coordinates. The console divider lies
            // directly above the panel and draws its line along its own top, so with the panel at
            // 500 and a thickness of 5 this line is drawn at 495 and meets it. A negative keyboard
            // top draws no second line.
            const int outputTop = editorArea->getY() + outputPanel.getY() - bar.getY();
            g.setColour (lineColour);
            g.fillRect (0, outputTop - dividerThickness, bar.getWidth(), 1);
            const int keyboardTop = getOutputKeyboardTop();
            if (keyboardTop >= 0)
                g.fillRect (0, outputTop + keyboardTop - 7, bar.getWidth(), 1);
        });
    outerContainer->addAndMakeVisible (*explorerDivider);
    outerContainer->addChildComponent (explorer);
    explorer.setVisible (explorerVisible);

    showPlaceholder();

    consoleDivider = std::make_unique<CodeEditorConsoleResizerBar> (&verticalLayout, 1, false);
    editorArea->addAndMakeVisible (*consoleDivider);
    editorArea->addChildComponent (outputPanel);
    outputPanel.setVisible (outputVisible);

    // The sizes are minimum, maximum and preferred; JUCE reads negative ones as shares of the
    // total and positive ones as pixels. At a width of 1000 the explorer can take 180 to 540,
    // while a divider is fixed at 5. The indexes must match the order of the arrays in resized()
    // and the index 1 given to each divider.
    horizontalLayout.setItemLayout (0, -0.54, -0.9, -0.81);
    horizontalLayout.setItemLayout (1, dividerThickness, dividerThickness, dividerThickness);
    horizontalLayout.setItemLayout (2, -0.18, -0.54, -0.23);
    verticalLayout.setItemLayout (0, -0.33, -0.75, -0.72);
    verticalLayout.setItemLayout (1, dividerThickness, dividerThickness, dividerThickness);
    verticalLayout.setItemLayout (2, -0.25, -0.67, -0.54);

    addAndMakeVisible (statusBar);
    startTimer (timerIntervalMs);

    if (auto* project = processor.project.get())
    {
        project->getDocumentManager().addListener (&history);
        project->getDocumentManager().addListener (this);
    }
}

ProjectComponent::~ProjectComponent()
{
    stopTimer();
    // If the project has already been taken from the processor, neither listener is removed.
    if (auto* project = processor.project.get())
    {
        project->getDocumentManager().removeListener (&history);
        project->getDocumentManager().removeListener (this);
    }
    // A cached script editor is deleted by editorLookup; deleting it here as well would free it
    // twice.
    if (contentOwned)
        delete content;
    content = nullptr;
}

//==============================================================================
void ProjectComponent::selectConsoleTab()
{
    const auto name = outputPanel.consoleTabName.toUpperCase();
    // The buttons are matched by their upper-case text. A tab that is already on is skipped, so no
    // second notification goes out.
    for (auto* tab : outputPanel.tabs)
        if (tab->getButtonText() == name && ! tab->getToggleState())
            tab->setToggleState (true, juce::sendNotification);
}

int ProjectComponent::getOutputKeyboardTop() const
{
    return outputPanel.getKeyboardTop();
}

void ProjectComponent::restoreTreeOpenness (const juce::XmlElement* state)
{
    if (explorer.treeComponent != nullptr && state != nullptr)
    {
        // The tree takes the state as it is stored; it reads, and does not keep, it.
        auto copy = std::make_unique<juce::XmlElement> (*state);
        explorer.treeComponent->restoreOpenness (copy.get());
    }
}

void ProjectComponent::saveTreeOpenness()
{
    if (explorer.treeComponent != nullptr)
        explorer.treeComponent->saveOpenness();
}

void ProjectComponent::repaintProjectTree()
{
    if (explorer.treeComponent != nullptr)
        explorer.treeComponent->tree.repaint();
    explorer.repaint();
}

void ProjectComponent::prepareForPopupMenu (std::function<void()> showMenu)
{
    // With an item editor shown, the menu call is handed to showSnapshot. With other content, or
    // none, the cast gives null and the menu opens at once.
    if (auto* editor = dynamic_cast<ProjectItemEditorComponent*> (content))
        editor->showSnapshot (std::move (showMenu));
    else
        showMenu();
}

void ProjectComponent::popupMenuFinished()
{
    if (auto* editor = dynamic_cast<ProjectItemEditorComponent*> (content))
        editor->hideSnapshot();
}

void ProjectComponent::focusInputKeyboard()
{
    outputPanel.inputKeyboard.grabKeyboardFocus();
}

//==============================================================================
void ProjectComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e1e));
}

void ProjectComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    statusBar.setBounds (0, h - statusBarHeight, w, statusBarHeight);
    // A view lower than the status bar gets a container of height 0 rather than a negative one.
    outerContainer->setBounds (0, 0, w, juce::jmax (0, h - statusBar.getHeight()));

    if (explorerVisible)
    {
        juce::Component* items[] = { editorArea.get(), explorerDivider.get(), &explorer };
        horizontalLayout.layOutComponents (items, 3, 0, 0, w, outerContainer->getHeight(), false, true);
    }
    else
    {
        editorArea->setBounds (outerContainer->getLocalBounds());
    }

    // Content is null while hideDocument has dropped a cached editor and not yet shown its
    // successor.
    if (content == nullptr)
        return;

    if (outputVisible)
    {
        juce::Component* items[] = { content, consoleDivider.get(), &outputPanel };
        const auto area = editorArea->getLocalBounds();
        verticalLayout.layOutComponents (items, 3, area.getX(), area.getY(), area.getWidth(), area.getHeight(), true, true);
        // The divider's lines follow the output panel's position, so they are redrawn whenever the
        // panel may have moved.
        repaintExplorerDivider();
    }
    else
    {
        content->setBounds (editorArea->getLocalBounds());
    }
}

void ProjectComponent::repaintExplorerDivider()
{
    explorerDivider->repaint();
}

//==============================================================================
void ProjectComponent::setContent (juce::Component* component, bool owned)
{
    // The old component is deleted only when the view owns it; a cached editor is just detached.
    // The new one is not added to the editor area here, so callers do that themselves.
    if (content != nullptr)
    {
        editorArea->removeChildComponent (content);
        if (contentOwned)
            delete content;
    }
    content = component;
    contentOwned = owned;
}

void ProjectComponent::showPlaceholder()
{
    setContent (new EmptyEditorComponent(), true);
    editorArea->addAndMakeVisible (content);
}

bool ProjectComponent::showDocument (DocumentManager::Document* document, bool grabFocus)
{
    if (document == nullptr)
        return false;

    if (document->hasFileBeenModifiedExternally())
        document->reloadFromFile();

    if (document != currentDocument || content == nullptr)
    {
        // A document that is already last leaves both lists alone, which keeps a restored forward
        // list intact. Otherwise, with A, B behind and C ahead, showing D gives A, B, D and
        // nothing ahead.
        if (history.previousDocs.isEmpty() || history.previousDocs.getLast() != document)
        {
            history.nextDocs.clear();
            history.previousDocs.add (document);
        }

        std::unique_ptr<juce::Component> editor (document->createEditor());
        // Nothing has been taken down yet, so a document without an editor leaves the current
        // content on screen.
        if (editor == nullptr)
            return false;

        // Cached editors are detached, not deleted, so a script gets the same editor back when it
        // is shown again.
        for (auto* cached : editorLookup.getEditors())
        {
            cached->setVisible (false);
            if (auto* parent = cached->getParentComponent())
                parent->removeChildComponent (cached);
        }

        // Lets go of the former content, deleting it if owned. The setContent call below deletes
        // this placeholder in turn.
        setContent (new EmptyEditorComponent(), true);

        if (dynamic_cast<ScriptDocument*> (document) != nullptr)
        {
            auto* shown = editorLookup.get (document);
            // An editor cached earlier wins and the new one is discarded. On first showing, the
            // lookup takes ownership, which is why the content is then set as not owned.
            if (shown != nullptr)
                editor.reset();
            else
                editorLookup.reset (document, shown = editor.release());
            setContent (shown, false);
        }
        else
        {
            setContent (editor.release(), true);
        }

        currentDocument = document;
        editorArea->addAndMakeVisible (content);
        // The new content has no bounds until the layout has run.
        resized();
    }

    // JUCE expects a component to be on screen before it takes keyboard focus.
    if (grabFocus && isShowing())
        content->grabKeyboardFocus();
    return true;
}

void ProjectComponent::hideDocument (DocumentManager::Document* document)
{
    const auto dropCached = [this, document]
    {
        if (auto* cached = editorLookup.get (document); cached != nullptr && editorLookup.owns (cached))
        {
            // Cleared before the editor is deleted below, so that neither setContent nor the
            // destructor uses the dead pointer.
            if (content == cached)
                content = nullptr;
            cached->setVisible (false);
            if (auto* parent = cached->getParentComponent())
                parent->removeChildComponent (cached);
            editorLookup.reset (document, nullptr);
        }
    };

    // Closing a document in the background only drops its cached editor; what is on screen stays.
    if (document != currentDocument)
    {
        dropCached();
        return;
    }

    // A script's editor is deleted here. Any other document's editor is owned content and goes
    // when setContent replaces it.
    if (dynamic_cast<ScriptDocument*> (document) != nullptr)
        dropCached();

    // The newest other entry that can show takes its place; a closing document
    // never stays current, even when the entry found first makes no editor.
    for (int i = history.previousDocs.size(); --i >= 0;)
    {
        auto* entry = history.previousDocs.getUnchecked (i);
        if (entry == nullptr)
            break;
        // currentDocument still names the closing document, so showDocument treats the entry as a
        // change and builds its editor. That may append to the history, which does not disturb an
        // index counting down.
        if (entry != document && showDocument (entry, true))
            return;
    }

    currentDocument = nullptr;
    showPlaceholder();
    resized();
}

bool ProjectComponent::documentAboutToClose (DocumentManager::Document* document)
{
    hideDocument (document);
    return true;
}

bool ProjectComponent::showEditorForFile (const juce::File& file, bool grabFocus)
{
    const auto currentPath = currentDocument != nullptr ? currentDocument->getFile().getFullPathName() : juce::String();
    // Paths are compared without regard to case. On a match nothing is reopened and the focus is
    // not moved, whatever grabFocus says.
    if (currentPath.equalsIgnoreCase (file.getFullPathName()))
        return true;

    auto* project = processor.project.get();
    if (project == nullptr)
        return false;
    // If no document comes back from openFile, showDocument refuses the null and the result is
    // false.
    return showDocument (project->getDocumentManager().openFile (project, file), grabFocus);
}

juce::Array<juce::Component*> ProjectComponent::getEditorComponents() const
{
    juce::Array<juce::Component*> components;
    for (auto* editor : editorLookup.getEditors())
        components.add (editor);
    if (content != nullptr)
        components.addIfNotAlreadyThere (content);
    return components;
}

//==============================================================================
void ProjectComponent::timerCallback()
{
    auto* project = processor.project.get();
    if (project == nullptr)
        return;

    if (explorer.treeComponent != nullptr)
        if (auto* root = dynamic_cast<FileTreeViewItemBase*> (explorer.treeComponent->tree.getRootItem()))
            root->checkFileStatus();

    auto& documents = project->getDocumentManager();
    for (int i = documents.getNumOpenDocuments(); --i >= 0;)
    {
        // Documents may close during a reload or a question. If five shrink to two while index 4
        // is handled, indexes 3 and 2 are skipped and the loop goes on at 1.
        if (i >= documents.getNumOpenDocuments())
            continue;

        auto* document = documents.getOpenDocument (i);
        if (! document->hasFileBeenModifiedExternally())
            continue;

        // Unsaved text is never replaced without a question.
        if (! document->needsSaving() || ! document->holdsTextOtherThanItsFile())
            document->reloadFromFile();
        else if (! askAboutChangedFile (*document))
            return; // the view went while the question was open
    }
}

bool ProjectComponent::askAboutChangedFile (DocumentManager::Document& document)
{
    // The question runs a modal loop, in which this timer would fire again.
    stopTimer();
    // The pointer turns null if the view is deleted during the question. After that no member may
    // be touched, so the timer is restarted only once this has been checked.
    const juce::Component::SafePointer<ProjectComponent> self (this);

    const bool reload = DesktopServices::get().askTwoWay (
        TRANS ("File Changed on Disk"),
        "\"" + document.getName() + "\" " + TRANS ("was changed on disk, and its text here has changes that are not saved."),
        TRANS ("Reload from disk"), TRANS ("Keep my text"));

    if (self == nullptr)
        return false;
    startTimer (timerIntervalMs);

    // The document may have closed while the question was open.
    auto* project = processor.project.get();
    if (project == nullptr)
        return true;
    auto& documents = project->getDocumentManager();
    bool open = false;
    // Only addresses are compared, so a document that has been deleted is not accessed before it
    // is known to be open.
    for (int i = 0; i < documents.getNumOpenDocuments() && ! open; ++i)
        open = documents.getOpenDocument (i) == &document;
    if (! open || ! document.hasFileBeenModifiedExternally())
        return true;

    if (auto* script = dynamic_cast<ScriptDocument*> (&document); script != nullptr && ! reload)
        script->keepTextOverChangedFile();
    else
        document.reloadFromFile();
    return true;
}

void ProjectComponent::saveOpenDocumentListState()
{
    auto* project = processor.project.get();
    // An untitled project has no file, and its list is not stored.
    if (project == nullptr || project->getFile().getFullPathName().isEmpty())
        return;

    auto xml = std::make_unique<juce::XmlElement> ("recent_documents");
    saveDocList (history.previousDocs, *xml->createNewChildElement ("previous"));
    saveDocList (history.nextDocs, *xml->createNewChildElement ("next"));

    // The application writes the list to the settings kept under the project's id. A plug-in hands
    // the XML over to the processor, and restoreOpenDocumentListState does not read it from there.
    if (processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
    {
        if (auto* settings = processor.getProjectProperties (project->idValue.get().toString()))
            settings->setValue (lastDocsKey, xml.get());
    }
    else
    {
        processor.documentListState = std::move (xml);
    }
}

void ProjectComponent::restoreOpenDocumentListState()
{
    auto* project = processor.project.get();
    if (project == nullptr || project->getFile().getFullPathName().isEmpty())
        return;

    auto* settings = processor.getProjectProperties (project->idValue.get().toString());
    if (settings == nullptr)
        return;
    const auto xml = XmlReader::parse (settings->getValue (lastDocsKey)).xml;
    // A stored list that cannot be parsed leaves the history as it is.
    if (xml == nullptr)
        return;

    history.restoreFromXml (*project, *xml);
    // With an empty list the null document is refused and the placeholder stays. Otherwise the
    // entry shown is already last in the history, so the forward list just restored is not
    // cleared.
    showDocument (history.previousDocs.isEmpty() ? nullptr : history.previousDocs.getLast(), true);
}

//==============================================================================
void ProjectComponent::clearConsole()
{
    // The console empties, and the status bar's level goes off, once the
    // message thread shows the log's new generation.
    processor.consoleLog->clear();
}

void ProjectComponent::setLastLogLevel (spdlog::level::level_enum level)
{
    // Only a change of level goes further, so a second warning in a row does not pull the user
    // back to the console tab.
    if (level == lastLogLevel)
        return;

    lastLogLevel = level;
    statusBar.level = level;
    statusBar.repaint();

    if (level == spdlog::level::warn || level == spdlog::level::err)
        selectConsoleTab();
}

void ProjectComponent::setProjectOutputVisible (bool visible)
{
    if (visible == outputVisible)
        return;

    outputVisible = visible;
    consoleDivider->setVisible (visible);
    outputPanel.setVisible (visible);
    resized();
    // resized() repaints the divider only while the output is visible; this call also removes its
    // lines when the output is hidden.
    repaintExplorerDivider();

    // The button follows without a notification, so setting it does not set off its listeners. A
    // view outside an editor window has no button to update.
    if (auto* editor = findParentComponentOfClass<PluginEditor>())
        if (editor->toolbar != nullptr)
            editor->toolbar->panelsButton->outputButton.setToggleState (visible, juce::dontSendNotification);
}
} // namespace korvane
