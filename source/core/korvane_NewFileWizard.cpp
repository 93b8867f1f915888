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

        auto& patch = manifest.at ("soulPatchV1");
        patch["ID"] = ("com." + userPart + "." + name.toLowerCase()).toStdString();
        patch["name"] = name.toStdString();
        patch["manufacturer"] = userFullName.toStdString();
        patch["source"] = (name + ".soul").toStdString();

        return juce::String::fromUTF8 (manifest.dump (4, ' ', false).c_str());
    }
    catch (const nlohmann::json::exception&)
    {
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

bool NewFileWizard::Type::writeAndAddFile (const juce::File& file, const juce::String& text, Project::Item& group)
{
    if (text.isEmpty() || ! FileHelpers::overwriteFileWithNewDataIfDifferent (file, text.toRawUTF8(), text.getNumBytesAsUTF8()))
    {
        showFailedToWriteMessage (file);
        return false;
    }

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
    const auto file = askUserToChooseNewFile ("Untitled.js", "*.js", group);
    if (file == juce::File())
        return;

    writeAndAddFile (file, headerFor (file, group), group);
}

void NewSoulPatchWizard::createNewFile (Project&, Project::Item group)
{
    const auto file = askUserToChooseNewFile ("Untitled.soul", "*.soul", group);
    if (file == juce::File())
        return;

    // The two files stand on their own: a failed source still gets its manifest.
    writeAndAddFile (file, headerFor (file, group), group);

    const auto manifestFile = file.withFileExtension (".soulpatch");
    writeAndAddFile (manifestFile, NewFileWizard::createSoulPatchManifest (file, DesktopServices::get().getUserFullName()), group);
}
} // namespace korvane
