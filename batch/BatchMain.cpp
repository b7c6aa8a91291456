#include "batch/BatchMain.h"

#include "batch/AtlasPage.h"
#include "batch/AtomicFile.h"
#include "batch/Chart.h"
#include "batch/ChartParts.h"
#include "batch/CommandLine.h"
#include "batch/CsvFormat.h"
#include "batch/PartReader.h"
#include "batch/Runner.h"
#include "batch/Summary.h"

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

constexpr const char* Program = "velmora-batch: ";

// A one-line bar redrawn in place, shown only once the work has taken a second and
// then redrawn at most ten times a second.
class ProgressBar
{
public:
    ProgressBar(std::ostream& err, bool enabled)
        : m_err(err)
        , m_enabled(enabled)
    { }

    void update(const Progress& p)
    {
        using namespace std::chrono;
        if (!m_enabled)
            return;
        const auto now = steady_clock::now();
        if (now - m_start < seconds(1) || (m_shown && now - m_lastDraw < milliseconds(100)))
            return;
        m_lastDraw = now;
        m_shown = true;

        constexpr int Cells = 30;
        const double done
            = p.gamesTotal > 0 ? static_cast<double>(p.gamesDone) / static_cast<double>(p.gamesTotal) : 0;
        const int filled = std::clamp(static_cast<int>(done * Cells), 0, Cells);
        const double elapsed = duration<double>(now - m_start).count();
        std::string line = "\r[" + std::string(static_cast<std::size_t>(filled), '#')
            + std::string(static_cast<std::size_t>(Cells - filled), '.') + "] "
            + std::to_string(static_cast<int>(done * 100)) + "%  " + std::to_string(p.unitsDone) + "/"
            + std::to_string(p.unitsTotal) + " replicates";
        if (done > 0) {
            const auto left = static_cast<long long>(elapsed * (1 - done) / done + 0.5);
            line += "  about "
                + (left >= 120 ? std::to_string(left / 60) + " min" : std::to_string(left) + " s") + " left";
        }
        line += "   ";
        m_err << line << std::flush;
    }

    void finish()
    {
        if (m_shown)
            m_err << '\r' << std::string(80, ' ') << '\r' << std::flush;
        m_shown = false;
    }

private:
    std::ostream& m_err;
    bool m_enabled;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_lastDraw;
};

