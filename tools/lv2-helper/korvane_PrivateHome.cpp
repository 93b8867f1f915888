// Linked into the build's LV2 turtle helper, which loads the plug-in and
// constructs its processor once: it gets a home and XDG folders of its own, set
// before the plug-in is loaded and removed when it ends, so that a build never
// reads or writes the user's settings, caches or data.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
struct PrivateHome
{
    PrivateHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-lv2-helper-XXXXXX").string();
        if (mkdtemp (pattern.data()) == nullptr)
            std::abort();

        root = pattern;
        for (const auto& [name, sub] : { std::pair { "HOME", "" }, std::pair { "XDG_CONFIG_HOME", ".config" },
                                         std::pair { "XDG_CACHE_HOME", ".cache" }, std::pair { "XDG_DATA_HOME", ".local/share" } })
        {
            const auto dir = root / sub;
            std::filesystem::create_directories (dir);
            setenv (name, dir.c_str(), 1);
        }
    }

    ~PrivateHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all (root, ignored);
    }

    std::filesystem::path root;
};

const PrivateHome privateHome;
} // namespace

// In a sanitizer build the helper is instrumented like the plug-in it loads.
// It only writes the bundle's description: what the sanitizers have to say
// about the plug-in is for the tests, which run it with their suppressions.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

extern "C" const char* __tsan_default_options()
{
    return "report_bugs=0";
}
