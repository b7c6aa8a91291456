// SPDX-License-Identifier: MIT
// Prints how close a sweep with velmora-batch comes to the bare model divided by the
// cores: (a) the bare model loop (seed, population, then PlayGame and, with Evolve,
// Evolve at each multiple of 100; nothing else) over every replicate of the sweep, one
// after the other on one thread; (b) the same sweep with velmora-batch, CSV, summary
// file and chart included, on all cores; and the ratio of (b) to (a) / cores.
// Arguments: the sweep's velmora-batch options [default: --population-grid 5
// --replicates 20 --games 10000]; the output files go to a temporary folder.
#include "batch/BatchMain.h"
#include "batch/CommandLine.h"
#include "bench/BareReplicate.h"
#include "experiment/Experiment.h"
#include "experiment/Scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include <sys/resource.h>

using namespace velmora;
using namespace velmora::batch;
using namespace velmora::experiment;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Processor time of the whole process, all threads, in seconds.
double CpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The bare model over every unit; returns the games played, to keep the work alive.
std::int64_t BareModel(const Settings& options)
{
    std::int64_t games = 0;
    for (const Condition& c : ConditionsOf(options)) {
        const std::string text = ConditionText(c);
        for (std::int32_t r = 0; r < options.replicates; ++r)
            games += bench::PlayBareReplicate(c, ReplicateSeed(options.seed, text, r));
    }
    return games;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        args = { "--population-grid", "5", "--replicates", "20", "--games", "10000" };
    const ParseResult parsed = ParseArguments(args);
    if (parsed.outcome != ParseOutcome::Run) {
        std::cerr << "velmora-batch-bench: "
                  << (parsed.error.empty() ? "options of a run only" : parsed.error) << "\n";
        return 2;
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // The threads (b) plays on: --threads when given, else one per core, fewer for a
    // short sweep, as velmora-batch chooses.
    const int threads = parsed.options.settings.threads > 0
        ? parsed.options.settings.threads
        : ThreadsWorthStarting(ExperimentOf(parsed.options.settings, parsed.conditions, ""),
            PlanUnits(parsed.options.settings, parsed.conditions.size()), cores);

    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    const std::int64_t games = BareModel(parsed.options.settings);
    const double bare = Seconds(Clock::now() - t0);
    const double bareCpu = CpuSeconds() - c0;

    const std::filesystem::path dir = std::filesystem::temp_directory_path()
        / ("velmora-batch-bench-"
            + std::to_string(static_cast<long long>(Clock::now().time_since_epoch().count())));
    std::filesystem::create_directory(dir);
    std::vector<std::string> run = args;
    for (const char* file : { "--csv", "--summary", "--svg" })
        run.insert(run.end(), { file, (dir / (std::string(file + 2) + ".out")).string() });
    std::ostringstream out;
    std::ostringstream err;
    Environment env;
    env.cores = cores;
    const auto t1 = Clock::now();
    const double c1 = CpuSeconds();
    const int status = BatchMain(run, out, err, env);
    const double sweep = Seconds(Clock::now() - t1);
    const double sweepCpu = CpuSeconds() - c1;
    const auto csvBytes = std::filesystem::file_size(dir / "csv.out");
    std::filesystem::remove_all(dir);
    if (status != 0) {
        std::cerr << err.str();
        return status;
    }

    std::printf("(a) bare model, 1 thread:       %.2f s (processor %.2f s) for %lld games, %.1f ns/game\n",
        bare, bareCpu, static_cast<long long>(games), bare * 1e9 / static_cast<double>(games));
    std::printf("(b) velmora-batch, %d thread%s:   %.2f s (processor %.2f s), %.1f MB of CSV\n", threads,
        threads == 1 ? "" : "s", sweep,
        sweepCpu, static_cast<double>(csvBytes) / 1e6);
    std::printf("wall ratio (b) / ((a) / %d thread%s): %.2f\n", threads, threads == 1 ? "" : "s",
        sweep / (bare / threads));
    std::printf("processor ratio (b) / (a):       %.2f (the wall ratio on idle cores)\n", sweepCpu / bareCpu);
    return 0;
}
