#include "core/korvane_Project.h"
#include "korvane_RenderSession.h"
#include "support/korvane_SOULTestSupport.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TestAudioFiles.h"
#include "support/korvane_TestEnvironment.h"
#include "support/korvane_TestProcesses.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

extern char** environ;

namespace
{
struct Result
{
    int exitCode;
    juce::String output;
};

// Runs korvane-run with the arguments (in the test's folder) and collects its
// standard output.
Result runRunner (const juce::StringArray& arguments)
{
    juce::StringArray command { KORVANE_RUNNER };
    command.addArray (arguments);

    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return { -1, {} };

    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    return { (int) process.getExitCode(), output };
}

juce::File folder()
{
    auto dir = juce::File (korvane::test::testRoot().string()).getChildFile ("runner");
    dir.createDirectory();
    return dir;
}

juce::File write (const juce::String& name, const juce::String& content)
{
    auto file = folder().getChildFile (name);
    file.replaceWithText (content);
    return file;
}
} // namespace

TEST (Runner, ExitCodesAndLogLines)
{
    const auto ok = write ("ok.js", "console.log('hello', 1);\n");
    const auto broken = write ("broken.js", "throw 'no';\n");

    const auto good = runRunner ({ ok.getFullPathName() });
    EXPECT_EQ (good.exitCode, 0);
    EXPECT_EQ (good.output, "[info] hello 1\n");

    const auto bad = runRunner ({ broken.getFullPathName() });
    EXPECT_EQ (bad.exitCode, 1);
    EXPECT_EQ (bad.output, "[error] no\n");

    EXPECT_EQ (runRunner ({}).exitCode, 2);
    EXPECT_EQ (runRunner ({ "--nonsense", ok.getFullPathName() }).exitCode, 2);
    EXPECT_EQ (runRunner ({ "--event", "0:90", ok.getFullPathName() }).exitCode, 2);
}

TEST (Runner, AgainKeepsImportedModules)
{
    write ("counter.js", "export const counter = { n: 0 };\n");
    const auto main = write ("main.js", "import { counter } from './counter.js';\nconsole.log(++counter.n);\n");
    const auto next = write ("next.js", "import { counter } from './counter.js';\nconsole.log('again', ++counter.n);\n");
    const auto fails = write ("fails.js", "throw 'late';\n");

    const auto before = main.loadFileAsString();
    const auto result = runRunner ({ "--again", next.getFullPathName(), main.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output, "[info] 1\n[info] again 2\n");

    // The runner leaves the user's file as it found it.
    EXPECT_EQ (main.loadFileAsString(), before);

    // The exit code is the last run's.
    write ("main.js", "console.log('first');\n");
    EXPECT_EQ (runRunner ({ "--again", fails.getFullPathName(), main.getFullPathName() }).exitCode, 1);
}

TEST (Runner, RenderPrintsTheOutputMidi)
{
    // The runner applies the product's limits; a loaded machine needs room.
    const auto main = write ("render.js", R"(
        korvane.Settings.executionTimeout = 1000;
        const u = new korvane.AudioUnit("u");
        u.id;
        korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[u, [new korvane.Note(60, 100), { gain: 0.5 }]]]), 4, 2) }));
    )");

    const auto result = runRunner ({ "--render", "0.3", "--bpm", "120", "--block", "100", "--event", "1000:903c64",
                                     main.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    // The run's MidiOut takes the first id.
    EXPECT_EQ (result.output, "@1000 4294967293 ff0100 gain=0.5\n@1000 4294967293 903c64\n"
                              "@12025 0 ff0100 gain=0.5\n@12025 4294967293 803c64\n");

    const auto broken = write ("render-broken.js", "throw 'no';\n");
    EXPECT_EQ (runRunner ({ "--render", "0.1", broken.getFullPathName() }).exitCode, 1);
}

namespace
{
struct Measured
{
    int exitCode = -1;
    long maxResidentKilobytes = 0;
    juce::String output;
};

// Runs korvane-run on a script (after the arguments) and measures the child's
// peak resident memory.
Measured runMeasured (const juce::File& script, const std::vector<std::string>& arguments = {})
{
    const auto outputFile = script.withFileExtension (".out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, outputFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> words { KORVANE_RUNNER };
    words.insert (words.end(), arguments.begin(), arguments.end());
    words.push_back (script.getFullPathName().toStdString());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);
    const auto& runner = words.front();
    pid_t pid = 0;
    Measured result;

    if (posix_spawn (&pid, runner.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    {
        int status = 0;
        rusage usage {};
        if (wait4 (pid, &status, 0, &usage) == pid && WIFEXITED (status))
            result.exitCode = WEXITSTATUS (status);
        result.maxResidentKilobytes = usage.ru_maxrss;
    }

    posix_spawn_file_actions_destroy (&actions);
    result.output = outputFile.loadFileAsString();
    return result;
}
} // namespace

// Every damaged sound file of the fixtures, read by a script: refused with a
// warning line each, and no more memory than a few megabytes over an empty run.
TEST (Runner, BadSoundFilesAreRefusedWithinBoundedMemory)
{
    const auto fixtures = juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-sound-files");
    const auto files = fixtures.findChildFiles (juce::File::findFiles, false, "*.wav;*.aiff;*.flac;*.ogg");
    ASSERT_EQ (files.size(), 13);

    juce::String source = "const { Sound } = korvane;\n";
    for (const auto& file : files)
        source << "console.log(new Sound('" << file.getFullPathName() << "').lengthInSamples);\n";

    const auto empty = runMeasured (write ("empty.js", "console.log(0);\n"));
    const auto bad = runMeasured (write ("bad-sounds.js", source));
    ASSERT_EQ (empty.exitCode, 0);
    ASSERT_EQ (bad.exitCode, 0) << bad.output;

    const auto lines = juce::StringArray::fromLines (bad.output.trimEnd());
    ASSERT_EQ (lines.size(), 2 * files.size()) << bad.output;
    for (int i = 0; i < files.size(); ++i)
    {
        EXPECT_TRUE (lines[2 * i].startsWith ("[warning] The sound file '" + files[i].getFullPathName() + "' cannot be used: "))
            << lines[2 * i];
        EXPECT_EQ (lines[2 * i + 1], "[info] 0");
    }

    EXPECT_LT (bad.maxResidentKilobytes - empty.maxResidentKilobytes, 10 * 1024);
}

// A sampler costs memory for what it plays: 64 samplers without sounds stay
// within half again the resident memory of an empty script, and 512 play.
TEST (Runner, ManySamplersThatPlayNothingCostLittle)
{
    const auto samplers = [] (int count) {
        return write ("samplers-" + juce::String (count) + ".js",
                      "for (let i = 0; i < " + juce::String (count) + "; ++i) korvane.graph.add(new korvane.Sampler('s' + i));\n"
                      "console.log('added');\n");
    };
    const std::vector<std::string> oneBlock { "--render", "0.01" };

    const auto empty = runMeasured (samplers (0), oneBlock);
    const auto many = runMeasured (samplers (64), oneBlock);
    const auto most = runMeasured (samplers (512), oneBlock);
    for (const auto* run : { &empty, &many, &most })
    {
        EXPECT_EQ (run->exitCode, 0) << run->output;
        EXPECT_EQ (run->output, "[info] added\n");
    }

#if ! defined(__SANITIZE_ADDRESS__) // whose shadow and quarantine outweigh what is measured
    EXPECT_LT ((double) many.maxResidentKilobytes, 1.5 * (double) empty.maxResidentKilobytes)
        << many.maxResidentKilobytes << " KB for 64 samplers, " << empty.maxResidentKilobytes << " KB without";
#endif
}

// The same files played by a sampler: each refused with one warning when the
// sounds are loaded, nothing else logged, silence, and bounded memory.
TEST (Runner, BadSoundFilesInASamplerAreRefusedAndPlayNothing)
{
    const auto fixtures = juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-sound-files");
    const auto files = fixtures.findChildFiles (juce::File::findFiles, false, "*.wav;*.aiff;*.flac;*.ogg");
    ASSERT_EQ (files.size(), 13);

    juce::String sounds;
    for (const auto& file : files)
        sounds << "new korvane.Sound('" << file.getFullPathName() << "'), ";
    const auto script = [] (const juce::String& soundList) {
        return "korvane.Settings.executionTimeout = 1000;\n"
               "const s = new korvane.Sampler();\n"
               "s.sounds = [" + soundList + "];\n"
               "korvane.graph.add(s);\n"
               "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[s, [new korvane.Note(60, 127)]]]), 4, 2) }));\n";
    };

    const auto wav = folder().getChildFile ("bad-sampler.wav");
    const std::vector<std::string> arguments { "--render", "0.2", "--event", "100:903c7f", "--wav", wav.getFullPathName().toStdString() };
    const auto empty = runMeasured (write ("empty-sampler.js", script ({})), arguments);
    const auto bad = runMeasured (write ("bad-sampler.js", script (sounds)), arguments);
    ASSERT_EQ (empty.exitCode, 0) << empty.output;
    ASSERT_EQ (bad.exitCode, 0) << bad.output;

    juce::StringArray warnings;
    for (const auto& line : juce::StringArray::fromLines (bad.output.trimEnd()))
        if (! line.startsWith ("@"))
            warnings.add (line);
    ASSERT_EQ (warnings.size(), files.size()) << bad.output;
    for (int i = 0; i < files.size(); ++i)
        EXPECT_TRUE (warnings[i].startsWith ("[warning] The sound file '" + files[i].getFullPathName() + "' cannot be used: "))
            << warnings[i];

    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> audio (2, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    EXPECT_EQ (audio.getMagnitude (0, audio.getNumSamples()), 0.0f);

    EXPECT_LT (bad.maxResidentKilobytes - empty.maxResidentKilobytes, 10 * 1024);
}

TEST (Runner, RenderPrintsWhatTheMidiOutSends)
{
    // Channels 3 and 1 give one copy per channel, in channel order, at the
    // step's positions; the script's own lines come first in each block.
    const auto main = write ("midiout.js", R"(
        korvane.Settings.executionTimeout = 1000;
        const m = korvane.graph.midiOut;
        m.channels = [3, 1];
        korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[m, [new korvane.Note(60, 100)]]]), 4, 2) }));
    )");

    const auto result = runRunner ({ "--render", "0.3", "--block", "100", "--event", "1000:903c64", main.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output, "@1000 4294967294 903c64\n@1000 midi 903c64\n@1000 midi 923c64\n"
                              "@12025 4294967294 803c64\n@12025 midi 803c64\n@12025 midi 823c64\n");
}

