/*
 * Keeps the web page's text, the code document and the unsaved marks in step. An edit in the page
 * is applied to the code document, whose listener callbacks run checkSaveState() to update the
 * file name label and the project tree; during a reload from disk the same callbacks send the text
 * back to the page. Key presses from the page are tried against fixed shortcuts and then against
 * the command manager. The processor, project and host are looked up through the parent
 * components, so these lookups find nothing until the editor has been added to them.
 */
#include "editor/korvane_ProjectScriptEditorComponent.h"

#include "core/korvane_PluginProcessor.h"
#include "core/korvane_ScriptDocument.h"

namespace korvane
{
namespace
{
// Also the side of the square target button and the width of the changed marker.
constexpr int headerHeight = 27;
// These are looked up by number in the processor's command manager, so they have to match the IDs
// registered there; one that is not found is skipped.
constexpr int reloadScriptCommand = 0x600000, saveProjectCommand = 0x300002, newProjectCommand = 0x300000,
              openProjectCommand = 0x300001;
} // namespace

ProjectScriptEditorComponent::ProjectScriptEditorComponent (DocumentManager::Document* d, juce::CodeDocument& code)
    : ProjectItemEditorComponent (d), codeDocument (code)
{
    targetButton.addListener (this);
    header.addAndMakeVisible (targetButton);

    addAndMakeVisible (webEditor);
    webEditor.addListener (this);

    if (const auto language = languageForFile (document->getFile()); language.isNotEmpty())
        webEditor.setModelLanguage (language);

    // The page gets its text before this editor starts listening to the code document, so the
    // initial fill involves no save-state check.
    webEditor.setEditorValue (codeDocument.getAllContent(), {});
    setupTargetButton();
    codeDocument.addListener (this);
}

ProjectScriptEditorComponent::~ProjectScriptEditorComponent()
{
    // codeDocument is held by reference and has to outlive this editor, as it is still used here.
    codeDocument.removeListener (this);
    webEditor.removeListener (this);
    targetButton.removeListener (this);
}

juce::String ProjectScriptEditorComponent::languageForFile (const juce::File& file)
{
    // Lower case lets ".JS" match, and comparing whole extensions keeps ".soulpatch" apart from
    // ".soul". An unknown extension gives an empty string, and the constructor then sets no
    // language.
    const auto extension = file.getFileExtension().toLowerCase();
    if (extension == ".js")
        return "javascript";
    if (extension == ".soul")
        return "soul";
    if (extension == ".soulpatch")
        return "json";
    return {};
}

void ProjectScriptEditorComponent::setupTargetButton()
{
    targetButton.setClickingTogglesState (true);
    targetButton.setEdgeIndent (0);
    targetButton.paintFunction = [] (FileButton& button, juce::Graphics& g, bool, bool)
    {
        // For a 27 by 27 button the ring starts at x 19, y 10 and is 7 across. The dot starts at
        // 21, 12 and is 3 across, so both are centred on 22.5, 13.5.
        const juce::Rectangle<float> ring ((float) (button.getWidth() - 8), (float) (button.getHeight() / 2 - 3), 7.0f, 7.0f);
        g.setColour (juce::Colour (0xffc586c0));
        g.drawEllipse (ring, 1.5f);

        if (button.getToggleState())
            g.fillEllipse (ring.getX() + 2.0f, ring.getY() + 2.0f, 3.0f, 3.0f);
    };
}

void ProjectScriptEditorComponent::FileButton::paintButton (juce::Graphics& g, bool isMouseOver, bool isButtonDown)
{
    // Without a paintFunction the button draws nothing.
    if (paintFunction != nullptr)
        paintFunction (*this, g, isMouseOver, isButtonDown);
}

//==============================================================================
PluginProcessor* ProjectScriptEditorComponent::findProcessor() const
{
    // Searched anew on each call rather than stored, so it follows the editor when it moves to
    // another parent. The result is null outside an AudioProcessorEditor or for another kind of
    // processor.
    if (auto* editor = findParentComponentOfClass<juce::AudioProcessorEditor>())
        return dynamic_cast<PluginProcessor*> (editor->getAudioProcessor());
    return nullptr;
}

Project::Item ProjectScriptEditorComponent::findProjectItem() const
{
    auto* processor = findProcessor();
    // An invalid item stands for "no project", so callers test isValid() before using it.
    if (processor == nullptr || processor->project == nullptr)
        return {};

    return processor->project->getMainGroup().findItemForFile (document->getFile());
}

void ProjectScriptEditorComponent::repaintProjectTree()
{
    if (auto* host = findParentComponentOfClass<DocumentEditorHost>())
        host->repaintProjectTree();
}

void ProjectScriptEditorComponent::parentHierarchyChanged()
{
    // Binding needs the parents, which do not exist in the constructor. Until an item is found,
    // each hierarchy change tries again; after that the binding is left alone.
    if (targetBound)
        return;

    auto item = findProjectItem();
    if (! item.isValid())
        return;

    // The button now shares its value with the item's main property, so a change made elsewhere in
    // the project shows on the button.
    targetButton.getToggleStateValue().referTo (item.state.getPropertyAsValue (project::Ids::attribute::main, nullptr));
    targetBound = true;
}

void ProjectScriptEditorComponent::buttonClicked (juce::Button*)
{
    auto item = findProjectItem();
    // The button has toggled before this call, so the state passed on is the new one.
    if (item.isValid())
        item.setMainTarget (targetButton.getToggleState());
}

//==============================================================================
void ProjectScriptEditorComponent::editorDidLoad (WebCodeEditorComponent*) {}

void ProjectScriptEditorComponent::editorValueChanged (WebCodeEditorComponent*, const juce::String& value)
{
    applyEditorText (codeDocument, value);
}

void ProjectScriptEditorComponent::editorKeyPressed (WebCodeEditorComponent* editor, const juce::KeyPress& key)
{
    using juce::ModifierKeys;
    const int command = ModifierKeys::commandModifier;
    const int shift = ModifierKeys::shiftModifier;
    // Other flags, such as mouse buttons, are masked out so that the exact comparisons below work:
    // with Shift held, Z fails the undo test and reaches redo.
    const int modifiers = key.getModifiers().getRawFlags()
                        & (ModifierKeys::shiftModifier | ModifierKeys::ctrlModifier | ModifierKeys::altModifier | command);
    const auto is = [&key] (juce::juce_wchar c)
    {
        // The key code has to match, and so does the typed character unless it is 0, which means
        // that none was given.
        return juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) key.getKeyCode()) == c
            && (key.getTextCharacter() == 0 || juce::CharacterFunctions::toLowerCase (key.getTextCharacter()) == c);
    };

    auto* processor = findProcessor();
    const bool standalone = processor != nullptr && processor->wrapperType == juce::AudioProcessor::wrapperType_Standalone;
    // Lets the code after the shortcuts notice that this editor was deleted while one of them ran.
    const juce::WeakReference<Component> self (this);

    if (modifiers == command && is ('s'))
    {
        document->save();
        // The tree is repainted only if checkSaveState() had recorded unsaved changes; the label
        // is refreshed either way.
        if (changed)
        {
            repaintProjectTree();
            changed = false;
        }
        updateFileNameLabel (false);
    }
    else if (modifiers == command && is ('q'))
    {
        if (standalone && processor->commandManager != nullptr)
            processor->commandManager->invokeDirectly (juce::StandardApplicationCommandIDs::quit, true);
    }
    else if (modifiers == command && is ('z'))
    {
        editor->undo ({});
    }
    else if (modifiers == (command | shift) && is ('z'))
    {
        editor->redo ({});
    }
    else if ((modifiers == command && is ('=')) || ((modifiers & ~shift) == command && is ('+')))
    {
        // Ctrl and "+", whether "+" needs Shift (Ctrl+Shift+= on a US keyboard)
        // or not, or Ctrl and the "=" key alone.
        editor->increaseFontSize ({});
    }
    else if (modifiers == command && is ('-'))
    {
        editor->decreaseFontSize ({});
    }
    else if (modifiers == 0 && key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        if (auto* host = findParentComponentOfClass<DocumentEditorHost>())
            host->focusInputKeyboard();
    }

    // The deletion test comes first, and no member is touched after it fails. The lookup below
    // also runs when a shortcut above has matched.
    if (self == nullptr || processor == nullptr || processor->commandManager == nullptr)
        return;

    juce::Array<int> commands { reloadScriptCommand };
    if (standalone)
        commands.addArray ({ saveProjectCommand, newProjectCommand, openProjectCommand });

    // Only a command's first default key press is compared, and the loop stops at the first match,
    // so one press invokes at most one command here.
    for (const auto id : commands)
        if (const auto* info = processor->commandManager->getCommandForID (id))
            if (! info->defaultKeypresses.isEmpty() && info->defaultKeypresses.getReference (0) == key)
            {
                // The true makes the call asynchronous: the command runs after this method has
                // returned.
                processor->commandManager->invokeDirectly (id, true);
                break;
            }
}