// Keeps the environment informed about a temporary file for as long as it exists.
// "-" is standard output: `out`, written as it comes.
class OutputFile
{
public:
    OutputFile(const Environment& env, const char* option, std::ostream& out)
        : m_env(env)
        , m_option(option)
        , m_out(out)
    { }
    ~OutputFile() { forget(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file; false with the message if it cannot.
    bool open(const std::string& path, std::string& message)
    {
        if (path.empty())
            return true;
        if (path == "-") {
            m_toOut = true;
            return true;
        }
        std::string error;
        if (!m_file.open(path, error)) {
            message = std::string(m_option) + ": cannot write '" + path + "': " + error;
            return false;
        }
        m_file.failWritesAfter(m_env.writeLimit);
        announce();
        return true;
    }
    // Writes through "<path>.partial", kept for --resume if the run stops early.
    bool openPartial(
        const std::string& path, const std::string& partial, std::int64_t keep, std::string& message)
    {
        std::string error;
        if (!m_file.openPartial(path, partial, keep, error)) {
            message = std::string(m_option) + ": cannot write '" + path + "': " + error;
            return false;
        }
        m_file.failWritesAfter(m_env.writeLimit);
        return true;
    }
    // A file written only at the end (the chart, the summary): its path has been checked
    // by open(); its temporary goes until reopen(), so that a run killed on the way
    // leaves none behind. A stream stays open.
    void closeUntilNeeded()
    {
        if (m_toOut || !m_file.isOpen() || m_file.isStream())
            return;
        m_reopenPath = m_file.path();
        discard();
    }
    bool reopen(std::string& message)
    {
        if (m_reopenPath.empty())
            return true;
        const std::string path = std::exchange(m_reopenPath, std::string());
        return open(path, message);
    }
    bool isOpen() const { return m_toOut || m_file.isOpen(); }
    bool toStandardOutput() const { return m_toOut; }
    bool write(std::string_view text) // a failure also shows in commit()
    {
        if (!m_toOut)
            return m_file.write(text);
        if (m_outFailed)
            return false;
        m_out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!m_out) {
            m_outFailed = true;
            m_outErrno = errno;
        }
        return !m_outFailed;
    }
    // Its reader went away (a pipe closed early, as `| head` does): nobody to tell.
    bool readerGone() const { return m_toOut ? m_outFailed && m_outErrno == EPIPE : m_file.readerGone(); }
    std::int64_t size() const { return m_file.size(); }
    bool keepOnly(std::int64_t bytes) { return m_file.keepOnly(bytes); }
    void discard()
    {
        m_file.discard();
        forget();
    }
    // Renames the file into place; false with the message if writing it failed.
    bool commit(std::string& message)
    {
        if (m_toOut) {
            m_out.flush();
            if (!m_outFailed && !m_out) {
                m_outFailed = true;
                m_outErrno = errno;
            }
            if (m_outFailed)
                message = std::string(m_option)
                    + ": writing to standard output failed: " + std::strerror(m_outErrno);
            return !m_outFailed;
        }
        if (!m_file.isOpen())
            return true;
        std::string error;
        const bool ok = m_file.commit(error);
        forget();
        if (!ok)
            message = std::string(m_option) + ": writing '" + m_file.path() + "' failed: " + error;
        return ok;
    }

private:
    void announce()
    {
        if (m_file.tempPath().empty())
            return;
        m_announced = m_file.tempPath();
        if (m_env.tempCreated)
            m_env.tempCreated(m_announced);
    }
    void forget()
    {
        if (!m_announced.empty() && m_env.tempGone)
            m_env.tempGone(m_announced);
        m_announced.clear();
    }

    const Environment& m_env;
    const char* m_option;
    std::ostream& m_out;
    AtomicFile m_file;
    std::string m_announced;
    std::string m_reopenPath;
    bool m_toOut = false;
    bool m_outFailed = false;
    int m_outErrno = 0;
};

// The three files of a run or a merge, opened before any work so that a bad path
// costs nothing, and renamed into place only when all of them are complete.
struct Outputs
{
    Outputs(const Environment& env, std::ostream& out)
        : csv(env, "--csv", out)
        , svg(env, "--svg", out)
        , summary(env, "--summary", out)
        , html(env, "--html", out)
    { }
    bool open(const std::string& csvPath, const std::string& svgPath, const std::string& summaryPath,
        const std::string& htmlPath, std::string& message)
    {
        return csv.open(csvPath, message) && svg.open(svgPath, message) && summary.open(summaryPath, message)
            && html.open(htmlPath, message);
    }
    // Writes the chart and summary file, then commits all three; exit status 1 on
    // failure. The summary table goes to standard output, or to `err` when the rows do.
    // `rowsWritten`, when given, is waited for before anything is committed: the rows'
    // writer, which may still be at work; a non-zero status from it ends the run so.
    int finish(const Experiment& e, const std::vector<Aggregate>& aggregates, const std::string& summaryPath,
        std::ostream& out, std::ostream& err, const std::function<int()>& rowsWritten = {})
    {
        std::string opening;
        if (!svg.reopen(opening) || !summary.reopen(opening) || !html.reopen(opening)) {
            err << Program << opening << "\n";
            return 1;
        }
        if (svg.isOpen())
            svg.write(SvgChart(e, aggregates));
        if (summary.isOpen())
            WriteSummaryCsv(e, aggregates, [&](std::string_view piece) { summary.write(piece); });
        if (html.isOpen())
            html.write(AtlasPage(e, aggregates));
        if (rowsWritten) {
            if (const int status = rowsWritten(); status != 0)
                return status;
        }
        std::string message;
        // The rows last: were the process to end while the others are renamed, their
        // partial file would still be complete, for --resume to finish.
        for (OutputFile* f : { &svg, &summary, &html, &csv }) {
            if (!f->commit(message)) {
                if (f->readerGone())
                    return ReaderGoneStatus;
                err << Program << message << "\n";
                return 1;
            }
        }
        std::ostream& table = csv.toStandardOutput() ? err : out;
        table << SummaryText(e, aggregates, summaryPath) << std::flush;
        if (!table) {
            err << Program << "writing the summary to standard output failed\n";
            return 1;
        }
        return 0;
    }
    // A write failed: the message, unless the reader of standard output went away.
    int failed(OutputFile& file, std::ostream& err)
    {
        std::string message;
        file.commit(message);
        if (file.readerGone())
            return ReaderGoneStatus;
        err << Program << message << "\n";
        return 1;
    }

