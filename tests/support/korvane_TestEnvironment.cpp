#include "support/korvane_TestEnvironment.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace korvane::test
{
namespace
{
// Every test program gets its own home and XDG folders, so nothing a test does
// can reach the user's settings, caches or Trash. Set before main() runs, and
// before JUCE or any test reads the environment.
struct PrivateHome
{
    PrivateHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
        if (mkdtemp (pattern.data()) == nullptr)
            std::abort();

        root = pattern;
        const auto make = [this] (const char* name, const char* sub)
        {
            const auto dir = root / sub;
            std::filesystem::create_directories (dir);
            setenv (name, dir.c_str(), 1);
        };
        make ("HOME", "home");
        make ("XDG_CONFIG_HOME", "home/.config");
        make ("XDG_CACHE_HOME", "home/.cache");
        make ("XDG_DATA_HOME", "home/.local/share");
    }

    ~PrivateHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all (root, ignored);
    }

    std::filesystem::path root;
};

PrivateHome& privateHome()
{
    static PrivateHome home;
    return home;
}

[[maybe_unused]] const bool homeIsSet = (privateHome(), true);
} // namespace

std::filesystem::path testRoot()
{
    return privateHome().root;
}

juce::File freshTestFolder (const juce::String& name)
{
    auto folder = juce::File (juce::String (testRoot().string())).getChildFile (name);
    folder.deleteRecursively();
    folder.createDirectory();
    return folder;
}

bool runMessageLoopUntil (const std::function<bool()>& condition, int limitMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}
} // namespace korvane::test
