// The LV2 plug-in as hosts see it: found through LV2_PATH (never installed),
// described by lilv, played, saved and restored by our lilv test host and run
// by jalv, and its editor shown by jalv.gtk3 on the test's own virtual display.
// The plug-in runs in child processes only: this program has a script
// engine of its own, which makes the states the host restores and the MIDI the
// plug-in must send.

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_DarkLookAndFeel.h"
#include "korvane_RenderSession.h"
#include "project/korvane_ProjectTestSupport.h"
#include "script/korvane_ScriptApiWriter.h"
#include "support/korvane_SOULTestSupport.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TempoGrid.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>

#include "support/korvane_ConsoleTestSupport.h"
#include "support/korvane_FakeInput.h"
#include "support/korvane_HeadlessDesktop.h"
#include "support/korvane_ProcessTree.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace korvane;

namespace
{
struct Outcome
{
    int exitCode = -1;
    int signal = 0;
    juce::String output, errors;
};

// A program of the test's own with extra environment variables and LV2_PATH
// set to the build's bundle folder, its output and errors in files. Its input
// stays open until it is waited for (a console host ends at the end of its
// input); whatever still runs when it goes is stopped.
class ConsoleProgram
{
public:
    explicit ConsoleProgram (std::vector<std::string> words, std::vector<std::string> environment = {})
    {
        static int counter = 0;
        const auto folder = test::freshTestFolder ("run-" + juce::String (++counter));
        out = folder.getChildFile ("out");
        err = folder.getChildFile ("err");

        int input[2] = { -1, -1 };
        if (pipe (input) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, input[0], 0);
        posix_spawn_file_actions_addclose (&actions, input[1]);
        posix_spawn_file_actions_addopen (&actions, 1, out.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen (&actions, 2, err.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        // LV2_PATH replaces a host's default path: the system's folder keeps the
        // LV2 specifications, where hosts learn the plug-in classes, in view.
        // The caller may give one of its own.
        if (std::none_of (environment.begin(), environment.end(), [] (const auto& e) { return e.rfind ("LV2_PATH=", 0) == 0; }))
            environment.push_back (std::string ("LV2_PATH=") + KORVANE_LV2_PATH + ":/usr/lib/lv2");
        for (auto** e = environ; *e != nullptr; ++e)
            if (std::strncmp (*e, "LV2_PATH=", 9) != 0)
                environment.push_back (*e);

        std::vector<char*> argv, envp;
        for (auto& word : words)
            argv.push_back (word.data());
        argv.push_back (nullptr);
        for (auto& entry : environment)
            envp.push_back (entry.data());
        envp.push_back (nullptr);

        const auto spawned = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);
        close (input[0]);
        if (spawned != 0)
        {
            pid = -1;
            close (input[1]);
            return;
        }
        inputEnd = input[1];
    }

    ~ConsoleProgram()
    {
        stop();
        if (inputEnd >= 0)
            close (inputEnd);
    }

    bool isRunning()
    {
        if (pid <= 0 || ended)
            return false;
        if (waitpid (pid, &status, WNOHANG) == pid)
            ended = true;
        return ! ended;
    }

    juce::String output() const { return out.loadFileAsString(); }
    juce::String errors() const { return err.loadFileAsString(); }

    // Whether its output or its errors came to hold `text` while it ran (they
    // are looked at until then, or until it ends). A program's output to a file
    // reaches it only when its buffer is flushed; its errors at once.
    bool waitForText (const juce::String& text)
    {
        const auto shows = [&] { return output().contains (text) || errors().contains (text); };
        return test::waitFor ([&] { return shows() || ! isRunning(); }) && shows();
    }

    // Ends its input and waits for it to end by itself (a broken one is killed
    // after the tests' generous limit, or a longer one).
    Outcome wait (int limitMs = test::generousMs)
    {
        if (inputEnd >= 0)
            close (std::exchange (inputEnd, -1));
        if (! test::waitFor ([this] { return ! isRunning(); }, limitMs) && pid > 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
            ended = true;
        }
        return outcome();
    }

    // Asks it to end (SIGTERM) when it still runs, and waits for it.
    Outcome stop()
    {
        if (isRunning())
        {
            kill (pid, SIGTERM);
            waitpid (pid, &status, 0);
            ended = true;
        }
        return outcome();
    }

private:
    Outcome outcome() const
    {
        Outcome result;
        if (pid > 0 && ended)
        {
            result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            result.signal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
        }
        result.output = output();
        result.errors = errors();
        return result;
    }

    juce::File out, err;
    pid_t pid = -1;
    int inputEnd = -1;
    int status = 0;
    bool ended = false;
};

// Runs a program to its end (its input closed at once).
Outcome runProgram (std::vector<std::string> words, std::vector<std::string> environment = {}, int limitMs = test::generousMs)
{
    return ConsoleProgram (std::move (words), std::move (environment)).wait (limitMs);
}

// A plug-in built with the sanitizers needs their run-time libraries loaded
// first in a host that has none of its own.
std::vector<std::string> sanitizerEnvironment()
{
   #if defined(__SANITIZE_ADDRESS__)
    const auto library = [] (const char* name)
    {
        juce::ChildProcess gcc;
        gcc.start (juce::StringArray { "gcc", juce::String ("-print-file-name=") + name });
        return gcc.readAllProcessOutput().trim().toStdString();
    };
    return { "LD_PRELOAD=" + library ("libasan.so") + ":" + library ("libubsan.so"), "ASAN_OPTIONS=detect_leaks=0" };
   #else
    return {};
   #endif
}

// The lines of the host's output for each instance.
std::vector<juce::StringArray> instancesOf (const juce::String& output)
{
    std::vector<juce::StringArray> instances;
    for (const auto& line : juce::StringArray::fromLines (output.trimEnd()))
    {
        if (line.startsWith ("instance "))
            instances.emplace_back();
        else if (! instances.empty())
            instances.back().add (line);
    }
    return instances;
}

// Note 0 answers the host's readiness probe; note 60 plays a pattern that
// repeats while the key is held. Both go to the MIDI output on channel 3.
constexpr auto patternScript = R"(
    korvane.Settings.executionTimeout = 1000;
    const m = korvane.graph.midiOut;
    m.channels = [3];
    korvane.add(new korvane.Pattern({ keyRange: [0, 0], run: () => new korvane.Step(new Map([[m, [new korvane.Note(1, 1)]]]), 1, 1) }));
    korvane.add(new korvane.Pattern({ keyRange: [60, 60], run: () => new korvane.Step(new Map([[m, [new korvane.Note(60, 100)]]]), 4, 2) }));
)";

class LV2Plugin : public ::testing::Test
{
protected:
    // A saved project in a fresh folder whose main target is `script`, and the
    // text the plug-in's wrapper stores for a state that opens it.
    // With `showsMainScript` the state's document history ends with the main
    // script, so that an editor opens showing it.
    juce::File makeProjectState (const juce::String& name, const std::string& script,
                                 std::optional<juce::Rectangle<int>> window = std::nullopt, bool showsMainScript = false,
                                 const juce::String& projectName = "Played")
    {
        auto project = test::makeProject (name, projectName);
        const auto main = project->getFile().getSiblingFile ("main.js");
        main.replaceWithText (script);
        project->getMainGroup().addFileAtIndex (main, -1, true);
        EXPECT_TRUE (project->saveDocument (project->getFile()).wasOk());
        mainId = project->getMainGroup().getMainTarget().getId();
        projectTree = project->getProjectRoot().createCopy();
        projectFile = project->getFile();
        mainScript = main;

        test::ScriptHarness harness;
        harness.getProcessor().setProject (std::move (project));
        harness.getProcessor().windowState = window;
        if (showsMainScript)
            harness.getProcessor().documentListState = juce::parseXML ("<recent_documents><previous><doc file=\""
                                                                        + main.getFullPathName()
                                                                        + "\" state=\"\"/></previous><next/></recent_documents>");
        juce::MemoryBlock state;
        harness.getProcessor().getStateInformation (state);

        const auto file = projectFile.getSiblingFile ("state.txt");
        file.replaceWithText (state.toBase64Encoding());
        return file;
    }