    // What a shell reports for a program ended by SIGPIPE; the run ends quietly with it
    // when the reader of its rows goes away.
    static constexpr int ReaderGoneStatus = 128 + 13;

    OutputFile csv; // declared before the others: removed last
    OutputFile svg;
    OutputFile summary;
    OutputFile html;
};

// The outputs' paths as written: a symbolic link stands for its target (the file is
// written where the link points, and the link stays), so that the same-file check
// below compares the files written. A link to nothing is refused.
std::optional<std::string> ResolveLinks(std::vector<std::pair<const char*, std::string*>> outputs)
{
    namespace fs = std::filesystem;
    for (auto& [option, path] : outputs) {
        if (path->empty() || *path == "-")
            continue;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(*path, ec)))
            continue;
        const fs::file_status target = fs::status(*path, ec);
        if (ec || !fs::exists(target))
            return std::string(option) + ": " + Quoted(*path)
                + " is a symbolic link to a file that is not there; allowed: a link to an existing file, or "
                  "a path";
        if (!fs::is_regular_file(target))
            continue; // a pipe's /dev/fd/N, a device: written through the link as a stream
        *path = fs::canonical(*path, ec).string();
    }
    return std::nullopt;
}

// What makes two paths the same file: the device and inode of an existing file, else
// the path made absolute with the links of its folders resolved.
struct FileIdentity
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    bool operator==(const FileIdentity& o) const
    {
        return exists == o.exists && (exists ? device == o.device && inode == o.inode : path == o.path);
    }
};

FileIdentity IdentityOf(const std::string& path)
{
    FileIdentity id;
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    std::error_code ec;
    id.path = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
    if (ec)
        id.path = path;
    return id;
}

// Refuses two outputs that are one file however they are spelled (./x, an absolute
// path, a hard link), and an output that is one of the inputs.
std::optional<std::string> SameFiles(
    const std::vector<std::pair<std::string, std::string>>& outputs, const std::vector<std::string>& inputs)
{
    std::vector<FileIdentity> ids;
    for (const auto& [option, path] : outputs)
        ids.push_back(path.empty() || path == "-" ? FileIdentity { false, 0, 0, {} } : IdentityOf(path));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].second.empty() || outputs[i].second == "-")
            continue;
        for (std::size_t j = 0; j < i; ++j) {
            if (!outputs[j].second.empty() && outputs[j].second != "-" && ids[i] == ids[j])
                return outputs[i].first + ": " + Quoted(outputs[i].second) + " is the same file as "
                    + outputs[j].first + " " + Quoted(outputs[j].second) + "; allowed: a different file";
        }
        for (const std::string& input : inputs) {
            if (IdentityOf(input) == ids[i])
                return outputs[i].first + ": " + Quoted(outputs[i].second) + " is the same file as the part "
                    + Quoted(input) + "; allowed: a different file";
        }
    }
    return std::nullopt;
}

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

