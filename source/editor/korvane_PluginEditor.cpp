/*
 * Holds the toolbar and the project view together: it creates and replaces the view, carries out
 * the commands and saves or restores what the view shows. The toolbar is made first and stays
 * until the destructor, while projectComponent can be null and is tested before use. Buttons and
 * shortcuts go through the processor's command manager, come back to perform() and from there
 * reach projectCommands or a private method. The toggle buttons hold the panel state, and
 * createProjectComponent() applies it to each new view.
 */
#include "editor/korvane_PluginEditor.h"

#include "core/korvane_FileHelpers.h"
#include "core/korvane_PluginProcessor.h"
#include "core/korvane_XmlReader.h"
#include "processors/korvane_ScriptAudioProcessor.h"

namespace korvane
{
juce::AudioProcessorEditor* createPluginEditor (PluginProcessor& processor)
{
    return new PluginEditor (processor);
}

PluginEditor::PluginEditor (PluginProcessor& processor)
    : juce::AudioProcessorEditor (processor), pluginProcessor (processor)
{
    // Set before the children are made, so that they find it as the default from the start.
    juce::LookAndFeel::setDefaultLookAndFeel (&darkLookAndFeel);

    toolbar = std::make_unique<MainToolbarComponent> (pluginProcessor);
    auto& panels = *toolbar->panelsButton;
    // Both panels start shown. No view exists yet; createProjectComponent() reads these states
    // when it has made one.
    panels.outputButton.setToggleState (true, juce::dontSendNotification);
    panels.explorerButton.setToggleState (true, juce::dontSendNotification);
    panels.outputButton.addListener (this);
    panels.explorerButton.addListener (this);
    addAndMakeVisible (*toolbar);

    bindProjectName();

    if (isStandalone())
        toolbar->settingsButton->setCommandToTrigger (pluginProcessor.commandManager.get(), CommandIDs::showAudioSettings, false);
    toolbar->newButton->setCommandToTrigger (pluginProcessor.commandManager.get(), CommandIDs::newProject, false);
    toolbar->openButton->setCommandToTrigger (pluginProcessor.commandManager.get(), CommandIDs::openProject, false);
    toolbar->saveButton->setCommandToTrigger (pluginProcessor.commandManager.get(), CommandIDs::saveProject, false);

    // Needs the toolbar, whose label and toggles it uses. The editor has no size yet, so the
    // setSize() below brings the first real layout.
    createProjectComponent();

    if (isStandalone())
        setResizable (true, false);
    else
        setResizable (true, true);

    const auto displays = juce::Desktop::getInstance().getDisplays().getTotalBounds (true);
    // jmax keeps the upper limit from falling below the lower one: a desktop 600 pixels wide gives
    // a range of 640 to 640.
    setResizeLimits (minimumWidth, minimumHeight, juce::jmax (minimumWidth, displays.getWidth()),
                     juce::jmax (minimumHeight, displays.getHeight()));

    // A stored size wins over the defaults, so a plugin window reopens at the size its last editor
    // had.
    if (pluginProcessor.windowState.has_value())
        setSize (pluginProcessor.windowState->getWidth(), pluginProcessor.windowState->getHeight());
    else if (isStandalone())
        setSize (standaloneWidth, standaloneHeight);
    else
        setSize (pluginWidth, pluginHeight);

    // Calls back into getAllCommands() and getCommandInfo(), which uses projectCommands. From here
    // on invokeEditorShortcut() can find the keys.
    pluginProcessor.commandManager->registerAllCommandsForTarget (this);
    // The commands are the editor's wherever the keyboard focus is: an LV2
    // host's window, or no focus at all, must not leave them without a target.
    pluginProcessor.commandManager->setFirstCommandTarget (this);

    setWantsKeyboardFocus (true);
    // A component can take the focus only while it is on screen, which this one is not inside its
    // own constructor.
    focusGrab.startTimer (20);
}

PluginEditor::~PluginEditor()
{
    // Cleared only while it is still this editor, so a target set by someone else stays. Left in
    // place, the manager would keep a pointer to a deleted editor.
    if (pluginProcessor.commandManager->getFirstCommandTarget (0) == this)
        pluginProcessor.commandManager->setFirstCommandTarget (nullptr);

    if (! isStandalone())
        pluginProcessor.windowState = juce::Rectangle<int> (0, 0, getWidth(), getHeight());

    // The children are taken apart here because darkLookAndFeel is declared after them and would
    // otherwise be destroyed first. Once the toolbar is gone nothing may call resized(), which
    // uses it unchecked.
    toolbar->panelsButton->outputButton.removeListener (this);
    toolbar->panelsButton->explorerButton.removeListener (this);
    removeChildComponent (toolbar.get());
    toolbar.reset();

    clearProjectComponent (true);

    focusGrab.stopTimer();
    // Has to come before the member look-and-feel is destroyed, or the default would point to a
    // dead object.
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

bool PluginEditor::isStandalone() const noexcept
{
    return pluginProcessor.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
}

void PluginEditor::storeViewState()
{
    if (projectComponent == nullptr)
        return;

    projectComponent->saveTreeOpenness();
    projectComponent->saveOpenDocumentListState();
    pluginProcessor.windowState = juce::Rectangle<int> (0, 0, getWidth(), getHeight());
}

// Each part is optional: a null argument leaves that part of the view as it is.
void PluginEditor::restoreViewState (const juce::XmlElement* treeOpenness, const juce::XmlElement* documentList)
{
    if (projectComponent == nullptr)
        return;

    if (treeOpenness != nullptr)
        projectComponent->restoreTreeOpenness (treeOpenness);

    if (documentList != nullptr && pluginProcessor.project != nullptr)
    {
        auto& history = projectComponent->getHistory();
        history.restoreFromXml (*pluginProcessor.project, *documentList);
        // The history is filled first, because its last entry is the document to show; an empty
        // history passes null.
        projectComponent->showDocument (history.previousDocs.isEmpty() ? nullptr : history.previousDocs.getLast(), true);
    }
}

//==============================================================================
void PluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
}

void PluginEditor::resized()
{
    // The toolbar comes first, as the view takes the height left below it: 1188 x 792 leaves 742
    // pixels from y 50. An editor lower than the toolbar gives the view a height of 0, not a
    // negative one.
    toolbar->setBounds (0, 0, getWidth(), toolbarHeight);
    if (projectComponent != nullptr)
        projectComponent->setBounds (0, toolbar->getHeight(), getWidth(), juce::jmax (0, getHeight() - toolbar->getHeight()));
}

bool PluginEditor::keyPressed (const juce::KeyPress& key)
{
    return invokeEditorShortcut (pluginProcessor, key);
}

//==============================================================================
juce::ApplicationCommandTarget* PluginEditor::getNextCommandTarget()
{
    return findFirstTargetParentComponent();
}

void PluginEditor::getAllCommands (juce::Array<juce::CommandID>& commands)
{
    commands.addArray ({ CommandIDs::newProject, CommandIDs::openProject, CommandIDs::saveProject,
                         CommandIDs::showAudioSettings, CommandIDs::reloadScript });
}

void PluginEditor::getCommandInfo (juce::CommandID id, juce::ApplicationCommandInfo& info)
{
    // Ctrl on Windows and Linux, Cmd on macOS. invokeEditorShortcut() compares keys with the
    // default keypresses added below, so changing one here changes the shortcut.
    const auto command = juce::ModifierKeys::commandModifier;
    switch (id)
    {
        case CommandIDs::newProject:
            info.setInfo ("New Project...", "Creates a new Korvane project", "General", 0);
            info.addDefaultKeypress ('n', command);
            break;
        case CommandIDs::openProject:
            info.setInfo ("Open...", "Opens a Korvane project", "General", 0);
            info.addDefaultKeypress ('o', command);
            break;
        case CommandIDs::saveProject:
        {
            // Worked out at each query, so the flag follows the project's state at that moment.
            info.setInfo ("Save Project", "Saves the current project", "General",
                          projectCommands.canSaveProject() ? 0 : juce::ApplicationCommandInfo::isDisabled);
            info.addDefaultKeypress ('s', command);
            break;
        }
        case CommandIDs::showAudioSettings:
            info.setInfo ("Show Audio Settings", "Shows the audio settings", "Windows", 0);
            break;
        case CommandIDs::reloadScript:
            info.setInfo ("Reload Script", "Reloads the current script", "General", 0);
            info.addDefaultKeypress ('r', command);
            break;
        // Other ids are passed to the application object, if there is one; perform() does the
        // same.
        default:
           #if ! KORVANE_PLUGIN_BUILD
            if (auto* app = juce::JUCEApplication::getInstance())
                app->getCommandInfo (id, info);
           #endif
            break;
    }
}

bool PluginEditor::perform (const InvocationInfo& invocation)
{
    switch (invocation.commandID)
    {
        case CommandIDs::newProject: projectCommands.newProject(); break;
        case CommandIDs::openProject: projectCommands.openProjectWithChooser(); break;
        case CommandIDs::saveProject: projectCommands.saveProject(); break;
        case CommandIDs::showAudioSettings: showAudioSettings(); break;
        case CommandIDs::reloadScript: reloadScript(); break;
        default:
           #if ! KORVANE_PLUGIN_BUILD
            if (auto* app = juce::JUCEApplication::getInstance())
                app->perform (invocation);
           #endif
            break;
    }
    // True for any id, also one passed on to the application, so the search for a target ends
    // here.
    return true;
}

//==============================================================================
void PluginEditor::buttonClicked (juce::Button* button)
{
    // Without a view a click changes only the button; the next view created picks up its state.
    if (projectComponent == nullptr)
        return;

    if (button == &toolbar->panelsButton->explorerButton)
        applyExplorerToggle();
    else if (button == &toolbar->panelsButton->outputButton)
        projectComponent->setProjectOutputVisible (button->getToggleState());
}

// Uses the view unchecked, so callers must make sure that it exists.
void PluginEditor::applyExplorerToggle()
{
    const bool visible = toolbar->panelsButton->explorerButton.getToggleState();
    if (visible == projectComponent->isExplorerVisible())
        return;

    // The flag and both visibilities change before the single resized(), so the layout runs on the
    // new state.
    projectComponent->setExplorerVisibleFlag (visible);
    projectComponent->getExplorer().setVisible (visible);
    projectComponent->getExplorerDivider().setVisible (visible);
    projectComponent->resized();
}

void PluginEditor::bindProjectName()
{
    // From here on the label and the project share one value: a name typed in the label renames
    // the project, and a change in the project shows in the label. Without a project the label
    // keeps the value it had.
    if (auto* project = pluginProcessor.project.get())
        toolbar->projectNameLabel->getTextValue().referTo (project->nameValue.getPropertyAsValue());
    // The label is as wide as its text, so a different name needs a new layout.
    toolbar->resized();
}

void PluginEditor::createProjectComponent()
{
    auto* project = pluginProcessor.project.get();
    if (project == nullptr)
        return;

    // The toolbar's name follows the project the view is made for, whoever
    // replaced it (the project commands or a host restoring its state).
    bindProjectName();

    // Deletes the old view first; the assignment alone would construct the new one while the old
    // one still existed.
    projectComponent.reset();
    projectComponent = std::make_unique<ProjectComponent> (pluginProcessor);
    addAndMakeVisible (*projectComponent);

    // The stored openness is looked up by the project's id, and only for a project that has a file
    // path.
    if (project->getFile().getFullPathName().isNotEmpty())
        if (auto* settings = pluginProcessor.getProjectProperties (project->idValue.get().toString()))
        {
            const auto openness = XmlReader::parse (settings->getValue (opennessStateKey)).xml;
            projectComponent->restoreTreeOpenness (openness.get());
        }

    projectComponent->restoreOpenDocumentListState();

    if (! isStandalone())
    {
        // In a plugin the processor's own view state is applied after the project's stored one, so
        // it has the last word.
        projectComponent->restoreTreeOpenness (pluginProcessor.treeViewState.get());
        if (pluginProcessor.documentListState != nullptr)
        {
            auto& history = projectComponent->getHistory();
            history.restoreFromXml (*project, *pluginProcessor.documentListState);
            projectComponent->showDocument (history.previousDocs.isEmpty() ? nullptr : history.previousDocs.getLast(), true);
        }
    }

    // A new view takes over the toggles' state, so a hidden panel stays hidden when the project is
    // replaced. The call of resized() then gives the view its bounds.
    applyExplorerToggle();
    projectComponent->setProjectOutputVisible (toolbar->panelsButton->outputButton.getToggleState());
    resized();
}

void PluginEditor::clearProjectComponent (bool saveViewState)
{
    if (projectComponent == nullptr)
        return;

    // Saving reads the live view, so it has to come before the removal. With false, the current
    // openness and document list are not written.
    if (saveViewState)
    {
        projectComponent->saveTreeOpenness();
        projectComponent->saveOpenDocumentListState();
    }

    removeChildComponent (projectComponent.get());
    projectComponent.reset();
}

//==============================================================================
void PluginEditor::saveOpenDocumentListState()
{
    if (projectComponent != nullptr)
        projectComponent->saveOpenDocumentListState();
}

void PluginEditor::repaintProjectTree()
{
    if (projectComponent != nullptr)
        projectComponent->repaintProjectTree();
}

bool PluginEditor::openFile (const juce::File& file)
{
    return projectCommands.openFile (file);
}

bool PluginEditor::openProject (const juce::File& file)
{
    return projectCommands.openProject (file);
}

void PluginEditor::showAudioSettings()
{
    if (! isStandalone())
        return;

    // Searched for at each call; with no such parent the command does nothing.
    if (auto* host = findParentComponentOfClass<AudioSettingsHost>())
        host->showAudioSettings();
}

void PluginEditor::reloadScript()
{
    auto* project = pluginProcessor.project.get();
    if (project == nullptr)
        return;

    // Saved before the script is set again below, so that the file holds the text now in the
    // editors.
    project->getDocumentManager().saveAll();
    repaintProjectTree();

    if (projectComponent != nullptr)
        for (auto* component : projectComponent->getEditorComponents())
            if (auto* editor = dynamic_cast<ProjectItemEditorComponent*> (component))
            {
                if (editor->isChangedMarkerShown())
                {
                    if (auto* view = editor->findParentComponentOfClass<ProjectComponent>())
                        view->repaintProjectTree();
                }
                editor->updateFileNameLabel (false);
            }

    // Without a valid main target the documents have been saved all the same, but no script is
    // set.
    const auto target = project->getMainGroup().getMainTarget();
    if (! target.isValid())
        return;

    // Keeps the audio callback out while the script is replaced, and mainProcessorNode is read
    // under the same lock. Audio waits for as long as setFile() takes.
    const juce::ScopedLock sl (pluginProcessor.getCallbackLock());
    if (pluginProcessor.mainProcessorNode != nullptr)
        if (auto* script = dynamic_cast<ScriptAudioProcessor*> (pluginProcessor.mainProcessorNode->getProcessor()))
            script->setFile (target.getFile());
}
} // namespace korvane
