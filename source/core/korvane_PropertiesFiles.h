#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <vector>

namespace korvane
{
// "$XDG_CONFIG_HOME/Korvane", else "~/.config/Korvane": the application settings
// file and the "ProjectSettings" folder of the per-project files.
juce::File getSettingsFolder();

// "$XDG_DATA_HOME/Korvane", else "~/.local/share/Korvane".
juce::File getApplicationDataFolder();

// The name of a project's settings file: "korvane_project_" and the id when it
// is 1 to 64 letters and digits, else a hash of it, so no id leads outside the folder.
juce::String getProjectSettingsName (const juce::String& projectId);

// The settings object for the file "name.settings" in the settings folder (or
// its "ProjectSettings" folder): saved 3000 ms after a change, XML, keys
// compared exactly. Every caller asking for the same file in this process gets
// the same object, so no two copies of a file overwrite each other's keys.
std::shared_ptr<juce::PropertiesFile> createPropsFile (const juce::String& name, bool isProjectSettings);

// The settings files one processor opened, and the recent-projects list kept
// in the application file. Message thread only.
class PropertiesFiles
{
public:
    static constexpr const char* recentlyOpenedFilesListKey = "recentlyOpenedFilesList";
    static constexpr int maxRecentlyOpenedFiles = 10;

    PropertiesFiles() = default;
    // Saves every object with unsaved changes, from the last opened to the first.
    ~PropertiesFiles();

    juce::PropertiesFile* getAppProperties();
    juce::PropertiesFile* getProjectProperties (const juce::String& projectId);

    // At most 10 entries, newest first, files that no longer exist left out.
    juce::RecentlyOpenedFilesList getRecentlyOpenedFilesList();
    void addFileToRecentlyOpenedFilesList (const juce::File& file);
    // The newest entry, else the home folder.
    juce::File getMostRecentlyOpenedFile();

private:
    std::vector<std::shared_ptr<juce::PropertiesFile>> propertiesFiles;
    juce::PropertiesFile* appProperties = nullptr;

    JUCE_DECLARE_NON_COPYABLE (PropertiesFiles)
};
} // namespace korvane
