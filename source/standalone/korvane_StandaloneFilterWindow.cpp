/*
 * Builds the main window around a plugin holder and a content component that shows the processor's
 * editor. The content takes its first size from the editor and follows the device manager, showing
 * a notice line above the editor while no device is open. The window's place is read from the
 * settings on construction and written back on destruction. Closing the project is a separate step
 * that the user can refuse, and a press of the close button reaches it through the application's
 * quit request when there is an application object.
 */
#include "standalone/korvane_StandaloneFilterWindow.h"

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_DarkLookAndFeel.h"
#include "editor/korvane_PluginEditor.h"

namespace korvane
{
StandaloneFilterWindow::StandaloneFilterWindow (const juce::String& title, juce::Colour backgroundColour,
                                                juce::PropertiesFile* settingsToUse)
    : juce::DocumentWindow (title, backgroundColour, juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton),
      settings (settingsToUse)
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    const auto displays = juce::Desktop::getInstance().getDisplays().getTotalBounds (true);
    // The upper limits must not fall below the lower ones: displays 3840 wide in total allow 3840,
    // but a total width of 0 still gives 640.
    setResizeLimits (640, 480, juce::jmax (640, displays.getWidth()), juce::jmax (480, displays.getHeight()));

    // The holder comes before the content, whose constructor takes the processor and the device
    // manager from it.
    pluginHolder = std::make_unique<StandalonePluginHolder> (settings);

    // The window sizes itself to the content here, and the placement below relies on that width
    // and height.
    setContentOwned (new MainContentComponent (*this), true);

    if (settings == nullptr)
    {
        centreWithSize (getWidth(), getHeight());
        return;
    }

    // The full state string wins over the separate x and y values, which are read only when it is
    // empty.
    const auto state = settings->getValue (windowStateKey);
    if (state.isNotEmpty())
    {
        restoreWindowStateFromString (state);
        return;
    }

    // -100 marks a missing coordinate. If either one is missing the window is centred, as half a
    // position is of no use.
    const int x = settings->getIntValue (windowXKey, -100);
    const int y = settings->getIntValue (windowYKey, -100);
    if (x == -100 || y == -100)
        centreWithSize (getWidth(), getHeight());
    else if (getConstrainer() != nullptr)
        setBoundsConstrained ({ x, y, getWidth(), getHeight() });
    else
        setTopLeftPosition (x, y);
}

StandaloneFilterWindow::~StandaloneFilterWindow()
{
    if (settings != nullptr)
    {
        settings->setValue (windowXKey, getX());
        settings->setValue (windowYKey, getY());
        settings->setValue (windowStateKey, getWindowStateAsString());
    }

    // The order matters. The player lets go of the processor first, then the content is deleted
    // while the holder still exists, because its destructor uses the holder's device manager and
    // processor. The holder goes last.
    pluginHolder->stopPlaying();
    clearContentComponent();
    pluginHolder.reset();
}

void StandaloneFilterWindow::resized()
{
    juce::DocumentWindow::resized();
}

void StandaloneFilterWindow::storeViewStateThroughHostState()
{
    if (settings == nullptr || pluginHolder == nullptr || pluginHolder->processor == nullptr)
        return;
    juce::MemoryBlock scratch;
    pluginHolder->processor->getStateInformation (scratch);
}

void StandaloneFilterWindow::showAudioSettings()
{
    if (auto* holder = getPluginHolder())
        holder->showAudioSettingsDialog();
}

PluginEditor* StandaloneFilterWindow::getPluginEditor() const
{
    // Both casts pass null on, so a window without content and a generic editor both give null.
    if (auto* content = dynamic_cast<MainContentComponent*> (getContentComponent()))
        return dynamic_cast<PluginEditor*> (content->getEditor());
    return nullptr;
}

bool StandaloneFilterWindow::closeProjectAskingToSave()
{
    // A second request while a question is open (the close button pressed
    // again) must not close documents under the first one.
    if (askingToClose)
        return false;
    // The flag falls back to false on every return below, so a cancelled close can be asked for
    // again later.
    const juce::ScopedValueSetter<bool> asking (askingToClose, true);

    // This has to run while the project and its view are still in place.
    storeViewStateThroughHostState();

    auto* editor = getPluginEditor();
    auto* processor = pluginHolder != nullptr ? pluginHolder->getProcessor() : nullptr;
    if (editor == nullptr || processor == nullptr || processor->project == nullptr)
        return true;

    auto& project = *processor->project;
    if (editor->projectComponent != nullptr)
        editor->projectComponent->saveOpenDocumentListState();
    // Open documents are dealt with before the project file. A refusal at either question returns
    // before the editor and the processor are detached from the project.
    if (! project.getDocumentManager().closeAllDocumentsUsingProject (project, true))
        return false;
    if (ProjectCommands::saveIfNeededAndUserAgrees (project) != juce::FileBasedDocument::savedOk)
        return false;

    // The view goes before the processor lets go of the project, so no component is left showing a
    // project that has been detached.
    editor->clearProjectComponent (true);
    processor->setProject (nullptr);
    return true;
}

