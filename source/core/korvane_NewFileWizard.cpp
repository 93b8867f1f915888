/*
 * Creates new JavaScript and SOUL patch files in a project group. Both createNewFile methods run
 * one chain: ask for a location, settle the extension, build the full text, ask about overwriting,
 * then write and add to the group. An empty juce::File stops the chain, whether the user cancelled
 * or the name was refused, and an empty text stands for one that could not be built. Dialogs, the
 * user's name and the clock come from DesktopServices, and the wizards keep no state between
 * calls.
 */
#include "core/korvane_NewFileWizard.h"

#include "core/korvane_DesktopServices.h"
#include "core/korvane_FileHelpers.h"

#include <KorvaneBinaryData.h>
#include <nlohmann/json.hpp>

namespace korvane
{
juce::String NewFileWizard::createFileHeader (const juce::String& fileName, const juce::String& projectName,
                                              const juce::String& userFullName, juce::Time now)
{
    // The day has no leading zero and the month is abbreviated, as in 7 Mar 2024.
    const auto date = juce::String (now.getDayOfMonth()) + " " + juce::Time::getMonthName (now.getMonth(), true) + " " + juce::String (now.getYear());
    const juce::String newLine ("\r\n");

    juce::String text;
    text << "// " << fileName << newLine
         << "// " << (projectName.isEmpty() ? juce::String ("Project Name") : projectName) << newLine
         << "//" << newLine
         << "// Created by " << userFullName << " on " << date << "." << newLine
         << "// Copyright " << juce::String::fromUTF8 ("\xc2\xa9") << " " << now.getYear() << " " << userFullName << ". All rights reserved." << newLine
         << newLine;
    return text;
}

juce::String NewFileWizard::createSoulPatchManifest (const juce::File& soulFile, const juce::String& userFullName)
{
    try
    {
        const std::string templateText (BinaryData::soulpatch_template_json, (size_t) BinaryData::soulpatch_template_jsonSize);
        auto manifest = nlohmann::json::parse (templateText);

        const auto name = soulFile.getFileNameWithoutExtension();
        auto userPart = userFullName.toLowerCase().removeCharacters (" ");
        if (userPart.isEmpty())
            userPart = "mycompany";

        // at() throws when the key is absent, where operator[] would quietly add it.
        auto& patch = manifest.at ("soulPatchV1");
        patch["ID"] = ("com." + userPart + "." + name.toLowerCase()).toStdString();
        patch["name"] = name.toStdString();
        patch["manufacturer"] = userFullName.toStdString();
        patch["source"] = (name + ".soul").toStdString();

        // The false keeps non-ASCII names as plain UTF-8 instead of escapes, so the text has to be
        // read back as UTF-8. Invalid UTF-8 makes dump() throw.
        return juce::String::fromUTF8 (manifest.dump (4, ' ', false).c_str());
    }
    catch (const nlohmann::json::exception&)
    {
        // writeAndAddFile takes empty text as a failure, so the user still gets a message.
        return {};
    }
}

juce::File NewFileWizard::Type::askUserToChooseNewFile (const juce::String& suggestedFileName, const juce::String& wildcard, const Project::Item& group)
{
    const auto start = group.determineGroupFolder().getChildFile (suggestedFileName).getNonexistentSibling();
    return DesktopServices::get().chooseFileToSave (TRANS ("Select File to Create"), start, wildcard);
}

void NewFileWizard::Type::showFailedToWriteMessage (const juce::File& file)
{
    DesktopServices::get().showMessage (TRANS ("Failed to Create File!"), TRANS ("Couldn't write to the file: ") + file.getFullPathName());
}

// With the extension .js, Echo becomes Echo.js, while a name that has an extension keeps it. The
// test is against what the project accepts, not against the wizard's own extension.
juce::File NewFileWizard::Type::fileToCreate (const juce::File& chosen, const juce::String& extension)
{
    const auto file = chosen.getFileExtension().isEmpty() ? chosen.withFileExtension (extension) : chosen;
    const auto& accepted = Project::Item::getAcceptedExtensions();
    if (accepted.contains (file.getFileExtension()))
        return file;

    DesktopServices::get().showMessage (TRANS ("Failed to Create File!"),
                                        TRANS ("Didn't create \"FILE\": a project holds only files ending in EXTENSIONS.")
                                            .replace ("FILE", file.getFileName())
                                            .replace ("EXTENSIONS", accepted.joinIntoString (", ")));
    return {};
}

// The save dialog saw only the chosen name. If Echo was typed and became Echo.js, the two differ,
// so an existing Echo.js is asked about here, as is a manifest written beside the source.
bool NewFileWizard::Type::userAgreesToOverwrite (const juce::File& chosen, const std::vector<std::pair<juce::File, juce::String>>& files)
{
    juce::StringArray replaced;
    for (const auto& [file, text] : files)
    {
        if (file == chosen || ! file.exists())
            continue;

        // A file that already holds exactly these bytes is left as it is.
        juce::MemoryBlock bytes;
        if (file.existsAsFile() && file.loadFileAsData (bytes) && bytes == juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()))
            continue;

        replaced.add (file.getFullPathName());
    }

