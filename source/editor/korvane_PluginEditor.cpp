#include "editor/korvane_PluginEditor.h"

#include "core/korvane_FileHelpers.h"
#include "core/korvane_PluginProcessor.h"
#include "processors/korvane_ScriptAudioProcessor.h"

#if ! KORVANE_PLUGIN_BUILD
 #include "standalone/korvane_StandaloneFilterWindow.h"
#endif

namespace korvane
{
std::function<juce::File (const juce::String&, bool)> PluginEditor::fileChooserOverride;

namespace
{
constexpr const char* projectExtension = ".korvaneproj";
constexpr const char* lastNewProjectFolderKey = "lastNewProjectFolder";
} // namespace

PluginEditor::PluginEditor (PluginProcessor& processor)
    : juce::AudioProcessorEditor (processor), pluginProcessor (processor)
{
    juce::LookAndFeel::setDefaultLookAndFeel (&darkLookAndFeel);

    toolbar = std::make_unique<MainToolbarComponent> (pluginProcessor);
    auto& panels = *toolbar->panelsButton;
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

    createProjectComponent();

    if (isStandalone())
        setResizable (true, false);
    else
        setResizable (true, true);

    const auto displays = juce::Desktop::getInstance().getDisplays().getTotalBounds (true);
    setResizeLimits (minimumWidth, minimumHeight, juce::jmax (minimumWidth, displays.getWidth()),
                     juce::jmax (minimumHeight, displays.getHeight()));

    if (pluginProcessor.windowState.has_value())
        setSize (pluginProcessor.windowState->getWidth(), pluginProcessor.windowState->getHeight());
    else if (isStandalone())
        setSize (standaloneWidth, standaloneHeight);
    else
        setSize (pluginWidth, pluginHeight);

    pluginProcessor.commandManager->registerAllCommandsForTarget (this);
    // The commands are the editor's wherever the keyboard focus is: an LV2
    // host's window, or no focus at all, must not leave them without a target.
    pluginProcessor.commandManager->setFirstCommandTarget (this);

    setWantsKeyboardFocus (true);
    focusGrab.startTimer (20);
}

PluginEditor::~PluginEditor()
{
    if (pluginProcessor.commandManager->getFirstCommandTarget (0) == this)
        pluginProcessor.commandManager->setFirstCommandTarget (nullptr);

    if (! isStandalone())
        pluginProcessor.windowState = juce::Rectangle<int> (0, 0, getWidth(), getHeight());

    toolbar->panelsButton->outputButton.removeListener (this);
    toolbar->panelsButton->explorerButton.removeListener (this);
    removeChildComponent (toolbar.get());
    toolbar.reset();

    clearProjectComponent (true);

    focusGrab.stopTimer();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

bool PluginEditor::isStandalone() const noexcept
{
    return pluginProcessor.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
}

void PluginEditor::clearConsoleOfActiveEditor (juce::AudioProcessor& processor)
{
    if (auto* editor = dynamic_cast<PluginEditor*> (processor.getActiveEditor()))
        if (editor->projectComponent != nullptr)
            editor->projectComponent->clearConsole();
}

//==============================================================================
void PluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
}

void PluginEditor::resized()
{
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
            auto* project = pluginProcessor.project.get();
            const bool enabled = project != nullptr && ! project->isSaving() && project->hasChangedSinceSaved();
            info.setInfo ("Save Project", "Saves the current project", "General",
                          enabled ? 0 : juce::ApplicationCommandInfo::isDisabled);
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
        case CommandIDs::newProject: newProject(); break;
        case CommandIDs::openProject: openProjectWithChooser(); break;
        case CommandIDs::saveProject: saveProject(); break;
        case CommandIDs::showAudioSettings: showAudioSettings(); break;
        case CommandIDs::reloadScript: reloadScript(); break;
        default:
           #if ! KORVANE_PLUGIN_BUILD
            if (auto* app = juce::JUCEApplication::getInstance())
                app->perform (invocation);
           #endif
            break;
    }
    return true;
}

//==============================================================================
void PluginEditor::buttonClicked (juce::Button* button)
{
    if (projectComponent == nullptr)
        return;

    if (button == &toolbar->panelsButton->explorerButton)
        applyExplorerToggle();
    else if (button == &toolbar->panelsButton->outputButton)
        projectComponent->setProjectOutputVisible (button->getToggleState());
}

