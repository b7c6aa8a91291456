// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/AtomicFile.h"
#include "batch/Environment.h"
#include "experiment/Experiment.h"
#include "experiment/Sample.h"
#include "experiment/Statistics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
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

    void update(const Progress& p);
    // Clears the bar's line, if it was shown.
    void finish();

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

    // Creates the temporary file; false with the message if it cannot. An empty path
    // is no file: nothing opens, and that is no failure.
    bool open(const std::string& path, std::string& message);
    // Writes through "<path>.partial", kept for --resume if the run stops early.
    bool openPartial(
        const std::string& path, const std::string& partial, std::int64_t keep, std::string& message);
    // A file written only at the end (the chart, the summary): its path has been checked
    // by open(); its temporary goes until reopen(), so that a run killed on the way
    // leaves none behind. A stream stays open.
    void closeUntilNeeded();
    bool reopen(std::string& message);
    bool isOpen() const { return m_toOut || m_file.isOpen(); }
    bool toStandardOutput() const { return m_toOut; }
    bool write(std::string_view text); // a failure also shows in commit()
    // Its reader went away (a pipe closed early, as `| head` does): nobody to tell.
    bool readerGone() const { return m_toOut ? m_outFailed && m_outErrno == EPIPE : m_file.readerGone(); }
    // The errno of the first failed write, 0 while none failed.
    int writeError() const { return m_toOut ? (m_outFailed ? m_outErrno : 0) : m_file.writeError(); }
    std::int64_t size() const { return m_file.size(); }
    bool keepOnly(std::int64_t bytes) { return m_file.keepOnly(bytes); }
    bool flush() { return m_toOut || m_file.flush(); }
    bool keepAfterFailure(std::int64_t bytes, int& error) { return m_file.keepAfterFailure(bytes, error); }
    void discard();
    // Renames the file into place; false with the message if writing it failed.
    bool commit(std::string& message);

private:
    void announce(); // tells the environment of the temporary file
    void forget(); // and that it is gone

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

// The four files of a run or a merge, opened before any work so that a bad path
// costs nothing, and renamed into place only when all of them are complete.
struct Outputs
{
    Outputs(const Environment& env, std::ostream& out)
        : csv(env, "--csv", out)
        , svg(env, "--svg", out)
        , summary(env, "--summary", out)
        , html(env, "--html", out)
    { }
    // Opens the four in this order; false with the first failure's message.
    bool open(const std::string& csvPath, const std::string& svgPath, const std::string& summaryPath,
        const std::string& htmlPath, std::string& message);
    // Renders the reports asked for (report::WriteReports) into the chart, summary and
    // page files, then commits all four; exit status 1 on failure. The summary table goes to standard output,
    // or to `err` when the rows do. `rowsWritten`, when given, is waited for before anything is committed:
    // the rows' writer, which may still be at work, or a run's last look for a signal; a non-zero
    // status from it ends the run so, the temporaries removed. `goOn`, when given, ends the
    // message of a chart, summary or page that could not be written: the rows' partial file
    // keeps every replicate then, and it says how to go on from there (`full`: the disk or
    // quota was full). The reports and the table are made on up to `threads` threads, the
    // files among them at once.
    int finish(const Experiment& e, const std::vector<Aggregate>& aggregates, const std::string& summaryPath,
        std::ostream& out, std::ostream& err, std::int32_t threads,
        const std::function<int()>& rowsWritten = {}, const std::function<std::string(bool full)>& goOn = {});
    // A write failed: the message, unless the reader of standard output went away.
    int failed(OutputFile& file, std::ostream& err);

    // What a shell reports for a program ended by SIGPIPE; the run ends quietly with it
    // when the reader of its rows goes away.
    static constexpr int ReaderGoneStatus = 128 + 13;

    OutputFile csv; // declared before the others: removed last
    OutputFile svg;
    OutputFile summary;
    OutputFile html;
};

// Removes the temporaries "<path>.tmp.<pid>.<suffix>" (and "<path>.tmp.<pid>", as
// earlier versions named them) of `outputs` whose process is gone, as a run killed
// with SIGKILL leaves them, and says so on `err` in one line. A temporary whose pid is
// alive (another run writing now, or a pid used again) is left alone.
// Empty paths and "-" are skipped.
void RemoveStaleTemporaries(const std::vector<std::string>& outputs, std::ostream& err);

// How SamePaths compares two paths: as written (the command line, before links are
// resolved), or by the files they name: the device and inode of an existing file, else
// the path made absolute with the links of its folders resolved, so that ./x, an
// absolute path and a hard link are one file.
enum class Sameness { Spelling, File };

// The one test of "the same file" that the command line and the outputs share. `paths`
// holds `outputs` output paths, then inputs. Returns every pair (earlier, later) that is
// one file, where `earlier` is an output and `later` an output after it or an input,
// ordered by `later`, then `earlier`; inputs are not compared with each other. By
// File, an output that is empty (none) or "-" (standard output) matches nothing.
std::vector<std::pair<std::size_t, std::size_t>> SamePaths(
    const std::vector<std::string>& paths, std::size_t outputs, Sameness how);

// The outputs' paths as written: a symbolic link stands for its target (the file is
// written where the link points, and the link stays), so that SameFiles compares the
// files written. A link to nothing is refused.
std::optional<std::string> ResolveLinks(std::vector<std::pair<const char*, std::string*>> outputs);

// Refuses two outputs that are one file however they are spelled (./x, an absolute
// path, a hard link), and an output that is one of the inputs (SamePaths by File).
// `outputs` are (option, path); the message names the first output, in their order,
// that is an earlier output's file or else an input.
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
    bool copy(std::uint64_t begin, std::uint64_t end, const std::function<bool(std::string_view)>& sink);

private:
    std::ifstream m_in;
    std::vector<char> m_buffer; // [m_pos, m_size) holds the file from m_offset on
    std::size_t m_pos = 0;
    std::size_t m_size = 0;
    std::uint64_t m_offset = 0;
};

} // namespace velmora::batch