void StandaloneFilterWindow::closeButtonPressed()
{
    // Closing the window quits, and asks first exactly as a quit request
    // does: unsaved text is never dropped without a question.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
    else
        closeProjectAskingToSave();
}

//==============================================================================
StandaloneFilterWindow::AudioDeviceNotice::AudioDeviceNotice()
{
    addAndMakeVisible (settingsButton);
}

void StandaloneFilterWindow::AudioDeviceNotice::paint (juce::Graphics& g)
{
    // The status bar's warning colour, on the editor's panel colour.
    g.fillAll (juce::Colour (0xff252525));
    g.setColour (juce::Colour (0xffffa500));
    g.setFont (DarkLookAndFeel::Font::robotoMonoRegular (13.0f));
    // The text runs from 12 pixels inside the left edge to 12 before the button: with the button
    // at x = 480 it covers 12 to 468. Longer text is cut with an ellipsis.
    g.drawText (text, getLocalBounds().withTrimmedLeft (12).withRight (settingsButton.getX() - 12), juce::Justification::centredLeft, true);
}

void StandaloneFilterWindow::AudioDeviceNotice::resized()
{
    // The height here is the class constant 30, so the button is 22 high with 4 above and below.
    // At 640 wide, a button 150 wide starts at 640 - 150 - 8 = 482.
    const int width = settingsButton.getBestWidthForHeight (height - 8);
    settingsButton.setBounds (getWidth() - width - 8, 4, width, height - 8);
}

//==============================================================================
StandaloneFilterWindow::MainContentComponent::MainContentComponent (StandaloneFilterWindow& window)
    : owner (window)
{
    // This runs inside the window's constructor, so the virtual call reaches
    // StandaloneFilterWindow's own version even when a subclass overrides it.
    auto* holder = owner.getPluginHolder();
    addChildComponent (notice);
    // The captured pointer stays good for the button's life, since the window deletes this content
    // before the holder.
    notice.settingsButton.onClick = [holder] { holder->showAudioSettingsDialog(); };

    auto* processor = holder->processor.get();
    editor.reset (processor->hasEditor() ? processor->createEditorIfNeeded()
                                         : new juce::GenericAudioProcessorEditor (*processor));
    if (editor != nullptr)
    {
        addAndMakeVisible (*editor);
        editor->addComponentListener (this);
    }

    holder->deviceManager.addChangeListener (this);
    // This also gives the content its first size: the height is still 0, so the call ends in
    // componentMovedOrResized(), which takes the editor's size.
    updateAudioDeviceNotice();
}

StandaloneFilterWindow::MainContentComponent::~MainContentComponent()
{
    owner.getPluginHolder()->deviceManager.removeChangeListener (this);

    if (editor != nullptr)
    {
        // The listener goes first so that the teardown cannot resize this component. The processor
        // must then forget its active editor before that editor is deleted.
        editor->removeComponentListener (this);
        owner.getPluginHolder()->processor->editorBeingDeleted (editor.get());
        editor.reset();
    }
}

void StandaloneFilterWindow::MainContentComponent::resized()
{
    auto area = getLocalBounds();
    if (notice.isVisible())
        notice.setBounds (area.removeFromTop (AudioDeviceNotice::height));
    if (editor == nullptr)
        return;

    // The editor's own scale applies to its size, not to where it sits.
    const auto position = area.getTopLeft().toFloat().transformedBy (editor->getTransform().inverted());
    // Bounds are set before the transform applies, so the area is converted back. At scale 2, an
    // area of 1000 by 600 at y = 30 becomes 500 by 300 at y = 15, which the transform draws in the
    // intended place. The position is computed separately because getLocalArea() gives one
    // relative to the editor's present corner.
    editor->setBounds (editor->getLocalArea (this, area.toFloat()).withPosition (position).toNearestInt());
}

void StandaloneFilterWindow::MainContentComponent::componentMovedOrResized (juce::Component&, bool, bool)
{
    // With no transform, an editor of 800 by 600 and a visible notice ask for 800 by 630.
    // resized() then hands the editor 800 by 600 again, so the two callbacks settle.
    if (editor != nullptr)
        setSize (editor->getWidth(), editor->getHeight() + (notice.isVisible() ? AudioDeviceNotice::height : 0));
}

void StandaloneFilterWindow::MainContentComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    updateAudioDeviceNotice();
}

void StandaloneFilterWindow::MainContentComponent::updateAudioDeviceNotice()
{
    const bool missing = owner.getPluginHolder()->deviceManager.getCurrentAudioDevice() == nullptr;
    // An unchanged state needs no new layout, except on the first call, when the height of 0 lets
    // it through to set the size.
    if (missing == notice.isVisible() && getHeight() > 0)
        return;

    // The window keeps its size once it has one: the editor gives up or takes
    // back the notice's line.
    notice.setVisible (missing);
    // With no transform, content 630 high gives the editor 600 while the notice shows and 630 once
    // it is hidden. The editor's callback adds up to 630 both times.
    if (getHeight() > 0)
        resized();
    else if (editor != nullptr)
        componentMovedOrResized (*editor, false, true);
}
} // namespace korvane
