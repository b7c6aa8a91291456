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
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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
class OutputFile
{
public:
    OutputFile(const Environment& env, const char* option)
        : m_env(env)
        , m_option(option)
    { }
    ~OutputFile() { forget(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file; false with the message if it cannot.
    bool open(const std::string& path, std::string& message)
    {
        if (path.empty())
            return true;
        std::string error;
        if (!m_file.open(path, error)) {
            message = std::string(m_option) + ": cannot write '" + path + "': " + error;
            return false;
        }
        m_file.failWritesAfter(m_env.writeLimit);
        m_announced = m_file.tempPath();
        if (m_env.tempCreated)
            m_env.tempCreated(m_announced);
        return true;
    }
    bool isOpen() const { return m_file.isOpen(); }
    bool write(std::string_view text) { return m_file.write(text); } // a failure also shows in commit()
    // Renames the file into place; false with the message if writing it failed.
    bool commit(std::string& message)
    {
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
    void forget()
    {
        if (!m_announced.empty() && m_env.tempGone)
            m_env.tempGone(m_announced);
        m_announced.clear();
    }

    const Environment& m_env;
    const char* m_option;
    AtomicFile m_file;
    std::string m_announced;
};

// The three files of a run or a merge, opened before any work so that a bad path
// costs nothing, and renamed into place only when all of them are complete.
struct Outputs
{
    explicit Outputs(const Environment& env)
        : csv(env, "--csv")
        , svg(env, "--svg")
        , summary(env, "--summary")
        , html(env, "--html")
    { }
    bool open(const std::string& csvPath, const std::string& svgPath, const std::string& summaryPath,
        const std::string& htmlPath, std::string& message)
    {
        return csv.open(csvPath, message) && svg.open(svgPath, message) && summary.open(summaryPath, message)
            && html.open(htmlPath, message);
    }
    // Writes the chart and summary file, then commits all three; exit status 1 on failure.
    int finish(const Experiment& e, const std::vector<Aggregate>& aggregates, const std::string& summaryPath,
        std::ostream& out, std::ostream& err)
    {
        if (svg.isOpen())
            svg.write(SvgChart(e, aggregates));
        if (summary.isOpen())
            summary.write(SummaryCsv(e, aggregates));
        if (html.isOpen())
            html.write(AtlasPage(e, aggregates));
        std::string message;
        for (OutputFile* f : { &csv, &svg, &summary, &html }) {
            if (!f->commit(message)) {
                err << Program << message << "\n";
                return 1;
            }
        }
        out << SummaryText(e, aggregates, summaryPath) << std::flush;
        if (!out) {
            err << Program << "writing the summary to standard output failed\n";
            return 1;
        }
        return 0;
    }

    OutputFile csv; // declared before the others: removed last
    OutputFile svg;
    OutputFile summary;
    OutputFile html;
};

int RunExperiment(const BatchOptions& options, std::ostream& out, std::ostream& err, const Environment& env)
{
    const Experiment experiment = ExperimentOf(options, VELMORA_VERSION);
    const std::vector<Unit> units = UnitsOf(options, experiment.conditions.size());

    Outputs outputs(env);
    std::string message;
    if (!outputs.open(options.csvPath, options.svgPath, options.summaryPath, options.htmlPath, message)) {
        err << Program << message << "\n";
        return 2;
    }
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
    ProgressBar bar(err, env.progressToTerminal);
    UnitCallbacks callbacks;
    if (outputs.csv.isOpen()) {
        if (!outputs.csv.write(CsvHeader())) {
            outputs.csv.commit(message);
            err << Program << message << "\n";
            return 1;
        }
        callbacks.write = [&](std::string_view text) { return outputs.csv.write(text); };
    }
    callbacks.finished = [&](const Unit& unit, UnitRecord&& record) {
        const auto slot = std::lower_bound(played.begin(), played.end(), unit.condition) - played.begin();
        playedAggregates[static_cast<std::size_t>(slot)].add(record);
    };
    callbacks.progress = [&](const Progress& p) { bar.update(p); };
    const std::int32_t threads = options.threads > 0 ? options.threads : std::max(1, env.cores);
    const bool written = RunUnits(experiment, units, threads, callbacks);
    bar.finish();
    if (!written) {
        outputs.csv.commit(message);
        err << Program << message << "\n";
        return 1;
    }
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

std::string UnitName(const Unit& u)
{
    return "replicate " + std::to_string(u.replicate) + " of condition " + std::to_string(u.condition);
}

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

    // The conditions, each from wherever it appears first.
    std::map<std::int32_t, std::pair<Condition, std::string>> conditions; // condition, "file:line: "
    for (const Part& p : parts) {
        for (const auto& [index, seen] : p.conditionLines) {
            const auto it = conditions.find(index);
            if (it == conditions.end())
                conditions.emplace(index, std::make_pair(seen.first, at(p, seen.second)));
            else if (!(it->second.first == seen.first))
                return at(p, seen.second) + "condition " + std::to_string(index) + " is "
                    + ConditionText(seen.first) + " here but " + ConditionText(it->second.first) + " at "
                    + it->second.second + "parts of different experiments";
        }
    }
    for (std::int32_t c = 0; c < first.conditions; ++c) {
        if (conditions.count(c) == 0)
            return "merge: no part holds condition " + std::to_string(c) + " of "
                + std::to_string(first.conditions) + ": a part is missing";
    }
    e = Experiment {};
    for (const auto& [index, seen] : conditions)
        e.conditions.push_back(seen.first);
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

int MergeParts(const MergeOptions& options, std::ostream& out, std::ostream& err, const Environment& env)
{
    Outputs outputs(env);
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
    if (outputs.csv.isOpen()) {
        // The rows, copied in unit order: byte for byte what one run writes. Each part's
        // units usually come in the order they are copied, so each part is read forward
        // through a buffer of its own, with a seek only where a part's units are out of order.
        std::vector<RangeReader> files;
        files.reserve(options.parts.size());
        for (const std::string& name : options.parts)
            files.emplace_back(name);
        bool ok = outputs.csv.write(CsvHeader());
        for (const auto& [p, k] : order) {
            const PartUnit& u = parts[p].units[k];
            if (!files[p].copy(
                    u.begin, u.end, [&](std::string_view text) { return ok = outputs.csv.write(text); })) {
                if (!ok)
                    break;
                err << Program << "merge: '" << parts[p].name << "' changed while being read\n";
                return 1;
            }
        }
        if (!ok) {
            outputs.csv.commit(message);
            err << Program << message << "\n";
            return 1;
        }
    }
    return outputs.finish(e, aggregates, options.summaryPath, out, err);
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
            return RunExperiment(parsed.options, out, err, env);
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
