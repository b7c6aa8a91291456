// SPDX-License-Identifier: MIT
#include "batch/BatchMain.h"

#include "batch/CommandLine.h"
#include "batch/Outputs.h"
#include "batch/PartialLock.h"
#include "batch/TournamentCommand.h"
#include "experiment/CsvFormat.h"
#include "experiment/Merge.h"
#include "experiment/OrderedAggregates.h"
#include "experiment/Parallel.h"
#include "experiment/PartReader.h"
#include "experiment/Scheduler.h"
#include "report/TriangleChart.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::batch {

namespace {

// The command again, as a shell takes it back: words with anything but plain
// characters in single quotes; a word with a control character as $'...' with it
// escaped, so that the command stays on one line.
std::string CommandLine(const std::vector<std::string>& args)
{
    std::string line = "velmora-batch";
    for (const std::string& a : args) {
        line += ' ';
        const bool plain = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_.,/=:+@%", c) != nullptr;
        });
        if (plain) {
            line += a;
            continue;
        }
        if (Escaped(a) != a) {
            std::string word;
            for (char c : a) {
                if (c == '\'' || c == '\\')
                    word += '\\';
                word += c;
            }
            line += "$'" + Escaped(word) + "'";
            continue;
        }
        line += '\'';
        for (char c : a)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

std::string SignalName(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(sig);
    }
}

// Prints a refusal; the exit status of bad options or parts.
int Refused(std::ostream& err, const std::string& message)
{
    err << Program << message << "\n";
    return 2;
}

// The outputs' paths with their links resolved (ResolveLinks), in place.
std::optional<std::string> ResolveOutputs(
    std::string& csv, std::string& svg, std::string& summary, std::string& html)
{
    return ResolveLinks(
        { { "--csv", &csv }, { "--svg", &svg }, { "--summary", &summary }, { "--html", &html } });
}

// Until the run returns, SIGINT, SIGTERM and SIGHUP stop it with the finished
// replicates kept; one that comes once every unit is played stops it before its files
// are renamed, with every replicate kept. Once the renames began the run ends as done.
struct Graceful
{
    std::atomic<bool>* flag;
    explicit Graceful(std::atomic<bool>* f)
        : flag(f)
    {
        if (flag)
            flag->store(true);
    }
    ~Graceful()
    {
        if (flag)
            flag->store(false);
    }
    Graceful(const Graceful&) = delete;
    Graceful& operator=(const Graceful&) = delete;
};

// The files of a run: the rows go through "<csv>.partial" (`partial`) when they go to
// a regular file; a stream (standard output, a pipe) takes them as they come, and
// nothing is kept. No two outputs may be one file.
std::optional<std::string> CheckRunFiles(const RunOptions& o, std::string& partial)
{
    if (!o.csvPath.empty() && o.csvPath != "-") {
        struct stat st = {};
        const bool exists = ::stat(o.csvPath.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode))
            return "--csv: cannot write " + Quoted(o.csvPath) + ": is a directory";
        if (!exists || S_ISREG(st.st_mode))
            partial = o.csvPath + ".partial";
    }
    if (o.resume && partial.empty())
        return "--resume: --csv " + Quoted(o.csvPath)
            + " is a stream, which keeps nothing to resume from; allowed: --csv FILE";
    return SameFiles({ { "--csv", o.csvPath }, { "--csv (while it runs)", partial }, { "--svg", o.svgPath },
                         { "--summary", o.summaryPath }, { "--html", o.htmlPath } },
        {});
}

