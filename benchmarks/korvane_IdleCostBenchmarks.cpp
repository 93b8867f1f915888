// What the application costs while it waits: build/bin/Korvane with a project
// open and nothing playing, on a virtual display of its own and a JACK dummy
// server of its own, measured from /proc over ten seconds.
#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
bool waitFor (const std::function<bool()>& condition, int limitMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (50);
    }
    return true;
}

// A child process of ours, stopped by its id when it goes.
class Child
{
public:
    // environment: "NAME=value" entries added to ours. outputFd, when not -1,
    // becomes the child's descriptor 3 (for Xvfb's -displayfd).
    Child (const juce::StringArray& args, const juce::StringArray& environment = {}, int outputFd = -1)
    {
        pid = fork();
        if (pid != 0)
            return;

        const int devNull = open ("/dev/null", O_WRONLY);
        dup2 (devNull, 1);
        dup2 (devNull, 2);
        if (outputFd != -1)
            dup2 (outputFd, 3);
        for (auto& entry : environment)
            putenv (strdup (entry.toRawUTF8()));
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back (const_cast<char*> (arg.toRawUTF8()));
        argv.push_back (nullptr);
        execv (argv[0], argv.data());
        _exit (127);
    }

    ~Child()
    {
        if (pid <= 0 || ended)
            return;
        kill (pid, SIGTERM);
        if (! waitFor ([this] { return waitpid (pid, nullptr, WNOHANG) == pid; }, 20000))
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }

    bool isRunning()
    {
        if (! ended && waitpid (pid, nullptr, WNOHANG) == pid)
            ended = true;
        return ! ended;
    }

    pid_t pid = -1;
    bool ended = false;
};

// Processor time in seconds of a process and all of its living descendants,
// including the children it has already waited for.
double cpuSecondsOfTree (pid_t root)
{
    struct Entry
    {
        pid_t parent;
        double seconds;
    };
    std::map<pid_t, Entry> entries;
    const double ticks = (double) sysconf (_SC_CLK_TCK);
    for (const auto& dir : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto pid = (pid_t) dir.getFileName().getIntValue();
        if (pid <= 0)
            continue;
        std::ifstream in (dir.getChildFile ("stat").getFullPathName().toStdString());
        std::string line;
        if (! std::getline (in, line))
            continue;
        // The command name is in parentheses and may hold blanks.
        const auto close = line.rfind (')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields (line.substr (close + 2));
        std::string state;
        long parent = 0, skip = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
        fields >> state >> parent;
        for (int i = 0; i < 9; ++i)
            fields >> skip;
        fields >> utime >> stime >> cutime >> cstime;
        entries[pid] = { (pid_t) parent, (double) (utime + stime + cutime + cstime) / ticks };
    }

    double total = 0.0;
    for (const auto& [pid, entry] : entries)
    {
        for (auto p = pid; p > 1;)
        {
            if (p == root)
            {
                total += entry.seconds;
                break;
            }
            const auto found = entries.find (p);
            if (found == entries.end())
                break;
            p = found->second.parent;
        }
    }
    return total;
}

bool hasWindowTitled (const juce::String& displayName, const juce::String& title)
{
    auto* display = XOpenDisplay (displayName.toRawUTF8());
    if (display == nullptr)
        return false;
    Window root = DefaultRootWindow (display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool found = false;
    if (XQueryTree (display, root, &root, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count && ! found; ++i)
        {
            XTextProperty property {};
            XWindowAttributes attributes {};
            if (XGetWMName (display, children[i], &property) && property.value != nullptr)
            {
                found = juce::String (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (property.value))) == title
                        && XGetWindowAttributes (display, children[i], &attributes) && attributes.map_state == IsViewable;
                XFree (property.value);
            }
        }
        if (children != nullptr)
            XFree (children);
    }
    XCloseDisplay (display);
    return found;
}

// The atoms a window manager would make, which the framework looks up without
// making them; kept on a connection that stays open while the program runs.
Display* provideWindowManagerAtoms (const juce::String& displayName)
{
    auto* display = XOpenDisplay (displayName.toRawUTF8());
    if (display != nullptr)
        for (auto* name : { "KWM_WIN_DECORATION", "WM_CHANGE_STATE", "WM_DELETE_WINDOW", "WM_PROTOCOLS", "WM_STATE", "WM_TAKE_FOCUS",
                            "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS", "_NET_WM_ALLOWED_ACTIONS",
                            "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_HIDDEN",
                            "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_COMBO",
                            "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WORKAREA", "_WIN_HINTS" })
            XInternAtom (display, name, 0);
    return display;
}

juce::String jackPorts (const juce::String& server)
{
    juce::ChildProcess lsp;
    setenv ("JACK_DEFAULT_SERVER", server.toRawUTF8(), 1);
    if (! lsp.start ("/usr/bin/jack_lsp"))
        return {};
    return lsp.readAllProcessOutput();
}

// A project whose main script builds a sampler with a sound, and no note comes.
juce::File writeProject (const juce::File& folder)
{
    const auto sound = folder.getChildFile ("tone.wav");
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (sound.createOutputStream().release(), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> block (1, 44100);
        for (int i = 0; i < 44100; ++i)
            block.setSample (0, i, 0.25f * (float) std::sin (i * 0.03));
        writer->writeFromAudioSampleBuffer (block, 0, 44100);
    }
    folder.getChildFile ("main.js").replaceWithText ("const s = new korvane.Sampler();\n"
                                                     "s.sounds = [new korvane.Sound('" + sound.getFullPathName() + "')];\n"
                                                     "korvane.graph.add(s);\n"
                                                     "korvane.graph.connect(korvane.graph.midiIn, s.midiIn);\n");
    const auto project = folder.getChildFile ("Idle.korvaneproj");
    project.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<project name=\"Idle\" id=\"IDLE01\" korvaneVersion=\"0.9.52\">\n"
                             "  <maingroup name=\"Idle\" id=\"IDLGRP\">\n"
                             "    <file id=\"IDLMJS\" name=\"main.js\" path=\"main.js\" main=\"1\"/>\n"
                             "    <file id=\"IDLWAV\" name=\"tone.wav\" path=\"tone.wav\"/>\n"
                             "  </maingroup>\n</project>\n");
    return project;
}
} // namespace