    // A Turtle preset of the state text the wrapper stores, for jalv to restore,
    // as state.ttl in the state's folder.
    static juce::File makeTurtleState (const juce::File& state)
    {
        const auto turtle = state.getSiblingFile ("state.ttl");
        turtle.replaceWithText (juce::String ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                              "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                              "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                                              "<> a pset:Preset ;\n"
                                              "    lv2:appliesTo <" KORVANE_LV2_URI "> ;\n"
                                              "    state:state [ <" KORVANE_LV2_URI ":StateString> \"")
                                + state.loadFileAsString().trim() + "\" ] .\n");
        return turtle;
    }

    // What the product's own renderer sends from the MIDI output for the events.
    juce::StringArray expectedOutput (double bpm, int blockSize, double seconds, const std::vector<std::string>& events)
    {
        test::ScriptHarness harness;
        RenderSession session (harness.getProcessor(), { 44100.0, blockSize, bpm });
        EXPECT_TRUE (session.start (projectFile));
        std::vector<RenderSession::InputEvent> inputs;
        for (const auto& text : events)
        {
            RenderSession::InputEvent event;
            EXPECT_TRUE (RenderSession::parseInputEvent (text, event));
            inputs.push_back (event);
        }

        juce::StringArray lines;
        for (const auto& event : session.render ((int64_t) (seconds * 44100.0), inputs))
            if (event.fromUnitGraph)
                lines.add (juce::String (event.line()).replace (" midi ", " "));
        return lines;
    }

    // jalv.gtk3 showing the plug-in's own editor, with its output in files
    // of the test; `state` is a Turtle state file for it to restore.
    std::unique_ptr<test::Process> startJalvGtk (const juce::File& state = {})
    {
        const auto folder = test::freshTestFolder ("jalv-gtk");
        jalvOut = folder.getChildFile ("out");
        jalvErr = folder.getChildFile ("err");

        juce::StringArray args { "/usr/bin/jalv.gtk3" };
        if (state != juce::File())
            args.addArray ({ "--load", state.getFullPathName() });
        args.add (KORVANE_LV2_URI);

        juce::StringArray environment { juce::String ("LV2_PATH=") + KORVANE_LV2_PATH + (lv2PathExtra.isEmpty() ? "" : ":" + lv2PathExtra) };
        for (const auto& entry : sanitizerEnvironment())
            environment.add (entry);
        return std::make_unique<test::Process> (args, false, environment, jalvOut, jalvErr);
    }

    juce::String jalvOutput() const { return jalvOut.loadFileAsString() + jalvErr.loadFileAsString(); }

    // The plug-in's editor at its first size, inside jalv's window, which
    // carries the plug-in's name.
    std::optional<test::WindowInfo> findEditor()
    {
        if (auto window = desktop.findWindow ("Korvane"))
        {
            jalvWindow = window;
            return desktop.findDescendant (jalvWindow->id, { 1180, 720 });
        }
        return std::nullopt;
    }

    std::optional<test::WindowInfo> waitForEditor()
    {
        std::optional<test::WindowInfo> editor;
        test::waitFor ([&] { return (editor = findEditor()).has_value(); });
        return editor;
    }

    // The bundle's web view helpers that run now, with the processes below them.
    static juce::String webViewProcesses()
    {
        const auto helper = juce::File (KORVANE_LV2_PATH).getChildFile ("Korvane.lv2/korvane-webview").getFullPathName();
        juce::StringArray found;
        for (const auto& dir : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            const auto pid = dir.getFileName().getIntValue();
            if (pid <= 0 || dir.getChildFile ("exe").getLinkedTarget().getFullPathName() != helper)
                continue;
            juce::StringArray names;
            for (const auto process : test::processTree (pid))
                names.add (juce::File ("/proc/" + juce::String (process) + "/comm").loadFileAsString().trim());
            found.add (names.joinIntoString (" > "));
        }
        return found.isEmpty() ? juce::String ("no web view helper runs") : "web view helpers: " + found.joinIntoString ("; ");
    }

    // Closes jalv's window as a user would and checks that the host ended by
    // itself, cleanly.
    // jalv names its window after the plug-in, and the preset applied last.
    void expectCleanClose (test::Process& jalv, const juce::String& title = "Korvane")
    {
        ASSERT_TRUE (jalvWindow.has_value());
        int code = -1;
        test::waitFor ([&]
        {
            desktop.requestClose (title);
            code = jalv.waitForExit (3000);
            return ! jalv.isRunning();
        });
        EXPECT_FALSE (jalv.isRunning()) << "the window's close ends the host";
        EXPECT_EQ (jalv.getTerminatingSignal(), 0) << jalvOutput();
        EXPECT_FALSE (jalv.dumpedCore());
        EXPECT_EQ (code, 0) << jalvOutput();

        const auto errors = jalvErr.loadFileAsString();
        for (const auto* crash : { "ERROR", "AddressSanitizer", "runtime error", "Segmentation", "Aborted", "JUCE Assertion" })
            EXPECT_FALSE (errors.contains (crash)) << errors;
    }

    static Outcome host (std::vector<std::string> arguments)
    {
        arguments.insert (arguments.begin(), { KORVANE_LV2_HOST, KORVANE_LV2_URI });
        return runProgram (arguments);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    test::Desktop desktop;
    std::optional<test::WindowInfo> jalvWindow;
    juce::File jalvOut, jalvErr;
    // More bundle folders for jalv.gtk3 to find.
    juce::String lv2PathExtra;
    juce::String mainId;
    juce::ValueTree projectTree;
    juce::File projectFile, mainScript, patch;
};
} // namespace