// What a run plays and has played so far.
struct PlannedRun
{
    Experiment experiment;
    UnitPlan units; // this invocation's, in unit order
    std::string partial; // "<csv>.partial", or empty: nothing is kept
    // Set when this run holds the partial file's lock (LockPartial); without it, as on a
    // file system without locks, the file is looked at by its name.
    const PartialLock* lock = nullptr;
    // Only the conditions this invocation plays get an accumulator while it runs: one
    // task of a big grid must not first set up every condition of the grid. Units come
    // in unit order, so the played conditions come sorted.
    std::vector<std::int32_t> played;
    std::vector<Aggregate> playedAggregates; // one per played condition
    std::size_t done = 0; // units finished: kept by an interrupted run, then played
    std::int64_t keepBytes = -1; // the partial file's complete bytes kept; -1: start it anew

    // The place of a played condition's aggregate in playedAggregates.
    std::size_t slotOf(std::int32_t condition) const
    {
        if (played.size() == experiment.conditions.size())
            return static_cast<std::size_t>(condition);
        return static_cast<std::size_t>(std::lower_bound(played.begin(), played.end(), condition) - played.begin());
    }
    void add(const Unit& unit, const UnitRecord& record) { playedAggregates[slotOf(unit.condition)].add(record); }
    // Every condition's aggregate, in condition order; the played ones are moved out.
    std::vector<Aggregate> aggregates()
    {
        // Where every condition was played (all but --task-index runs of tiny grids),
        // the accumulators are the list: a second one would cost the whole grid's
        // aggregates again, some 180 MB and their first touches for the full grid.
        if (played.size() == experiment.conditions.size())
            return std::move(playedAggregates);
        std::vector<Aggregate> all(
            experiment.conditions.size(), Aggregate(experiment.conditions.size() == 1 && !experiment.fixation));
        for (std::size_t i = 0; i < played.size(); ++i)
            all[static_cast<std::size_t>(played[i])] = std::move(playedAggregates[i]);
        return all;
    }
};

PlannedRun PlanRun(const RunOptions& o, std::vector<Condition> conditions, std::string partial)
{
    PlannedRun run;
    run.experiment = ExperimentOf(o.settings, std::move(conditions), VELMORA_VERSION);
    run.experiment.flow = o.flow;
    run.units = PlanUnits(o.settings, run.experiment.conditions.size());
    run.partial = std::move(partial);
    for (std::size_t c = 0; c < run.experiment.conditions.size(); ++c) {
        if (run.units.unitsOf(static_cast<std::int32_t>(c)) > 0)
            run.played.push_back(static_cast<std::int32_t>(c));
    }
    run.playedAggregates.assign(run.played.size(), Aggregate(run.experiment.conditions.size() == 1 && !run.experiment.fixation));
    return run;
}

// Takes the partial file's lock into `lock` for `run` before anything looks at the file;
// the refusal if another run writes it now (two runs appending to one file would mix
// their rows). Where the system has no lock to give, the run goes on without one.
std::optional<std::string> LockPartial(PartialLock& lock, PlannedRun& run)
{
    if (run.partial.empty())
        return std::nullopt;
    switch (lock.take(run.partial)) {
    case PartialLock::Outcome::Locked:
        run.lock = &lock;
        return std::nullopt;
    case PartialLock::Outcome::HeldByOther:
        return "--csv: " + Quoted(run.partial) + " is being written by "
            + (lock.holder() > 0 ? "process " + std::to_string(lock.holder())
                                 : std::string("another process"))
            + "; wait for it to end, or stop it and go on with --resume";
    case PartialLock::Outcome::Unavailable:
        break;
    }
    return std::nullopt;
}

// The partial file from its start: through the lock's descriptor when the run holds it.
std::unique_ptr<std::istream> ReadPartialFile(const PlannedRun& run)
{
    if (run.lock)
        return run.lock->read();
    return std::make_unique<std::ifstream>(run.partial, std::ios::binary);
}

