// SPDX-License-Identifier: MIT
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
//
// velmora-scale-bench --scaling [--repeat N] [--grid-only]: how the program scales with
// its threads. The full grid (--population-grid 1 --evolve --games 2000 --replicates 2
// --every 1000 --seed 5, with its CSV, summary and chart) and the atlas command of
// docs/atlas.md, each run by the program's own code (BatchMain) in a process of its own
// at 1, 2, 4, 8 and all threads: wall, user and system time, the parallel efficiency
// T1 / (n Tn), the same of play alone (until the last game), the scheduler's own counts
// of hand-offs, waits and wakes per 1,000 units, and the share of the wall time after
// the last game (the reports: the serial fraction) and the peak memory; then
// velmora-batch merge of the atlas's CSV at each thread count, in MB/s and peak memory. With
// --repeat, the median of N runs of each; with -- and velmora-batch's options of a run
// (without --threads), that run in place of both.
#include "batch/BatchMain.h"
#include "batch/CommandLine.h"
#include "batch/Environment.h"
#include "bench/BareReplicate.h"
#include "experiment/CsvFormat.h"
#include "experiment/Experiment.h"
#include "experiment/Replicate.h"
#include "experiment/Scheduler.h"
#include "report/Chart.h"
#include "report/Summary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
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
std::int64_t BareModel(const Experiment& e, const UnitPlan& units)
{
    std::int64_t games = 0;
    for (const Unit u : units) {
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

// What every stage measures against: the experiment, the program, a scratch folder,
// and the bare model's time divided by the cores.
struct Bench
{
    std::vector<std::string> args;
    Experiment e;
    UnitPlan units;
    int cores = 1;
    std::string program;
    fs::path dir;
    double reference = 0; // the bare model's wall time / cores
    double bareCpu = 0;

    void stage(const char* name, double seconds, double cpu, const std::string& extra = {}) const
    {
        std::printf("%-7s %8.3f s  %6.3f        %8.3f s  %6.3f%s\n", name, seconds, seconds / reference, cpu,
            cpu / bareCpu, extra.c_str());
    }
};

// The bare model on one thread: the reference of every stage.
void MeasureBare(Bench& b)
{
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    const std::int64_t games = BareModel(b.e, b.units);
    const double bare = Since(t0);
    b.bareCpu = CpuSeconds() - c0;
    b.reference = bare / b.cores;
    std::printf(
        "bare    %8.2f s (processor %.2f s) for %lld games on 1 thread, %.1f ns/game; / %d cores = %.2f s\n",
        bare, b.bareCpu, static_cast<long long>(games), bare * 1e9 / static_cast<double>(games), b.cores,
        b.reference);
    std::printf(
        "stage       wall  x bare/cores   processor  x bare processor (the wall ratio on idle cores)\n");
}

// The units played on every core, their records kept.
std::vector<Aggregate> MeasurePlay(const Bench& b)
{
    std::vector<Aggregate> aggregates(b.e.conditions.size(), Aggregate(b.e.conditions.size() == 1));
    UnitCallbacks callbacks;
    callbacks.finished
        = [&](const Unit& u, UnitRecord&& r) { aggregates[static_cast<std::size_t>(u.condition)].add(r); };
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    RunUnits(b.e, b.units, b.cores, callbacks);
    b.stage("play", Since(t0), CpuSeconds() - c0);
    return aggregates;
}

// The units played again with their rows written to a file.
bool MeasureRows(const Bench& b)
{
    std::FILE* csv = std::fopen((b.dir / "rows.csv").c_str(), "wb");
    if (!csv)
        return false;
    UnitCallbacks rows;
    rows.write
        = [&](std::string_view text) { return std::fwrite(text.data(), 1, text.size(), csv) == text.size(); };
    rows.finished = [](const Unit&, UnitRecord&&) {};
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    RunUnits(b.e, b.units, b.cores, rows);
    std::fclose(csv);
    b.stage("rows", Since(t0), CpuSeconds() - c0,
        "  (" + std::to_string(fs::file_size(b.dir / "rows.csv") / 1000000) + " MB of CSV)");
    fs::remove(b.dir / "rows.csv");
    return true;
}

// The summary file and table, and the chart, from the records.
void MeasureReports(const Bench& b, const std::vector<Aggregate>& aggregates)
{
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    const std::string summary = SummaryCsv(b.e, aggregates) + SummaryText(b.e, aggregates, "summary.csv");
    b.stage("summary", Since(t0), CpuSeconds() - c0, "  (" + std::to_string(summary.size() / 1000) + " kB)");
    t0 = Clock::now();
    c0 = CpuSeconds();
    const std::string svg = SvgChart(b.e, aggregates);
    b.stage("chart", Since(t0), CpuSeconds() - c0, "  (" + std::to_string(svg.size() / 1000) + " kB of SVG)");
}

// What a task of a large array does before its first game.
void MeasureTaskStart(const Settings& settings)
{
    Settings task = settings;
    task.taskIndex = 7;
    task.taskCount = 1000;
    const auto t0 = Clock::now();
    const Experiment te = ExperimentOf(task, VELMORA_VERSION);
    const UnitPlan tu = PlanUnits(task, te.conditions.size());
    std::vector<std::int32_t> played;
    for (std::size_t c = 0; c < te.conditions.size(); ++c) {
        if (tu.unitsOf(static_cast<std::int32_t>(c)) > 0)
            played.push_back(static_cast<std::int32_t>(c));
    }
    const double seconds = Since(t0);
    std::printf("start   %8.3f s  before the first game of task 7 of 1000 (%zu units)\n", seconds, tu.size());
}

// Four tasks of the program, one after the other; their parts' names and total size.
bool MeasureSplit(const Bench& b, std::vector<std::string>& parts, std::uintmax_t& partBytes)
{
    double split = 0;
    double splitCpu = 0;
    long splitRss = 0;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> a = b.args;
        parts.push_back((b.dir / ("part-" + std::to_string(i) + ".csv")).string());
        a.insert(a.end(), { "--task-index", std::to_string(i), "--task-count", "4", "--csv", parts.back() });
        const Child c = Run(b.program, a, b.dir);
        if (c.status != 0) {
            std::cerr << "velmora-scale-bench: task " << i << " failed: " << Contents(b.dir / "stderr.txt");
            return false;
        }
        split += c.seconds;
        splitCpu += c.cpu;
        splitRss = std::max(splitRss, c.maxRssKb);
        partBytes += fs::file_size(parts.back());
    }
    b.stage("split", split, splitCpu,
        "  (4 tasks, peak " + std::to_string(splitRss / 1024) + " MB each at most)");
    return true;
}

// The merged and the whole run's files under the same names in folders of their own:
// the printed summary names the summary file.
const std::vector<std::string> OutputFiles
    = { "--csv", "sweep.csv", "--summary", "summary.csv", "--svg", "sweep.svg" };

bool MeasureMerge(const Bench& b, const std::vector<std::string>& parts, std::uintmax_t partBytes)
{
    fs::create_directory(b.dir / "merged");
    std::vector<std::string> merge = { "merge" };
    merge.insert(merge.end(), parts.begin(), parts.end());
    merge.insert(merge.end(), OutputFiles.begin(), OutputFiles.end());
    const Child m = Run(b.program, merge, b.dir / "merged");
    if (m.status != 0) {
        std::cerr << "velmora-scale-bench: merge failed: " << Contents(b.dir / "merged" / "stderr.txt");
        return false;
    }
    std::printf("merge   %8.3f s  %.0f MB/s over %.1f MB of 4 parts (processor %.3f s), peak %ld MB\n",
        m.seconds, static_cast<double>(partBytes) / 1e6 / m.seconds, static_cast<double>(partBytes) / 1e6,
        m.cpu, m.maxRssKb / 1024);
    return true;
}

// The whole run by the program, and whether its files equal the merged ones.
bool MeasureWhole(const Bench& b)
{
    fs::create_directory(b.dir / "whole");
    std::vector<std::string> whole = b.args;
    whole.insert(whole.end(), OutputFiles.begin(), OutputFiles.end());
    const Child w = Run(b.program, whole, b.dir / "whole");
    if (w.status != 0) {
        std::cerr << "velmora-scale-bench: the whole run failed: "
                  << Contents(b.dir / "whole" / "stderr.txt");
        return false;
    }
    b.stage("whole", w.seconds, w.cpu,
        "  (CSV, summary and chart; peak " + std::to_string(w.maxRssKb / 1024) + " MB; chart "
            + std::to_string(fs::file_size(b.dir / "whole" / "sweep.svg") / 1000) + " kB)");
    bool same = true;
    for (const char* f : { "sweep.csv", "summary.csv", "sweep.svg", "stdout.txt" })
        same = same && Contents(b.dir / "whole" / f) == Contents(b.dir / "merged" / f);
    std::printf("merged files and printed summary %s the whole run's\n", same ? "equal" : "DIFFER FROM");
    return same;
}

// One run of the program's code in a process of its own, in folder `dir`.
struct Scaled
{
    int status = -1;
    double wall = 0;
    double user = 0;
    double system = 0;
    double played = 0; // wall time until the last unit was played
    long peakMb = 0; // the process's peak resident memory
    SchedulerCounts counts;
};

Scaled RunScaled(const std::vector<std::string>& args, const fs::path& dir)
{
    struct Report
    {
        double played;
        SchedulerCounts counts;
    };
    int pipeFds[2];
    Scaled result;
    if (pipe(pipeFds) != 0)
        return result;
    std::fflush(stdout);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        Report report {};
        Environment env;
        env.cores = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
        env.schedulerCounts = &report.counts;
        env.played = [&] { report.played = Since(t0); };
        std::ostringstream out;
        std::ostringstream err;
        const int status = BatchMain(args, out, err, env);
        if (status != 0)
            std::fputs(err.str().c_str(), stderr);
        const bool sent = ::write(pipeFds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        _exit(sent ? status : 126);
    }
    ::close(pipeFds[1]);
    Report report {};
    const bool got
        = pid > 0 && ::read(pipeFds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::close(pipeFds[0]);
    rusage usage {};
    int status = 0;
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && got) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.user
            = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
        result.system
            = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
        result.played = report.played;
        result.counts = report.counts;
        result.peakMb = usage.ru_maxrss / 1024;
    }
    result.wall = Since(t0);
    return result;
}