TEST_F (LV2Plugin, HostsFindAMidiEffectWithAtomMidiInAndOut)
{
    const auto listed = runProgram ({ "lv2ls" });
    ASSERT_EQ (listed.exitCode, 0) << listed.errors;
    EXPECT_TRUE (juce::StringArray::fromLines (listed.output).contains (KORVANE_LV2_URI)) << listed.output;

    const auto info = runProgram ({ "lv2info", KORVANE_LV2_URI });
    ASSERT_EQ (info.exitCode, 0) << info.errors;
    EXPECT_TRUE (info.output.contains ("Name:              Korvane")) << info.output;
    // Filed as a MIDI plug-in; no author email (there is none), and no preset
    // (the one program has no name and nothing to recall).
    EXPECT_TRUE (info.output.contains ("Class:             MIDI Plugin")) << info.output;
    EXPECT_FALSE (info.output.contains ("Author Email")) << info.output;
    EXPECT_TRUE (info.output.fromFirstOccurrenceOf ("Presets:", false, false).upToFirstOccurrenceOf ("Port 0:", false, false).trim().isEmpty())
        << info.output;
    EXPECT_FALSE (info.output.contains ("AudioPort")) << info.output;

    // The bundle's Turtle holds to the LV2 schemas.
    const auto bundle = juce::File (KORVANE_LV2_PATH).getChildFile ("Korvane.lv2");
    const auto validated = runProgram ({ "lv2_validate", bundle.getChildFile ("manifest.ttl").getFullPathName().toStdString(),
                                         bundle.getChildFile ("dsp.ttl").getFullPathName().toStdString(),
                                         bundle.getChildFile ("ui.ttl").getFullPathName().toStdString() });
    EXPECT_EQ (validated.exitCode, 0) << validated.output << validated.errors;
    EXPECT_TRUE ((validated.output + validated.errors).contains ("Found 0 errors")) << validated.output << validated.errors;

    // lilv sees MIDI in and out on atom ports, and no audio.
    const auto described = host ({ "--describe" });
    ASSERT_EQ (described.exitCode, 0) << described.errors;
    EXPECT_EQ (described.output, "class MIDI Plugin\n"
                                 "in AtomPort InputPort supports=http://lv2plug.in/ns/ext/midi#MidiEvent "
                                 "supports=http://lv2plug.in/ns/ext/patch#Message supports=http://lv2plug.in/ns/ext/time#Position\n"
                                 "out AtomPort OutputPort supports=http://lv2plug.in/ns/ext/midi#MidiEvent "
                                 "supports=http://lv2plug.in/ns/ext/patch#Message\n"
                                 "latency ControlPort OutputPort\n"
                                 "freeWheeling ControlPort InputPort\n"
                                 "enabled ControlPort InputPort\n");
}

// The plug-in's code editor knows the script API as the application's does:
// the bundle's page loads the declarations the API's description makes.
TEST_F (LV2Plugin, TheEditorsPageCarriesTheScriptApi)
{
    const auto page = juce::File (KORVANE_LV2_PATH).getChildFile ("Korvane.lv2/Resources/monaco-editor-release");
    EXPECT_EQ (page.getChildFile ("korvane-api.js").loadFileAsString().toStdString(), korvane::scripting::js::ScriptApiWriter::pageScript());
    const auto html = page.getChildFile ("index.html").loadFileAsString();
    EXPECT_TRUE (html.contains ("<script src=\"korvane-api.js\"></script>\n<script src=\"korvane-editor.js\"></script>")) << html;
}

TEST_F (LV2Plugin, PlaysAProjectsScriptAtExactFramesWithTheHostsTempo)
{
    const auto state = makeProjectState ("lv2-play", patternScript);
    const std::vector<std::string> events { "1000:903c64", "30000:803c00" };

    for (const auto bpm : { 120.0, 60.0 })
    {
        const auto expected = expectedOutput (bpm, 512, 0.8, events);
        // The pattern's first note sounds at the key's own frame; its end and
        // the next note follow at the tempo.
        ASSERT_GE (expected.size(), 2) << expected.joinIntoString ("\n");
        EXPECT_EQ (expected[0], "@1000 923c64");
        EXPECT_EQ (expected[1], bpm == 120.0 ? "@12025 823c64" : "@23050 823c64");

        for (const auto block : { 64, 512 })
        {
            const auto outcome = host ({ "--restore-text", state.getFullPathName().toStdString(), "--block", std::to_string (block),
                                         "--bpm", juce::String (bpm).toStdString(), "--render", "0.8", "--event", events[0],
                                         "--event", events[1] });
            ASSERT_EQ (outcome.exitCode, 0) << outcome.errors;
            const auto instances = instancesOf (outcome.output);
            ASSERT_EQ (instances.size(), 1u) << outcome.output;
            EXPECT_EQ (instances[0].joinIntoString ("\n"), expected.joinIntoString ("\n")) << "bpm " << bpm << ", block " << block;
        }
    }
}

// Real hosts send a time:Position only when their transport changes, and
// JUCE's wrapper forgets the position at every run: the plug-in keeps the tempo
// the host gave. At 60 bpm, then 97.3 bpm from 9 s on, rolling or stopped, in
// blocks of 64 and 512, the pattern steps once a beat on the host's tempo, as
// when every block carries the position.
TEST_F (LV2Plugin, KeepsTheHostsTempoWhenThePositionComesOnlyOnChange)
{
    const auto state = makeProjectState ("lv2-tempo", patternScript);
    constexpr int64_t changeAt = 9 * 44100;

    const auto play = [&] (int block, bool rolling, const char* positions) {
        std::vector<std::string> arguments { "--restore-text", state.getFullPathName().toStdString(), "--block", std::to_string (block),
                                             "--bpm", "60", "--tempo", std::to_string (changeAt) + ":97.3", "--positions", positions,
                                             "--render", "18", "--event", "1000:903c64" };
        if (! rolling)
            arguments.push_back ("--stopped");
        const auto outcome = host (arguments);
        EXPECT_EQ (outcome.exitCode, 0) << outcome.errors;
        const auto instances = instancesOf (outcome.output);
        return instances.size() == 1 ? instances[0] : juce::StringArray();
    };

    for (const auto block : { 64, 512 })
        for (const auto rolling : { true, false })
        {
            SCOPED_TRACE ("block " + std::to_string (block) + (rolling ? ", rolling" : ", stopped"));
            const auto lines = play (block, rolling, "change");

            // The key's pattern sends note 60 on channel 3; a step lasts a beat.
            std::vector<int64_t> noteOns;
            for (const auto& line : lines)
                if (line.endsWith (" 923c64"))
                    noteOns.push_back (line.fromFirstOccurrenceOf ("@", false, false).getLargeIntValue());
            ASSERT_FALSE (noteOns.empty()) << lines.joinIntoString ("\n");
            EXPECT_EQ (noteOns.front(), 1000);

            const auto changed = (size_t) (std::lower_bound (noteOns.begin(), noteOns.end(), changeAt) - noteOns.begin());
            ASSERT_GE (changed, 9u);
            EXPECT_TRUE (test::beatsOnTheGrid ({ noteOns.begin(), noteOns.begin() + (long) changed }, 0, 60.0));
            ASSERT_GE (noteOns.size() - changed, 13u);
            EXPECT_TRUE (test::beatsOnTheGrid (noteOns, changed, 97.3));

            if (block == 64 && rolling)
                EXPECT_EQ (lines, play (block, rolling, "every"));
        }
}