// The units an interrupted run of the same command kept in the partial file, taken
// into `run` and reported on `err`; the refusal if they cannot be gone on with.
std::optional<std::string> KeepFinished(PlannedRun& run, bool resume, std::ostream& err)
{
    std::error_code ec;
    if (run.partial.empty() || !(run.lock ? run.lock->existed() : std::filesystem::exists(run.partial, ec)))
        return std::nullopt;
    if (!resume)
        return "--csv: " + Quoted(run.partial)
            + " holds the replicates of an unfinished run; to go on with it, run the same command with "
              "--resume; to start again, remove it";
    const std::unique_ptr<std::istream> file = ReadPartialFile(run);
    std::istream& in = *file;
    if (!in)
        return "--resume: cannot read " + Quoted(run.partial) + ": " + std::strerror(errno);
    auto read = ReadKept(in, run.partial, run.experiment, run.units, run.experiment.window);
    if (const Refusal* refusal = std::get_if<Refusal>(&read))
        return refusal->message;
    const Part& part = std::get<Part>(read);
    run.done = part.units.size();
    run.keepBytes = part.headerRead ? static_cast<std::int64_t>(part.completeEnd) : -1;
    for (const PartUnit& u : part.units)
        run.add(u.unit, u.record);
    err << Program << "resuming from " << Quoted(run.partial) << ": " << run.done << " of "
        << run.units.size() << " replicates kept, " << run.units.size() - run.done << " to play";
    if (!part.damage.empty())
        err << "; dropped what followed them (" << part.damage << ")";
    err << "\n";
    return std::nullopt;
}

// Opens every output before any work, the partial file last: whatever fails to open
// before it leaves nothing behind. The files written only at the end are closed
// again until then.
std::optional<std::string> OpenRunOutputs(Outputs& outputs, const RunOptions& o, const PlannedRun& run)
{
    std::string message;
    const bool opened = outputs.svg.open(o.svgPath, message) && outputs.summary.open(o.summaryPath, message)
        && outputs.html.open(o.htmlPath, message)
        && (run.partial.empty() ? outputs.csv.open(o.csvPath, message)
                                : outputs.csv.openPartial(o.csvPath, run.partial, run.keepBytes, message));
    if (!opened)
        return message;
    outputs.svg.closeUntilNeeded();
    outputs.summary.closeUntilNeeded();
    outputs.html.closeUntilNeeded();
    return std::nullopt;
}

// The end of a message about a file the run could not write while `kept` replicates are
// in its partial file: how many, and the command that goes on with them (`full`: once
// there is room again).
std::string GoOn(std::size_t kept, const PlannedRun& run, const RunOptions& o, bool full,
    const std::vector<std::string>& args)
{
    return "; " + std::to_string(kept) + " of " + std::to_string(run.units.size())
        + " replicates are kept in " + Quoted(run.partial)
        + (full ? "; free some space, then go on with them:\n  "
                : "; to go on with them once the file can be written, run:\n  ")
        + CommandLine(args) + (o.resume ? "" : " --resume");
}

// A write of the partial file failed (a full disk, the file size limit) during play or
// as its last rows were flushed, or `cause` ended the play (the rows of units that ran
// ahead could not be held): the file keeps the units that reached it, as an interrupted
// run's does, and the message says how to go on. The exit status of a failed write.
int KeepAfterFailedWrite(PlannedRun& run, const RunOptions& o, Outputs& outputs, std::int64_t completeBytes,
    const std::vector<std::string>& args, std::ostream& err, const std::system_error* cause = nullptr)
{
    int error = 0;
    const bool cut = outputs.csv.keepAfterFailure(completeBytes, error);
    if (cause)
        error = cause->code().value();
    const std::string failed = cause ? std::string(cause->what())
                                     : "--csv: writing " + Quoted(o.csvPath) + " failed: " + Reason(error);
    if (!cut) {
        err << Program << failed << "\n";
        return 1;
    }
    std::size_t kept = run.done;
    struct stat st = {};
    if (::stat(run.partial.c_str(), &st) != 0 || st.st_size < completeBytes) {
        // Rows that stdio still held never reached the disk: the file holds what a
        // resume will find, and no more.
        std::int64_t end = 0;
        {
            const std::unique_ptr<std::istream> in = ReadPartialFile(run);
            auto read = ReadKept(*in, run.partial, run.experiment, run.units, run.experiment.window);
            const Part* part = std::get_if<Part>(&read);
            kept = part ? part->units.size() : 0;
            end = part && part->headerRead ? static_cast<std::int64_t>(part->completeEnd) : 0;
        }
        if (::truncate(run.partial.c_str(), static_cast<off_t>(end)) != 0) {
            std::remove(run.partial.c_str());
            err << Program << failed << "\n";
            return 1;
        }
    }
    err << Program << failed << GoOn(kept, run, o, error == ENOSPC || error == EDQUOT, args) << "\n";
    return 1;
}