void PluginEditor::applyExplorerToggle()
{
    const bool visible = toolbar->panelsButton->explorerButton.getToggleState();
    if (visible == projectComponent->isExplorerVisible())
        return;

    projectComponent->setExplorerVisibleFlag (visible);
    projectComponent->getExplorer().setVisible (visible);
    projectComponent->getExplorerDivider().setVisible (visible);
    projectComponent->resized();
}

void PluginEditor::bindProjectName()
{
    if (auto* project = pluginProcessor.project.get())
        toolbar->projectNameLabel->getTextValue().referTo (project->nameValue.getPropertyAsValue());
    toolbar->resized();
}

void PluginEditor::createProjectComponent()
{
    auto* project = pluginProcessor.project.get();
    if (project == nullptr)
        return;

    projectComponent.reset();
    projectComponent = std::make_unique<ProjectComponent> (pluginProcessor);
    addAndMakeVisible (*projectComponent);

    if (project->getFile().getFullPathName().isNotEmpty())
        if (auto* settings = pluginProcessor.getProjectProperties (project->idValue.get().toString()))
        {
            const auto openness = settings->getXmlValue (opennessStateKey);
            projectComponent->restoreTreeOpenness (openness.get());
        }

    projectComponent->restoreOpenDocumentListState();

    if (! isStandalone())
    {
        projectComponent->restoreTreeOpenness (pluginProcessor.treeViewState.get());
        if (pluginProcessor.documentListState != nullptr)
        {
            auto& history = projectComponent->getHistory();
            history.restoreFromXml (*project, *pluginProcessor.documentListState);
            projectComponent->showDocument (history.previousDocs.isEmpty() ? nullptr : history.previousDocs.getLast(), true);
        }
    }

    applyExplorerToggle();
    projectComponent->setProjectOutputVisible (toolbar->panelsButton->outputButton.getToggleState());
    resized();
}

void PluginEditor::clearProjectComponent (bool saveViewState)
{
    if (projectComponent == nullptr)
        return;

    if (saveViewState)
    {
        projectComponent->saveTreeOpenness();
        projectComponent->saveOpenDocumentListState();
    }

    removeChildComponent (projectComponent.get());
    projectComponent.reset();
}

//==============================================================================
juce::File PluginEditor::chooseFile (const juce::String& title, const juce::File& initial, bool saving)
{
    if (fileChooserOverride)
        return fileChooserOverride (title, saving);

    juce::FileChooser chooser (title, initial, "*.korvaneproj", true, false, nullptr);
    const auto flags = saving ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                    | juce::FileBrowserComponent::warnAboutOverwriting
                              : juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    if (! chooser.showDialog (flags, nullptr))
        return {};
    return chooser.getResult();
}

void PluginEditor::saveOpenDocuments()
{
    if (auto* project = pluginProcessor.project.get())
    {
        auto& documents = project->getDocumentManager();
        for (int i = documents.getNumOpenDocuments(); --i >= 0;)
            if (! documents.getOpenDocument (i)->save())
                break;
    }
}

bool PluginEditor::closeCurrentProject()
{
    auto* project = pluginProcessor.project.get();
    if (project == nullptr)
        return true;

    if (projectComponent != nullptr)
        projectComponent->saveOpenDocumentListState();

    if (! project->getDocumentManager().closeAllDocumentsUsingProject (*project, true))
        return false;
    if (project->saveIfNeededAndUserAgrees() != juce::FileBasedDocument::savedOk)
        return false;

    clearProjectComponent (true);
    pluginProcessor.setProject (nullptr);
    return true;
}