TEST_F (LV2Plugin, StateComesBackInFreshInstancesLoadedOneAfterAnother)
{
    // Each instance after the first restores what the one before saved through
    // lilv, in one process, and the plug-in is loaded and unloaded each time.
    const auto state = makeProjectState ("lv2-state", patternScript, juce::Rectangle<int> (0, 0, 900, 640));
    const auto saved = state.getSiblingFile ("saved.txt");
    const auto savedTurtle = state.getSiblingFile ("saved.ttl");
    const auto outcome = host ({ "--restore-text", state.getFullPathName().toStdString(), "--instances", "3", "--block", "128",
                                 "--render", "0.6", "--event", "1000:903c64", "--event", "20000:803c00",
                                 "--save-text", saved.getFullPathName().toStdString(),
                                 "--save-state", savedTurtle.getFullPathName().toStdString() });
    ASSERT_EQ (outcome.exitCode, 0) << outcome.errors;

    const auto instances = instancesOf (outcome.output);
    ASSERT_EQ (instances.size(), 3u) << outcome.output;
    ASSERT_FALSE (instances[0].isEmpty());
    EXPECT_EQ (instances[0][0], "@1000 923c64");
    EXPECT_EQ (instances[1], instances[0]);
    EXPECT_EQ (instances[2], instances[0]);

    // The third instance's state still holds the project, its file, its main target and the window.
    juce::MemoryBlock block;
    ASSERT_TRUE (block.fromBase64Encoding (saved.loadFileAsString()));
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("projectFile"), projectFile.getFullPathName());
    EXPECT_EQ (xml->getStringAttribute ("mainTargetIdKey"), mainId);
    EXPECT_EQ (xml->getStringAttribute ("windowState"), "0 0 900 640");
    ASSERT_NE (xml->getChildByName ("project"), nullptr);
    EXPECT_TRUE (juce::ValueTree::fromXml (*xml->getChildByName ("project")).isEquivalentTo (projectTree));

    // Another process restores the Turtle state and plays the same.
    const auto again = host ({ "--restore-state", savedTurtle.getFullPathName().toStdString(), "--block", "128", "--render", "0.6",
                               "--event", "1000:903c64", "--event", "20000:803c00" });
    ASSERT_EQ (again.exitCode, 0) << again.errors;
    const auto restored = instancesOf (again.output);
    ASSERT_EQ (restored.size(), 1u);
    EXPECT_EQ (restored[0], instances[0]);
}

TEST_F (LV2Plugin, ABadStateFromTheHostRestoresNothing)
{
    const auto folder = test::freshTestFolder ("lv2-bad");
    const auto bad = folder.getChildFile ("bad.txt"), saved = folder.getChildFile ("saved.txt");

    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML ("<pluginState mainTargetIdKey=\"x\"><PROJECT name=\"Bad\"/></pluginState>"), block);
    static_cast<juce::uint32*> (block.getData())[1] += 100;
    bad.replaceWithText (block.toBase64Encoding());

    const auto outcome = host ({ "--restore-text", bad.getFullPathName().toStdString(), "--no-wait", "--render", "0.05",
                                 "--save-text", saved.getFullPathName().toStdString() });
    ASSERT_EQ (outcome.exitCode, 0) << outcome.errors;

    juce::MemoryBlock savedBlock;
    ASSERT_TRUE (savedBlock.fromBase64Encoding (saved.loadFileAsString()));
    const auto xml = juce::AudioProcessor::getXmlFromBinary (savedBlock.getData(), (int) savedBlock.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumAttributes(), 0);
    ASSERT_NE (xml->getChildByName ("project"), nullptr);
    EXPECT_EQ (xml->getChildByName ("project")->getStringAttribute ("name"), "Untitled");
}

TEST_F (LV2Plugin, ADamagedStateTextIsRefusedAndTheInstancePlaysOn)
{
    // The framework's decoder trusts the length a state text starts with: a
    // preset's "-1." aborted the host, "2147483647." allocated 2 GB. Each
    // damaged text is refused before it is decoded, and the same instance then
    // restores a good state and plays it.
    const auto good = makeProjectState ("lv2-damaged", patternScript);
    const auto goodText = good.loadFileAsString();
    const auto preset = juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-input/lv2-state-size-prefix-minus1.txt").loadFileAsString();
    const auto payload = preset.fromFirstOccurrenceOf (".", false, false);
    const auto goodPayload = goodText.fromFirstOccurrenceOf (".", false, false);
    const auto goodLength = goodText.upToFirstOccurrenceOf (".", false, false);

    const std::pair<const char*, juce::String> cases[] = {
        { "length -1", preset },
        { "length 2^32 - 1", "4294967295." + payload },
        { "length 2^31 - 1", "2147483647." + payload },
        { "a length with a sign", "+" + goodText },
        { "no length", "." + goodPayload },
        { "no dot", goodLength + goodPayload },
        { "cut short", goodText.dropLastCharacters (3) },
        { "a length beyond its data", juce::String (goodLength.getIntValue() + 10) + "." + goodPayload },
        { "a character outside the encoding", goodText.replaceSection (goodText.length() / 2, 1, "!") },
    };

    for (const auto& [name, text] : cases)
    {
        SCOPED_TRACE (name);
        const auto bad = good.getSiblingFile ("bad.txt");
        bad.replaceWithText (text);
        const auto outcome = host ({ "--restore-text", bad.getFullPathName().toStdString(),
                                     "--restore-text", good.getFullPathName().toStdString(), "--block", "128",
                                     "--render", "0.3", "--event", "1000:903c64", "--event", "5000:803c00" });
        ASSERT_EQ (outcome.signal, 0) << outcome.errors;
        ASSERT_EQ (outcome.exitCode, 0) << outcome.errors;
        EXPECT_TRUE (outcome.errors.contains ("the plug-in refused the state")) << outcome.errors;

        const auto instances = instancesOf (outcome.output);
        ASSERT_EQ (instances.size(), 1u) << outcome.output;
        ASSERT_FALSE (instances[0].isEmpty()) << outcome.errors;
        EXPECT_EQ (instances[0][0], "@1000 923c64");
    }
}