// A signal stopped the run `during` something ("" while it played): the partial file
// is cut back to its complete units (`completeBytes`), and the message counts them and
// gives the command that goes on with them. The exit status, 128 + the signal.
int StoppedBy(int sig, const char* during, PlannedRun& run, const RunOptions& o, Outputs& outputs,
    std::int64_t completeBytes, const std::vector<std::string>& args, std::ostream& err)
{
    err << Program << "interrupted by " << SignalName(sig) << during << ": ";
    if (!run.partial.empty() && outputs.csv.keepOnly(completeBytes)) {
        err << run.done << " of " << run.units.size() << " replicates are kept in " << Quoted(run.partial)
            << "; to go on with them, run:\n  " << CommandLine(args) << (o.resume ? "" : " --resume") << "\n";
    } else {
        err << "nothing is kept (--csv FILE keeps the finished replicates for --resume)\n";
    }
    return 128 + sig;
}

// Plays the units not yet done, their rows to the CSV file. nullopt when all are
// played, else the exit status: a write failed, or a signal stopped the run (the
// finished units kept in the partial file, with the command that goes on with them).
std::optional<int> PlayRun(PlannedRun& run, const RunOptions& o, Outputs& outputs,
    const std::vector<std::string>& args, std::ostream& err, const Environment& env)
{
    const auto interrupted = [&] { return env.interrupted ? env.interrupted->load() : 0; };
    ProgressBar bar(err, env.progressToTerminal);
    UnitCallbacks callbacks;
    std::int64_t completeBytes = std::max<std::int64_t>(run.keepBytes, 0);
    // Set by the rows' writer, which also calls `finished`, in unit order.
    std::atomic<bool> writeFailed { false };
    const auto endAfterFailedWrite = [&] {
        if (run.partial.empty())
            return outputs.failed(outputs.csv, err);
        return KeepAfterFailedWrite(run, o, outputs, completeBytes, args, err);
    };
    if (outputs.csv.isOpen()) {
        if (run.keepBytes < 0
            && !outputs.csv.write(CsvHeaderOf(run.experiment)))
            return endAfterFailedWrite();
        completeBytes = outputs.csv.size();
        callbacks.write = [&](std::string_view text) {
            if (outputs.csv.write(text))
                return true;
            writeFailed = true;
            return false;
        };
    }
    // Each unit's record is added on the thread that played it, in the plan's order per
    // condition; after a failed write or a stop the aggregates hold units whose rows
    // were lost, but then no report is made from them.
    const UnitPlan toPlay = run.units.from(run.done);
    OrderedAggregates ordered(run.playedAggregates, [&](std::int32_t condition) { return run.slotOf(condition); },
        toPlay);
    callbacks.records
        = [&](std::size_t first, std::vector<UnitRecord>&& records) { ordered.add(first, std::move(records)); };
    callbacks.finished = [&](const Unit&, UnitRecord&&) {
        // After a failed write the units that follow still finish, their rows lost.
        if (writeFailed)
            return;
        completeBytes = outputs.csv.size(); // all of the unit's rows are written by now
        ++run.done;
    };
    callbacks.progress = [&](const Progress& p) { bar.update(p); };
    callbacks.stop = [&] { return interrupted() != 0; };
    const std::int32_t threads = o.settings.threads > 0
        ? o.settings.threads
        : ThreadsWorthStarting(run.experiment, toPlay, std::max(1, env.cores));
    bool written = false;
    try {
        written
            = interrupted() == 0 && RunUnits(run.experiment, toPlay, threads, callbacks, env.schedulerCounts);
    } catch (const HeldRowsError& e) {
        bar.finish();
        if (run.partial.empty())
            throw;
        return KeepAfterFailedWrite(run, o, outputs, completeBytes, args, err, &e);
    }
    bar.finish();
    if (env.played)
        env.played();
    if (written) {
        // The last rows stdio holds reach the partial file now, while a failure can still
        // keep the units before them; at the rename it would cost the whole file.
        if (run.partial.empty() || outputs.csv.flush())
            return std::nullopt;
        return endAfterFailedWrite();
    }
    if (interrupted() == 0)
        return endAfterFailedWrite();
    return StoppedBy(interrupted(), "", run, o, outputs, completeBytes, args, err);
}

