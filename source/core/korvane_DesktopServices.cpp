/*
 * Puts the program's questions, file choosers and file manager requests to the real desktop,
 * through JUCE and, where it can be loaded, GIO. Callers reach the services through get, which
 * returns whichever object is installed: the built-in one, or a replacement for as long as a
 * ScopedReplacement lives. The built-in class supplies the pure virtual services, while the base
 * class implements the others, so a replacement inherits real behaviour for what it does not
 * override. Trash and file manager requests share one lazily loaded table of GIO functions and
 * check that it is complete before calling any.
 */
#include "core/korvane_DesktopServices.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <dlfcn.h>
#include <type_traits>
#include <pwd.h>
#include <unistd.h>

namespace korvane
{
namespace
{
// The parts of GIO the desktop services use. GIO comes with GTK; like the
// framework's GTK parts it is opened at run time, so the program starts
// without it (the trash then fails and the file manager is started directly).
struct Gio
{
    using GFile = void;
    // Mirrors GLib's own struct, which the library allocates and fills, so the order and types of
    // the fields must match it exactly.
    struct GError
    {
        std::uint32_t domain;
        int code;
        char* message;
    };

    Gio()
    {
        // The library stays open for the life of the process, as the function pointers below point
        // into it.
        handle = dlopen ("libgio-2.0.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr)
            return;

        const auto load = [this] (auto& function, const char* name)
        {
            // The parameter is a reference, so decltype yields a reference type; removing that
            // gives the plain pointer type to cast to. The signature itself is not checked against
            // the library.
            function = reinterpret_cast<std::remove_reference_t<decltype (function)>> (dlsym (handle, name));
            return function != nullptr;
        };

        // Loading stops at the first missing symbol and leaves the later pointers null, so ok must
        // be tested before calling through any of them.
        ok = load (fileNewForPath, "g_file_new_for_path") && load (fileGetUri, "g_file_get_uri")
          && load (fileTrash, "g_file_trash") && load (objectUnref, "g_object_unref")
          && load (errorFree, "g_error_free") && load (gFree, "g_free")
          && load (busGetSync, "g_bus_get_sync") && load (connectionCallSync, "g_dbus_connection_call_sync")
          && load (variantNew, "g_variant_new") && load (variantUnref, "g_variant_unref");
    }

    static Gio& get()
    {
        // Initialised once, even when the first calls come from two threads, which can happen as
        // showInFileManager works on its own.
        static Gio gio;
        return gio;
    }

    void* handle = nullptr;
    bool ok = false;
    GFile* (*fileNewForPath) (const char*) = nullptr;
    char* (*fileGetUri) (GFile*) = nullptr;
    int (*fileTrash) (GFile*, void*, GError**) = nullptr;
    void (*objectUnref) (void*) = nullptr;
    void (*errorFree) (GError*) = nullptr;
    void (*gFree) (void*) = nullptr;
    void* (*busGetSync) (int, void*, GError**) = nullptr;
    void* (*connectionCallSync) (void*, const char*, const char*, const char*, const char*, void*, const void*,
                                 int, int, void*, GError**) = nullptr;
    // Must be declared variadic like the real function, since variadic calls can pass arguments
    // differently.
    void* (*variantNew) (const char*, ...) = nullptr;
    void (*variantUnref) (void*) = nullptr;
};

// Asks the desktop's file manager over D-Bus to show the file selected; false
// when no file manager answers.
bool askFileManagerToShow (const juce::File& file)
{
    auto& gio = Gio::get();
    if (! gio.ok)
        return false;

    // GIO's headers are not included, so its enum value is written out as a number.
    constexpr int sessionBus = 2;
    Gio::GError* error = nullptr;
    auto* connection = gio.busGetSync (sessionBus, nullptr, &error);
    if (connection == nullptr)
    {
        // GIO allocates the error, so the caller frees it. If the connection succeeds, error is
        // still null and can be used again for the call below.
        if (error != nullptr)
            gio.errorFree (error);
        return false;
    }

    auto* gfile = gio.fileNewForPath (file.getFullPathName().toRawUTF8());
    char* uri = gio.fileGetUri (gfile);
    // The null entry ends the list: the format below reads strings until it meets one.
    const char* uris[] = { uri, nullptr };

    constexpr int timeoutMs = 3000;
    // The format builds an array of strings from uris, followed by one string, here empty. The
    // variant starts with a floating reference that the call takes over, so it is not released
    // here. The call blocks this thread for up to three seconds.
    auto* reply = gio.connectionCallSync (connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                          "org.freedesktop.FileManager1", "ShowItems",
                                          gio.variantNew ("(^ass)", uris, ""), nullptr, 0, timeoutMs, nullptr, &error);
    const bool answered = reply != nullptr;

    if (reply != nullptr)
        gio.variantUnref (reply);
    if (error != nullptr)
        gio.errorFree (error);
    // The uri is freed only now because uris points to it while the arguments are built.
    // Unreferencing the connection gives up this function's reference, not the session bus
    // connection others may share.
    gio.gFree (uri);
    gio.objectUnref (gfile);
    gio.objectUnref (connection);
    return answered;
}

class RealDesktopServices final : public DesktopServices
{
public:
    int askYesNoCancel (const juce::String& title, const juce::String& message,
                        const juce::String& button1, const juce::String& button2, const juce::String& button3) override
    {
        // Without a callback argument the box runs modally, and the result is the button pressed.
        return juce::AlertWindow::showYesNoCancelBox (juce::MessageBoxIconType::NoIcon, title, message, button1, button2, button3);
    }