// Percent of one core that the program (with its helper processes) uses over
// ten seconds, once it has settled with the project open; the virtual display's
// own cost, which the program's painting causes, beside it. The goal is below 5.
static void IdleCostApplication (benchmark::State& state)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("korvane-idle", "");
    root.getChildFile ("home/.config").createDirectory();
    root.getChildFile ("home/.cache").createDirectory();
    root.getChildFile ("home/.local/share").createDirectory();
    root.getChildFile ("project").createDirectory();
    const auto project = writeProject (root.getChildFile ("project"));
    const auto home = root.getChildFile ("home").getFullPathName();

    int pipeFds[2] = { -1, -1 };
    if (pipe (pipeFds) != 0)
    {
        state.SkipWithError ("no pipe");
        return;
    }
    std::optional<Child> display;
    display.emplace (juce::StringArray { "/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp" },
                     juce::StringArray(), pipeFds[1]);
    close (pipeFds[1]);
    std::string number;
    char c = 0;
    while (read (pipeFds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close (pipeFds[0]);
    if (number.empty())
    {
        state.SkipWithError ("Xvfb did not start");
        return;
    }
    const juce::String displayName (":" + number);
    auto* atoms = provideWindowManagerAtoms (displayName);

    const juce::String server ("korvane-idle-" + juce::String (getpid()));
    std::optional<Child> jack;
    jack.emplace (juce::StringArray { "/usr/bin/jackd", "-n", server, "--no-realtime", "-d", "dummy", "-r", "44100", "-p", "512" },
                  juce::StringArray { "JACK_NO_AUDIO_RESERVATION=1" });
    if (! waitFor ([&] { return jackPorts (server).contains ("system:"); }, 60000))
    {
        state.SkipWithError ("the JACK server did not start");
        return;
    }

    std::optional<Child> app;
    app.emplace (juce::StringArray { KORVANE_APP, project.getFullPathName() },
                 juce::StringArray { "DISPLAY=" + displayName, "JACK_DEFAULT_SERVER=" + server, "HOME=" + home,
                                     "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                                     "XDG_DATA_HOME=" + home + "/.local/share" });
    if (! waitFor ([&] { return hasWindowTitled (displayName, "Korvane") && jackPorts (server).contains ("out_1"); }, 120000))
    {
        state.SkipWithError ("the program did not show its window");
        return;
    }
    // Starting, the first script run and loading the sound are over well within this.
    juce::Thread::sleep (15000);

    for (auto _ : state)
    {
        const auto wallStart = juce::Time::getMillisecondCounterHiRes();
        const auto appStart = cpuSecondsOfTree (app->pid);
        const auto displayStart = cpuSecondsOfTree (display->pid);
        juce::Thread::sleep (10000);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
        state.counters["percentOfOneCore"] = 100.0 * (cpuSecondsOfTree (app->pid) - appStart) / seconds;
        state.counters["displayPercentOfOneCore"] = 100.0 * (cpuSecondsOfTree (display->pid) - displayStart) / seconds;
        state.SetIterationTime (seconds);
    }
    if (! app->isRunning())
        state.SkipWithError ("the program ended while it was measured");

    app.reset();
    jack.reset();
    if (atoms != nullptr)
        XCloseDisplay (atoms);
    display.reset();
    root.deleteRecursively();
}
BENCHMARK (IdleCostApplication)->Name ("IdleCost/Application")->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);
