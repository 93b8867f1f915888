/*
 * Starts child processes, watches them by polling and ends them, and adds up the processor time of
 * a process tree. A Process forks in its constructor; isRunning reaps the child and keeps its raw
 * wait status, so the questions about signals need an earlier isRunning or waitForExit to have
 * seen the end. JackServer builds on this and reaches its server through an environment variable
 * that the whole program shares.
 */
#include "support/korvane_TestProcesses.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korvane::test
{
bool waitFor (const std::function<bool()>& condition, int limitMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (20);
    }
    return true;
}

Process::Process (const juce::StringArray& args, bool quiet, const juce::StringArray& environment, const juce::File& output,
                  const juce::File& errors)
{
    // Made before the fork: the child only calls what is safe after it.
    std::vector<std::string> strings;
    for (auto& arg : args)
        strings.push_back (arg.toStdString());
    // These pointers lead into strings, so that vector must be complete first: growing it could
    // move the text they point to.
    std::vector<char*> argv;
    for (auto& arg : strings)
        argv.push_back (arg.data());
    argv.push_back (nullptr);
    // The child's environment: this one, with the entries over it.
    std::vector<std::string> entries;
    for (auto& entry : environment)
        entries.push_back (entry.toStdString());
    const auto named = [&entries] (const char* variable)
    {
        // For HOME=/root the length is 5, so an entry HOME=/tmp replaces it while HOMEPAGE=x does
        // not.
        const auto length = std::strcspn (variable, "=") + 1; // the name and its '='
        for (auto& entry : entries)
            if (entry.compare (0, length, variable, length) == 0)
                return true;
        return false;
    };
    std::vector<char*> envp;
    for (auto** variable = environ; *variable != nullptr; ++variable)
        if (! named (*variable))
            envp.push_back (*variable);
    for (auto& entry : entries)
        envp.push_back (entry.data());
    envp.push_back (nullptr);
    const auto outputPath = output == juce::File() ? std::string ("/dev/null") : output.getFullPathName().toStdString();
    const auto errorsPath = errors.getFullPathName().toStdString();

    pid = fork();
    if (pid != 0)
        return;

    // The order matters: output and errors first share one sink, then a separate error file takes
    // over descriptor 2. With quiet off and no files given, the child writes where this program
    // does.
    if (quiet || output != juce::File())
    {
        const int sink = open (outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2 (sink, 1);
        dup2 (sink, 2);
    }
    if (! errorsPath.empty())
        dup2 (open (errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    execve (argv[0], argv.data(), envp.data());
    // Reached only when execve fails. exit would run this program's static destructors in the
    // child, and PrivateHome's removes the folder the parent still uses.
    _exit (127);
}

Process::~Process()
{
    // A pid of -1 from a failed fork must not reach kill, where it stands for every process that
    // may be signalled.
    if (! exitStatus.has_value() && pid > 0)
    {
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
    }
}

bool Process::isRunning()
{
    if (exitStatus.has_value())
        return false;
    int status = 0;
    // waitpid gives 0 while the child runs. Once it returns the pid, the child is reaped and the
    // system may reuse the number, so later calls go by the kept status.
    if (waitpid (pid, &status, WNOHANG) == pid)
    {
        exitStatus = status;
        return false;
    }
    return true;
}

int Process::getTerminatingSignal() const
{
    return exitStatus.has_value() && WIFSIGNALED (*exitStatus) ? WTERMSIG (*exitStatus) : 0;
}

bool Process::dumpedCore() const
{
    return exitStatus.has_value() && WIFSIGNALED (*exitStatus) && WCOREDUMP (*exitStatus);
}

int Process::waitForExit (int limitMs)
{
    if (! waitFor ([this] { return ! isRunning(); }, limitMs))
        return -1;
    return WIFEXITED (*exitStatus) ? WEXITSTATUS (*exitStatus) : -1;
}

void Process::stop()
{
    if (isRunning())
    {
        kill (pid, SIGTERM);
        waitForExit();
    }
}

juce::String runAndRead (const juce::StringArray& args)
{
    juce::ChildProcess child;
    if (! child.start (args))
        return {};
    // Read before waiting: a child that fills the pipe would block, and the wait would run to its
    // limit.
    auto output = child.readAllProcessOutput();
    child.waitForProcessToFinish (generousMs);
    return output;
}

JackServer::JackServer (const juce::String& purpose, const juce::StringArray& serverOptions)
    : name ("korvane-" + purpose + "-" + juce::String (getpid()))
{
    setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
    setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
    juce::StringArray args { "/usr/bin/jackd", "-n", name, "--no-realtime" };
    args.addArray (serverOptions);
    args.addArray ({ "-d", "dummy", "-r", "44100", "-p", "512" });
    server = std::make_unique<Process> (args, true);
    // A live process is not yet a server that answers, so this also waits until jack_lsp lists a
    // system port.
    running = waitFor ([this] { return server->isRunning() && ports().contains ("system:"); });
}

JackServer::~JackServer()
{
    server->stop();

    // A client that ended without closing leaves its semaphore behind, named
    // after this server; nobody else can use a name with our process id in it.
    for (const auto& file : juce::File ("/dev/shm").findChildFiles (juce::File::findFiles, false, "jack_sem.*_" + name + "_*"))
        file.deleteFile();
}

// jack_lsp gets no server name here and goes by JACK_DEFAULT_SERVER, so a later JackServer also
// changes what an earlier one lists.
juce::String JackServer::ports() const { return runAndRead ({ "/usr/bin/jack_lsp" }); }

double cpuSecondsOfProcessTree (pid_t root)
{
    struct Entry
    {
        pid_t parent;
        double seconds;
    };
    std::map<pid_t, Entry> entries;
    const double ticksPerSecond = (double) sysconf (_SC_CLK_TCK);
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
        // Past the parenthesis and a blank come the state and the parent; nine fields later stand
        // the four times in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
        std::istringstream fields (line.substr (close + 2));
        std::string state;
        long parent = 0, skipped = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
        fields >> state >> parent;
        for (int i = 0; i < 9; ++i)
            fields >> skipped;
        fields >> utime >> stime >> cutime >> cstime;
        entries[pid] = { (pid_t) parent, (double) (utime + stime + cutime + cstime) / ticksPerSecond };
    }

    double total = 0.0;
    for (const auto& [pid, entry] : entries)
    {
        // Climbs from each process towards root: with 300 a child of 200 and 200 a child of 100,
        // root 100 counts all three. A chain that reaches process 1 or a missing parent adds
        // nothing.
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
} // namespace korvane::test
