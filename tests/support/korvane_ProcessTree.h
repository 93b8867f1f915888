#pragma once

// What a process and the processes it started cost, read from /proc: for the
// web view helper and the WebKit processes it runs. Header only, so that the
// benchmarks can use it without the test framework.

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::test
{
// Fields of /proc/PID/stat after the command name, which may hold spaces and
// parentheses; empty when the process is gone.
inline std::vector<std::string> statFields (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/stat");
    std::string line;
    if (! std::getline (in, line))
        return {};

    const auto close = line.rfind (')');
    if (close == std::string::npos)
        return {};

    std::istringstream rest (line.substr (close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back (field);
    return fields; // [0] is the state, [1] the parent, [11] and [12] user and system time
}

// Gone, or left as a zombie for whoever reaps orphans here.
inline bool processHasEnded (int pid)
{
    const auto fields = statFields (pid);
    return fields.empty() || fields[0] == "Z";
}

// The process and every living process below it.
inline std::vector<int> processTree (int root)
{
    std::vector<std::pair<int, int>> parents; // pid, parent
    if (auto* dir = opendir ("/proc"))
    {
        while (auto* entry = readdir (dir))
        {
            const int pid = std::atoi (entry->d_name);
            if (pid <= 0)
                continue;
            const auto fields = statFields (pid);
            if (fields.size() > 1 && fields[0] != "Z")
                parents.emplace_back (pid, std::atoi (fields[1].c_str()));
        }
        closedir (dir);
    }

    std::vector<int> tree { root };
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == tree[i])
                tree.push_back (pid);
    return tree;
}

struct MemoryUse
{
    int64_t residentKB = 0, proportionalKB = 0;
};

// Resident and proportional set sizes (PSS shares each shared page among the
// processes that map it); PSS is 0 where the kernel does not report it.
inline MemoryUse memoryOf (int pid)
{
    MemoryUse use;
    std::ifstream in ("/proc/" + std::to_string (pid) + "/smaps_rollup");
    for (std::string line; std::getline (in, line);)
    {
        if (line.rfind ("Rss:", 0) == 0)
            use.residentKB = std::atoll (line.c_str() + 4);
        else if (line.rfind ("Pss:", 0) == 0)
            use.proportionalKB = std::atoll (line.c_str() + 4);
    }

    if (use.residentKB == 0)
    {
        std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("VmRSS:", 0) == 0)
                use.residentKB = std::atoll (line.c_str() + 6);
    }
    return use;
}

// User and system time the process has used so far, in clock ticks.
inline int64_t cpuTicksOf (int pid)
{
    const auto fields = statFields (pid);
    return fields.size() > 12 ? std::stoll (fields[11]) + std::stoll (fields[12]) : 0;
}
} // namespace korvane::test
