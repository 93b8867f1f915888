// Every JavaScript block of the README and of the script API's reference runs:
// each is played with korvane-run for a second with a key held, beside the
// files the reference's examples name, and logs no error.

#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

namespace
{
juce::StringArray javaScriptBlocks (const juce::File& markdown)
{
    juce::StringArray blocks;
    juce::String block;
    bool inside = false;
    for (const auto& line : juce::StringArray::fromLines (markdown.loadFileAsString()))
    {
        if (! inside && line == "```js")
        {
            inside = true;
            block.clear();
        }
        else if (inside && line == "```")
        {
            inside = false;
            blocks.add (block);
        }
        else if (inside)
        {
            block << line << "\n";
        }
    }
    EXPECT_FALSE (inside) << markdown.getFullPathName() << " ends inside a block";
    return blocks;
}

// The files the examples name: the basic example's sound, a MIDI file, a text.
juce::File folderWithTheirFiles()
{
    const auto folder = korvane::test::freshTestFolder ("documentation-blocks");
    juce::File (KORVANE_EXAMPLES).getChildFile ("basic/pluck.wav").copyFileTo (folder.getChildFile ("pluck.wav"));
    folder.getChildFile ("notes.txt").replaceWithText ("hello notes\n");

    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    track.addEvent (juce::MidiMessage::noteOff (1, 60), 96);
    juce::MidiFile song;
    song.setTicksPerQuarterNote (96);
    song.addTrack (track);
    juce::FileOutputStream out (folder.getChildFile ("song.mid"));
    song.writeTo (out);
    return folder;
}

void expectEachRuns (const char* markdown, int atLeast)
{
    const auto blocks = javaScriptBlocks (juce::File (KORVANE_SOURCE_DIR).getChildFile (markdown));
    EXPECT_GE (blocks.size(), atLeast) << markdown;

    const auto folder = folderWithTheirFiles();
    const auto main = folder.getChildFile ("main.js");
    for (int i = 0; i < blocks.size(); ++i)
    {
        // The product's callback limit is 5 ms; a loaded machine needs room.
        ASSERT_TRUE (main.replaceWithText ("korvane.Settings.executionTimeout = 1000;\n" + blocks[i]));
        juce::ChildProcess runner;
        ASSERT_TRUE (runner.start (juce::StringArray { KORVANE_RUNNER, "--render", "1", "--event", "0:903c64", main.getFullPathName() }));
        const auto output = runner.readAllProcessOutput();
        runner.waitForProcessToFinish (120000);
        EXPECT_EQ (runner.getExitCode(), 0u) << markdown << ", block " << i + 1 << ":\n" << blocks[i] << output;
        // A warning about the machine (an OSC port's receive buffer) is no
        // fault of the block; a time limit cut is.
        EXPECT_FALSE (output.contains ("[error]") || output.contains ("execution terminated"))
            << markdown << ", block " << i + 1 << ":\n" << blocks[i] << output;
    }
}
} // namespace

TEST (Documentation, EveryBlockOfTheReadmeRuns) { expectEachRuns ("README.md", 4); }

TEST (Documentation, EveryBlockOfTheScriptReferenceRuns) { expectEachRuns ("docs/script-api.md", 25); }