// A run: its files checked, the plan (the experiment, its units, what an interrupted
// run kept), the units played, then the reports.
int RunExperiment(const RunOptions& given, std::vector<Condition> conditions,
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env)
{
    RunOptions o = given;
    if (auto error = ResolveOutputs(o.csvPath, o.svgPath, o.summaryPath, o.htmlPath))
        return Refused(err, *error);
    const Graceful graceful(env.graceful);
    std::string partial;
    if (auto error = CheckRunFiles(o, partial))
        return Refused(err, *error);
    // Declared before the outputs: released only once the partial file is renamed or kept.
    PartialLock lock;
    PlannedRun run = PlanRun(o, std::move(conditions), std::move(partial));
    if (auto error = LockPartial(lock, run))
        return Refused(err, *error);
    if (auto error = KeepFinished(run, o.resume, err))
        return Refused(err, *error);
    RemoveStaleTemporaries({ o.csvPath, o.svgPath, o.summaryPath, o.htmlPath }, err);
    Outputs outputs(env, out);
    if (auto error = OpenRunOutputs(outputs, o, run))
        return Refused(err, *error);
    lock.keep();
    if (const std::optional<int> stopped = PlayRun(run, o, outputs, args, err, env))
        return *stopped;
    // A signal while the reports are made stops the run before anything is renamed: the
    // temporaries go, and the partial file keeps every unit for --resume to finish.
    const auto goOn
        = [&](bool full) { return run.partial.empty() ? std::string() : GoOn(run.done, run, o, full, args); };
    // The reports on the threads the play was asked for (all cores by default: the
    // reports of a sweep too small to fill them are quick on any number).
    const std::int32_t threads = o.settings.threads > 0 ? o.settings.threads : std::max(1, env.cores);
    return outputs.finish(
        run.experiment, run.aggregates(), o.summaryPath, out, err, threads,
        [&] {
            const int sig = env.interrupted ? env.interrupted->load() : 0;
            return sig == 0 ? 0
                            : StoppedBy(sig, " while writing the reports", run, o, outputs,
                                outputs.csv.size(), args, err);
        },
        goOn);
}

// Reads the parts on up to `threads` threads (ReadParts), each opened here;
// `window` is the merge's final window, which the parts' records are made with
// (nullopt: the one the parts record).
std::variant<std::vector<Part>, Refusal> ReadPartFiles(
    const std::vector<std::string>& names, std::optional<std::int32_t> window, std::int32_t threads)
{
    return ReadParts(names, OpenPartFile, window, static_cast<std::size_t>(threads));
}

// How copying the rows of the parts ended; `part` names the one that changed.
struct Copied
{
    enum class Outcome { Done, WriteFailed, Changed } outcome = Outcome::Done;
    std::string part;
};

