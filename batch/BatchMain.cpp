#include "batch/BatchMain.h"

#include "batch/CommandLine.h"
#include "batch/Outputs.h"
#include "experiment/CsvFormat.h"
#include "experiment/Merge.h"
#include "experiment/PartReader.h"
#include "experiment/Scheduler.h"
#include "experiment/Simplex.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace velmora::batch {

namespace {

// The command again, as a shell takes it back: words with anything but plain
// characters in single quotes.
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

int RunExperiment(const BatchOptions& given, const std::vector<std::string>& args, std::ostream& out,
    std::ostream& err, const Environment& env)
{
    BatchOptions options = given;
    if (auto error = ResolveLinks({ { "--csv", &options.csvPath }, { "--svg", &options.svgPath },
            { "--summary", &options.summaryPath }, { "--html", &options.htmlPath } })) {
        err << Program << *error << "\n";
        return 2;
    }
    // Until the run returns, SIGINT, SIGTERM and SIGHUP stop it with the finished
    // replicates kept; one that comes once every unit is played lets the run finish
    // its files (a matter of moments) and end as done.
    struct Graceful
    {
        std::atomic<bool>* flag;
        explicit Graceful(std::atomic<bool>* f)
            : flag(f)
        {
            if (flag)
                flag->store(true);
        }
        ~Graceful() { end(); }
        void end()
        {
            if (flag)
                flag->store(false);
        }
    } graceful(env.graceful);
    const auto interrupted = [&] { return env.interrupted ? env.interrupted->load() : 0; };
    // The rows go through "<csv>.partial" when they go to a regular file; a stream
    // (standard output, a pipe) takes them as they come, and nothing is kept.
    std::string partial;
    if (!options.csvPath.empty() && options.csvPath != "-") {
        struct stat st = {};
        const bool exists = ::stat(options.csvPath.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            err << Program << "--csv: cannot write " << Quoted(options.csvPath) << ": is a directory\n";
            return 2;
        }
        if (!exists || S_ISREG(st.st_mode))
            partial = options.csvPath + ".partial";
    }
    if (options.resume && partial.empty()) {
        err << Program << "--resume: --csv " << Quoted(options.csvPath)
            << " is a stream, which keeps nothing to resume from; allowed: --csv FILE\n";
        return 2;
    }
    if (auto error = SameFiles({ { "--csv", options.csvPath }, { "--csv (while it runs)", partial },
                                   { "--svg", options.svgPath }, { "--summary", options.summaryPath },
                                   { "--html", options.htmlPath } },
            {})) {
        err << Program << *error << "\n";
        return 2;
    }

    const Experiment experiment = ExperimentOf(options, VELMORA_VERSION);
    const std::vector<Unit> units = UnitsOf(options, experiment.conditions.size());
    const bool oneCondition = experiment.conditions.size() == 1;
    // Only the conditions this invocation plays get an accumulator while it runs: one
    // task of a big grid must not first set up every condition of the grid. Units come
    // in unit order, so the played conditions come sorted.
    std::vector<std::int32_t> played;
    for (const Unit& u : units) {
        if (played.empty() || played.back() != u.condition)
            played.push_back(u.condition);
    }
    std::vector<Aggregate> playedAggregates(played.size(), Aggregate(oneCondition));
    const auto finishedUnit = [&](const Unit& unit, const UnitRecord& record) {
        const auto slot = std::lower_bound(played.begin(), played.end(), unit.condition) - played.begin();
        playedAggregates[static_cast<std::size_t>(slot)].add(record);
    };

    // Units kept by an interrupted run of the same command.
    std::size_t kept = 0;
    std::int64_t keepBytes = -1;
    std::error_code ec;
    if (!partial.empty() && std::filesystem::exists(partial, ec)) {
        if (!options.resume) {
            err << Program << "--csv: " << Quoted(partial)
                << " holds the replicates of an unfinished run; to go on with it, run the same command with "
                   "--resume; to start again, remove it\n";
            return 2;
        }
        std::ifstream in(partial, std::ios::binary);
        Part part;
        std::optional<std::string> error;
        if (!in)
            error = "cannot read " + Quoted(partial) + ": " + std::strerror(errno);
        else if (auto fault = ReadPartial(in, partial, part, options.window))
            error = *fault + " (not what velmora-batch writes; left as it is)";
        else
            error = CheckKept(part, experiment, units, partial);
        if (error) {
            err << Program << (error->rfind("--resume", 0) == 0 ? "" : "--resume: ") << *error << "\n";
            return 2;
        }
        kept = part.units.size();
        keepBytes = part.headerRead ? static_cast<std::int64_t>(part.completeEnd) : -1;
        for (const PartUnit& u : part.units)
            finishedUnit(u.unit, u.record);
        err << Program << "resuming from " << Quoted(partial) << ": " << kept << " of " << units.size()
            << " replicates kept, " << units.size() - kept << " to play";
        if (!part.damage.empty())
            err << "; dropped what followed them (" << part.damage << ")";
        err << "\n";
    }

    Outputs outputs(env, out);
    std::string message;
    // The partial file last: whatever fails to open before it leaves nothing behind.
    const bool opened = outputs.svg.open(options.svgPath, message)
        && outputs.summary.open(options.summaryPath, message) && outputs.html.open(options.htmlPath, message)
        && (partial.empty() ? outputs.csv.open(options.csvPath, message)
                            : outputs.csv.openPartial(options.csvPath, partial, keepBytes, message));
    if (!opened) {
        err << Program << message << "\n";
        return 2;
    }
    outputs.svg.closeUntilNeeded();
    outputs.summary.closeUntilNeeded();
    outputs.html.closeUntilNeeded();
    ProgressBar bar(err, env.progressToTerminal);
    UnitCallbacks callbacks;
    std::int64_t completeBytes = std::max<std::int64_t>(keepBytes, 0);
    if (outputs.csv.isOpen()) {
        if (keepBytes < 0 && !outputs.csv.write(CsvHeader()))
            return outputs.failed(outputs.csv, err);
        completeBytes = outputs.csv.size();
        callbacks.write = [&](std::string_view text) { return outputs.csv.write(text); };
    }
    callbacks.finished = [&](const Unit& unit, UnitRecord&& record) {
        finishedUnit(unit, record);
        completeBytes = outputs.csv.size(); // all of the unit's rows are written by now
        ++kept;
    };
    callbacks.progress = [&](const Progress& p) { bar.update(p); };
    callbacks.stop = [&] { return interrupted() != 0; };
    const std::int32_t threads = options.threads > 0 ? options.threads : std::max(1, env.cores);
    const std::vector<Unit> toPlay(units.begin() + static_cast<std::ptrdiff_t>(kept), units.end());
    const bool written = interrupted() == 0 && RunUnits(experiment, toPlay, threads, callbacks);
    bar.finish();
    if (!written && interrupted() != 0) {
        const int sig = interrupted();
        err << Program << "interrupted by " << SignalName(sig) << ": ";
        if (!partial.empty() && outputs.csv.keepOnly(completeBytes)) {
            err << kept << " of " << units.size() << " replicates are kept in " << Quoted(partial)
                << "; to go on with them, run:\n  " << CommandLine(args)
                << (options.resume ? "" : " --resume") << "\n";
        } else {
            err << "nothing is kept (--csv FILE keeps the finished replicates for --resume)\n";
        }
        return 128 + sig;
    }
    if (!written)
        return outputs.failed(outputs.csv, err);
    std::vector<Aggregate> aggregates(experiment.conditions.size(), Aggregate(oneCondition));
    for (std::size_t i = 0; i < played.size(); ++i)
        aggregates[static_cast<std::size_t>(played[i])] = std::move(playedAggregates[i]);
    return outputs.finish(experiment, aggregates, options.summaryPath, out, err);
}

int MergeParts(const MergeOptions& given, std::ostream& out, std::ostream& err, const Environment& env)
{
    MergeOptions options = given;
    if (auto error = ResolveLinks({ { "--csv", &options.csvPath }, { "--svg", &options.svgPath },
            { "--summary", &options.summaryPath }, { "--html", &options.htmlPath } })) {
        err << Program << *error << "\n";
        return 2;
    }
    if (auto error = SameFiles({ { "--csv", options.csvPath }, { "--svg", options.svgPath },
                                   { "--summary", options.summaryPath }, { "--html", options.htmlPath } },
            options.parts)) {
        err << Program << *error << "\n";
        return 2;
    }
    Outputs outputs(env, out);
    std::string message;
    if (!outputs.open(options.csvPath, options.svgPath, options.summaryPath, options.htmlPath, message)) {
        err << Program << message << "\n";
        return 2;
    }
    // The parts are read and checked on up to one thread per core, each part on its own;
    // the first fault in the order the parts were given is the one reported.
    std::vector<Part> parts(options.parts.size());
    std::vector<std::optional<std::string>> errors(parts.size());
    {
        std::atomic<std::size_t> next { 0 };
        const auto readParts = [&] {
            for (std::size_t i = next++; i < parts.size(); i = next++) {
                std::ifstream in(options.parts[i], std::ios::binary);
                if (!in) {
                    errors[i] = "merge: cannot read '" + options.parts[i] + "': " + std::strerror(errno);
                    continue;
                }
                try {
                    errors[i] = ReadPart(in, options.parts[i], parts[i], options.window);
                } catch (const std::exception& e) {
                    errors[i] = options.parts[i] + ": " + e.what();
                }
            }
        };
        const auto threads
            = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, env.cores)), 1, parts.size());
        std::vector<std::thread> pool;
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(readParts);
        readParts();
        for (std::thread& t : pool)
            t.join();
    }
    for (const auto& error : errors) {
        if (error) {
            err << Program << *error << "\n";
            return 2;
        }
    }
    Experiment e;
    std::vector<std::pair<std::size_t, std::size_t>> order;
    if (auto error = CombineParts(parts, options.chartValue, e, order)) {
        err << Program << *error << "\n";
        return 2;
    }
    e.window = options.window;
    e.chartDiff = options.chartDiff;
    if (options.chartValue.kind == ChartValue::Kind::MostNumerous || options.chartDiff != ChartDiff::None) {
        if (auto error = CheckChartOptions(e.conditions, options.chartValue, options.chartDiff)) {
            err << Program << "merge: " << *error << "\n";
            return 2;
        }
    }
    if (!options.htmlPath.empty()) {
        if (auto error = CheckAtlas(e.conditions)) {
            err << Program << "merge: " << *error << "\n";
            return 2;
        }
    }
    if (options.window > 0) {
        std::vector<std::int32_t> limits;
        for (const Condition& c : e.conditions)
            limits.push_back(c.games);
        if (auto allowed = CheckWindow(options.window, e.every, limits)) {
            err << Program << "merge: --window: '" << options.window
                << "' is not allowed; allowed: " << *allowed << "\n";
            return 2;
        }
    }

    std::vector<Aggregate> aggregates(e.conditions.size(), Aggregate(e.conditions.size() == 1));
    for (const auto& [p, k] : order) {
        const PartUnit& u = parts[p].units[k];
        aggregates[static_cast<std::size_t>(u.unit.condition)].add(u.record);
    }
    // The rows, copied in unit order: byte for byte what one run writes. Each part's
    // units usually come in the order they are copied, so each part is read forward
    // through a buffer of its own, with a seek only where a part's units are out of order.
    // They are copied on a thread of their own while the chart, summary and page are
    // made, which touch other files only; the rows are committed last, after it ended.
    enum class Copy { Done, WriteFailed, Changed };
    Copy copied = Copy::Done;
    std::string changedPart;
    const auto copyRows = [&] {
        std::vector<RangeReader> files;
        files.reserve(options.parts.size());
        for (const std::string& name : options.parts)
            files.emplace_back(name);
        bool ok = outputs.csv.write(CsvHeader());
        for (const auto& [p, k] : order) {
            const PartUnit& u = parts[p].units[k];
            if (!ok)
                break;
            if (!files[p].copy(
                    u.begin, u.end, [&](std::string_view text) { return ok = outputs.csv.write(text); })
                && ok) {
                changedPart = parts[p].name;
                copied = Copy::Changed;
                return;
            }
        }
        if (!ok)
            copied = Copy::WriteFailed;
    };
    std::thread copier;
    if (outputs.csv.isOpen())
        copier = std::thread(copyRows);
    struct Joined
    {
        std::thread& t;
        ~Joined()
        {
            if (t.joinable())
                t.join();
        }
    } joined { copier };
    return outputs.finish(e, aggregates, options.summaryPath, out, err, [&] {
        if (copier.joinable())
            copier.join();
        if (copied == Copy::Changed) {
            err << Program << "merge: '" << changedPart << "' changed while being read\n";
            return 1;
        }
        if (copied == Copy::WriteFailed)
            return outputs.failed(outputs.csv, err);
        return 0;
    });
}

} // namespace

int BatchMain(
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env)
{
    const ParseResult parsed = ParseArguments(args);
    try {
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
            return RunExperiment(parsed.options, args, out, err, env);
        case ParseOutcome::Merge:
            return MergeParts(parsed.merge, out, err, env);
        }
    } catch (const std::exception& e) {
        err << Program << e.what() << "\n";
        return 1;
    }
    return 1;
}

} // namespace velmora::batch