TEST (Runner, RenderWritesTheSamplersSound)
{
    // 100 frames of 0.5, played from sample 1030 at -6 dB, panned hard left,
    // through the master level.
    const auto tone = folder().getChildFile ("tone.wav");
    ASSERT_TRUE (korvane::test::writeTestAudioFile (tone, korvane::test::TestAudioFormat::wav32Float, 100, 1, 44100.0,
                                                    [] (int, int) { return 0.5f; }));
    const auto main = write ("sampler.js", "korvane.Settings.executionTimeout = 1000;\n"
                                           "const s = new korvane.Sampler();\n"
                                           "s.sounds = [new korvane.Sound('" + tone.getFullPathName() + "')];\n"
                                           "s.gainDecibels = -6; s.pan = -1;\n"
                                           "korvane.graph.add(s);\n"
                                           "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[s, [new korvane.Note(60, 127)]]]), 4, 2) }));\n");
    const auto wav = folder().getChildFile ("sampler-out.wav");

    for (const auto* block : { "100", "512" })
    {
        wav.deleteFile();
        const auto result = runRunner ({ "--render", "0.1", "--block", block, "--event", "1030:903c7f", "--wav",
                                         wav.getFullPathName(), main.getFullPathName() });
        ASSERT_EQ (result.exitCode, 0) << block;

        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->numChannels, 2u);
        EXPECT_EQ (reader->bitsPerSample, 32u);
        EXPECT_TRUE (reader->usesFloatingPointData);
        EXPECT_EQ (reader->sampleRate, 44100.0);
        ASSERT_EQ (reader->lengthInSamples, 4410);

        juce::AudioBuffer<float> audio (2, 4410);
        reader->read (&audio, 0, 4410, 0, true, true);
        // The master level at its centre pan gives each side half.
        const auto expected = 0.5f * juce::Decibels::decibelsToGain (-6.0f) * 0.5f;
        for (int i = 0; i < 4410; ++i)
        {
            const auto sounding = i >= 1030 && i < 1130;
            ASSERT_NEAR (audio.getSample (0, i), sounding ? expected : 0.0f, 1.0e-6f) << "block " << block << " sample " << i;
            ASSERT_EQ (audio.getSample (1, i), 0.0f) << "block " << block << " sample " << i;
        }
    }
}