// A restored main target that is no regular file (a device, a FIFO) once held
// run() for ever in the block's file check: the instance renders every block
// and ends.
TEST_F (LV2Plugin, AMainTargetThatIsNoRegularFileNeverHoldsTheAudioThread)
{
    const auto fifoState = makeProjectState ("lv2-fifo", patternScript);
    ASSERT_TRUE (mainScript.deleteFile());
    ASSERT_EQ (mkfifo (mainScript.getFullPathName().toRawUTF8(), 0600), 0);

    for (const auto& state : { juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-input/lv2-state-main-devzero.txt"), fifoState })
    {
        SCOPED_TRACE (state.getFullPathName());
        const auto outcome = host ({ "--restore-text", state.getFullPathName().toStdString(), "--no-wait", "--block", "128",
                                     "--render", "1", "--event", "1000:903c64", "--event", "20000:803c00" });
        EXPECT_EQ (outcome.signal, 0);
        EXPECT_EQ (outcome.exitCode, 0) << outcome.errors;
        EXPECT_EQ (instancesOf (outcome.output).size(), 1u) << outcome.output;
    }
}

// A musician edits while the plug-in plays: the host plays in real time, at
// the pace of its sample rate, a key pressed again and again and a stream of
// OSC messages, while
// the script is saved ten times. The graph holds samplers, an OSC receiver
// whose callback logs, a SOUL patch and patterns. Built with the realtime
// sanitizer, the host stops at the first allocation, free, lock or system
// call of a real-time block; every build hears the last edit's notes.
TEST_F (LV2Plugin, RealTimeHostPlaysTenEdits)
{
    juce::DatagramSocket probe;
    ASSERT_TRUE (probe.bindToPort (0));
    const auto port = probe.getBoundPort();
    probe.shutdown();

    const auto version = [this, port] (int n)
    {
        return juce::String (patternScript)
               + "const a = new korvane.Sampler('a" + juce::String (n) + "');\n"
               "const b = new korvane.Sampler('b');\n"
               "korvane.graph.add(a); korvane.graph.add(b);\n"
               "const r = new korvane.OSCReceiver(" + juce::String (port) + ");\n"
               "korvane.graph.add(r);\n"
               "r.messageReceived = (m) => console.log(m.addressPattern);\n"
               "const synth = new korvane.SOULPatch('" + patch.getFullPathName() + "');\n"
               "korvane.graph.add(synth);\n"
               "korvane.add(new korvane.Pattern({ keyRange: [61, 61], run: () => new korvane.Step(new Map([[m, [new korvane.Note("
               + juce::String (70 + n) + ", 100)]], [a, [new korvane.Note(60, 100)]], [synth, [new korvane.Note(60, 100)]]]), 4, 2) }));\n";
    };

    const auto folder = test::freshTestFolder ("lv2-edit-files");
    patch = test::writePatch (folder, "Synth", "instrument\nparam gain 0 2 1\n");
    const auto state = makeProjectState ("lv2-edits", version (0).toStdString());

    std::vector<std::string> arguments { KORVANE_LV2_HOST, KORVANE_LV2_URI, "--restore-text", state.getFullPathName().toStdString(),
                                         "--paced", "--render", "12" };
    // A key pressed four times a second: a script change stops what plays.
    for (int press = 0; press < 48; ++press)
        for (const auto& [offset, bytes] : { std::pair { 100, "903d64" }, std::pair { 6000, "803d00" } })
            arguments.insert (arguments.end(), { "--event", std::to_string (press * 11025 + offset) + ":" + bytes });
    for (int n = 1; n <= 10; ++n)
    {
        const auto edit = folder.getChildFile ("main-" + juce::String (n) + ".js");
        ASSERT_TRUE (edit.replaceWithText (version (n)));
        arguments.push_back ("--edit");
        arguments.push_back (std::to_string (n * 44100) + ":" + edit.getFullPathName().toStdString() + ":"
                             + mainScript.getFullPathName().toStdString());
    }

    ConsoleProgram program (arguments, { "KORVANE_SOUL_PATCH_LOADER=" + test::testLoader().getFullPathName().toStdString() });

    // OSC messages all along, so that the receiver's callback runs in blocks
    // of every graph.
    juce::OSCSender osc;
    ASSERT_TRUE (osc.connect ("127.0.0.1", port));
    while (program.isRunning())
    {
        osc.send ("/edit", 1);
        juce::Thread::sleep (20);
    }

    const auto outcome = program.wait();
    EXPECT_FALSE (outcome.errors.contains ("RealtimeSanitizer")) << outcome.errors;
    ASSERT_EQ (outcome.exitCode, 0) << outcome.errors;
    // The last edit plays: its note is 80 on channel 3.
    EXPECT_TRUE (outcome.output.contains (" 925064")) << outcome.output;
}

TEST_F (LV2Plugin, JalvRunsItAndExitsCleanly)
{
    test::JackServer jack ("lv2-jalv");
    ASSERT_TRUE (jack.running);

    // jalv reports its update rate (on its error output, which is not
    // buffered) once the plug-in is instantiated and activated, however long
    // that takes on a loaded machine. Then its input ends, which ends a console
    // jalv as a user's Ctrl+D does, and its output, flushed as it ends, names
    // the block length.
    ConsoleProgram jalv ({ "jalv", "-n", jack.name.toStdString() + "-jalv", KORVANE_LV2_URI }, sanitizerEnvironment());
    EXPECT_TRUE (jalv.waitForText ("Update rate:")) << jalv.output() << jalv.errors();
    EXPECT_TRUE (jalv.isRunning()) << jalv.output() << jalv.errors();
    const auto outcome = jalv.wait();
    EXPECT_TRUE (outcome.output.contains ("Block length: 512 frames")) << outcome.output;
    EXPECT_EQ (outcome.signal, 0) << outcome.errors;
    EXPECT_EQ (outcome.exitCode, 0) << outcome.output << outcome.errors;
    EXPECT_FALSE (outcome.errors.contains ("ERROR")) << outcome.errors;
}

// jalv takes its tempo from the JACK transport and tells the plug-in only
// when the transport changes. With a timebase master of the test's own and a
// key held for four segments of 10.5 s (rolling at 60 bpm, rolling at 97.3,
// stopped at 97.3, stopped at 60), the pattern steps once a beat on the
// transport's tempo: exactly, in JACK frames, from the first step each
// segment's tempo wholly governs. A step that spans a tempo change lasts
// between the two beats: the change comes at a cycle of the transport's. The
// server runs its clients in step (synchronous, with a long client timeout),
// so that a loaded machine delays cycles without losing any.
TEST_F (LV2Plugin, StepsOnTheJackTransportsTempoInJalvRollingAndStopped)
{
    if (! juce::File ("/usr/bin/jackd").existsAsFile() || ! juce::File ("/usr/bin/jalv").existsAsFile())
        GTEST_SKIP() << "needs jackd and jalv";
    test::JackServer jack ("lv2-transport", { "--sync", "--timeout", "60000" });
    ASSERT_TRUE (jack.running);

    const auto turtle = makeTurtleState (makeProjectState ("lv2-transport", patternScript));
    ConsoleProgram jalv ({ "jalv", "-x", "-n", "korvane-jalv", "-l", turtle.getParentDirectory().getFullPathName().toStdString(),
                           KORVANE_LV2_URI },
                         sanitizerEnvironment());

    struct Segment
    {
        double bpm;
        bool rolling;
    };
    const std::vector<Segment> segments { { 60.0, true }, { 97.3, true }, { 97.3, false }, { 60.0, false } };
    std::vector<std::string> arguments { KORVANE_JACK_TRANSPORT, "--to", "korvane-jalv:in", "--from", "korvane-jalv:out" };
    for (const auto& segment : segments)
        arguments.insert (arguments.end(), { "--segment", "10.5:" + juce::String (segment.bpm).toStdString()
                                                              + (segment.rolling ? ":rolling" : ":stopped") });
    const auto transport = runProgram (arguments, {}, 20 * test::generousMs);
    ASSERT_EQ (transport.exitCode, 0) << transport.errors << jalv.output() << jalv.errors();
    EXPECT_TRUE (jalv.isRunning()) << jalv.output() << jalv.errors();

    std::vector<int64_t> starts, noteOns;
    int noteOffs = 0;
    int64_t end = -1;
    const auto lines = juce::StringArray::fromLines (transport.output.trimEnd());
    for (const auto& line : lines)
    {
        const auto frame = line.fromFirstOccurrenceOf ("@", false, false).getLargeIntValue();
        if (line.startsWith ("segment "))
            starts.push_back (frame);
        else if (line.startsWith ("end "))
            end = frame;
        else if (line.endsWith (" 923c64"))
            noteOns.push_back (frame);
        else if (line.contains (" 823c"))
            ++noteOffs;
    }
    ASSERT_EQ (starts.size(), segments.size()) << transport.output;
    ASSERT_FALSE (noteOns.empty()) << transport.output;
    // The first step sounds in the cycle the key went down, at its frame.
    EXPECT_EQ (noteOns.front(), 0);
    // The key's release ends the last step: every note-on has its note-off.
    EXPECT_EQ (noteOffs, (int) noteOns.size()) << transport.output;

    // A tempo, a stop or a locate asked for in one cycle is heard within a few.
    constexpr int64_t settled = 8 * 512;
    // The note-ons from the first segment's settled start to the last one's end.
    const auto notesIn = [&] (size_t first, size_t last)
    {
        const auto from = first == 0 ? 0 : starts[first] + settled;
        const auto to = last + 1 < starts.size() ? starts[last + 1] : end;
        std::vector<int64_t> within;
        std::copy_if (noteOns.begin(), noteOns.end(), std::back_inserter (within), [&] (auto at) { return at >= from && at < to; });
        return within;
    };
    for (size_t i = 0; i < segments.size(); ++i)
    {
        SCOPED_TRACE ("segment " + std::to_string (i) + " at " + juce::String (segments[i].bpm).toStdString()
                      + (segments[i].rolling ? " bpm, rolling" : " bpm, stopped"));
        const auto notes = notesIn (i, i);
        ASSERT_GE (notes.size(), 2u) << transport.output;
        EXPECT_GE (notes.back() - notes.front(), 8 * 44100) << transport.output;
        EXPECT_TRUE (test::beatsOnTheGrid (notes, 0, segments[i].bpm)) << transport.output;

        if (i > 0)
        {
            const auto before = std::find (noteOns.begin(), noteOns.end(), notes.front()) - 1;
            const auto beatBefore = 44100.0 * 60.0 / segments[i - 1].bpm, beat = 44100.0 * 60.0 / segments[i].bpm;
            EXPECT_GE ((double) (notes.front() - *before), std::min (beatBefore, beat) - 1.0) << transport.output;
            EXPECT_LE ((double) (notes.front() - *before), std::max (beatBefore, beat) + 1.0) << transport.output;
        }
    }

    // Stopping the transport leaves the tempo as it was: the beats go on
    // across the stop as if nothing happened.
    EXPECT_TRUE (test::beatsOnTheGrid (notesIn (1, 2), 0, 97.3)) << transport.output;

    const auto outcome = jalv.wait();
    EXPECT_EQ (outcome.signal, 0) << outcome.errors;
    EXPECT_FALSE (outcome.errors.contains ("ERROR")) << outcome.errors;
}

// Ardour, headless through its Lua session tool on a JACK server of the
// test's own: the plug-in, with a preset's state, on a MIDI track that
// monitors its input. A key held for 10 s plays the pattern once a beat on the
// session's tempo, rolling at 60 bpm and stopped at 97.3.
TEST_F (LV2Plugin, PlaysOnAnArdourMidiTrackAtTheSessionsTempoRollingAndStopped)
{
    if (! juce::File ("/usr/bin/ardour7-lua").existsAsFile())
        GTEST_SKIP() << "needs ardour7-lua (Debian's ardour)";
   #if defined(__SANITIZE_ADDRESS__)
    // Not yet: with the sanitizer run-time preloaded, the session never gets ready here.
    GTEST_SKIP() << "Ardour with the sanitizer run-time preloaded";
   #endif

    const auto state = makeProjectState ("lv2-ardour", patternScript);
    const auto bundles = test::freshTestFolder ("lv2-ardour-presets");
    const auto bundle = bundles.getChildFile ("Check.preset.lv2");
    ASSERT_TRUE (bundle.createDirectory());
    bundle.getChildFile ("manifest.ttl")
        .replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                          "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                          "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                          "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                          "<urn:korvane:test:check> a pset:Preset ;\n"
                          "    lv2:appliesTo <" KORVANE_LV2_URI "> ;\n"
                          "    rdfs:label \"Check\" ;\n"
                          "    state:state [ <" KORVANE_LV2_URI ":StateString> \"" + state.loadFileAsString().trim() + "\" ] .\n");
    const auto script = juce::File (KORVANE_TEST_FIXTURES).getSiblingFile ("lv2").getChildFile ("ardour/korvane-ardour-session.lua");

    struct Case
    {
        double bpm;
        bool rolling;
    };
    for (const auto& c : { Case { 60.0, true }, Case { 97.3, false } })
    {
        SCOPED_TRACE (juce::String (c.bpm).toStdString() + (c.rolling ? " bpm, rolling" : " bpm, stopped"));
        test::JackServer jack ("lv2-ardour", { "--sync", "--timeout", "60000" });
        ASSERT_TRUE (jack.running);

        const auto folder = test::freshTestFolder ("lv2-ardour-session");
        const auto ready = folder.getChildFile ("ready"), done = folder.getChildFile ("done");
        auto environment = sanitizerEnvironment();
        environment.insert (environment.end(),
                            { std::string ("LV2_PATH=") + KORVANE_LV2_PATH + ":" + bundles.getFullPathName().toStdString() + ":/usr/lib/lv2",
                              "KORVANE_ARDOUR_CLIENT=korvane-ardour",
                              "KORVANE_ARDOUR_SESSION=" + folder.getChildFile ("session").getFullPathName().toStdString(),
                              "KORVANE_ARDOUR_URI=" KORVANE_LV2_URI, "KORVANE_ARDOUR_PRESET=Check",
                              "KORVANE_ARDOUR_BPM=" + juce::String (c.bpm).toStdString(),
                              std::string ("KORVANE_ARDOUR_ROLLING=") + (c.rolling ? "1" : "0"),
                              "KORVANE_ARDOUR_READY=" + ready.getFullPathName().toStdString(),
                              "KORVANE_ARDOUR_DONE=" + done.getFullPathName().toStdString() });
        ConsoleProgram ardour ({ "ardour7-lua", script.getFullPathName().toStdString() }, environment);
        ASSERT_TRUE (test::waitFor ([&] { return ready.existsAsFile() || ! ardour.isRunning(); }) && ready.existsAsFile())
            << ardour.output() << ardour.errors();

        const auto transport = runProgram ({ KORVANE_JACK_TRANSPORT, "--no-transport", "--to", "korvane-ardour:korvane/midi_in 1",
                                             "--from", "korvane-ardour:korvane/midi_out 1", "--segment",
                                             "10:" + juce::String (c.bpm).toStdString() + (c.rolling ? ":rolling" : ":stopped") },
                                           {}, 20 * test::generousMs);
        done.create();
        const auto outcome = ardour.wait();
        ASSERT_EQ (transport.exitCode, 0) << transport.errors << outcome.output << outcome.errors;
        EXPECT_TRUE (outcome.output.contains (c.rolling ? "rolling true, expected true" : "rolling false, expected false"))
            << outcome.output << outcome.errors;

        std::vector<int64_t> noteOns;
        int noteOffs = 0;
        for (const auto& line : juce::StringArray::fromLines (transport.output.trimEnd()))
        {
            if (line.endsWith (" 923c64"))
                noteOns.push_back (line.fromFirstOccurrenceOf ("@", false, false).getLargeIntValue());
            else if (line.contains (" 823c"))
                ++noteOffs;
        }
        ASSERT_GE (noteOns.size(), 2u) << transport.output << outcome.output << outcome.errors;
        EXPECT_GE (noteOns.back() - noteOns.front(), 8 * 44100) << transport.output;
        EXPECT_TRUE (test::beatsOnTheGrid (noteOns, 0, c.bpm)) << transport.output;
        EXPECT_EQ (noteOffs, (int) noteOns.size()) << transport.output;
    }
}

TEST_F (LV2Plugin, TheEditorOpensInsideJalvGtkAndClosesWithoutACrash)
{
   #if defined(__SANITIZE_ADDRESS__)
    // Not yet: with the sanitizer run-time preloaded, jalv.gtk3 shows no editor here.
    GTEST_SKIP() << "jalv.gtk3 with the sanitizer run-time preloaded";
   #endif
    test::JackServer jack ("lv2-ui");
    ASSERT_TRUE (jack.running);

    auto jalv = startJalvGtk();
    const auto editor = waitForEditor();
    ASSERT_TRUE (editor.has_value()) << jalvOutput();

    // The empty editor as painted: toolbar, document area and status bar.
    std::function<juce::uint32 (int, int)> pixel;
    ASSERT_TRUE (test::waitFor ([&]
    {
        pixel = desktop.capture (*editor);
        return pixel (600, 5) == 0xff2d2d2du;
    })) << jalvOutput();
    EXPECT_EQ (pixel (600, 49), 0xff252525u);
    EXPECT_EQ (pixel (300, 200), 0xff1e1e1eu);
    EXPECT_EQ (pixel (600, 720 - 12), 0xff2d2d2du);
    EXPECT_EQ (pixel (600, 720 - 25), 0xff252525u);

    // It stays up.
    juce::Thread::sleep (1000);
    ASSERT_TRUE (jalv->isRunning()) << jalvOutput();

    expectCleanClose (*jalv);
}

TEST_F (LV2Plugin, KeysTypedIntoTheScriptEditorInsideJalvGtkChangeTheScript)
{
   #if defined(__SANITIZE_ADDRESS__)
    // Not yet: with the sanitizer run-time preloaded, jalv.gtk3 shows no editor here.
    GTEST_SKIP() << "jalv.gtk3 with the sanitizer run-time preloaded";
   #endif
    test::JackServer jack ("lv2-typing");
    ASSERT_TRUE (jack.running);

    // A host state whose editor shows the main script; jalv restores it from Turtle.
    const auto state = makeProjectState ("lv2-typing", "// typed\n", std::nullopt, true);
    const auto turtle = makeTurtleState (state);

    auto jalv = startJalvGtk (turtle);
    auto editor = waitForEditor();
    ASSERT_TRUE (editor.has_value()) << jalvOutput();

    // The page has painted the script's text: light glyphs on the page's
    // dark background, where the helper's plug shows light grey before. The
    // editor's window is looked up each time, in case the host gave it another.
    const juce::Rectangle<int> firstLines (0, 80, 400, 40);
    std::map<juce::uint32, int> colours;
    ASSERT_TRUE (test::waitFor ([&]
    {
        if (auto now = findEditor())
            editor = now;
        const auto pixel = desktop.capture (*editor);
        colours.clear();
        int light = 0;
        for (int y = firstLines.getY(); y < firstLines.getBottom(); ++y)
            for (int x = firstLines.getX(); x < firstLines.getRight(); ++x)
            {
                ++colours[pixel (x, y)];
                light += juce::Colour (pixel (x, y)).getBrightness() > 0.4f ? 1 : 0;
            }
        return colours[0xff1e1e1eu] > firstLines.getWidth() * firstLines.getHeight() / 2 && light > 20;
    })) << [&]
    {
        std::vector<std::pair<int, juce::uint32>> counts;
        for (const auto& [colour, count] : colours)
            counts.emplace_back (count, colour);
        std::sort (counts.rbegin(), counts.rend());
        juce::String text ("the page never showed the script; where its first lines go, the editor shows");
        for (size_t i = 0; i < std::min<size_t> (counts.size(), 4); ++i)
            text << " " << juce::String::toHexString ((int) counts[i].second) << " x " << counts[i].first;
        return text << "\n" << webViewProcesses() << "\n" << jalvOutput();
    }();

    // A click gives the view the keyboard focus; the view takes keys a moment
    // later, and Ctrl+S goes to the program at once while the text reaches it
    // only through the page. Clicking, select all, typing and saving give the
    // same file however often they are repeated, so they are, until the file
    // holds the typed text.
    test::FakeInput input;
    ASSERT_TRUE (test::waitFor ([&]
    {
        if (auto now = findEditor())
            editor = now;
        input.click (jalvWindow->bounds.getPosition() + editor->bounds.getPosition() + juce::Point<int> (300, 250));
        input.press ('a', { test::FakeInput::control });
        input.type ("let a");
        input.press ('s', { test::FakeInput::control });
        return test::waitFor ([&] { return mainScript.loadFileAsString() == "let a"; }, 3000);
    })) << mainScript.loadFileAsString() << "\n" << webViewProcesses() << "\n" << jalvOutput();

    expectCleanClose (*jalv);
}

// A host applying presets while the editor is open, as jalv.gtk3's Presets
// menu does: the editor shows each preset's project, its name in the toolbar;
// and switching fast, which closes editors while their page still loads, puts
// no WebKit error on the host's terminal.
TEST_F (LV2Plugin, PresetsAppliedInJalvGtkShowTheirProjectsInTheEditor)
{
   #if defined(__SANITIZE_ADDRESS__)
    // Not yet: with the sanitizer run-time preloaded, jalv.gtk3 shows no editor here.
    GTEST_SKIP() << "jalv.gtk3 with the sanitizer run-time preloaded";
   #endif
    test::JackServer jack ("lv2-presets");
    ASSERT_TRUE (jack.running);

    // Two presets in a bundle folder of their own, each a project whose editor
    // shows its main script; jalv lists them by their labels.
    struct Preset
    {
        juce::String label, project;
    };
    const Preset presets[] = { { "Short", "Short" }, { "Longer", "A much longer name" } };
    const auto bundles = test::freshTestFolder ("lv2-preset-bundles");
    for (const auto& preset : presets)
    {
        const auto state = makeProjectState ("lv2-preset-" + preset.label, "// " + preset.label.toStdString() + "\n", std::nullopt, true,
                                             preset.project);
        const auto bundle = bundles.getChildFile (preset.label + ".preset.lv2");
        bundle.createDirectory();
        bundle.getChildFile ("manifest.ttl")
            .replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                              "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                              "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                              "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                              "<urn:korvane:test:" + preset.label + "> a pset:Preset ;\n"
                              "    lv2:appliesTo <" KORVANE_LV2_URI "> ;\n"
                              "    rdfs:label \"" + preset.label + "\" ;\n"
                              "    state:state [ <" KORVANE_LV2_URI ":StateString> \"" + state.loadFileAsString().trim() + "\" ] .\n");
    }
    lv2PathExtra = bundles.getFullPathName();

    auto jalv = startJalvGtk();
    const auto editor = waitForEditor();
    ASSERT_TRUE (editor.has_value()) << jalvOutput();

    // The toolbar's name is white on grey, centred: the width of its glyphs
    // against the width the label's font gives the name.
    const auto nameWidth = [&]
    {
        const auto pixel = desktop.capture (*editor);
        int left = -1, right = -1;
        for (int x = 150; x < 1030; ++x)
            for (int y = 10; y < 40; ++y)
                if (juce::Colour (pixel (x, y)).getBrightness() > 0.6f)
                {
                    left = left < 0 ? x : left;
                    right = x;
                }
        return left < 0 ? 0 : right - left + 1;
    };
    const auto widthOf = [] (const juce::String& name) { return DarkLookAndFeel::Font::robotoMonoRegular (19.0f).getStringWidthFloat (name); };
    const auto shows = [&] (const juce::String& name) { return std::abs ((float) nameWidth() - widthOf (name)) <= 6.0f; };

    // jalv's menu bar holds "File" and then "Presets", and draws a blue line
    // under the name of the menu that is open. From the File menu, Right opens
    // Presets at its first entry, and Up wraps round to the presets at its
    // end: once to the last, twice to the one before (in jalv's order). Each
    // key waits for the menu it goes to, which a loaded host is slow to open.
    test::FakeInput input;
    const auto menuOpen = [&] (int fromX, int toX)
    {
        return test::waitFor ([&]
        {
            const auto pixel = desktop.capture (*jalvWindow);
            int blue = 0;
            for (int x = fromX; x < toX; ++x)
                blue += (pixel (x, 23) & 0xffffffu) == 0x3584e4u ? 1 : 0;
            return blue == toX - fromX;
        }, 3000);
    };
    const auto choose = [&] (int ups)
    {
        input.click (jalvWindow->bounds.getPosition() + juce::Point<int> (15, 10));
        if (! menuOpen (5, 30))
            return;
        input.press (test::FakeInput::right);
        if (! menuOpen (50, 90))
            return;
        for (int i = 0; i < ups; ++i)
            input.press (test::FakeInput::up);
        input.press (test::FakeInput::enter);
    };
    // Which preset's project the toolbar names: 0, 1, or -1 for neither.
    const auto shownPreset = [&] { return shows (presets[0].project) ? 0 : shows (presets[1].project) ? 1 : -1; };
    // A menu that did not open in time is chosen from again.
    const auto chooseUntil = [&] (int ups, const std::function<bool()>& shown)
    {
        return test::waitFor ([&]
        {
            choose (ups);
            return test::waitFor (shown, 5000);
        });
    };

    // Once painted, it names the untitled project the host started with.
    ASSERT_TRUE (test::waitFor ([&] { return shows ("Untitled"); })) << nameWidth() << " pixels for " << widthOf ("Untitled");

    // Each preset in turn, and back.
    ASSERT_TRUE (chooseUntil (1, [&] { return shownPreset() >= 0; })) << nameWidth() << "\n" << jalvOutput();
    const auto lastInMenu = shownPreset(), beforeLast = 1 - lastInMenu;
    ASSERT_TRUE (chooseUntil (2, [&] { return shownPreset() == beforeLast; })) << nameWidth() << "\n" << jalvOutput();
    ASSERT_TRUE (chooseUntil (1, [&] { return shownPreset() == lastInMenu; })) << nameWidth() << "\n" << jalvOutput();

    // Fast, as a user trying presets out: editors close while their page loads.
    for (int i = 0; i < 6; ++i)
    {
        choose (2 - i % 2);
        juce::Thread::sleep (150);
    }
    ASSERT_TRUE (chooseUntil (2, [&] { return shownPreset() == beforeLast; })) << nameWidth() << "\n" << jalvOutput();
    juce::Thread::sleep (2000);
    EXPECT_FALSE (jalvErr.loadFileAsString().contains ("WebKit encountered an internal error")) << jalvOutput();

    expectCleanClose (*jalv, "Korvane - " + presets[beforeLast].label);
}

