/*
 * Checks where settings files are placed, when they are written, how the recent list is kept, and
 * what happens with odd project ids or unreadable files. The paths come from environment
 * variables, so each test points XDG_CONFIG_HOME at a fresh folder before it makes a
 * PropertiesFiles. That guard has to be declared first and so destroyed last, because a
 * PropertiesFiles still writes pending changes in its destructor. Results are mostly read back
 * from disk, or through a second object, once the first has gone.
 */
#include "core/korvane_PropertiesFiles.h"
#include "korvane_ProjectTestSupport.h"

#include <cstdlib>
#include <sys/stat.h>

using namespace korvane;
using namespace korvane::test;

namespace
{
// Sets or unsets an environment variable for the life of the object.
class ScopedEnvironment
{
public:
    // A null value unsets the variable, while an empty string sets it to empty; the location test
    // needs both.
    ScopedEnvironment (const char* name, const char* value) : variable (name)
    {
        // The old value is copied before setenv runs, since the pointer from getenv may no longer
        // hold it afterwards.
        if (const auto* old = std::getenv (name))
            previous = old, hadValue = true;

        if (value != nullptr)
            setenv (name, value, 1);
        else
            unsetenv (name);
    }

    ~ScopedEnvironment()
    {
        if (hadValue)
            setenv (variable, previous.c_str(), 1);
        else
            unsetenv (variable);
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* variable;
    std::string previous;
    // Tells a variable that was set but empty from one that was not set; previous is empty in both
    // cases.
    bool hadValue = false;
};

} // namespace

using Settings = ProjectTest;

TEST_F (Settings, Location)
{
    const auto config = freshTestFolder ("xdg-config");
    {
        const ScopedEnvironment set ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8());
        EXPECT_EQ (getSettingsFolder(), config.getChildFile ("Korvane"));

        PropertiesFiles files;
        EXPECT_EQ (files.getAppProperties()->getFile(), config.getChildFile ("Korvane/Korvane.settings"));
        EXPECT_EQ (files.getProjectProperties ("Abc123")->getFile(), config.getChildFile ("Korvane/ProjectSettings/korvane_project_Abc123.settings"));
    }

    // Unset, empty and relative values all fall back to the folder under home. The cast gives the
    // list's elements one type, which a bare nullptr beside string literals would not.
    for (const char* value : { (const char*) nullptr, "", "relative/folder" })
    {
        const ScopedEnvironment unset ("XDG_CONFIG_HOME", value);
        EXPECT_EQ (getSettingsFolder(), homeFolder().getChildFile (".config/Korvane")) << (value ? value : "unset");
    }

    const auto data = freshTestFolder ("xdg-data");
    {
        const ScopedEnvironment set ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8());
        EXPECT_EQ (getApplicationDataFolder(), data.getChildFile ("Korvane"));
    }
    const ScopedEnvironment unset ("XDG_DATA_HOME", nullptr);
    EXPECT_EQ (getApplicationDataFolder(), homeFolder().getChildFile (".local/share/Korvane"));
}

// A change is written some seconds later, not at once; the destructor writes what is left.
TEST_F (Settings, SavedAfterADelay)
{
    const ScopedEnvironment set ("XDG_CONFIG_HOME", freshTestFolder ("delayed").getFullPathName().toRawUTF8());
    auto files = std::make_unique<PropertiesFiles>();
    auto* settings = files->getAppProperties();
    const auto file = settings->getFile();

    // Taken before the value is set, so the measured time cannot come out shorter than the real
    // delay.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    settings->setValue ("key", "value");
    EXPECT_FALSE (file.exists());

    // The delayed save needs the message loop to run, so the wait dispatches messages in steps of
    // 50 ms instead of sleeping. It gives up after two minutes, and the assertion below then
    // fails.
    while (! file.exists() && juce::Time::getMillisecondCounterHiRes() - start < 120000)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    ASSERT_TRUE (file.exists());
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 1500.0);
    EXPECT_EQ (juce::PropertiesFile (file, {}).getValue ("key"), "value");

    files->getProjectProperties ("Proj01")->setValue ("lastDocs", "x");
    // No messages are dispatched after the last change, so only the destructor can have written
    // this file. The settings pointer must not be used from here on.
    files.reset();
    EXPECT_TRUE (getSettingsFolder().getChildFile ("ProjectSettings/korvane_project_Proj01.settings").existsAsFile());
}