std::string UnitName(const Unit& u)
{
    return "replicate " + std::to_string(u.replicate) + " of condition " + std::to_string(u.condition);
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

// What an interrupted run left in "<csv>.partial", checked against this command: the
// kept units must be the first of the units it plays, of the same experiment.
std::optional<std::string> CheckKept(
    const Part& part, const Experiment& e, const std::vector<Unit>& units, const std::string& partial)
{
    const std::string kept = "; " + Quoted(partial) + " is left as it is";
    if (!part.experiment.empty() && part.experiment != e.id)
        return "--resume: " + Quoted(partial) + " belongs to experiment " + part.experiment
            + ", this command is " + e.id
            + " (other settings: seed, sampling interval, conditions or version)" + kept;
    const std::optional<std::int32_t> replicates
        = e.replicatesKnown ? std::optional<std::int32_t>(e.replicates) : std::nullopt;
    if (!part.experiment.empty() && part.replicates != replicates)
        return "--resume: " + Quoted(partial) + " has "
            + (part.replicates ? std::to_string(*part.replicates) : std::string("no count of"))
            + " replicates, this command " + (replicates ? std::to_string(*replicates) : std::string("none"))
            + kept;
    for (std::size_t k = 0; k < part.units.size(); ++k) {
        if (k >= units.size() || !(part.units[k].unit == units[k]))
            return "--resume: " + Quoted(partial) + " holds " + UnitName(part.units[k].unit) + " at line "
                + std::to_string(part.units[k].line) + " where this command plays "
                + (k < units.size() ? UnitName(units[k]) : std::string("no more units"))
                + " (another --task-index or --replicate-index?)" + kept;
    }
    return std::nullopt;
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

// Reads byte ranges of a file through a buffer of its own, seeking only when a range
// does not start where the one before ended.
class RangeReader
{
public:
    explicit RangeReader(const std::string& path)
        : m_in(path, std::ios::binary)
        , m_buffer(1 << 20)
    { }

    // Hands [begin, end) to `sink` in pieces; false if the file ends early or `sink` fails.
    template <typename Sink> bool copy(std::uint64_t begin, std::uint64_t end, Sink&& sink)
    {
        if (begin < m_offset || begin > m_offset + (m_size - m_pos)) {
            m_in.clear();
            m_in.seekg(static_cast<std::streamoff>(begin));
            m_offset = begin;
            m_pos = m_size = 0;
        } else {
            const auto skip = static_cast<std::size_t>(begin - m_offset);
            m_pos += skip;
            m_offset = begin;
        }
        while (m_offset < end) {
            if (m_pos == m_size) {
                m_in.read(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
                m_size = static_cast<std::size_t>(m_in.gcount());
                m_pos = 0;
                if (m_size == 0)
                    return false;
            }
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - m_offset, m_size - m_pos));
            if (!sink(std::string_view(m_buffer.data() + m_pos, n)))
                return false;
            m_pos += n;
            m_offset += n;
        }
        return true;
    }

private:
    std::ifstream m_in;
    std::vector<char> m_buffer; // [m_pos, m_size) holds the file from m_offset on
    std::size_t m_pos = 0;
    std::size_t m_size = 0;
    std::uint64_t m_offset = 0;
};

// Checks the parts and builds the experiment they make up; the error names file and line.
std::optional<std::string> CombineParts(const std::vector<Part>& parts, int chartValue, Experiment& e,
    std::vector<std::pair<std::size_t, std::size_t>>& order)
{
    const Part& first = parts.front();
    const auto at
        = [](const Part& p, std::int64_t line) { return p.name + ":" + std::to_string(line) + ": "; };
    for (const Part& p : parts) {
        const auto differs = [&](const std::string& what, const std::string& here, const std::string& there) {
            return at(p, 2) + what + " " + here + " differs from " + there + " in " + first.name
                + ": parts of different experiments";
        };
        if (p.version != first.version)
            return differs("version", p.version, first.version);
        if (p.baseSeed != first.baseSeed)
            return differs("base seed", std::to_string(p.baseSeed), std::to_string(first.baseSeed));
        if (p.every != first.every)
            return differs("sampling interval", std::to_string(p.every), std::to_string(first.every));
        if (p.conditions != first.conditions)
            return differs(
                "number of conditions", std::to_string(p.conditions), std::to_string(first.conditions));
        if (p.replicates != first.replicates)
            return differs("number of replicates", p.replicates ? std::to_string(*p.replicates) : "(none)",
                first.replicates ? std::to_string(*first.replicates) : "(none)");
        if (p.experiment != first.experiment)
            return differs("experiment", p.experiment, first.experiment);
    }

    // The conditions, each from wherever it appears first: the part and the entry there.
    std::vector<std::pair<std::size_t, const ConditionLines::Entry*>> conditions(
        static_cast<std::size_t>(first.conditions), { parts.size(), nullptr });
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        for (const ConditionLines::Entry& seen : p.conditionLines) {
            auto& known = conditions[static_cast<std::size_t>(seen.index)];
            if (!known.second)
                known = { i, &seen };
            else if (!(known.second->condition == seen.condition))
                return at(p, seen.line) + "condition " + std::to_string(seen.index) + " is "
                    + ConditionText(seen.condition) + " here but " + ConditionText(known.second->condition)
                    + " at " + at(parts[known.first], known.second->line) + "parts of different experiments";
        }
    }
    for (std::int32_t c = 0; c < first.conditions; ++c) {
        if (!conditions[static_cast<std::size_t>(c)].second)
            return "merge: no part holds condition " + std::to_string(c) + " of "
                + std::to_string(first.conditions) + ": a part is missing";
    }
    e = Experiment {};
    e.conditions.reserve(conditions.size());
    for (const auto& known : conditions)
        e.conditions.push_back(known.second->condition);
    e.seed = first.baseSeed;
    e.every = first.every;
    e.version = first.version;
    e.chartValue = chartValue;
    e.replicatesKnown = first.replicates.has_value();
    std::int32_t highest = 0;
    for (const Part& p : parts) {
        for (const PartUnit& u : p.units)
            highest = std::max(highest, u.unit.replicate);
    }
    e.replicates = first.replicates.value_or(highest + 1);
    e.id = ExperimentId(e);
    if (e.id != first.experiment)
        return at(first, 2) + "experiment " + first.experiment
            + " does not match its version, base seed, sampling interval and conditions";

    // Every unit exactly once.
    const std::int64_t total = std::int64_t { first.conditions } * e.replicates;
    std::vector<std::pair<std::size_t, std::size_t>> where(
        static_cast<std::size_t>(total), { parts.size(), 0 });
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (std::size_t k = 0; k < parts[p].units.size(); ++k) {
            const PartUnit& u = parts[p].units[k];
            auto& slot = where[static_cast<std::size_t>(
                std::int64_t { u.unit.condition } * e.replicates + u.unit.replicate)];
            if (slot.first != parts.size())
                return at(parts[p], u.line) + UnitName(u.unit) + " is also in " + parts[slot.first].name
                    + " at line " + std::to_string(parts[slot.first].units[slot.second].line)
                    + ": a part given twice?";
            slot = { p, k };
        }
    }
    for (std::int64_t n = 0; n < total; ++n) {
        if (where[static_cast<std::size_t>(n)].first == parts.size()) {
            const Unit u { static_cast<std::int32_t>(n / e.replicates),
                static_cast<std::int32_t>(n % e.replicates) };
            return "merge: no part holds " + UnitName(u) + " ("
                + ConditionLabel(e.conditions[static_cast<std::size_t>(u.condition)])
                + "): a part is missing";
        }
    }
    order = std::move(where);
    return std::nullopt;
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
    if (options.chartValue == ChartMostNumerous || options.chartDiff != ChartDiff::None) {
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
