// Every hostile input of tests/fixtures/bad-input, fed to the surface it
// attacks the way a user or a host would: through korvane-run, in a process of
// its own and with a deadline, so a hang fails the test instead of stopping it.

#include "support/korvane_TestEnvironment.h"
#include "support/korvane_TestProcesses.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>
#include <juce_osc/juce_osc.h>

#include <cmath>
#include <sys/stat.h>

namespace
{
using korvane::test::generousMs;

struct Outcome
{
    int exitCode = -1; // -1: ended by a signal or not in time
    int signal = 0;
    juce::StringArray lines;
};

// A fresh folder holding copies of the named fixtures.
juce::File folderWith (const juce::String& name, const juce::StringArray& fixtures)
{
    auto folder = korvane::test::freshTestFolder (name);
    const auto source = juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-input");
    for (const auto& fixture : fixtures)
        source.getChildFile (fixture).copyFileTo (folder.getChildFile (fixture));
    return folder;
}

// Runs korvane-run with the arguments; what it writes goes to a file of the
// folder. A run that does not end within the deadline is killed.
Outcome runRunner (const juce::File& folder, const juce::StringArray& arguments)
{
    juce::StringArray command { KORVANE_RUNNER };
    command.addArray (arguments);

    const auto output = folder.getChildFile ("runner.out");
    korvane::test::Process process (command, false, {}, output);
    Outcome outcome;
    outcome.exitCode = process.waitForExit (generousMs);
    outcome.signal = process.getTerminatingSignal();
    outcome.lines = juce::StringArray::fromLines (output.loadFileAsString().trimEnd());
    return outcome;
}

juce::String fixtureText (const juce::String& name)
{
    return juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-input").getChildFile (name).loadFileAsString();
}

juce::StringArray linesStartingWith (const juce::StringArray& lines, const juce::String& start)
{
    juce::StringArray found;
    for (const auto& line : lines)
        if (line.startsWith (start))
            found.add (line);
    return found;
}
} // namespace

// A callback that throws a value whose text never ends, or returns steps
// whose reading never ends: stopped at the callback limit, and the other
// pattern plays every step of the second.
TEST (BadInput, ScriptCodeAroundACallbackKeepsToTheCallbackLimit)
{
    struct Case
    {
        const char* script;
        const char* logged;
    };
    const Case cases[] {
        { "script-callback-throw-tostring-loop.js", "[error] script-callback-throw-tostring-loop.js:5:26 <string conversion failed>" },
        { "script-callback-return-getter-array.js", "[warning] execution terminated" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        const auto folder = folderWith ("callback-limit", { c.script });
        const auto outcome = runRunner (folder, { "--render", "1", "--event", "100:903c64", folder.getChildFile (c.script).getFullPathName() });
        ASSERT_EQ (outcome.exitCode, 0) << outcome.lines.joinIntoString ("\n");
        // Log lines are written by the log pool, so they may come between the
        // rendered blocks' lines.
        EXPECT_EQ (linesStartingWith (outcome.lines, "[")[0], c.logged);

        // One second at 120 bpm: eight sixteenths, each an on and an off.
        const auto notes = linesStartingWith (outcome.lines, "@");
        ASSERT_EQ (notes.size(), 32) << outcome.lines.joinIntoString ("\n");
        EXPECT_EQ (notes[0], "@100 4294967294 90405a");
        EXPECT_EQ (notes[1], "@100 midi 91405a");
        EXPECT_EQ (notes[30], "@43648 4294967294 80405a");
    }
}

// A running player whose script listens on an OSC port gets the datagrams that
// once corrupted its heap: it drops them and takes the next good message.
TEST (BadInput, BadOSCDatagramsAreDroppedAndThePlayerListensOn)
{
    juce::DatagramSocket probe;
    ASSERT_TRUE (probe.bindToPort (0));
    const auto port = probe.getBoundPort();
    probe.shutdown();

    const auto folder = folderWith ("osc", { "osc-slash-0xaf.bin", "osc-blob-size-intmax.bin" });
    const auto script = folder.getChildFile ("osc-receiver.js");
    script.replaceWithText (fixtureText ("osc-receiver.js").replace ("47124", juce::String (port)));

    const auto output = folder.getChildFile ("runner.out");
    korvane::test::Process player ({ KORVANE_RUNNER, "--render", "300000", script.getFullPathName() }, false, {}, output);
    const auto logged = [&] (const juce::String& line) {
        return juce::StringArray::fromLines (output.loadFileAsString()).contains (line);
    };
    ASSERT_TRUE (korvane::test::waitFor ([&] { return logged ("[info] osc ready") || ! player.isRunning(); }));
    ASSERT_TRUE (player.isRunning()) << output.loadFileAsString();

    juce::DatagramSocket sender;
    for (const auto* name : { "osc-slash-0xaf.bin", "osc-blob-size-intmax.bin" })
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (folder.getChildFile (name).loadFileAsData (bytes));
        ASSERT_EQ (sender.write ("127.0.0.1", port, bytes.getData(), (int) bytes.getSize()), (int) bytes.getSize());
    }
    juce::OSCSender good;
    ASSERT_TRUE (good.connect ("127.0.0.1", port));
    ASSERT_TRUE (good.send ("/ok"));

    EXPECT_TRUE (korvane::test::waitFor ([&] { return logged ("[info] osc /ok") || ! player.isRunning(); }));
    EXPECT_TRUE (player.isRunning()) << "signal " << player.getTerminatingSignal();
    EXPECT_EQ (output.loadFileAsString(), "[info] osc ready\n[info] osc /ok\n");
}

