#pragma once

#include "core/korvane_DesktopServices.h"
#include "core/korvane_Project.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <deque>

namespace korvane::test
{
// Answers every prompt from a script written by the test and records what was asked.
struct ScriptedDesktop : public DesktopServices
{
    int askYesNoCancel (const juce::String& title, const juce::String& message,
                        const juce::String& button1, const juce::String& button2, const juce::String& button3) override
    {
        questions.add (title + "|" + message + "|" + button1 + "|" + button2 + "|" + button3);
        if (answers.empty())
            return 0;

        const auto answer = answers.front();
        answers.pop_front();
        return answer;
    }

    bool askOkCancel (const juce::String& title, const juce::String& message) override
    {
        questions.add (title + "|" + message);
        return okAnswer;
    }

    void showMessage (const juce::String& title, const juce::String& message) override { messages.add (title + "|" + message); }
    void showWarningAsync (const juce::String& title, const juce::String& message) override { warnings.add (title + "|" + message); }

    juce::File chooseFileToSave (const juce::String& title, const juce::File& initialFile, const juce::String& wildcard) override
    {
        choosers.add (title + "|" + initialFile.getFullPathName() + "|" + wildcard);
        return chosenFile;
    }

    juce::String getUserFullName() override { return userFullName; }
    juce::Time getCurrentTime() override { return now; }

    std::deque<int> answers;
    bool okAnswer = true;
    juce::File chosenFile;
    juce::String userFullName { "Ada Lovelace" };
    juce::Time now { 2026, 2, 5, 10, 30 }; // 5 March 2026, local time

    juce::StringArray questions, messages, warnings, choosers;
};

// A message thread and scripted prompts for each test.
class ProjectTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    ScriptedDesktop desktop;
    DesktopServices::ScopedReplacement replacement { desktop };
};

// A project saved as `name`.korvaneproj in a fresh folder.
inline std::unique_ptr<Project> makeProject (const juce::String& folderName, const juce::String& name = "Demo")
{
    auto project = Project::create (name, freshTestFolder (folderName));
    return project;
}

inline juce::File homeFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
}

// Empty files (and their folders) inside the folder.
inline void createFiles (const juce::File& folder, std::initializer_list<const char*> names)
{
    for (auto* name : names)
        folder.getChildFile (name).create();
}

// The "name"s of a group's children, joined with commas.
inline juce::String childNames (const Project::Item& group)
{
    juce::StringArray names;
    for (int i = 0; i < group.getNumChildren(); ++i)
        names.add (group.getChild (i).getName());
    return names.joinIntoString (",");
}

// The file's text with every six-character id replaced by "ID".
inline juce::String maskIds (const juce::String& text)
{
    juce::String result;
    int start = 0;
    for (;;)
    {
        const auto at = text.indexOf (start, " id=\"");
        if (at < 0)
            break;

        result << text.substring (start, at) << " id=\"ID\"";
        start = text.indexOf (at + 5, "\"") + 1;
    }

    return result + text.substring (start);
}
} // namespace korvane::test
