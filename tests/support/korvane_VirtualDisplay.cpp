#include "support/korvane_VirtualDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::test
{
VirtualDisplay::~VirtualDisplay()
{
    if (pid > 0)
    {
        kill (pid, SIGTERM);
        while (waitpid (pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

bool VirtualDisplay::start()
{
    int fds[2];
    if (pipe (fds) != 0)
        return false;

    // The server inherits only the write end and names it by its own number.
    fcntl (fds[0], F_SETFD, FD_CLOEXEC);
    const auto writeEnd = std::to_string (fds[1]);

    // Forked before any thread exists; the server ends with this program even
    // when the program is killed.
    pid = fork();
    if (pid == 0)
    {
        prctl (PR_SET_PDEATHSIG, SIGTERM);
        execlp ("Xvfb", "Xvfb", "-displayfd", writeEnd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", (char*) nullptr);
        _exit (127);
    }
    close (fds[1]);

    if (pid < 0)
    {
        pid = 0;
        close (fds[0]);
        return false;
    }

    // The server writes its display number once it takes connections.
    std::string number;
    for (;;)
    {
        pollfd p { fds[0], POLLIN, 0 };
        if (poll (&p, 1, 120000) <= 0)
            break;

        char c = 0;
        const auto got = read (fds[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n')
            break;
        number.push_back (c);
    }
    close (fds[0]);

    if (number.empty())
        return false;

    name = ":" + number;
    setenv ("DISPLAY", name.c_str(), 1);
    return true;
}
} // namespace korvane::test