//==============================================================================
void ProjectScriptEditorComponent::codeDocumentTextInserted (const juce::String&, int) { checkSaveState(); }
void ProjectScriptEditorComponent::codeDocumentTextDeleted (int, int) { checkSaveState(); }

void ProjectScriptEditorComponent::checkSaveState()
{
    // While the document takes in a reload from disk, the page follows it.
    if (document->hasFileBeenModifiedExternally())
        webEditor.setEditorValue (codeDocument.getAllContent(), {});

    const bool needsSaving = document->needsSaving();
    // Only a switch between saved and unsaved repaints the tree: typing ten characters into a
    // saved script does so once.
    if (needsSaving != changed)
    {
        repaintProjectTree();
        changed = needsSaving;
    }

    updateFileNameLabel (needsSaving);
}

//==============================================================================
void ProjectScriptEditorComponent::showSnapshot (std::function<void()> callback)
{
    // With the web view already hidden this returns without running the callback.
    if (! webEditor.isVisible())
        return;

    // The callback is captured by value, so it stays valid if the image arrives after this method
    // has returned.
    webEditor.snapshot ([this, callback] (const juce::Image& image)
    {
        // The web editor only calls back while it, and so this editor, exists.
        snapshotImage = image;
        // The image is stored before the view is hidden, so the repaint has it to draw, and the
        // callback runs last, with the view out of the way.
        webEditor.setVisible (false);
        repaint();
        if (callback != nullptr)
            callback();
    });
}

