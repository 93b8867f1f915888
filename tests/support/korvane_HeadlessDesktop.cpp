#include "support/korvane_HeadlessDesktop.h"
#include "support/korvane_VirtualDisplay.h"

#include <X11/Xutil.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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

Process::Process (const juce::StringArray& args, bool quiet, const juce::File& output, const juce::File& errors,
                  const juce::StringArray& environment)
{
    // Everything the child needs is made before fork, which leaves it only
    // async-signal-safe calls.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back (const_cast<char*> (arg.toRawUTF8()));
    argv.push_back (nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back (const_cast<char*> (entry.toRawUTF8()));
    for (auto** e = environ; *e != nullptr; ++e)
        envp.push_back (*e);
    envp.push_back (nullptr);
    const auto outPath = output.getFullPathName(), errPath = errors.getFullPathName();
    const char* outName = quiet ? "/dev/null" : (outPath.isNotEmpty() ? outPath.toRawUTF8() : nullptr);
    const char* errName = quiet ? "/dev/null" : (errPath.isNotEmpty() ? errPath.toRawUTF8() : nullptr);

    pid = fork();
    if (pid == 0)
    {
        const auto redirect = [] (const char* name, int fd)
        {
            if (name == nullptr)
                return;
            const int file = open (name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2 (file, fd);
        };
        redirect (outName, 1);
        redirect (errName, 2);
        execve (argv[0], argv.data(), envp.data());
        _exit (127);
    }
}

Process::~Process()
{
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
    if (waitpid (pid, &status, WNOHANG) == pid)
    {
        exitStatus = status;
        return false;
    }
    return true;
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

int Process::getTerminatingSignal() const
{
    return exitStatus.has_value() && WIFSIGNALED (*exitStatus) ? WTERMSIG (*exitStatus) : 0;
}

bool Process::dumpedCore() const
{
    return exitStatus.has_value() && WIFSIGNALED (*exitStatus) && WCOREDUMP (*exitStatus);
}

juce::String runAndRead (const juce::StringArray& args)
{
    juce::ChildProcess child;
    if (! child.start (args))
        return {};
    auto output = child.readAllProcessOutput();
    child.waitForProcessToFinish (generousMs);
    return output;
}

JackServer::JackServer (const juce::String& testName)
    : name ("korvane-" + testName + "-" + juce::String (getpid()))
{
    setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
    setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
    server = std::make_unique<Process> (juce::StringArray { "/usr/bin/jackd", "-n", name, "--no-realtime", "-d", "dummy",
                                                            "-r", "44100", "-p", "512" },
                                        true);
    running = waitFor ([this] { return server->isRunning() && ports().contains ("system:"); });
}

JackServer::~JackServer() { server->stop(); }

juce::String JackServer::ports() const { return runAndRead ({ "/usr/bin/jack_lsp" }); }

Desktop::Desktop()
{
    provideWindowManagerAtoms();
    // A window may go between listing it and asking about it.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    display = XOpenDisplay (nullptr);
}

Desktop::~Desktop()
{
    if (display != nullptr)
        XCloseDisplay (display);
}

namespace
{
std::vector<Window> childrenOf (Display* display, Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree (display, window, &root, &parent, &children, &count) != 0)
        result.assign (children, children + count);
    if (children != nullptr)
        XFree (children);
    return result;
}
} // namespace

std::optional<WindowInfo> Desktop::findWindow (const juce::String& title)
{
    for (auto child : childrenOf (display, DefaultRootWindow (display)))
    {
        // The framework writes the title as UTF-8 text, which XFetchName does not read.
        XTextProperty property {};
        XWindowAttributes attributes {};
        std::optional<WindowInfo> found;
        if (XGetWMName (display, child, &property) && property.value != nullptr)
        {
            const juce::String name (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (property.value)));
            if (name == title && XGetWindowAttributes (display, child, &attributes) && attributes.map_state == IsViewable)
                found = WindowInfo { child, { attributes.x, attributes.y, attributes.width, attributes.height } };
            XFree (property.value);
        }
        if (found)
            return found;
    }
    return std::nullopt;
}

std::optional<WindowInfo> Desktop::waitForWindow (const juce::String& title, juce::Point<int> minimumSize)
{
    std::optional<WindowInfo> found;
    waitFor ([&]
    {
        found = findWindow (title);
        return found && found->bounds.getWidth() >= minimumSize.x && found->bounds.getHeight() >= minimumSize.y;
    });
    return found;
}

std::optional<WindowInfo> Desktop::waitForWindowAt (const juce::String& title, juce::Rectangle<int> bounds)
{
    std::optional<WindowInfo> found;
    waitFor ([&]
    {
        found = findWindow (title);
        return found && found->bounds == bounds;
    });
    return found;
}

std::optional<WindowInfo> Desktop::findDescendant (Window parent, juce::Point<int> size)
{
    for (auto child : childrenOf (display, parent))
    {
        XWindowAttributes attributes {};
        if (! XGetWindowAttributes (display, child, &attributes) || attributes.map_state != IsViewable)
            continue;

        int x = 0, y = 0;
        Window ignored = 0;
        XTranslateCoordinates (display, child, parent, 0, 0, &x, &y, &ignored);
        if (attributes.width == size.x && attributes.height == size.y)
            return WindowInfo { child, { x, y, attributes.width, attributes.height } };

        if (auto found = findDescendant (child, size))
            return WindowInfo { found->id, found->bounds.translated (x, y) };
    }
    return std::nullopt;
}

void Desktop::requestClose (Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", 0);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", 0);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (display, window, False, NoEventMask, &event);
    XFlush (display);
}

std::function<juce::uint32 (int, int)> Desktop::capture (const WindowInfo& window)
{
    auto* image = XGetImage (display, window.id, 0, 0, (unsigned) window.bounds.getWidth(),
                             (unsigned) window.bounds.getHeight(), AllPlanes, ZPixmap);
    auto shared = std::shared_ptr<XImage> (image, [] (XImage* i) { if (i != nullptr) XDestroyImage (i); });
    return [shared] (int x, int y) -> juce::uint32
    {
        if (shared == nullptr || x < 0 || y < 0 || x >= shared->width || y >= shared->height)
            return 0;
        return 0xff000000u | (juce::uint32) (XGetPixel (shared.get(), x, y) & 0xffffff);
    };
}
} // namespace korvane::test