void PluginEditor::newProject()
{
    const auto installUntitled = [this]
    {
        pluginProcessor.setProject (Project::create ("Untitled", juce::File()));
        bindProjectName();
        createProjectComponent();
    };

    auto* settings = pluginProcessor.getAppProperties();
    const auto lastFolder = settings != nullptr ? settings->getValue (lastNewProjectFolderKey) : juce::String();
    auto start = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    if (lastFolder.isNotEmpty() && juce::File::isAbsolutePath (lastFolder) && juce::File (lastFolder).isDirectory())
        start = juce::File (lastFolder);

    if (! closeCurrentProject())
        return;

    const auto chosen = chooseFile ("New Project", start.getChildFile ("Untitled"), true);
    if (chosen == juce::File())
        return installUntitled();

    const auto name = chosen.getFileNameWithoutExtension();
    const auto folder = chosen.getParentDirectory();
    if (! folder.exists())
    {
        folder.createDirectory();
    }
    else if (FileHelpers::containsAnyNonHiddenFiles (folder))
    {
        const auto message = TRANS ("You chose the folder:\n\nXFLDRX\n\n").replace ("XFLDRX", folder.getFullPathName())
                             + TRANS ("This folder isn't empty - are you sure you want to create the project there?") + "\n\n"
                             + TRANS ("Any existing files with the same names may be overwritten by the new files.");
        if (! juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::NoIcon, TRANS ("New Korvane Project"), message))
            return installUntitled();
    }

    const auto file = folder.getChildFile (juce::File::createLegalFileName (name)).withFileExtension (projectExtension);
    auto project = std::make_unique<Project> (file);
    project->setFile (file);
    project->nameValue = name;
    if (project->saveAs (file, false, false, true) != juce::FileBasedDocument::savedOk)
        return installUntitled();
    project->setChangedFlag (false);

    pluginProcessor.setProject (project.release());
    if (settings != nullptr)
        settings->setValue (lastNewProjectFolderKey, folder.getFullPathName());
    createProjectComponent();
    bindProjectName();
    pluginProcessor.addFileToRecentlyOpenedFilesList (file);
}

void PluginEditor::openProjectWithChooser()
{
    const auto chosen = chooseFile ("Open Project", pluginProcessor.getMostRecentlyOpenedFile(), false);
    if (chosen != juce::File() && chosen.hasFileExtension (projectExtension))
        openProject (chosen);
}

bool PluginEditor::openFile (const juce::File& file)
{
    return file.hasFileExtension (projectExtension) && openProject (file);
}

bool PluginEditor::openProject (const juce::File& file)
{
    if (! file.hasFileExtension (projectExtension))
        return false;

    auto project = std::make_unique<Project> (file);
    if (project->loadFrom (file, true, true).failed())
        return false;

    if (! closeCurrentProject())
        return false;

    auto* installed = project.release();
    pluginProcessor.setProject (installed);
    installed->setChangedFlag (false);
    createProjectComponent();
    bindProjectName();
    pluginProcessor.addFileToRecentlyOpenedFilesList (file);
    return true;
}

void PluginEditor::saveProject()
{
    auto* project = pluginProcessor.project.get();
    if (project == nullptr)
        return;

    saveOpenDocuments();

    const bool untitled = project->getFile().getFullPathName().isEmpty();
    if (untitled)
        project->setLastDocumentOpened (pluginProcessor.getMostRecentlyOpenedFile());

    const auto result = project->saveAs (project->getFile(), false, untitled, true);
    if (untitled && result == juce::FileBasedDocument::savedOk)
    {
        project->nameValue = project->getFile().getFileNameWithoutExtension();
        project->saveAs (project->getFile(), false, false, false);
        toolbar->resized();
    }

    if (projectComponent != nullptr)
        projectComponent->repaintTree();
}

void PluginEditor::showAudioSettings()
{
    if (! isStandalone())
        return;

   #if ! KORVANE_PLUGIN_BUILD
    if (auto* window = findParentComponentOfClass<StandaloneFilterWindow>())
        if (auto* holder = window->getPluginHolder())
            holder->showAudioSettingsDialog();
   #endif
}

void PluginEditor::reloadScript()
{
    auto* project = pluginProcessor.project.get();
    if (project == nullptr)
        return;

    saveOpenDocuments();

    if (projectComponent != nullptr)
        projectComponent->repaintTree();
    // The document editors' change marks are cleared here once the item editors join.

    const auto target = project->getMainGroup().getMainTarget();
    if (! target.isValid())
        return;

    const juce::ScopedLock sl (pluginProcessor.getCallbackLock());
    if (pluginProcessor.mainProcessorNode != nullptr)
        if (auto* script = dynamic_cast<ScriptAudioProcessor*> (pluginProcessor.mainProcessorNode->getProcessor()))
            script->setFile (target.getFile());
}
} // namespace korvane