// Fifty saves of the main script while jalv.gtk3 plays the plug-in: after each
// one the plug-in's console shows exactly the lines of that run, the error
// report with its file:line:col when the run failed, and goes on showing them.
// The console's text is read as a user copies it.
TEST_F (LV2Plugin, ItsConsoleShowsExactlyTheLinesOfTheLastRunAfterEachSave)
{
   #if defined(__SANITIZE_ADDRESS__)
    // Not yet: with the sanitizer run-time preloaded, jalv.gtk3 shows no editor here.
    GTEST_SKIP() << "jalv.gtk3 with the sanitizer run-time preloaded";
   #endif
    test::JackServer jack ("lv2-console");
    ASSERT_TRUE (jack.running);

    using test::savedScript;
    const auto state = makeProjectState ("lv2-console", savedScript (1).text.toStdString());
    const auto turtle = makeTurtleState (state);

    auto jalv = startJalvGtk (turtle);
    auto editor = waitForEditor();
    ASSERT_TRUE (editor.has_value()) << jalvOutput();

    test::FakeInput input;
    const auto consoleText = [&]
    {
        if (auto now = findEditor())
            editor = now;
        // Inside the console page, below its tab, at the editor's first size.
        const auto point = jalvWindow->bounds.getPosition() + editor->bounds.getPosition() + juce::Point<int> (400, 540);
        return test::withoutTimeStamps (desktop.copyTextAt (input, point));
    };

    juce::String shown;
    for (int save = 1; save <= 50; ++save)
    {
        SCOPED_TRACE (save);
        const auto [text, expected] = savedScript (save);
        if (save > 1)
            ASSERT_TRUE (mainScript.replaceWithText (text));

        ASSERT_TRUE (test::waitFor ([&] { return (shown = consoleText()) == expected; }))
            << "the console shows:\n" << shown << "\ninstead of:\n" << expected << jalvOutput();

        // What showed stays: nothing clears it afterwards.
        juce::Thread::sleep (300);
        ASSERT_EQ (consoleText(), expected);
    }

    expectCleanClose (*jalv);
}
