#include "standalone/korvane_StandaloneFilterWindow.h"

#include "core/korvane_PluginProcessor.h"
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
    setResizeLimits (640, 480, juce::jmax (640, displays.getWidth()), juce::jmax (480, displays.getHeight()));

    pluginHolder = std::make_unique<StandalonePluginHolder> (settings);

    setContentOwned (new MainContentComponent (*this), true);

    if (settings == nullptr)
    {
        centreWithSize (getWidth(), getHeight());
        return;
    }

    const auto state = settings->getValue (windowStateKey);
    if (state.isNotEmpty())
    {
        restoreWindowStateFromString (state);
        return;
    }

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
    if (auto* content = dynamic_cast<MainContentComponent*> (getContentComponent()))
        return dynamic_cast<PluginEditor*> (content->getEditor());
    return nullptr;
}

void StandaloneFilterWindow::closeButtonPressed()
{
    storeViewStateThroughHostState();
    juce::JUCEApplicationBase::quit();
}

//==============================================================================
StandaloneFilterWindow::MainContentComponent::MainContentComponent (StandaloneFilterWindow& window)
    : owner (window)
{
    auto* processor = owner.getPluginHolder()->processor.get();
    editor.reset (processor->hasEditor() ? processor->createEditorIfNeeded()
                                         : new juce::GenericAudioProcessorEditor (*processor));
    if (editor != nullptr)
    {
        addAndMakeVisible (*editor);
        editor->addComponentListener (this);
        componentMovedOrResized (*editor, false, true);
    }
}

StandaloneFilterWindow::MainContentComponent::~MainContentComponent()
{
    if (editor != nullptr)
    {
        editor->removeComponentListener (this);
        owner.getPluginHolder()->processor->editorBeingDeleted (editor.get());
        editor.reset();
    }
}

void StandaloneFilterWindow::MainContentComponent::resized()
{
    if (editor != nullptr)
        editor->setBounds (editor->getLocalArea (this, getLocalBounds()));
}

void StandaloneFilterWindow::MainContentComponent::componentMovedOrResized (juce::Component&, bool, bool)
{
    if (editor != nullptr)
        setSize (editor->getWidth(), editor->getHeight());
}
} // namespace korvane