// A float file holding NaN, infinities and 7.5e37 plays its damage as
// silence, named in one warning; a 16-bit file holding -32768 (which the
// framework's level search negated) has its slices' starts found. Both play on.
TEST (BadInput, SoundFilesWithDamagedOrExtremeSamplesPlaySafely)
{
    const auto folder = folderWith ("samples", { "sampler-float-nan.wav", "sampler-nan.js", "sampler-int16-minus32768.wav", "sampler-int16.js" });
    const auto wav = folder.getChildFile ("out.wav");
    const auto nan = runRunner (folder, { "--render", "1", "--event", "100:903c7f", "--wav", wav.getFullPathName(),
                                          folder.getChildFile ("sampler-nan.js").getFullPathName() });
    ASSERT_EQ (nan.exitCode, 0) << nan.lines.joinIntoString ("\n");
    EXPECT_EQ (linesStartingWith (nan.lines, "["),
               juce::StringArray ("[warning] The sound file '" + folder.getChildFile ("sampler-float-nan.wav").getFullPathName()
                                  + "' holds damaged samples (not finite, or beyond 65536); they play as silence."));

    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> audio (2, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    int damaged = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            damaged += ! (std::abs (audio.getSample (ch, i)) <= 1.0f);
    EXPECT_EQ (damaged, 0);
    EXPECT_GT (audio.getMagnitude (0, audio.getNumSamples()), 0.0f); // the sound's good samples play

    const auto int16 = runRunner (folder, { "--render", "1", "--event", "100:903c7f", "--event", "15000:904a7f", "--event", "30000:90307f",
                                            folder.getChildFile ("sampler-int16.js").getFullPathName() });
    ASSERT_EQ (int16.exitCode, 0) << int16.lines.joinIntoString ("\n");
    EXPECT_EQ (linesStartingWith (int16.lines, "["), juce::StringArray ("[info] F0 len 2000 slices 8"));
}

// A script that is no text (a NUL byte, here its first) fails its run and says
// so, instead of running as whatever text comes before the NUL.
TEST (BadInput, AScriptThatIsNoTextFailsItsRunAndSaysSo)
{
    const auto folder = folderWith ("not-text", { "script-nul-first.js" });
    const auto outcome = runRunner (folder, { folder.getChildFile ("script-nul-first.js").getFullPathName() });
    EXPECT_EQ (outcome.exitCode, 1);
    EXPECT_EQ (outcome.lines, juce::StringArray ("[error] script-nul-first.js: the main script is not text (it holds a NUL byte)"));
}

// A project nested 29,000 deep ran the reader out of stack: it is refused
// with its reason, and the runner ends with a failure.
TEST (BadInput, AProjectNestedTooDeepIsRefused)
{
    const auto folder = folderWith ("deep", { "project-deep-30k.korvaneproj" });
    const auto deep = runRunner (folder, { "--render", "0.3", "--project", folder.getChildFile ("project-deep-30k.korvaneproj").getFullPathName() });
    EXPECT_EQ (deep.signal, 0);
    EXPECT_EQ (deep.exitCode, 1);
    ASSERT_EQ (deep.lines.size(), 1) << deep.lines.joinIntoString ("\n");
    EXPECT_TRUE (deep.lines[0].startsWith ("Not a valid Korvane project! It nests deeper than 512 elements (at byte ")) << deep.lines[0];
}

// Reading /dev/zero as a file or as a module grew to 4 GB and crashed: both are
// refused before they are opened, and the run fails saying so.
TEST (BadInput, DevicesAreNeitherReadNorImported)
{
    struct Case
    {
        const char* script;
        const char* logged;
    };
    const Case cases[] {
        { "script-run-file-devzero.js", "[error] script-run-file-devzero.js:1:31 Error: File at path '/dev/zero' is not a regular file." },
        { "script-run-import-devzero.js", "[error] script-run-import-devzero.js:1:8 Error: The requested module '/dev/zero' is not a regular file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        const auto folder = folderWith ("devices", { c.script });
        const auto outcome = runRunner (folder, { folder.getChildFile (c.script).getFullPathName() });
        EXPECT_EQ (outcome.exitCode, 1) << outcome.lines.joinIntoString ("\n");
        EXPECT_EQ (outcome.lines[0], c.logged);
    }
}

// A callback that reads a FIFO blocked the audio thread until a writer came:
// the read is refused at once, and the other pattern plays every step.
TEST (BadInput, AFIFOReadInACallbackIsRefusedAndThePlayerPlaysOn)
{
    const auto folder = folderWith ("fifo", { "script-callback-file-fifo.js" });
    ASSERT_EQ (mkfifo (folder.getChildFile ("fifo.txt").getFullPathName().toRawUTF8(), 0600), 0);

    // The script names the FIFO relative to the main script's folder.
    const auto outcome = runRunner (folder, { "--render", "1", "--event", "100:903c64",
                                              folder.getChildFile ("script-callback-file-fifo.js").getFullPathName() });
    ASSERT_EQ (outcome.exitCode, 0) << outcome.lines.joinIntoString ("\n");

    const auto logged = linesStartingWith (outcome.lines, "[");
    ASSERT_FALSE (logged.isEmpty());
    EXPECT_EQ (logged[0], "[error] script-callback-file-fifo.js:5:90 Error: File at path '" + folder.getChildFile ("fifo.txt").getFullPathName()
                              + "' is not a regular file.");

    const auto notes = linesStartingWith (outcome.lines, "@");
    ASSERT_EQ (notes.size(), 32) << outcome.lines.joinIntoString ("\n");
    EXPECT_EQ (notes[0], "@100 4294967294 90405a");
    EXPECT_EQ (notes[30], "@43648 4294967294 80405a");
}

// What is no regular file is no script, project or sound: each is refused
// with a message before anything is read, and the render ends (a main
// target on /dev/zero held the block's file check for ever).
TEST (BadInput, WhatIsNoRegularFileIsRefusedBeforeAnythingIsRead)
{
    const auto folder = folderWith ("not-regular", { "project-main-devzero.korvaneproj" });
    const auto fifo = folder.getChildFile ("fifo.js");
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto projectFifo = folder.getChildFile ("fifo.korvaneproj");
    ASSERT_EQ (mkfifo (projectFifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto soundFifo = folder.getChildFile ("sound.wav");
    ASSERT_EQ (mkfifo (soundFifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto sampler = folder.getChildFile ("sampler.js");
    sampler.replaceWithText ("const s = new korvane.Sampler();\n"
                             "s.sounds = [new korvane.Sound('" + soundFifo.getFullPathName() + "'), new korvane.Sound('/dev/zero')];\n"
                             "korvane.graph.add(s);\nconsole.log('ran');\n");

    // The fixture's project, its main target elsewhere.
    const auto devZero = folder.getChildFile ("project-main-devzero.korvaneproj");
    const auto projectOn = [&] (const juce::String& path)
    {
        const auto file = folder.getChildFile (juce::File (path).getFileName() + ".korvaneproj");
        file.replaceWithText (devZero.loadFileAsString().replace ("path=\"/dev/zero\"", "path=\"" + path + "\""));
        return file.getFullPathName();
    };
    const auto subfolder = folder.getChildFile ("sub");
    ASSERT_TRUE (subfolder.createDirectory());

    const struct
    {
        juce::StringArray arguments;
        int exitCode;
        juce::StringArray lines;
    } cases[] {
        { { "--render", "0.3", "--project", devZero.getFullPathName() }, 1, { "[error] zero: the main script is not a regular file" } },
        { { "--render", "0.3", "--project", projectOn ("/dev/urandom") }, 1, { "[error] urandom: the main script is not a regular file" } },
        { { "--render", "0.3", "--project", projectOn (fifo.getFullPathName()) }, 1, { "[error] fifo.js: the main script is not a regular file" } },
        { { "--render", "0.3", "--project", projectOn (subfolder.getFullPathName()) }, 1, { "[error] sub: the main script is not a regular file" } },
        { { "--render", "0.3", "--project", projectOn ("/proc/self/mem") }, 1, { "[error] mem: the main script cannot be read" } },
        { { "--render", "0.3", "--project", projectFifo.getFullPathName() }, 1, { "Not a valid Korvane project! It is not a regular file." } },
        { { "--render", "0.3", fifo.getFullPathName() }, 1, { "[error] fifo.js: the main script is not a regular file" } },
        { { "--render", "0.3", sampler.getFullPathName() }, 0,
          { "[info] ran", "[warning] The sound file '" + soundFifo.getFullPathName() + "' cannot be used: it is not a regular file.",
            "[warning] The sound file '/dev/zero' cannot be used: it is not a regular file." } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        const auto outcome = runRunner (folder, c.arguments);
        EXPECT_EQ (outcome.signal, 0);
        EXPECT_EQ (outcome.exitCode, c.exitCode);
        EXPECT_EQ (outcome.lines.joinIntoString ("\n"), c.lines.joinIntoString ("\n"));
    }
}
