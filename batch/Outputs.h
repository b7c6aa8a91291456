#pragma once

#include "batch/AtomicFile.h"
#include "batch/Environment.h"
#include "experiment/Experiment.h"
#include "experiment/Sample.h"
#include "experiment/Statistics.h"

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::batch {

using namespace velmora::experiment;

// Messages start with it.
inline constexpr const char* Program = "velmora-batch: ";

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
        std::ostream& out, std::ostream& err, const std::function<int()>& rowsWritten = {});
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

FileIdentity IdentityOf(const std::string& path);

// The outputs' paths as written: a symbolic link stands for its target (the file is
// written where the link points, and the link stays), so that SameFiles compares the
// files written. A link to nothing is refused.
std::optional<std::string> ResolveLinks(std::vector<std::pair<const char*, std::string*>> outputs);

// Refuses two outputs that are one file however they are spelled (./x, an absolute
// path, a hard link), and an output that is one of the inputs.
std::optional<std::string> SameFiles(
    const std::vector<std::pair<std::string, std::string>>& outputs, const std::vector<std::string>& inputs);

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

} // namespace velmora::batch
