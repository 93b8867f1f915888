#pragma once

#include "core/korvane_Project.h"

#include <utility>
#include <vector>

namespace korvane
{
// Makes one kind of new file in a project group: asks where to save it, writes
// it with the standard header comment and adds it to the group.
class NewFileWizard
{
public:
    class Type
    {
    public:
        virtual ~Type() = default;

        // The text shown in the group menu.
        virtual juce::String getName() = 0;
        virtual void createNewFile (Project& project, Project::Item group) = 0;

        // The chosen file, or the empty file when the user cancelled.
        juce::File askUserToChooseNewFile (const juce::String& suggestedFileName, const juce::String& wildcard, const Project::Item& group);
        void showFailedToWriteMessage (const juce::File& file);

    protected:
        // The file to create for what the user chose: the wizard's extension is
        // added to a name without one (the desktop's save dialog adds none).
        // Empty, after telling the user, when the project would not take the file.
        static juce::File fileToCreate (const juce::File& chosen, const juce::String& extension);

        // Whether the files may be written: those that exist and would change
        // (apart from the one the save dialog already asked about) are first
        // named to the user, who may cancel.
        static bool userAgreesToOverwrite (const juce::File& chosen, const std::vector<std::pair<juce::File, juce::String>>& files);

        // Writes the text and adds the file to the group; tells the user when
        // the file could not be written.
        bool writeAndAddFile (const juce::File& file, const juce::String& text, Project::Item& group);
    };

    // The header comment of a new script or SOUL file.
    static juce::String createFileHeader (const juce::String& fileName, const juce::String& projectName,
                                          const juce::String& userFullName, juce::Time now);

    // The manifest of a new SOUL patch whose source is `soulFile`; empty when the
    // embedded template cannot be read or the text cannot be written as JSON.
    static juce::String createSoulPatchManifest (const juce::File& soulFile, const juce::String& userFullName);
};

class NewJavascriptFileWizard : public NewFileWizard::Type
{
public:
    juce::String getName() override { return "JavaScript File"; }
    void createNewFile (Project& project, Project::Item group) override;
};

class NewSoulPatchWizard : public NewFileWizard::Type
{
public:
    juce::String getName() override { return "SOUL Patch"; }
    void createNewFile (Project& project, Project::Item group) override;
};
} // namespace korvane