// An edit is picked up by the next file check (every half second of audio):
// that block ends the old script's notes, the next one hands the run over, and
// from the block after that the new script's patterns and unit graph play.
// No block is lost or doubled.
TEST (Runner, RenderWithAnEditSwapsTheNewScriptInBetweenTwoBlocks)
{
    const auto script = [] (int key, float level) {
        const auto tone = folder().getChildFile ("level-" + juce::String (level) + ".wav");
        korvane::test::writeTestAudioFile (tone, korvane::test::TestAudioFormat::wav32Float, 44100, 1, 44100.0,
                                           [level] (int, int) { return level; });
        return "korvane.Settings.executionTimeout = 1000;\n"
               "const m = korvane.graph.midiOut;\n"
               "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[m, [new korvane.Note(" + juce::String (key)
               + ", 100)]]]), 1, 1) }));\n"
                 "const s = new korvane.Sampler();\n"
                 "const sound = new korvane.Sound('" + tone.getFullPathName() + "');\n"
                 "sound.attack = 0; sound.release = 0; sound.sustain = 1;\n"
                 "s.sounds = [sound];\n"
                 "korvane.graph.add(s);\n"
                 "korvane.graph.connect(korvane.graph.midiIn, s.midiIn);\n";
    };
    const auto main = write ("edited.js", script (60, 0.125f));
    const auto original = main.loadFileAsString();
    const auto next = write ("edit.js", script (72, 0.25f));
    const auto wav = folder().getChildFile ("edited.wav");

    // Both notes stay within the sounds' preloaded first 12000 frames, which a
    // render never waits for the disk to deliver.
    const auto result = runRunner ({ "--render", "1", "--event", "12000:903c7f", "--event", "22016:90487f", "--event", "27000:804800",
                                     "--edit", "1000:" + next.getFullPathName(), "--wav", wav.getFullPathName(),
                                     main.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (main.loadFileAsString(), original);

    // The check at 20992 ends the held note's pattern in the old script; the
    // new pattern plays, where the new unit graph came in at 22016, for the
    // key pressed there and for the key still held, which goes on.
    juce::String expected ("@12000 4294967294 903c64\n@12000 midi 903c64\n@16961 4294967294 803c64\n@16961 midi 803c64\n"
                           "@17512 4294967294 903c64\n@17512 midi 903c64\n@20992 4294967294 803c64\n@20992 midi 803c64\n"
                           "@22016 4294967291 904864\n@22016 4294967291 904864\n@22016 midi 904864\n@22016 midi 904864\n"
                           "@26977 4294967291 804864\n@26977 4294967291 804864\n@26977 midi 804864\n@26977 midi 804864\n");
    for (const auto& [on, off] : { std::pair { 27528, 32489 }, { 33041, 38002 }, { 38553, 43514 } })
        expected << "@" << on << " 4294967291 904864\n@" << on << " midi 904864\n@" << off << " 4294967291 804864\n@" << off
                 << " midi 804864\n";
    expected << "@44066 4294967291 904864\n@44066 midi 904864\n";
    EXPECT_EQ (result.output, expected);

    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, 44100);
    juce::AudioBuffer<float> audio (2, 44100);
    reader->read (&audio, 0, 44100, 0, true, true);

    // Sampler and master at their centre pans: a quarter of the sound each side.
    for (int i = 0; i < 44100; ++i)
    {
        const auto expected = i < 12000 ? 0.0f : (i < 22016 ? 0.125f / 4.0f : (i < 27000 ? 0.25f / 4.0f : 0.0f));
        ASSERT_NEAR (audio.getSample (0, i), expected, 1.0e-6f) << "sample " << i << " " << audio.getSample (0, i);
        ASSERT_NEAR (audio.getSample (1, i), expected, 1.0e-6f) << "sample " << i;
    }
}

// A project file plays its own main target; one without a main target plays nothing.
TEST (Runner, RenderPlaysAProjectsMainTarget)
{
    const auto projectFolder = korvane::test::freshTestFolder ("runner-project");
    const auto main = projectFolder.getChildFile ("main.js");
    main.replaceWithText ("korvane.Settings.executionTimeout = 1000;\n"
                          "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[korvane.graph.midiOut, "
                          "[new korvane.Note(64, 90)]]]), 4, 2) }));\n");
    projectFolder.getChildFile ("other.js").replaceWithText ("console.log('not played');\n");

    const auto save = [&] (const juce::String& name, bool withMainTarget) {
        auto project = korvane::Project::create (name, juce::File());
        EXPECT_TRUE (project->getMainGroup().addFileAtIndex (projectFolder.getChildFile ("other.js"), 0, false));
        EXPECT_TRUE (project->getMainGroup().addFileAtIndex (main, 1, withMainTarget));
        const auto file = projectFolder.getChildFile (name + ".korvaneproj");
        EXPECT_TRUE (project->saveAs (file, false, false, false) == juce::FileBasedDocument::savedOk);
        return file;
    };

    const auto played = runRunner ({ "--render", "0.3", "--block", "100", "--event", "1000:903c64", "--project",
                                     save ("Played", true).getFullPathName() });
    EXPECT_EQ (played.exitCode, 0);
    EXPECT_EQ (played.output, "@1000 4294967294 90405a\n@1000 midi 90405a\n@12025 4294967294 80405a\n@12025 midi 80405a\n");

    EXPECT_EQ (runRunner ({ "--render", "0.1", "--project", save ("Silent", false).getFullPathName() }).exitCode, 1);

    // A project and a main script at once, or a project without --render, are refused.
    EXPECT_EQ (runRunner ({ "--render", "0.1", "--project", save ("Played", true).getFullPathName(), main.getFullPathName() }).exitCode, 2);
    EXPECT_EQ (runRunner ({ "--project", save ("Played", true).getFullPathName() }).exitCode, 2);
}

TEST (Runner, RenderPlaysSOULPatchesInAChain)
{
    // An instrument (velocity / 127 × 1) into an effect (× gain), both at the
    // default pan (× 0.5 each), then the master level (× 0.5); a controller's
    // callback sets the effect's gain to 0.25 for the block it arrives in.
    const korvane::test::ScopedLoader loader (korvane::test::testLoader());
    const auto synth = korvane::test::writePatch (folder(), "Synth", "instrument\n");
    const auto fx = korvane::test::writePatch (folder(), "Fx", "effect\nparam gain 0 2 1\n");
    const auto main = write ("soul.js", "korvane.Settings.executionTimeout = 1000;\n"
                                        "const synth = new korvane.SOULPatch('" + synth.getFullPathName() + "');\n"
                                        "const fx = new korvane.SOULPatch('" + fx.getFullPathName() + "');\n"
                                        "korvane.graph.add(synth); korvane.graph.add(fx);\n"
                                        "korvane.graph.connect(synth.output, fx.input);\n"
                                        "korvane.controllerMoved = (c) => { fx.parameters = { gain: 0.25 }; };\n"
                                        "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[synth, [new korvane.Note(60, 100)]]]), 4, 2) }));\n");
    const auto wav = folder().getChildFile ("soul-out.wav");
    wav.deleteFile();

    const auto result = runRunner ({ "--render", "0.3", "--block", "100", "--event", "1000:903c64", "--event", "5000:b00140",
                                     "--wav", wav.getFullPathName(), main.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, 13230);
    juce::AudioBuffer<float> audio (2, 13230);
    reader->read (&audio, 0, 13230, 0, true, true);

    const auto level = 100.0f / 127.0f * 0.5f * 0.5f * 0.5f;
    for (int i = 0; i < 13230; ++i)
    {
        const auto expected = i < 1000 || i >= 12025 ? 0.0f : (i < 5000 ? level : level * 0.25f);
        for (int channel = 0; channel < 2; ++channel)
            ASSERT_EQ (audio.getSample (channel, i), expected) << "channel " << channel << " sample " << i;
    }
}

TEST (Runner, WithoutASOULLoaderTheScriptGetsTheErrorAndRunsOn)
{
    const korvane::test::ScopedLoader none ({});
    const auto patch = korvane::test::writePatch (folder(), "Lonely", "instrument\n");
    const auto main = write ("nosoul.js", "try { new korvane.SOULPatch('" + patch.getFullPathName() + "'); }\n"
                                          "catch (e) { console.log(e.message); }\n"
                                          "console.log('on');\n");
    const auto result = runRunner ({ "--render", "0.1", main.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output, "[info] Can't find the SOUL patch DLL!\n[info] on\n");
}

// Values a script event carries reach a unit's level by the setters' rules: a
// gain never above +24 dB, none below 0, and a NaN keeps what was there. Each
// hostile value follows a step that sets a known level, in a sampler and in a
// SOUL patch, and every sample of the render stays finite.
TEST (Runner, HostileEventValuesKeepEverySampleFinite)
{
    const korvane::test::ScopedLoader loader (korvane::test::testLoader());
    const auto tone = folder().getChildFile ("hostile-tone.wav");
    ASSERT_TRUE (korvane::test::writeTestAudioFile (tone, korvane::test::TestAudioFormat::wav32Float, 11000, 1, 44100.0,
                                                    [] (int, int) { return 0.5f; }));
    const auto patch = korvane::test::writePatch (folder(), "Hostile", "instrument\n");

    constexpr auto maxGain = 15.848932f;
    const std::vector<std::pair<const char*, float>> hostile {
        { "Infinity", INFINITY }, { "-Infinity", -INFINITY }, { "NaN", NAN }, { "1e300", INFINITY }, { "-1e300", -INFINITY }
    };

    struct Key
    {
        const char* name;
        const char* reference;
        // The unit's gain and pan after the value, from the reference's.
        std::function<std::pair<float, float> (float value)> level;
    };
    const auto gainOf = [maxGain] (float g) { return std::isnan (g) ? 0.5f : juce::jlimit (0.0f, maxGain, g); };
    const std::vector<Key> keys {
        { "gain", "0.5", [&] (float v) { return std::pair { gainOf (v), 0.0f }; } },
        { "gainDecibels", "-6", [&] (float v) {
              const auto reference = std::pow (10.0f, -0.3f);
              return std::pair { std::isnan (v) ? reference : (v > -100.0f ? juce::jmin (maxGain, std::pow (10.0f, 0.05f * v)) : 0.0f), 0.0f }; } },
        { "pan", "0.5", [] (float v) { return std::pair { 1.0f, std::isnan (v) ? 0.5f : v }; } },
    };

    struct Unit
    {
        const char* name;
        std::string make;
        float source; // what the unit plays before its level
    };
    const std::vector<Unit> units {
        { "sampler", "const u = new korvane.Sampler(); u.sounds = [new korvane.Sound('" + tone.getFullPathName().toStdString() + "')];\n", 0.5f },
        { "SOUL patch", "const u = new korvane.SOULPatch('" + patch.getFullPathName().toStdString() + "');\n", 1.0f },
    };

    // A step is half a second at 120 bpm; each is read well inside its note.
    constexpr int stepLength = 22050, readAt = 6615;
    for (const auto& unit : units)
        for (const auto& key : keys)
        {
            SCOPED_TRACE (std::string (unit.name) + ", " + key.name);
            std::string steps;
            for (const auto& [text, value] : hostile)
                for (const auto* v : { key.reference, text })
                    steps += "new korvane.Step(new Map([[u, [new korvane.Note(60, 127), { " + std::string (key.name) + ": " + v
                             + " }]]]), 4, 4),\n";

            const auto main = write ("hostile.js", "korvane.Settings.executionTimeout = 1000;\n" + unit.make
                                                       + "korvane.graph.add(u);\n"
                                                         "korvane.add(new korvane.Pattern({ run: () => [\n" + steps + "] }));\n");
            const auto wav = folder().getChildFile ("hostile.wav");
            wav.deleteFile();
            const auto samples = (int) hostile.size() * 2 * stepLength;
            const auto result = runRunner ({ "--render", juce::String (samples / 44100.0), "--event", "0:903c7f", "--wav",
                                             wav.getFullPathName(), main.getFullPathName() });
            ASSERT_EQ (result.exitCode, 0) << result.output;

            juce::WavAudioFormat format;
            std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
            ASSERT_NE (reader, nullptr);
            ASSERT_EQ (reader->lengthInSamples, samples);
            juce::AudioBuffer<float> audio (2, samples);
            reader->read (&audio, 0, samples, 0, true, true);

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < samples; ++i)
                    ASSERT_TRUE (std::isfinite (audio.getSample (channel, i))) << "channel " << channel << " sample " << i;

            // The unit's level (gain, and pan's linear law), then the master's half.
            const auto expect = [&] (int step, std::pair<float, float> level, const char* what) {
                const auto c = 0.5f * level.second + 0.5f;
                const auto sides = std::pair { juce::jlimit (0.0f, 1.0f, 1.0f - c), juce::jlimit (0.0f, 1.0f, c) };
                const auto at = step * stepLength + readAt;
                EXPECT_NEAR (audio.getSample (0, at), unit.source * level.first * sides.first * 0.5f, 1.0e-5f) << what;
                EXPECT_NEAR (audio.getSample (1, at), unit.source * level.first * sides.second * 0.5f, 1.0e-5f) << what;
            };
            const auto reference = key.level (NAN);
            for (size_t i = 0; i < hostile.size(); ++i)
            {
                expect ((int) i * 2, reference, "the reference");
                expect ((int) i * 2 + 1, key.level (hostile[i].second), hostile[i].first);
            }
        }
}

// A render waits for the disk: 64 streamed voices, each reading a file of its
// own far longer than the preload, for 60 s, while four busy processes load
// the machine beside it. The output is the sum of the files, frame by frame,
// through each sampler's and the master's centre pan (half each): no gap.
TEST (Runner, SixtyFourStreamedVoicesRenderWithoutGapsOnALoadedMachine)
{
    constexpr int numVoices = 64, perSampler = 16, seconds = 60;
    constexpr int numFrames = (seconds + 1) * 44100;
    const auto files = folder().getChildFile ("streamed");
    files.deleteRecursively();
    ASSERT_TRUE (files.createDirectory());

    // Sawtooths of 8-bit frames, a period and phase of their own per file.
    std::vector<juce::File> sources;
    std::string soundList;
    for (int i = 0; i < numVoices; ++i)
    {
        sources.push_back (files.getChildFile ("voice-" + juce::String (i) + ".wav"));
        const auto period = 101 + 2 * i;
        ASSERT_TRUE (korvane::test::writeTestAudioFile (sources.back(), korvane::test::TestAudioFormat::wav8, numFrames, 1, 44100.0,
                                                        [period, i] (int frame, int) {
                                                            return (float) ((frame + 37 * i) % period) / (float) period - 0.5f;
                                                        }));
        soundList += "'" + sources.back().getFullPathName().toStdString() + "',";
    }

    const auto main = write ("streamed.js", "korvane.Settings.executionTimeout = 1000;\n"
                                            "const files = [" + soundList + "];\n"
                                            "const notes = new Map();\n"
                                            "for (let s = 0; s < files.length / 16; ++s) {\n"
                                            "  const u = new korvane.Sampler();\n"
                                            "  u.sounds = files.slice(16 * s, 16 * s + 16).map((f, i) => {\n"
                                            "    const d = new korvane.Sound(f); d.lowKey = d.highKey = d.rootKey = 40 + i; return d; });\n"
                                            "  korvane.graph.add(u);\n"
                                            "  notes.set(u, Array.from({ length: 16 }, (_, i) => new korvane.Note(40 + i, 127)));\n"
                                            "}\n"
                                            "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(notes, 1000, 999) }));\n");
    const auto wav = files.getChildFile ("out.wav");

    juce::Array<std::shared_ptr<korvane::test::Process>> busy;
    for (int i = 0; i < 4; ++i)
        busy.add (std::make_shared<korvane::test::Process> (juce::StringArray { "/bin/sh", "-c", "while :; do :; done" }, true));
    const auto result = runRunner ({ "--render", juce::String (seconds), "--event", "0:903c7f", "--wav", wav.getFullPathName(),
                                     main.getFullPathName() });
    busy.clear();
    ASSERT_EQ (result.exitCode, 0) << result.output;

    // What the files decode to, summed a second at a time, against the render.
    const auto formats = korvane::test::makeBasicFormatManager();
    std::unique_ptr<juce::AudioFormatReader> rendered (formats->createReaderFor (wav));
    ASSERT_NE (rendered, nullptr);
    ASSERT_EQ (rendered->lengthInSamples, seconds * 44100);
    std::vector<std::unique_ptr<juce::AudioFormatReader>> readers;
    for (const auto& source : sources)
        readers.emplace_back (formats->createReaderFor (source));

    constexpr int chunk = 44100, blockSize = 512;
    juce::AudioBuffer<float> out (2, chunk), voice (1, chunk), expected (1, chunk);
    std::set<int64_t> blocksWithGaps;
    int64_t firstGap = -1;
    for (int64_t start = 0; start < rendered->lengthInSamples; start += chunk)
    {
        rendered->read (&out, 0, chunk, start, true, true);
        expected.clear();
        for (auto& reader : readers)
        {
            ASSERT_NE (reader, nullptr);
            reader->read (&voice, 0, chunk, start, true, false);
            expected.addFrom (0, 0, voice, 0, 0, chunk, 0.25f);
        }
        for (int t = 0; t < chunk; ++t)
            for (int channel = 0; channel < 2; ++channel)
                if (std::abs (out.getSample (channel, t) - expected.getSample (0, t)) > 1.0e-4f)
                {
                    blocksWithGaps.insert ((start + t) / blockSize);
                    firstGap = firstGap < 0 ? start + t : firstGap;
                }
    }
    EXPECT_TRUE (blocksWithGaps.empty()) << blocksWithGaps.size() << " of " << rendered->lengthInSamples / blockSize
                                         << " blocks differ, the first at sample " << firstGap;
    readers.clear();
    rendered.reset();
    files.deleteRecursively();
}

// The example both README commands start: a key plays the arpeggio through the
// sampler (heard) and through the MIDI output (what a host gets), at the same
// positions; the sound is there from each note-on to the end of its release
// and nowhere else.
TEST (Runner, TheExamplePlaysItsArpeggioAsSoundAndAsMidi)
{
    const auto example = korvane::test::freshTestFolder ("runner-example");
    ASSERT_TRUE (juce::File (KORVANE_EXAMPLES).getChildFile ("basic").copyDirectoryTo (example));
    // The product's callback limit is 5 ms; a loaded machine needs room.
    const auto main = example.getChildFile ("main.js");
    ASSERT_TRUE (main.replaceWithText ("korvane.Settings.executionTimeout = 1000;\n" + main.loadFileAsString()));

    const auto wav = example.getChildFile ("out.wav");
    const auto result = runRunner ({ "--render", "1", "--event", "3000:903c64", "--event", "20000:803c00", "--wav",
                                     wav.getFullPathName(), "--project", example.getChildFile ("Basic.korvaneproj").getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    // The run's MidiOut takes the first id, the sampler the next.
    juce::String expected ("[info] Arpeggio ready: play a key\n[info] note on 60 100\n");
    const std::vector<std::pair<int, juce::String>> notes { { 3000, "903c64" },  { 7961, "803c64" },  { 8512, "904064" },
                                                            { 13473, "804064" }, { 14025, "904364" }, { 18986, "804364" },
                                                            { 19537, "904864" }, { 20000, "804864" } };
    for (const auto& [position, hex] : notes)
        expected << "@" << position << " 4294967293 " << hex << "\n@" << position << " 4294967294 " << hex << "\n@"
                 << position << " midi " << hex << "\n";
    EXPECT_EQ (result.output, expected);

    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, 44100);
    juce::AudioBuffer<float> audio (2, 44100);
    reader->read (&audio, 0, 44100, 0, true, true);

    // Each note sounds from its note-on through the sound's release (0.01 s);
    // the sound's first sample is silent, its next ones are not.
    constexpr int release = 441;
    auto sounding = [&] (int i) {
        for (size_t n = 0; n < notes.size(); n += 2)
            if (i >= notes[n].first && i <= notes[n + 1].first + release)
                return true;
        return false;
    };
    for (int i = 0; i < 44100; ++i)
    {
        ASSERT_EQ (audio.getSample (0, i), audio.getSample (1, i)) << "sample " << i;
        if (! sounding (i))
            ASSERT_EQ (audio.getSample (0, i), 0.0f) << "sample " << i;
    }
    for (size_t n = 0; n < notes.size(); n += 2)
    {
        const auto onset = notes[n].first;
        EXPECT_GT (audio.getMagnitude (0, onset + 1, 10), 0.0f) << "note at " << onset;
        EXPECT_GT (audio.getMagnitude (0, onset, 1000), 0.1f) << "note at " << onset;
    }
}

// The runner is headless: with DISPLAY naming an X server that listens, it
// still never connects to it (the framework's desktop would, and with DISPLAY
// unset it would try ":0").
TEST (Runner, NeverConnectsToADisplay)
{
    // An X server's socket for a display number of our own, in the abstract
    // namespace where the X library looks first.
    int listener = -1;
    int number = 0;
    for (int attempt = 0; attempt < 100 && listener < 0; ++attempt)
    {
        number = 20000 + (int) ((getpid() * 7 + attempt) % 40000);
        const auto name = "/tmp/.X11-unix/X" + std::to_string (number);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy (address.sun_path + 1, name.data(), name.size());
        listener = socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (bind (listener, reinterpret_cast<sockaddr*> (&address), (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + name.size())) != 0
            || listen (listener, 4) != 0)
        {
            close (listener);
            listener = -1;
        }
    }
    ASSERT_GE (listener, 0);

    const auto script = write ("display.js", "console.log('ran');\n");
    korvane::test::Process runner ({ KORVANE_RUNNER, "--render", "0.1", script.getFullPathName() }, false,
                                   { "DISPLAY=:" + juce::String (number) }, folder().getChildFile ("display.out"));
    EXPECT_EQ (runner.waitForExit(), 0);
    EXPECT_EQ (folder().getChildFile ("display.out").loadFileAsString(), "[info] ran\n");

    const auto client = accept (listener, nullptr, nullptr);
    EXPECT_LT (client, 0) << "the runner connected to the display";
    if (client >= 0)
        close (client);
    close (listener);
}

namespace
{
struct Outcome
{
    int exitCode = -1;
    juce::String output;
    juce::String errors;
};

// Runs korvane-run with its standard output and its errors kept apart.
Outcome runRunnerApart (const juce::StringArray& arguments)
{
    static std::atomic<int> counter { 0 };
    const auto base = folder().getChildFile ("apart-" + juce::String (++counter));
    const auto output = base.withFileExtension (".out");
    const auto errors = base.withFileExtension (".err");

    juce::StringArray command { KORVANE_RUNNER };
    command.addArray (arguments);
    korvane::test::Process runner (command, false, {}, output, errors);
    const auto code = runner.waitForExit();
    return { code, output.loadFileAsString(), errors.loadFileAsString() };
}

// A pattern on the run's MIDI output through the built-in module, as the
// example teaches: a key of its own, played while a key is held.
juce::String builtInModuleScript (int key)
{
    return "import * as k from 'korvane';\n"
           "k.Settings.executionTimeout = 1000;\n"
           "const out = k.graph.midiOut;\n"
           "console.log('playing', " + juce::String (key) + ");\n"
           "k.add(new k.Pattern({ run: () => new k.Step(new Map([[out, [new k.Note(" + juce::String (key) + ", 100)]]]), 4, 2) }));\n";
}
} // namespace

// Five edits of a script that reaches the run's graph through the built-in
// module: each edit runs, and a key pressed after it plays that edit's note to
// the MIDI output.
TEST (Runner, EveryEditOfAScriptUsingTheBuiltInModulePlaysItsNotes)
{
    const std::vector<int> keys { 60, 62, 64, 65, 67, 69 };
    const auto main = write ("builtin-edits.js", builtInModuleScript (keys[0]));
    juce::StringArray arguments { "--render", juce::String (keys.size()) };
    for (size_t i = 0; i < keys.size(); ++i)
    {
        const auto start = (int) i * 44100;
        if (i > 0)
            arguments.addArray ({ "--edit", juce::String (start + 1000) + ":"
                                                + write ("builtin-edit-" + juce::String (i) + ".js", builtInModuleScript (keys[i])).getFullPathName() });
        // The edit's unit graph plays within the half second after it.
        arguments.addArray ({ "--event", juce::String (start + 30000) + ":903c64", "--event", juce::String (start + 35000) + ":803c00" });
    }
    arguments.add (main.getFullPathName());

    const auto result = runRunnerApart (arguments);
    ASSERT_EQ (result.exitCode, 0) << result.output << result.errors;

    juce::StringArray logged, played;
    for (const auto& line : juce::StringArray::fromLines (result.output.trimEnd()))
    {
        if (line.startsWith ("["))
            logged.add (line);
        else if (line.contains (" midi 90"))
            played.add (line.fromFirstOccurrenceOf (" midi ", false, false));
    }

    juce::StringArray expectedLogged, expectedPlayed;
    for (const auto key : keys)
    {
        expectedLogged.add ("[info] playing " + juce::String (key));
        expectedPlayed.add ("90" + juce::String::toHexString (key) + "64");
    }
    EXPECT_EQ (logged.joinIntoString ("\n"), expectedLogged.joinIntoString ("\n"));
    EXPECT_EQ (played.joinIntoString ("\n"), expectedPlayed.joinIntoString ("\n")) << result.output;
}

// What korvane-run prints does not depend on the machine's speed: the same
// render with an edit, two hundred times while four busy processes load the
// machine (and four renders run at once), prints the same lines every time,
// the edit's at the file check that found it.
TEST (Runner, RendersWithAnEditPrintTheSameOnALoadedMachine)
{
    const auto script = [] (int key) {
        return "korvane.Settings.executionTimeout = 1000;\n"
               "const m = korvane.graph.midiOut;\n"
               "korvane.add(new korvane.Pattern({ run: () => new korvane.Step(new Map([[m, [new korvane.Note(" + juce::String (key)
               + ", 100)]]]), 1, 1) }));\n";
    };
    const auto edit = write ("same-edit.js", script (72));

    std::vector<std::unique_ptr<korvane::test::Process>> busy;
    for (int i = 0; i < 4; ++i)
        busy.push_back (std::make_unique<korvane::test::Process> (juce::StringArray { "/bin/sh", "-c", "while :; do :; done" }, true));

    constexpr int workers = 4, rendersEach = 50;
    std::vector<std::vector<Outcome>> outcomes (workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
    {
        // Each worker's own main script: an edit overwrites it for the render.
        const auto main = write ("same-main-" + juce::String (w) + ".js", script (60));
        threads.emplace_back ([&, w, main] {
            for (int i = 0; i < rendersEach; ++i)
                outcomes[(size_t) w].push_back (runRunnerApart ({ "--render", "1", "--event", "12000:903c7f", "--event", "22016:90487f",
                                                                  "--event", "27000:804800", "--edit", "1000:" + edit.getFullPathName(),
                                                                  main.getFullPathName() }));
        });
    }
    for (auto& thread : threads)
        thread.join();
    busy.clear();

    // The check at 20992 ends the held note's pattern; the new one plays for
    // the key pressed at 22016, where the new unit graph came in.
    const auto& reference = outcomes[0][0];
    ASSERT_EQ (reference.exitCode, 0) << reference.errors;
    EXPECT_TRUE (reference.output.contains ("@20992 4294967294 803c64\n@20992 midi 803c64\n@22016 ")) << reference.output;

    int differing = 0;
    for (const auto& worker : outcomes)
        for (const auto& outcome : worker)
            if (outcome.exitCode != 0 || outcome.output != reference.output)
                if (++differing == 1)
                    ADD_FAILURE() << "a render printed:\n" << outcome.output << outcome.errors << "\ninstead of:\n" << reference.output;
    EXPECT_EQ (differing, 0) << "of " << workers * rendersEach << " renders";
}

// korvane-run never reports a failure as success: an edit that cannot be made,
// a project that does not load (in the project model's own words) or plays
// nothing end with their exit code and a line on standard error.
TEST (Runner, FailuresEndWithTheirExitCodeAndSayWhatFailed)
{
    const auto main = write ("failures.js", "console.log('never played');\n");
    const auto original = main.loadFileAsString();
    const auto projects = korvane::test::freshTestFolder ("runner-failures");
    const auto notXml = projects.getChildFile ("not-xml.korvaneproj");
    notXml.replaceWithText ("this is no project\n");
    const auto otherRoot = projects.getChildFile ("other-root.korvaneproj");
    otherRoot.replaceWithText ("<?xml version=\"1.0\"?>\n<settings/>\n");
    const auto silent = projects.getChildFile ("silent.korvaneproj");
    silent.replaceWithText ("<?xml version=\"1.0\"?>\n<project name=\"Silent\" id=\"SILENT\"><maingroup name=\"Silent\" id=\"SILGRP\"/></project>\n");
    const auto capitals = projects.getChildFile ("capitals.korvaneproj");
    capitals.replaceWithText ("<?xml version=\"1.0\"?>\n<PROJECT name=\"Loud\" id=\"LOUD\"/>\n");
    const auto missing = projects.getChildFile ("missing.js");
    const auto unreadable = projects.getChildFile ("unreadable.js");
    unreadable.replaceWithText ("console.log('hidden');\n");
    // Owner rights alone keep nobody but root out.
    const auto canHideFiles = geteuid() != 0 && chmod (unreadable.getFullPathName().toRawUTF8(), 0) == 0;

    struct Case
    {
        juce::StringArray arguments;
        int exitCode;
        juce::String error;
    };
    std::vector<Case> cases {
        { { "--render", "0.1", "--edit", "100:" + missing.getFullPathName(), main.getFullPathName() }, 2,
          "cannot read " + missing.getFullPathName() + "\n" },
        // A folder is no file an edit could copy.
        { { "--render", "0.1", "--edit", "100:" + projects.getFullPathName(), main.getFullPathName() }, 2,
          "cannot read " + projects.getFullPathName() + "\n" },
        { { "--render", "0.1", "--project", notXml.getFullPathName() }, 1, "Not a valid Korvane project!\n" },
        { { "--render", "0.1", "--project", otherRoot.getFullPathName() }, 1, "Not a valid Korvane project!\n" },
        { { "--render", "0.1", "--project", projects.getChildFile ("none.korvaneproj").getFullPathName() }, 1, "Not a valid Korvane project!\n" },
        // A project element in capitals is XML of a project the model cannot take.
        { { "--render", "0.1", "--project", capitals.getFullPathName() }, 1, "The document contains errors and couldn't be parsed!\n" },
        { { "--render", "0.1", "--project", silent.getFullPathName() }, 1, silent.getFullPathName() + " has no main target to play\n" },
    };
    if (canHideFiles)
        cases.push_back ({ { "--render", "0.1", "--edit", "100:" + unreadable.getFullPathName(), main.getFullPathName() }, 2,
                           "cannot read " + unreadable.getFullPathName() + "\n" });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        const auto result = runRunnerApart (c.arguments);
        EXPECT_EQ (result.exitCode, c.exitCode);
        EXPECT_EQ (result.errors, c.error);
        EXPECT_EQ (result.output, "");
    }
    EXPECT_EQ (main.loadFileAsString(), original);
}

// An input event is one whole MIDI message or the runner refuses it, saying
// why: nothing made up from the bytes it is given is played.
TEST (Runner, EventsThatAreNoWholeMidiMessageAreRefused)
{
    const auto main = write ("events.js", "console.log('played');\n");

    struct Case
    {
        const char* event;
        const char* error; // empty: played
    };
    const Case cases[] {
        { "0:90", "status 90 takes 3 bytes, not 1" },
        { "0:903c", "status 90 takes 3 bytes, not 2" },
        { "0:903c7f00", "status 90 takes 3 bytes, not 4" },
        { "0:c0", "status c0 takes 2 bytes, not 1" },
        { "0:f801", "status f8 takes 1 byte, not 2" },
        { "0:903c80", "byte 3, 80, is no data byte (00 to 7f)" },
        { "0:90ff40", "byte 2, ff, is no data byte (00 to 7f)" },
        { "0:b30799", "byte 3, 99, is no data byte (00 to 7f)" },
        { "0:3c7f", "the first byte, 3c, is no status byte (80 to ff)" },
        { "0:f07e", "a system exclusive message ends with f7" },
        { "0:f07e80f7", "byte 3, 80, is no data byte (00 to 7f)" },
        { "0:f7", "status f7 starts no MIDI message" },
        { "0:f4", "status f4 starts no MIDI message" },
        { "0:9", "the message is not pairs of hexadecimal digits" },
        { "0:90zz40", "the message is not pairs of hexadecimal digits" },
        { "0:", "the message is not pairs of hexadecimal digits" },
        { "-5:903c7f", "the sample is no whole number of 0 or more" },
        { "+5:903c7f", "the sample is no whole number of 0 or more" },
        { "x:903c7f", "the sample is no whole number of 0 or more" },
        { "903c7f", "not SAMPLE:HEX" },
        { "0:903c7f", "" },
        { "0:c005", "" },
        { "0:d455", "" },
        { "0:f8", "" },
        { "0:ff", "" },
        { "0:f07e7f0601f7", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.event);
        const auto result = runRunnerApart ({ "--render", "0.01", "--event", c.event, main.getFullPathName() });
        if (*c.error == '\0')
        {
            EXPECT_EQ (result.exitCode, 0);
            EXPECT_EQ (result.errors, "");
            EXPECT_EQ (result.output, "[info] played\n");
        }
        else
        {
            EXPECT_EQ (result.exitCode, 2);
            EXPECT_EQ (result.errors, juce::String ("--event ") + c.event + ": " + c.error + "\n");
            EXPECT_EQ (result.output, "");
        }
    }
}

// A render that waits longer than it may for a run gives up with a failure,
// and renders nothing more.
TEST (Runner, ARenderThatWaitsTooLongForARunFails)
{
    korvane::test::ScriptHarness harness;
    const auto slow = harness.write ("slow.js", "const end = Date.now() + 1500;\nwhile (Date.now() < end) {}\n");
    korvane::RenderSession::Settings settings;
    settings.waitLimitMs = 100;
    korvane::RenderSession session (harness.getProcessor(), settings);

    EXPECT_FALSE (session.start (slow));
    EXPECT_EQ (session.getFailure(), korvane::RenderSession::Failure::waitRanOut);
    EXPECT_EQ (session.getFailureMessage(), "the script's run did not end within 0.1 s");
    EXPECT_TRUE (session.render (44100).empty());
}

namespace
{
// A pattern on the MIDI output that plays the pressed key plus `offset` for as
// long as the key is held, a note a beat.
juce::String keyPlusScript (int offset)
{
    return "const m = korvane.graph.midiOut;\n"
           "korvane.add(new korvane.Pattern({ run: (c) => new korvane.Step(new Map([[m, [new korvane.Note(c.note.key + "
           + juce::String (offset) + ", 100)]]]), 4, 4) }));\n";
}

juce::String midiOutLines (const juce::String& output)
{
    juce::StringArray lines;
    for (const auto& line : juce::StringArray::fromLines (output.trimEnd()))
        if (line.contains (" midi "))
            lines.add (line);
    return lines.joinIntoString (" ");
}
} // namespace

// An edit at 1000 is found by the file check of block 41 (512-sample blocks,
// from 20992); its run is handed over in block 42 and its unit graph plays from
// block 43 (22016). The old script plays the key, the new one the key plus one.
// A tap in a block of the change reaches the new script and sounds there from
// the first block it plays, however short; a key held across the change plays
// the new script from then on, as if pressed there, and its release ends it;
// a press after the change plays at its own sample.
TEST (Runner, KeysAroundAnEditPlayTheOldScriptOrTheNewOneAndNoneIsLost)
{
    const auto main = write ("keys-edit.js", keyPlusScript (0));
    const auto edit = write ("keys-edit-next.js", keyPlusScript (1));
    struct Case
    {
        const char* name;
        std::vector<juce::String> events;
        juce::String expected;
    };
    const std::vector<Case> cases {
        { "a tap before the change plays the old script", { "20580:903c64", "20880:803c00" },
          "@20580 midi 903c64 @20880 midi 803c64" },
        { "a tap in the block that finds the edit", { "21092:903c64", "21392:803c00" },
          "@22016 midi 903d64 @22527 midi 803d64" },
        { "a tap in the block that hands the run over", { "21604:903c64", "21904:803c00" },
          "@22016 midi 903d64 @22527 midi 803d64" },
        { "a press in the hand-over held past it", { "21604:903c64", "51604:803c00" },
          "@22016 midi 903d64 @43514 midi 803d64 @44066 midi 903d64 @51604 midi 803d64" },
        { "a tap after the change plays the new script", { "22116:903c64", "22416:803c00" },
          "@22116 midi 903d64 @22416 midi 803d64" },
        { "a key held across the change, then pressed again", { "100:903c64", "60000:803c00", "70000:903c64", "80000:803c00" },
          "@100 midi 903c64 @20992 midi 803c64 @22016 midi 903d64 @43514 midi 803d64 @44066 midi 903d64 @60000 midi 803d64 "
          "@70000 midi 903d64 @80000 midi 803d64" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::StringArray arguments { "--render", "2", "--edit", "1000:" + edit.getFullPathName() };
        for (const auto& event : c.events)
            arguments.addArray ({ "--event", event });
        arguments.add (main.getFullPathName());
        main.replaceWithText (keyPlusScript (0));

        const auto result = runRunner (arguments);
        ASSERT_EQ (result.exitCode, 0) << result.output;
        EXPECT_EQ (midiOutLines (result.output), c.expected) << result.output;
    }
}