TEST_F (Settings, RecentProjects)
{
    const ScopedEnvironment set ("XDG_CONFIG_HOME", freshTestFolder ("recent").getFullPathName().toRawUTF8());
    const auto projects = freshTestFolder ("recent-projects");
    PropertiesFiles files;

    EXPECT_EQ (files.getMostRecentlyOpenedFile(), homeFolder());

    juce::Array<juce::File> made;
    for (int i = 0; i < 12; ++i)
    {
        made.add (projects.getChildFile ("p" + juce::String (i) + ".korvaneproj"));
        made.getLast().create();
        files.addFileToRecentlyOpenedFilesList (made.getLast());
    }

    // Newest first, at most ten.
    auto list = files.getRecentlyOpenedFilesList();
    // Twelve files went in, p0 to p11, so the limit of ten pushes out p0 and p1 and leaves p11
    // first and p2 last.
    ASSERT_EQ (list.getNumFiles(), 10);
    EXPECT_EQ (list.getFile (0), made[11]);
    EXPECT_EQ (list.getFile (9), made[2]);

    // Adding one again moves it to the front without a second entry.
    files.addFileToRecentlyOpenedFilesList (made[5]);
    list = files.getRecentlyOpenedFilesList();
    EXPECT_EQ (list.getNumFiles(), 10);
    // p5 stood at index 6; moving it to the front shifts p11 to p6 down by one and keeps the count
    // at ten.
    EXPECT_EQ (list.getFile (0), made[5]);
    EXPECT_EQ (list.getFile (1), made[11]);
    EXPECT_EQ (files.getAppProperties()->getValue (PropertiesFiles::recentlyOpenedFilesListKey).upToFirstOccurrenceOf ("\n", true, false),
               made[5].getFullPathName() + "\n");

    // Deleted files drop out; with none left the home folder is the answer.
    made[5].deleteFile();
    EXPECT_EQ (files.getMostRecentlyOpenedFile(), made[11]);
    projects.deleteRecursively();
    EXPECT_EQ (files.getRecentlyOpenedFilesList().getNumFiles(), 0);
    EXPECT_EQ (files.getMostRecentlyOpenedFile(), homeFolder());
}

// Project ids name settings files only when they are plain letters and digits.
TEST_F (Settings, ProjectIdsCannotLeaveTheFolder)
{
    const auto config = freshTestFolder ("ids");
    const ScopedEnvironment set ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8());

    // Up to 64 letters and digits are kept; 65 are one too many. Separators, spaces, accented
    // letters and the empty id must each lead to a substitute name.
    const struct
    {
        juce::String id;
        bool keptAsIs;
    } cases[] = {
        { "Ab3xYz", true },
        { juce::String::repeatedString ("a", 64), true },
        { juce::String::repeatedString ("a", 65), false },
        { "../../x", false },
        { "/etc/passwd", false },
        { "a b", false },
        { "", false },
        { juce::String::fromUTF8 ("\xc3\xa9t\xc3\xa9"), false },
    };

    const auto projectFolder = config.getChildFile ("Korvane/ProjectSettings");
    juce::StringArray names;

    {
        // The inner scope ends before the files are counted, so the destructor has written the
        // value set for each id.
        PropertiesFiles files;
        for (const auto& c : cases)
        {
            auto* settings = files.getProjectProperties (c.id);
            const auto name = settings->getFile().getFileNameWithoutExtension();
            EXPECT_EQ (settings->getFile().getParentDirectory(), projectFolder) << c.id;
            EXPECT_EQ (name == "korvane_project_" + c.id, c.keptAsIs) << c.id;
            // The prefix korvane_project_ is 16 characters long, so this looks at the part that
            // stands for the id. The next check makes sure that no two ids share a file.
            EXPECT_TRUE (name.substring (16).containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")) << c.id;
            EXPECT_FALSE (names.contains (name)) << c.id;
            names.add (name);

            // The same id gives the same object.
            EXPECT_EQ (files.getProjectProperties (c.id), settings);
            settings->setValue ("k", "v");
        }
    }

    juce::Array<juce::File> written;
    for (const auto& entry : juce::RangedDirectoryIterator (config, true, "*", juce::File::findFiles))
        written.add (entry.getFile());

    EXPECT_EQ (written.size(), (int) std::size (cases));
    for (const auto& file : written)
        EXPECT_EQ (file.getParentDirectory(), projectFolder) << file.getFullPathName();
    // The search above covers only the config folder, so a file placed beside it needs a check of
    // its own.
    EXPECT_FALSE (config.getSiblingFile ("x.settings").exists());
}

