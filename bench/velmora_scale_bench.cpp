// Prints what each stage of a large sweep costs, against the bare model divided by the
// cores, so that a stage whose cost grows faster than its units and rows stands out:
//   bare    the model loop alone over every unit, one thread (the reference);
//   play    the units played on all cores, records kept, no file;
//   rows    the same with the CSV written;
//   summary the summary file and table, from the records;
//   chart   the SVG chart, from the records;
//   start   what one task of 1,000 does before its first game;
//   split   the sweep as 4 tasks of velmora-batch, one after the other, each on all cores;
//   merge   velmora-batch merge of those 4 parts, in MB of parts read per second;
//   whole   one velmora-batch process writing CSV, summary and chart;
// with the peak memory of each velmora-batch process, and a check that the merged files
// equal the whole run's byte for byte.
// Arguments: the sweep's velmora-batch options [default: --population-grid 1 --evolve
// --replicates 2 --games 1000 --every 100]; files go to a temporary folder.
#include "report/Chart.h"
#include "batch/CommandLine.h"
#include "experiment/CsvFormat.h"
#include "experiment/Experiment.h"
#include "experiment/Replicate.h"
#include "experiment/Scheduler.h"
#include "report/Summary.h"
#include "bench/BareReplicate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::batch;
using namespace velmora::experiment;
using namespace velmora::report;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Cpu(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
        + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of this process, all threads, in seconds.
double CpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return Cpu(usage);
}

// The bare model over every unit, one after the other; returns the games played.
std::int64_t BareModel(const Experiment& e, const std::vector<Unit>& units)
{
    std::int64_t games = 0;
    for (const Unit& u : units) {
        const Condition& c = e.conditions[static_cast<std::size_t>(u.condition)];
        games += bench::PlayBareReplicate(c, ReplicateSeed(e.seed, ConditionText(c), u.replicate));
    }
    return games;
}

struct Child
{
    int status = -1;
    double seconds = 0;
    double cpu = 0;
    long maxRssKb = 0;
};

// Runs the program with `args` in folder `dir`, its standard output and error to files there.
Child Run(const std::string& program, const std::vector<std::string>& args, const fs::path& dir)
{
    std::fflush(stdout);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!std::freopen((dir / "stdout.txt").c_str(), "w", stdout)
            || !std::freopen((dir / "stderr.txt").c_str(), "w", stderr))
            _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    Child child;
    rusage usage {};
    int status = 0;
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        child.maxRssKb = usage.ru_maxrss;
        child.cpu = Cpu(usage);
    }
    child.seconds = Since(t0);
    return child;
}

