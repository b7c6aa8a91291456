#include "batch/BatchMain.h"

#include "batch/AtomicFile.h"
#include "batch/Options.h"
#include "batch/Report.h"
#include "batch/Runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <ostream>
#include <string>

namespace velmora::batch {

namespace {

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
        const int filled = static_cast<int>(done * Cells);
        const double elapsed = duration<double>(now - m_start).count();
        std::string line = "\r[" + std::string(static_cast<std::size_t>(filled), '#')
            + std::string(static_cast<std::size_t>(Cells - filled), '.') + "] "
            + std::to_string(static_cast<int>(done * 100)) + "%  " + std::to_string(p.replicatesDone) + "/"
            + std::to_string(p.replicatesTotal) + " replicates";
        if (done > 0)
            line += "  about " + std::to_string(static_cast<long long>(elapsed * (1 - done) / done + 0.5))
                + " s left";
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
    explicit OutputFile(const Environment& env)
        : m_env(env)
    { }
    ~OutputFile() { forget(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open(const std::string& path, std::string& error)
    {
        if (!m_file.open(path, error))
            return false;
        m_announced = m_file.tempPath();
        if (m_env.tempCreated)
            m_env.tempCreated(m_announced);
        return true;
    }
    bool isOpen() const { return m_file.isOpen(); }
    void write(std::string_view text) { m_file.write(text); } // a failure shows in commit()
    bool commit(std::string& error)
    {
        const bool ok = m_file.commit(error);
        forget();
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
    AtomicFile m_file;
    std::string m_announced;
};

constexpr const char* Program = "velmora-batch: ";

} // namespace

int BatchMain(
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env)
{
    const ParseResult parsed = ParseArguments(args);
    switch (parsed.outcome) {
    case ParseOutcome::Help:
        out << UsageText();
        return 0;
    case ParseOutcome::Version:
        out << "velmora-batch " << VELMORA_VERSION << "\n";
        return 0;
    case ParseOutcome::Error:
        err << Program << parsed.error << "\n";
        return 2;
    case ParseOutcome::Run:
        break;
    }
    const BatchOptions& options = parsed.options;

    // Declared before the files: a file removed on the way out must still find it.
    OutputFile csv(env);
    OutputFile svg(env);
    std::string error;
    if (!options.csvPath.empty() && !csv.open(options.csvPath, error)) {
        err << Program << "--csv: cannot write '" << options.csvPath << "': " << error << "\n";
        return 2;
    }
    if (!options.svgPath.empty() && !svg.open(options.svgPath, error)) {
        err << Program << "--svg: cannot write '" << options.svgPath << "': " << error << "\n";
        return 2;
    }

    try {
        if (csv.isOpen())
            csv.write(CsvHeader());
        Aggregate aggregate;
        ProgressBar bar(err, env.progressToTerminal);
        const std::int32_t threads = options.threads > 0 ? options.threads : std::max(1, env.cores);
        RunReplicates(
            options, threads,
            [&](ReplicateResult&& r) {
                aggregate.add(r);
                if (csv.isOpen())
                    csv.write(CsvRows(r));
            },
            [&](const Progress& p) { bar.update(p); });
        bar.finish();

        if (svg.isOpen())
            svg.write(SvgChart(aggregate, options));
        if (csv.isOpen() && !csv.commit(error)) {
            err << Program << "--csv: writing '" << options.csvPath << "' failed: " << error << "\n";
            return 1;
        }
        if (svg.isOpen() && !svg.commit(error)) {
            err << Program << "--svg: writing '" << options.svgPath << "' failed: " << error << "\n";
            return 1;
        }
        out << SummaryText(aggregate, options) << std::flush;
    } catch (const std::exception& e) {
        err << Program << e.what() << "\n";
        return 1;
    }
    return 0;
}

} // namespace velmora::batch