// The processor's and the application shell's objects for one file are one
// object, so neither loses the other's keys.
TEST_F (Settings, OneObjectPerFile)
{
    const ScopedEnvironment set ("XDG_CONFIG_HOME", freshTestFolder ("shared").getFullPathName().toRawUTF8());

    auto shell = createPropsFile ("Korvane", false);
    {
        PropertiesFiles processor;
        // With two separate objects, each would hold its own copy of the keys, and the one saved
        // last would overwrite what the other had added.
        EXPECT_EQ (processor.getAppProperties(), shell.get());
        EXPECT_EQ (processor.getAppProperties(), processor.getAppProperties());
        processor.addFileToRecentlyOpenedFilesList (juce::File::getSpecialLocation (juce::File::userHomeDirectory));
        processor.getAppProperties()->setValue ("lastNewProjectFolder", "/somewhere");
    }
    // The shared object must outlive the PropertiesFiles that also used it. Resetting shell then
    // lets go of it, and the file must hold the keys from both sides.
    shell->setValue ("windowState", "state");
    const auto file = shell->getFile();
    shell.reset();

    const juce::PropertiesFile reread (file, {});
    EXPECT_EQ (reread.getValue ("lastNewProjectFolder"), "/somewhere");
    EXPECT_EQ (reread.getValue ("windowState"), "state");
    EXPECT_TRUE (reread.getValue (PropertiesFiles::recentlyOpenedFilesListKey).isNotEmpty());
}

// A settings file nested deep enough to run the framework's reader out of
// stack, or a FIFO it would wait on forever, is kept aside, and the settings
// start afresh.
TEST_F (Settings, AFileTheReaderRefusesIsKeptAsideAndTheSettingsStartAfresh)
{
    const auto config = freshTestFolder ("refused-settings");
    const ScopedEnvironment set ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8());
    const auto app = config.getChildFile ("Korvane/Korvane.settings");
    const auto project = config.getChildFile ("Korvane/ProjectSettings/korvane_project_Abc123.settings");
    ASSERT_TRUE (project.getParentDirectory().createDirectory());
    const auto deep = juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-input/project-deep-30k.korvaneproj");
    ASSERT_TRUE (deep.copyFileTo (app));
    // Opening a FIFO for reading blocks until something opens it for writing, and nothing here
    // does, so a plain read would hang the test.
    ASSERT_EQ (mkfifo (project.getFullPathName().toRawUTF8(), 0600), 0);

    PropertiesFiles files;
    for (auto* properties : { files.getAppProperties(), files.getProjectProperties ("Abc123") })
    {
        ASSERT_NE (properties, nullptr);
        EXPECT_EQ (properties->getAllProperties().size(), 0);
        properties->setValue ("key", "value");
        // Saves at once instead of waiting for the delay, which shows that the old path can be
        // written again.
        EXPECT_TRUE (properties->saveIfNeeded());
    }
    // Equal sizes show that the refused file was kept whole.
    EXPECT_EQ (app.getSiblingFile ("Korvane.settings.refused").getSize(), deep.getSize());
    EXPECT_TRUE (project.getSiblingFile ("korvane_project_Abc123.settings.refused").exists());
    EXPECT_TRUE (app.existsAsFile());
    EXPECT_TRUE (project.existsAsFile());
}
