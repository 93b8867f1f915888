// What a script with many instruments costs before it plays: StartupSamplers/N
// runs a main script that adds N samplers without sounds, in a processor of
// its own, and measures from the start of the run to the end of the first
// block its unit graph plays (the time), and what the process took meanwhile:
//
//     units_resident_MB   resident memory the run and its units added
//     units_allocated_MB  heap memory they allocated (touched or not)
#include "core/korvane_PluginProcessor.h"
#include "korvane_RenderSession.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace korvane;

namespace
{
double residentMegabytes()
{
    long pages = 0, resident = 0;
    std::ifstream ("/proc/self/statm") >> pages >> resident;
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

double allocatedMegabytes()
{
    const auto info = mallinfo2();
    return (double) (info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}
} // namespace

static void StartupSamplers (benchmark::State& state)
{
    const auto count = (int) state.range (0);
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("korvane-startup", "");
    folder.createDirectory();
    const auto main = folder.getChildFile ("main.js");
    main.replaceWithText ("for (let i = 0; i < " + juce::String (count) + "; ++i)\n"
                          "    korvane.graph.add(new korvane.Sampler('s' + i));\n");

    double resident = 0.0, allocated = 0.0;
    for (auto _ : state)
    {
        PluginProcessor processor;
        RenderSession session (processor, {});

        // What earlier iterations freed goes back to the system, so that what
        // this one touches shows as new resident memory.
        malloc_trim (0);
        const auto residentBefore = residentMegabytes();
        const auto allocatedBefore = allocatedMegabytes();
        const auto start = std::chrono::steady_clock::now();

        if (! session.start (main))
        {
            state.SkipWithError ("the script did not run");
            break;
        }
        session.render (512);

        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime (elapsed);
        resident += residentMegabytes() - residentBefore;
        allocated += allocatedMegabytes() - allocatedBefore;
    }

    folder.deleteRecursively();
    if (state.iterations() > 0)
    {
        state.counters["units_resident_MB"] = resident / (double) state.iterations();
        state.counters["units_allocated_MB"] = allocated / (double) state.iterations();
    }
}
BENCHMARK (StartupSamplers)->Arg (1)->Arg (64)->Arg (512)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