// The table of one command at each thread count.
bool Scale(const char* name, const std::vector<std::string>& command, int repeat, const fs::path& dir)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> threads = { 1, 2, 4, 8 };
    threads.erase(
        std::remove_if(threads.begin(), threads.end(), [&](int t) { return t >= cores; }), threads.end());
    threads.push_back(cores);
    std::printf("\n%s:", name);
    for (const std::string& a : command)
        std::printf(" %s", a.c_str());
    std::printf("\n%d cores; median of %d run(s) each\n", cores, repeat);
    std::printf("threads     wall     user   system  efficiency  of play  hand-offs  waits  wakes (per 1,000 "
                "units)  after play  peak\n");
    double t1 = 0;
    double play1 = 0;
    for (const int n : threads) {
        std::vector<Scaled> runs;
        for (int r = 0; r < repeat; ++r) {
            std::vector<std::string> args = command;
            args.insert(args.end(), { "--threads", std::to_string(n) });
            runs.push_back(RunScaled(args, dir));
            for (const auto& entry : fs::directory_iterator(dir))
                fs::remove_all(entry.path());
            if (runs.back().status != 0) {
                std::cerr << "velmora-scale-bench: the run on " << n << " threads failed\n";
                return false;
            }
        }
        std::sort(runs.begin(), runs.end(), [](const Scaled& x, const Scaled& y) { return x.wall < y.wall; });
        const Scaled& m = runs[runs.size() / 2];
        if (n == 1) {
            t1 = m.wall;
            play1 = m.played;
        }
        const double units = static_cast<double>(std::max<std::int64_t>(1, m.counts.units));
        const auto per1000 = [&](std::int64_t count) { return static_cast<double>(count) * 1000.0 / units; };
        std::printf("%7d %7.3f s %6.2f s %6.2f s  %10.2f  %7.2f  %9.1f  %5.2f  %5.2f %26.0f%%  %4ld MB\n", n,
            m.wall, m.user, m.system, t1 > 0 ? t1 / (n * m.wall) : 0.0,
            play1 > 0 ? play1 / (n * m.played) : 0.0, per1000(m.counts.handOffs), per1000(m.counts.waits),
            per1000(m.counts.wakes), 100.0 * (m.wall - m.played) / m.wall, m.peakMb);
    }
    return true;
}