    void showMessage (const juce::String& title, const juce::String& message) override
    {
        juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::NoIcon, title, message);
    }

    juce::File chooseFileToSave (const juce::String& title, const juce::File& initialFile, const juce::String& wildcard) override
    {
        // The last two arguments ask for the native dialog and for file packages to be treated as
        // files, not folders.
        juce::FileChooser chooser (title, initialFile, wildcard, true, false);
        return chooser.browseForFileToSave (true) ? chooser.getResult() : juce::File();
    }

    juce::String getUserFullName() override
    {
        // getpwuid returns storage that a later call may overwrite, so the names are copied into
        // strings before returning.
        if (const auto* account = getpwuid (getuid()))
        {
            // The GECOS field is "full name,room,phone,...".
            if (account->pw_gecos != nullptr)
            {
                // "Full Name,12,555" gives "Full Name". A field such as ",,," gives an empty
                // string and falls through to the login name.
                const auto fullName = juce::String::fromUTF8 (account->pw_gecos).upToFirstOccurrenceOf (",", false, false).trim();
                if (fullName.isNotEmpty())
                    return fullName;
            }

            if (account->pw_name != nullptr)
                return juce::String::fromUTF8 (account->pw_name);
        }

        // Reached when the user id has no account entry, or the entry has no login name.
        return juce::SystemStats::getLogonName();
    }

    juce::Time getCurrentTime() override { return juce::Time::getCurrentTime(); }
};

// Declared before the pointer that takes its address. The pointer owns nothing, so replacements
// are never deleted through it.
RealDesktopServices realServices;
DesktopServices* installed = &realServices;
} // namespace

bool DesktopServices::askOkCancel (const juce::String& title, const juce::String& message)
{
    // Empty button texts select the framework's own. The final null is the callback: without one
    // the call waits and returns the answer, with one it would return at once.
    return juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::NoIcon, title, message, {}, {}, nullptr, nullptr);
}

bool DesktopServices::askTwoWay (const juce::String& title, const juce::String& message,
                                 const juce::String& button1, const juce::String& button2)
{
    return juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::NoIcon, title, message, button1, button2, nullptr, nullptr);
}

void DesktopServices::showWarningAsync (const juce::String& title, const juce::String& message)
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message);
}

juce::Array<juce::File> DesktopServices::chooseFilesToOpen (const juce::String& title, const juce::File& initialFile,
                                                            const juce::String& wildcard, bool multiple, bool foldersToo)
{
    juce::FileChooser chooser (title, initialFile, wildcard, true, false);
    // canSelectFiles stays set throughout, so the folder flag adds folders to the choice and does
    // not restrict it to them.
    auto flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    if (multiple)
        flags |= juce::FileBrowserComponent::canSelectMultipleItems;
    if (foldersToo)
        flags |= juce::FileBrowserComponent::canSelectDirectories;

    if (! chooser.showDialog (flags, nullptr))
        return {};

    return chooser.getResults();
}

bool DesktopServices::moveToTrash (const juce::File& file)
{
    // The freedesktop trash keeps a ".trashinfo" record beside each file, so the
    // desktop can put it back; the framework's own move leaves none.
    auto& gio = Gio::get();
    // Without GIO this reports failure and leaves the file where it is; there is no fallback to
    // deleting it.
    if (! gio.ok || ! file.exists())
        return false;

    auto* gfile = gio.fileNewForPath (file.getFullPathName().toRawUTF8());
    Gio::GError* error = nullptr;
    // The null is the cancellable, so the move cannot be interrupted. GIO returns a C boolean as
    // an int, and fills error when it fails.
    const bool moved = gio.fileTrash (gfile, nullptr, &error) != 0;

    if (error != nullptr)
        gio.errorFree (error);
    gio.objectUnref (gfile);
    return moved;
}

void DesktopServices::showInFileManager (const juce::File& file)
{
    // The D-Bus call may wait for a file manager to start: off the message thread.
    juce::Thread::launch ([file]
    {
        // The file is captured by value, as this runs after the caller may have returned. If no
        // file manager answers, the containing folder is opened instead, without a selection.
        if (! askFileManagerToShow (file))
            file.getParentDirectory().startAsProcess();
    });
}

void DesktopServices::openWithDefaultApplication (const juce::File& file)
{
    file.startAsProcess();
}

DesktopServices& DesktopServices::get()
{
    // The reference is to whatever is installed at this moment, so fetch it anew for each use
    // instead of keeping it across a replacement.
    return *installed;
}

// The replacement is not owned and must outlive this object. The old pointer is saved before the
// new one is installed, so replacements can nest if they end in reverse order.
DesktopServices::ScopedReplacement::ScopedReplacement (DesktopServices& replacement) : previous (installed)
{
    installed = &replacement;
}

DesktopServices::ScopedReplacement::~ScopedReplacement()
{
    installed = previous;
}
} // namespace korvane
