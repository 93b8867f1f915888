#pragma once

#include <juce_core/juce_core.h>

namespace korvane
{
// What the project model asks of a person or of the desktop: modal questions,
// messages and file choosers, the user's full name and the clock. All of it
// goes through this one object so that tests answer without a window.
class DesktopServices
{
public:
    virtual ~DesktopServices() = default;

    // A modal question with three buttons; 1, 2 or 0 for the first, second or
    // third button (the third also answers the Escape key).
    virtual int askYesNoCancel (const juce::String& title, const juce::String& message,
                                const juce::String& button1, const juce::String& button2, const juce::String& button3) = 0;

    // A modal message box without icon and with one button.
    virtual void showMessage (const juce::String& title, const juce::String& message) = 0;

    // A native save dialog that warns before overwriting; the empty file when cancelled.
    virtual juce::File chooseFileToSave (const juce::String& title, const juce::File& initialFile, const juce::String& wildcard) = 0;

    // The logged-in user's full name: the account's GECOS name, else the login name.
    virtual juce::String getUserFullName() = 0;

    virtual juce::Time getCurrentTime() = 0;

    // The services below ask the real desktop unless a test overrides them.

    // A modal question with the framework's "OK" and "Cancel" buttons; true for "OK".
    virtual bool askOkCancel (const juce::String& title, const juce::String& message);

    // A modal question with two buttons of these texts; true for the first. The
    // second also answers the Escape key.
    virtual bool askTwoWay (const juce::String& title, const juce::String& message,
                            const juce::String& button1, const juce::String& button2);

    // A warning shown without waiting for it to be closed.
    virtual void showWarningAsync (const juce::String& title, const juce::String& message);

    // A native open dialog; what was chosen, nothing when cancelled. With
    // `foldersToo` folders can be chosen as well as files.
    virtual juce::Array<juce::File> chooseFilesToOpen (const juce::String& title, const juce::File& initialFile,
                                                       const juce::String& wildcard, bool multiple, bool foldersToo);

    // Moves the file or folder to the desktop's trash, where it can be restored
    // from; false when that failed.
    virtual bool moveToTrash (const juce::File& file);

    // Shows the file selected in the desktop's file manager, or at least its folder.
    virtual void showInFileManager (const juce::File& file);

    // Opens the file with the application the desktop chose for it.
    virtual void openWithDefaultApplication (const juce::File& file);

    // The installed services: the real desktop unless a test replaced them.
    static DesktopServices& get();

    // Installs other services for as long as it lives.
    class ScopedReplacement
    {
    public:
        explicit ScopedReplacement (DesktopServices& replacement);
        ~ScopedReplacement();

    private:
        DesktopServices* previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedReplacement)
    };
};
} // namespace korvane