// velmora-batch merge of one part (`part`, the atlas's CSV) at each thread count: the
// part's megabytes per second of wall time, checked alone (no output) and with the
// rows, summary, chart and page written, and the peak memory of each.
bool ScaleMerge(const fs::path& part, int repeat, const fs::path& dir)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> threads = { 1, 2, 4, 8 };
    threads.erase(
        std::remove_if(threads.begin(), threads.end(), [&](int t) { return t >= cores; }), threads.end());
    threads.push_back(cores);
    const double mb = static_cast<double>(fs::file_size(part)) / 1e6;
    std::printf("\nmerge of %s (%.0f MB), median of %d run(s) each\n", part.filename().c_str(), mb, repeat);
    std::printf("threads   checked      MB/s   peak  |  all outputs    MB/s   peak\n");
    const fs::path work = dir / "merge";
    for (const int n : threads) {
        Scaled medians[2];
        for (int outputs = 0; outputs < 2; ++outputs) {
            std::vector<Scaled> runs;
            for (int r = 0; r < repeat; ++r) {
                fs::create_directories(work);
                std::vector<std::string> args = { "merge", part.string(), "--threads", std::to_string(n) };
                if (outputs)
                    args.insert(args.end(),
                        { "--chart-value", "window", "--csv", "m.csv", "--summary", "ms.csv", "--svg",
                            "m.svg", "--html", "m.html" });
                runs.push_back(RunScaled(args, work));
                fs::remove_all(work);
                if (runs.back().status != 0) {
                    std::cerr << "velmora-scale-bench: the merge on " << n << " threads failed\n";
                    return false;
                }
            }
            std::sort(
                runs.begin(), runs.end(), [](const Scaled& x, const Scaled& y) { return x.wall < y.wall; });
            medians[outputs] = runs[runs.size() / 2];
        }
        std::printf("%7d %7.3f s %7.0f %4ld MB |  %7.3f s %7.0f %4ld MB\n", n, medians[0].wall,
            mb / medians[0].wall, medians[0].peakMb, medians[1].wall, mb / medians[1].wall,
            medians[1].peakMb);
    }
    return true;
}

