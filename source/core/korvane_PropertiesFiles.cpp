/*
 * Finds and opens the settings files below the XDG base folders. PropertiesFiles asks
 * createPropsFile for each file it needs, which looks in a process-wide map under a mutex and
 * checks the XML before the framework loads it. The map holds weak references, so a settings
 * object lives only as long as some caller keeps it. The recent-files list is rebuilt from the
 * application file on each request.
 */
#include "core/korvane_PropertiesFiles.h"

#include "core/korvane_FileHelpers.h"
#include "core/korvane_XmlReader.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace korvane
{
namespace
{
// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under the home folder.
juce::File xdgFolder (const char* variable, const char* fallback)
{
    // A relative value such as "conf" fails the slash test and gives the fallback.
    const auto* value = std::getenv (variable);
    if (value != nullptr && value[0] == '/')
        return juce::File (juce::String::fromUTF8 (value));

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fallback);
}

bool isPlainId (const juce::String& id)
{
    return id.length() >= 1 && id.length() <= 64 && id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

std::mutex openFilesLock;
std::map<juce::String, std::weak_ptr<juce::PropertiesFile>> openFiles;
} // namespace

juce::File getSettingsFolder()
{
    return xdgFolder ("XDG_CONFIG_HOME", ".config").getChildFile ("Korvane");
}

juce::File getApplicationDataFolder()
{
    return xdgFolder ("XDG_DATA_HOME", ".local/share").getChildFile ("Korvane");
}

juce::String getProjectSettingsName (const juce::String& projectId)
{
    if (isPlainId (projectId))
        return "korvane_project_" + projectId;

    juce::MemoryInputStream bytes (projectId.toRawUTF8(), projectId.getNumBytesAsUTF8(), false);
    // Other ids, such as "a/b", get a hash of fixed width: 255 would become "00000000000000ff".
    return "korvane_project_" + juce::String::toHexString ((juce::int64) FileHelpers::calculateStreamHashCode (bytes)).paddedLeft ('0', 16);
}

std::shared_ptr<juce::PropertiesFile> createPropsFile (const juce::String& name, bool isProjectSettings)
{
    juce::PropertiesFile::Options options;
    options.applicationName = name;
    options.filenameSuffix = "settings";
    options.folderName = isProjectSettings ? "Korvane/ProjectSettings" : "Korvane";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;

    // The constructor below gets this path explicitly, so the name, suffix and folder options do
    // not choose where the file goes.
    auto folder = getSettingsFolder();
    if (isProjectSettings)
        folder = folder.getChildFile ("ProjectSettings");

    const auto file = folder.getChildFile (name + ".settings");
    const auto key = file.getFullPathName();

    // Held from the lookup until the new object is in the map; otherwise two threads could both
    // find nothing and open the same file twice.
    const std::lock_guard<std::mutex> lock (openFilesLock);

    if (auto existing = openFiles[key].lock())
        return existing;

    // The framework's reader would take any file: one ours refuses is kept
    // aside, and the settings start afresh.
    if (file.exists())
    {
        // This has to run before the constructor, which loads the file at once and could later
        // save over it.
        if (const auto parsed = XmlReader::parse (file); parsed.xml == nullptr)
        {
            const auto kept = file.getSiblingFile (file.getFileName() + ".refused").getNonexistentSibling();
            file.moveFileTo (kept);
            juce::Logger::writeToLog ("The settings file " + file.getFullPathName() + " could not be read and was kept as "
                                      + kept.getFullPathName() + ". " + parsed.error);
        }
    }

    auto created = std::make_shared<juce::PropertiesFile> (file, options);
    openFiles[key] = created;
    return created;
}

// Saving here matters for an object that another owner still holds: it outlives this list, so its
// own destructor does not save it now.
PropertiesFiles::~PropertiesFiles()
{
    for (auto it = propertiesFiles.rbegin(); it != propertiesFiles.rend(); ++it)
        (*it)->saveIfNeeded();
}

juce::PropertiesFile* PropertiesFiles::getAppProperties()
{
    if (appProperties == nullptr)
    {
        propertiesFiles.push_back (createPropsFile ("Korvane", false));
        // Growing the vector moves the shared pointers, not the objects they own, so this raw
        // pointer stays valid.
        appProperties = propertiesFiles.back().get();
    }

    return appProperties;
}

juce::PropertiesFile* PropertiesFiles::getProjectProperties (const juce::String& projectId)
{
    const auto name = getProjectSettingsName (projectId);

    // Ids are compared in the form of their file names, and the application file is skipped.
    for (auto it = propertiesFiles.rbegin(); it != propertiesFiles.rend(); ++it)
        if (it->get() != appProperties && (*it)->getFile().getFileNameWithoutExtension() == name)
            return it->get();

    propertiesFiles.push_back (createPropsFile (name, true));
    return propertiesFiles.back().get();
}

juce::RecentlyOpenedFilesList PropertiesFiles::getRecentlyOpenedFilesList()
{
    juce::RecentlyOpenedFilesList list;
    list.setMaxNumberOfItems (maxRecentlyOpenedFiles);

    juce::StringArray lines;
    lines.addLines (getAppProperties()->getValue (recentlyOpenedFilesListKey));
    lines.removeEmptyStrings();
    // With 12 lines this drops indexes 10 and 11; with 10 or fewer it drops nothing.
    lines.removeRange (maxRecentlyOpenedFiles, lines.size());

    // Oldest first, so that each entry lands in front of the older ones.
    for (int i = lines.size(); --i >= 0;)
        if (juce::File::isAbsolutePath (lines[i]))
            list.addFile (juce::File (lines[i]));

    list.removeNonExistentFiles();
    return list;
}

void PropertiesFiles::addFileToRecentlyOpenedFilesList (const juce::File& file)
{
    // addFile puts the file in front and removes an earlier entry for it: A, B with B added is
    // stored as B, A. A full list loses its oldest entry.
    auto list = getRecentlyOpenedFilesList();
    list.addFile (file);

    juce::StringArray entries;
    for (int i = 0; i < list.getNumFiles(); ++i)
        entries.add (list.getFile (i).getFullPathName());

    getAppProperties()->setValue (recentlyOpenedFilesListKey, entries.joinIntoString ("\n"));
}

juce::File PropertiesFiles::getMostRecentlyOpenedFile()
{
    const auto list = getRecentlyOpenedFilesList();
    if (list.getNumFiles() > 0)
        return list.getFile (0);

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
}
} // namespace korvane
