#include "core/korvane_DesktopServices.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <pwd.h>
#include <unistd.h>

namespace korvane
{
namespace
{
class RealDesktopServices final : public DesktopServices
{
public:
    int askYesNoCancel (const juce::String& title, const juce::String& message,
                        const juce::String& button1, const juce::String& button2, const juce::String& button3) override
    {
        return juce::AlertWindow::showYesNoCancelBox (juce::MessageBoxIconType::NoIcon, title, message, button1, button2, button3);
    }

    void showMessage (const juce::String& title, const juce::String& message) override
    {
        juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::NoIcon, title, message);
    }

    juce::File chooseFileToSave (const juce::String& title, const juce::File& initialFile, const juce::String& wildcard) override
    {
        juce::FileChooser chooser (title, initialFile, wildcard, true, false);
        return chooser.browseForFileToSave (true) ? chooser.getResult() : juce::File();
    }

    juce::String getUserFullName() override
    {
        if (const auto* account = getpwuid (getuid()))
        {
            // The GECOS field is "full name,room,phone,...".
            if (account->pw_gecos != nullptr)
            {
                const auto fullName = juce::String::fromUTF8 (account->pw_gecos).upToFirstOccurrenceOf (",", false, false).trim();
                if (fullName.isNotEmpty())
                    return fullName;
            }

            if (account->pw_name != nullptr)
                return juce::String::fromUTF8 (account->pw_name);
        }

        return juce::SystemStats::getLogonName();
    }

    juce::Time getCurrentTime() override { return juce::Time::getCurrentTime(); }
};

RealDesktopServices realServices;
DesktopServices* installed = &realServices;
} // namespace

DesktopServices& DesktopServices::get()
{
    return *installed;
}

DesktopServices::ScopedReplacement::ScopedReplacement (DesktopServices& replacement) : previous (installed)
{
    installed = &replacement;
}

DesktopServices::ScopedReplacement::~ScopedReplacement()
{
    installed = previous;
}
} // namespace korvane