    if (replaced.isEmpty())
        return true;

    return DesktopServices::get().askOkCancel (TRANS ("Replace Existing Files?"),
                                               TRANS ("These files already exist and would be overwritten:") + "\n\n"
                                                   + replaced.joinIntoString ("\n") + "\n\n" + TRANS ("Overwrite them?"));
}

bool NewFileWizard::Type::writeAndAddFile (const juce::File& file, const juce::String& text, Project::Item& group)
{
    // Empty text is refused before the disk is touched, so an existing file is not emptied.
    if (text.isEmpty() || ! FileHelpers::overwriteFileWithNewDataIfDifferent (file, text.toRawUTF8(), text.getNumBytesAsUTF8()))
    {
        showFailedToWriteMessage (file);
        return false;
    }

    // Looked up before the file is added, so the new file cannot count as the main target itself.
    const auto hasMainTarget = group.project->getMainGroup().getMainTarget().isValid();
    group.addFileKeepingOrder (file, ! hasMainTarget);
    return true;
}

namespace
{
juce::String headerFor (const juce::File& file, const Project::Item& group)
{
    auto& desktop = DesktopServices::get();
    return NewFileWizard::createFileHeader (file.getFileName(), group.project->nameValue.get().toString(),
                                            desktop.getUserFullName(), desktop.getCurrentTime());
}
} // namespace

void NewJavascriptFileWizard::createNewFile (Project&, Project::Item group)
{
    const auto chosen = askUserToChooseNewFile ("Untitled.js", "*.js", group);
    if (chosen == juce::File())
        return;

    // The header is built from this file, not the chosen one, so it names the extension actually
    // written.
    const auto file = fileToCreate (chosen, ".js");
    if (file == juce::File())
        return;

    const auto text = headerFor (file, group);
    if (userAgreesToOverwrite (chosen, { { file, text } }))
        writeAndAddFile (file, text, group);
}

void NewSoulPatchWizard::createNewFile (Project&, Project::Item group)
{
    const auto chosen = askUserToChooseNewFile ("Untitled.soul", "*.soul", group);
    if (chosen == juce::File())
        return;

    const auto file = fileToCreate (chosen, ".soul");
    if (file == juce::File())
        return;

    const auto text = headerFor (file, group);
    const auto manifestFile = file.withFileExtension (".soulpatch");
    // Both texts are built before the question, as it compares their exact bytes with the disk.
    // One refusal leaves both files unwritten.
    const auto manifest = NewFileWizard::createSoulPatchManifest (file, DesktopServices::get().getUserFullName());
    if (! userAgreesToOverwrite (chosen, { { file, text }, { manifestFile, manifest } }))
        return;

    // The two files stand on their own: a failed source still gets its manifest.
    writeAndAddFile (file, text, group);
    writeAndAddFile (manifestFile, manifest, group);
}
} // namespace korvane