int RunScaling(const std::vector<std::string>& options)
{
    int repeat = 1;
    bool gridOnly = false;
    std::vector<std::string> command;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--repeat" && i + 1 < options.size()) {
            repeat = std::max(1, std::atoi(options[++i].c_str()));
        } else if (options[i] == "--grid-only") {
            gridOnly = true;
        } else if (options[i] == "--") {
            command.assign(options.begin() + static_cast<std::ptrdiff_t>(i) + 1, options.end());
            break;
        } else {
            std::cerr << "velmora-scale-bench: --scaling takes --repeat N, --grid-only and -- COMMAND\n";
            return 2;
        }
    }
    const fs::path dir = fs::temp_directory_path()
        / ("velmora-scale-bench-" + std::to_string(static_cast<long long>(getpid())));
    fs::create_directories(dir);
    if (!command.empty()) {
        const bool ok = Scale("the command", command, repeat, dir);
        fs::remove_all(dir);
        return ok ? 0 : 1;
    }
    bool ok = Scale("the full grid",
        { "--population-grid", "1", "--evolve", "--games", "2000", "--replicates", "2", "--every", "1000",
            "--seed", "5", "--csv", "x.csv", "--summary", "s.csv", "--svg", "c.svg" },
        repeat, dir);
    if (ok && !gridOnly) {
        ok = Scale("the atlas of docs/atlas.md",
            { "--population-grid", "1", "--memory", "local,global", "--evolve", "off,on", "--games", "10000",
                "--every", "5000", "--window", "5000", "--replicates", "2", "--chart-value", "window",
                "--csv", "atlas.csv", "--summary", "atlas-summary.csv", "--svg", "atlas.svg", "--html",
                "atlas.html" },
            repeat, dir);
    }
    if (ok && !gridOnly) {
        // The atlas's rows once more, kept for merge to read.
        const fs::path keep = dir / "part";
        fs::create_directories(keep);
        const Scaled made = RunScaled(
            { "--population-grid", "1", "--memory", "local,global", "--evolve", "off,on", "--games", "10000",
                "--every", "5000", "--window", "5000", "--replicates", "2", "--csv", "atlas.csv" },
            keep);
        ok = made.status == 0 && ScaleMerge(keep / "atlas.csv", repeat, dir);
    }
    fs::remove_all(dir);
    return ok ? 0 : 1;
}

} // namespace

// The stages in order, each measured by a function of its own.
int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--scaling")
        return RunScaling(std::vector<std::string>(argv + 2, argv + argc));
    Bench b;
    b.args.assign(argv + 1, argv + argc);
    if (b.args.empty())
        b.args = { "--population-grid", "1", "--evolve", "--replicates", "2", "--games", "1000", "--every",
            "100" };
    const ParseResult parsed = ParseArguments(b.args);
    if (parsed.outcome != ParseOutcome::Run || parsed.options.settings.taskCount > 0) {
        std::cerr << "velmora-scale-bench: "
                  << (parsed.error.empty() ? "options of a whole run only" : parsed.error) << "\n";
        return 2;
    }
    b.cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    b.program = VELMORA_BATCH_PROGRAM;
    b.dir = fs::temp_directory_path()
        / ("velmora-scale-bench-" + std::to_string(static_cast<long long>(getpid())));
    fs::create_directories(b.dir);
    b.e = ExperimentOf(parsed.options.settings, parsed.conditions, VELMORA_VERSION);
    b.units = PlanUnits(parsed.options.settings, b.e.conditions.size());
    std::printf("%zu conditions, %zu units; %d cores\n", b.e.conditions.size(), b.units.size(), b.cores);

    MeasureBare(b);
    const std::vector<Aggregate> aggregates = MeasurePlay(b);
    if (!MeasureRows(b))
        return 1;
    MeasureReports(b, aggregates);
    MeasureTaskStart(parsed.options.settings);
    std::vector<std::string> parts;
    std::uintmax_t partBytes = 0;
    if (!MeasureSplit(b, parts, partBytes) || !MeasureMerge(b, parts, partBytes))
        return 1;
    const bool same = MeasureWhole(b);
    fs::remove_all(b.dir);
    return same ? 0 : 1;
}