// The rows of the parts, copied in unit order (`order` as CombineParts makes it):
// byte for byte what one run writes. Each part's units usually come in the order they
// are copied, so each part is read forward through a buffer of its own, with a seek
// only where a part's units are out of order.
Copied CopyRows(const std::vector<Part>& parts, const std::vector<std::pair<std::size_t, std::size_t>>& order,
    OutputFile& csv)
{
    std::vector<RangeReader> files;
    files.reserve(parts.size());
    for (const Part& part : parts)
        files.emplace_back(part.name);
    // The parts' header (CombineParts found them all alike), which names the research
    // model's strategies in the order of their columns.
    bool ok = csv.write(parts.empty() ? CsvHeader() : parts.front().header);
    for (const auto& [p, k] : order) {
        if (!ok)
            break;
        const PartUnit& u = parts[p].units[k];
        if (!files[p].copy(u.begin, u.end, [&](std::string_view text) { return ok = csv.write(text); }) && ok)
            return { Copied::Outcome::Changed, parts[p].name };
    }
    return { ok ? Copied::Outcome::Done : Copied::Outcome::WriteFailed, {} };
}

// The merged experiment's reports and rows. The rows are copied on a thread of their
// own while the chart, summary and page are made, which touch other files only; the
// rows are committed last, after it ended.
int WriteMerged(const Experiment& e, const std::vector<Part>& parts,
    const std::vector<std::pair<std::size_t, std::size_t>>& order, const std::string& summaryPath,
    std::int32_t threads, Outputs& outputs, std::ostream& out, std::ostream& err)
{
    std::vector<Aggregate> aggregates(e.conditions.size(), Aggregate(e.conditions.size() == 1 && !e.fixation));
    // `order` is in unit order: each condition's units lie together, in replicate
    // order. So it is cut into runs of whole conditions, added side by side, each
    // condition's in that order as one pass would: the same sums on any threads.
    constexpr std::size_t RunLength = 16384;
    const std::size_t runs = (order.size() + RunLength - 1) / RunLength;
    const auto conditionOf
        = [&](std::size_t n) { return parts[order[n].first].units[order[n].second].unit.condition; };
    // A run starts at the first unit of a condition at or after its share's start.
    const auto start = [&](std::size_t r) {
        std::size_t n = std::min(order.size(), r * RunLength);
        while (n > 0 && n < order.size() && conditionOf(n) == conditionOf(n - 1))
            ++n;
        return n;
    };
    ParallelFor(runs, threads, [&](std::size_t r) {
        const std::size_t end = start(r + 1);
        for (std::size_t n = start(r); n < end; ++n) {
            const PartUnit& u = parts[order[n].first].units[order[n].second];
            aggregates[static_cast<std::size_t>(u.unit.condition)].add(u.record);
        }
    });
    Copied copied;
    std::exception_ptr copyFailure; // an exception would end the process on the copier's thread
    const auto copy = [&] {
        try {
            copied = CopyRows(parts, order, outputs.csv);
        } catch (...) {
            copyFailure = std::current_exception();
        }
    };
    std::thread copier;
    bool copyAfter = false; // no room for a thread of its own: the rows follow the reports
    if (outputs.csv.isOpen()) {
        try {
            copier = std::thread(copy);
        } catch (const std::exception&) { // system_error, or bad_alloc for its state
            copyAfter = true;
        }
    }
    struct Joined
    {
        std::thread& t;
        ~Joined()
        {
            if (t.joinable())
                t.join();
        }
    } joined { copier };
    return outputs.finish(e, aggregates, summaryPath, out, err, threads, [&] {
        if (copier.joinable())
            copier.join();
        if (copyAfter)
            copy();
        if (copyFailure)
            std::rethrow_exception(copyFailure);
        if (copied.outcome == Copied::Outcome::Changed) {
            err << Program << "merge: " << Quoted(copied.part) << " changed while being read\n";
            return 1;
        }
        if (copied.outcome == Copied::Outcome::WriteFailed)
            return outputs.failed(outputs.csv, err);
        return 0;
    });
}