void ProjectScriptEditorComponent::hideSnapshot()
{
    snapshotImage = {};
    webEditor.setVisible (true);
}

void ProjectScriptEditorComponent::drawSnapshotImage (juce::Graphics& g, juce::Image image)
{
    // A null image has no size, and the scale below would divide by zero.
    if (image.getWidth() <= 0 || image.getHeight() <= 0)
        return;

    const auto bounds = webEditor.getBounds();
    // Scaling comes before the move, so the offset is not scaled: a 1600 by 1200 image over an 800
    // by 600 view is halved and then shifted down by the header's 27.
    g.drawImageTransformed (image, juce::AffineTransform::scale ((float) bounds.getWidth() / (float) image.getWidth(),
                                                                 (float) bounds.getHeight() / (float) image.getHeight())
                                       .translated ((float) bounds.getX(), (float) bounds.getY()));
}

void ProjectScriptEditorComponent::resized()
{
    header.setBounds (0, 0, getWidth(), headerHeight);
    changedMarker.setBounds (0, 1, headerHeight, headerHeight - 2);
    fileNameLabel.setBounds (headerHeight, 1, header.getWidth() - headerHeight, headerHeight - 2);

    targetButton.setBounds (header.getWidth() - headerHeight, 0, headerHeight, headerHeight);
    // Centres the button vertically; at the header's full height this gives 13 - 13 = 0.
    targetButton.setTopLeftPosition (targetButton.getX(), headerHeight / 2 - targetButton.getHeight() / 2);

    // The label extends beneath the target button, so its right border is set to the button's 27
    // pixels to keep the text clear. The comparison avoids a repaint when nothing changed.
    const auto rightBorder = header.getWidth() - targetButton.getX();
    auto border = fileNameLabel.getBorderSize();
    if (border.getRight() != rightBorder)
    {
        border.setRight (rightBorder);
        fileNameLabel.setBorderSize (border);
        fileNameLabel.repaint();
    }

    // An editor lower than its header gets a web view of height 0 rather than a negative one.
    webEditor.setBounds (0, headerHeight, getWidth(), juce::jmax (0, getHeight() - headerHeight));
}
} // namespace korvane
