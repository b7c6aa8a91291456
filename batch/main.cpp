// SPDX-License-Identifier: MIT
#include "batch/BatchMain.h"
#include "batch/TournamentCommand.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Temporary output files to remove when a signal ends the run. Fixed storage: the
// handler may only touch memory that is never reallocated.
constexpr std::size_t MaxTemps = 4;
constexpr std::size_t MaxPath = 4096;
char g_tempPaths[MaxTemps][MaxPath];
volatile std::sig_atomic_t g_tempInUse[MaxTemps];

extern "C" void RemoveTempsAndDie(int sig)
{
    for (std::size_t i = 0; i < MaxTemps; ++i) {
        if (g_tempInUse[i])
            ::unlink(g_tempPaths[i]);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The first SIGINT, SIGTERM or SIGHUP during a run asks it to stop and keep what it
// finished; outside a run, or at the second signal, the process ends at once.
std::atomic<int> g_interrupted { 0 };
std::atomic<bool> g_graceful { false };
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
    "touched by the signal handler");

extern "C" void AskToStop(int sig)
{
    if (g_graceful.load() && g_interrupted.load() == 0) {
        g_interrupted.store(sig);
        return;
    }
    RemoveTempsAndDie(sig);
}

void RememberTemp(const std::string& path)
{
    if (path.size() >= MaxPath)
        return;
    for (std::size_t i = 0; i < MaxTemps; ++i) {
        if (!g_tempInUse[i]) {
            std::memcpy(g_tempPaths[i], path.c_str(), path.size() + 1);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_tempInUse[i] = 1;
            return;
        }
    }
}

void ForgetTemp(const std::string& path)
{
    for (std::size_t i = 0; i < MaxTemps; ++i) {
        if (g_tempInUse[i] && path == g_tempPaths[i])
            g_tempInUse[i] = 0;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A run (not merge) stops gracefully from the start, so that a signal that comes
    // while it sets up is answered like one that comes while it plays.
    g_graceful.store(
        argc < 2 || (std::string_view(argv[1]) != "merge" && !velmora::batch::IsTournamentMerge(argc, argv)));
    for (int sig : { SIGINT, SIGTERM, SIGHUP })
        std::signal(sig, AskToStop);
    // Past a file size limit (ulimit -f) a write should fail like on a full disk, so
    // that the temporary file is removed, rather than end the process. A reader of
    // standard output that goes away (`| head`) makes a write fail the same way, and
    // the run ends quietly.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    velmora::batch::Environment env;
    env.progressToTerminal = ::isatty(STDERR_FILENO) == 1;
    env.cores = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    env.tempCreated = RememberTemp;
    env.tempGone = ForgetTemp;
    env.interrupted = &g_interrupted;
    env.graceful = &g_graceful;
    return velmora::batch::BatchMain(
        std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, env);
}