// A merge: the outputs checked and opened, the parts read and combined into their
// experiment, the chart options checked against it, then the reports and the rows.
int MergeParts(const MergeOptions& given, std::ostream& out, std::ostream& err, const Environment& env)
{
    MergeOptions o = given;
    if (auto error = ResolveOutputs(o.csvPath, o.svgPath, o.summaryPath, o.htmlPath))
        return Refused(err, *error);
    if (auto error = SameFiles({ { "--csv", o.csvPath }, { "--svg", o.svgPath },
                                   { "--summary", o.summaryPath }, { "--html", o.htmlPath } },
            o.parts))
        return Refused(err, *error);
    RemoveStaleTemporaries({ o.csvPath, o.svgPath, o.summaryPath, o.htmlPath }, err);
    Outputs outputs(env, out);
    std::string message;
    if (!outputs.open(o.csvPath, o.svgPath, o.summaryPath, o.htmlPath, message))
        return Refused(err, message);
    const std::optional<std::int32_t> window = o.window > 0 ? std::optional(o.window) : std::nullopt;
    const std::int32_t threads = o.threads > 0 ? o.threads : std::max(1, env.cores);
    auto read = ReadPartFiles(o.parts, window, threads);
    if (const Refusal* refusal = std::get_if<Refusal>(&read))
        return Refused(err, refusal->message);
    const std::vector<Part>& parts = std::get<std::vector<Part>>(read);
    Experiment e;
    std::vector<std::pair<std::size_t, std::size_t>> order;
    if (auto error = CombineParts(parts, o.chartValue, e, order, threads))
        return Refused(err, *error);
    if (auto error = ResolveChartStrategy(e.conditions, o.chartStrategy, e.chartValue))
        return Refused(err, "merge: " + *error);
    const std::string windowNote = ChooseMergeWindow(e, window);
    if (auto refusal = CheckMergeCharts(e, e.chartValue, o.chartDiff, !o.htmlPath.empty(), e.window))
        return Refused(err, refusal->message);
    if (o.flow) {
        if (auto error = report::CheckFlow(e.conditions, o.chartDiff))
            return Refused(err, "merge: " + *error);
    }
    if (!windowNote.empty())
        err << Program << windowNote << "\n";
    e.chartDiff = o.chartDiff;
    e.flow = o.flow;
    return WriteMerged(e, parts, order, o.summaryPath, threads, outputs, out, err);
}

} // namespace

int BatchMain(
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env)
{
    try {
        if (!args.empty() && args[0] == "tournament")
            return TournamentMain(std::vector<std::string>(args.begin() + 1, args.end()), out, err, env);
        // Inside: parsing builds the conditions, 142,506 of them for the whole grid.
        ParseResult parsed = ParseArguments(args);
        switch (parsed.outcome) {
        case ParseOutcome::Help:
            out << parsed.text;
            return 0;
        case ParseOutcome::Version:
            out << "velmora-batch " << VELMORA_VERSION << "\n";
            return 0;
        case ParseOutcome::Error:
            err << Program << parsed.error << "\n";
            return 2;
        case ParseOutcome::Run:
            return RunExperiment(parsed.options, std::move(parsed.conditions), args, out, err, env);
        case ParseOutcome::Merge:
            return MergeParts(parsed.merge, out, err, env);
        }
    } catch (const std::bad_alloc&) {
        // An allocation failed (the machine's memory, ulimit -v): one line, as for a
        // failed write, with the temporaries gone and a partial file kept for --resume.
        err << Program << "out of memory\n";
        return 1;
    } catch (const std::length_error&) {
        err << Program << "out of memory\n"; // a vector longer than the address space
        return 1;
    } catch (const std::exception& e) {
        err << Program << e.what() << "\n";
        return 1;
    }
    return 1;
}

} // namespace velmora::batch