std::string Contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        args = { "--population-grid", "1", "--evolve", "--replicates", "2", "--games", "1000", "--every",
            "100" };
    const ParseResult parsed = ParseArguments(args);
    if (parsed.outcome != ParseOutcome::Run || parsed.options.settings.taskCount > 0) {
        std::cerr << "velmora-scale-bench: "
                  << (parsed.error.empty() ? "options of a whole run only" : parsed.error) << "\n";
        return 2;
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string program = VELMORA_BATCH_PROGRAM;
    const fs::path dir = fs::temp_directory_path()
        / ("velmora-scale-bench-" + std::to_string(static_cast<long long>(getpid())));
    fs::create_directories(dir);

    const Experiment e = ExperimentOf(parsed.options.settings, parsed.conditions, VELMORA_VERSION);
    const std::vector<Unit> units = UnitsOf(parsed.options.settings, e.conditions.size());
    std::printf("%zu conditions, %zu units; %d cores\n", e.conditions.size(), units.size(), cores);

    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    const std::int64_t games = BareModel(e, units);
    const double bare = Since(t0);
    const double bareCpu = CpuSeconds() - c0;
    const double reference = bare / cores;
    std::printf(
        "bare    %8.2f s (processor %.2f s) for %lld games on 1 thread, %.1f ns/game; / %d cores = %.2f s\n",
        bare, bareCpu, static_cast<long long>(games), bare * 1e9 / static_cast<double>(games), cores,
        reference);
    std::printf(
        "stage       wall  x bare/cores   processor  x bare processor (the wall ratio on idle cores)\n");

    const auto stage = [&](const char* name, double seconds, double cpu, const std::string& extra = {}) {
        std::printf("%-7s %8.3f s  %6.3f        %8.3f s  %6.3f%s\n", name, seconds, seconds / reference, cpu,
            cpu / bareCpu, extra.c_str());
    };

    const bool one = e.conditions.size() == 1;
    std::vector<Aggregate> aggregates(e.conditions.size(), Aggregate(one));
    UnitCallbacks callbacks;
    callbacks.finished
        = [&](const Unit& u, UnitRecord&& r) { aggregates[static_cast<std::size_t>(u.condition)].add(r); };
    t0 = Clock::now();
    c0 = CpuSeconds();
    RunUnits(e, units, cores, callbacks);
    stage("play", Since(t0), CpuSeconds() - c0);

    {
        std::FILE* csv = std::fopen((dir / "rows.csv").c_str(), "wb");
        if (!csv)
            return 1;
        UnitCallbacks rows;
        rows.write = [&](std::string_view text) {
            return std::fwrite(text.data(), 1, text.size(), csv) == text.size();
        };
        rows.finished = [](const Unit&, UnitRecord&&) {};
        t0 = Clock::now();
        c0 = CpuSeconds();
        RunUnits(e, units, cores, rows);
        std::fclose(csv);
        stage("rows", Since(t0), CpuSeconds() - c0,
            "  (" + std::to_string(fs::file_size(dir / "rows.csv") / 1000000) + " MB of CSV)");
        fs::remove(dir / "rows.csv");
    }

    t0 = Clock::now();
    c0 = CpuSeconds();
    const std::string summary = SummaryCsv(e, aggregates) + SummaryText(e, aggregates, "summary.csv");
    stage("summary", Since(t0), CpuSeconds() - c0, "  (" + std::to_string(summary.size() / 1000) + " kB)");
    t0 = Clock::now();
    c0 = CpuSeconds();
    const std::string svg = SvgChart(e, aggregates);
    stage("chart", Since(t0), CpuSeconds() - c0, "  (" + std::to_string(svg.size() / 1000) + " kB of SVG)");

    {
        Settings task = parsed.options.settings;
        task.taskIndex = 7;
        task.taskCount = 1000;
        t0 = Clock::now();
        const Experiment te = ExperimentOf(task, VELMORA_VERSION);
        const std::vector<Unit> tu = UnitsOf(task, te.conditions.size());
        std::vector<std::int32_t> played;
        for (const Unit& u : tu) {
            if (played.empty() || played.back() != u.condition)
                played.push_back(u.condition);
        }
        const double seconds = Since(t0);
        std::printf(
            "start   %8.3f s  before the first game of task 7 of 1000 (%zu units)\n", seconds, tu.size());
    }

    std::vector<std::string> parts;
    double split = 0;
    double splitCpu = 0;
    long splitRss = 0;
    std::uintmax_t partBytes = 0;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> a = args;
        parts.push_back((dir / ("part-" + std::to_string(i) + ".csv")).string());
        a.insert(a.end(), { "--task-index", std::to_string(i), "--task-count", "4", "--csv", parts.back() });
        const Child c = Run(program, a, dir);
        if (c.status != 0) {
            std::cerr << "velmora-scale-bench: task " << i << " failed: " << Contents(dir / "stderr.txt");
            return 1;
        }
        split += c.seconds;
        splitCpu += c.cpu;
        splitRss = std::max(splitRss, c.maxRssKb);
        partBytes += fs::file_size(parts.back());
    }
    stage("split", split, splitCpu,
        "  (4 tasks, peak " + std::to_string(splitRss / 1024) + " MB each at most)");

    // The merged and the whole run's files under the same names in folders of their own:
    // the printed summary names the summary file.
    const std::vector<std::string> files
        = { "--csv", "sweep.csv", "--summary", "summary.csv", "--svg", "sweep.svg" };
    fs::create_directory(dir / "merged");
    fs::create_directory(dir / "whole");
    std::vector<std::string> merge = { "merge" };
    merge.insert(merge.end(), parts.begin(), parts.end());
    merge.insert(merge.end(), files.begin(), files.end());
    const Child m = Run(program, merge, dir / "merged");
    if (m.status != 0) {
        std::cerr << "velmora-scale-bench: merge failed: " << Contents(dir / "merged" / "stderr.txt");
        return 1;
    }
    std::printf("merge   %8.3f s  %.0f MB/s over %.1f MB of 4 parts (processor %.3f s), peak %ld MB\n",
        m.seconds, static_cast<double>(partBytes) / 1e6 / m.seconds, static_cast<double>(partBytes) / 1e6,
        m.cpu, m.maxRssKb / 1024);

    std::vector<std::string> whole = args;
    whole.insert(whole.end(), files.begin(), files.end());
    const Child w = Run(program, whole, dir / "whole");
    if (w.status != 0) {
        std::cerr << "velmora-scale-bench: the whole run failed: " << Contents(dir / "whole" / "stderr.txt");
        return 1;
    }
    stage("whole", w.seconds, w.cpu,
        "  (CSV, summary and chart; peak " + std::to_string(w.maxRssKb / 1024) + " MB; chart "
            + std::to_string(fs::file_size(dir / "whole" / "sweep.svg") / 1000) + " kB)");
    bool same = true;
    for (const char* f : { "sweep.csv", "summary.csv", "sweep.svg", "stdout.txt" })
        same = same && Contents(dir / "whole" / f) == Contents(dir / "merged" / f);
    std::printf("merged files and printed summary %s the whole run's\n", same ? "equal" : "DIFFER FROM");
    fs::remove_all(dir);
    return same ? 0 : 1;
}
