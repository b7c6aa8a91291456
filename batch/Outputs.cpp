// SPDX-License-Identifier: MIT
#include "batch/Outputs.h"

#include "experiment/Parallel.h"
#include "report/Reports.h"

#include <cctype>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::batch {

using namespace velmora::report;

// The time gates below let callers report progress as often as they like: most calls cost a clock
// reading and draw nothing.
void ProgressBar::update(const Progress& p)
{
    using namespace std::chrono;
    if (!m_enabled)
        return;
    const auto now = steady_clock::now();
    // m_lastDraw holds no real time until the first draw, so it is consulted only once m_shown is
    // set. With calls at 0.5, 1.0, 1.05 and 1.1 seconds, only those at 1.0 and 1.1 draw.
    if (now - m_start < seconds(1) || (m_shown && now - m_lastDraw < milliseconds(100)))
        return;
    m_lastDraw = now;
    m_shown = true;

    constexpr int Cells = 30;
    // No games to play counts as nothing done, which avoids a division by zero. With 50 of 200
    // games done this is 0.25: 7 cells (7.5 cut off) and 25%.
    const double done
        = p.gamesTotal > 0 ? static_cast<double>(p.gamesDone) / static_cast<double>(p.gamesTotal) : 0;
    // The clamp keeps both string lengths below from going negative; converted to size_t, a
    // negative length would be huge.
    const int filled = std::clamp(static_cast<int>(done * Cells), 0, Cells);
    const double elapsed = duration<double>(now - m_start).count();
    std::string line = "\r[" + std::string(static_cast<std::size_t>(filled), '#')
        + std::string(static_cast<std::size_t>(Cells - filled), '.') + "] "
        + std::to_string(static_cast<int>(done * 100)) + "%  " + std::to_string(p.unitsDone) + "/"
        + std::to_string(p.unitsTotal) + " replicates";
    if (done > 0) {
        // Assumes the rest goes at the average speed so far: 10 seconds spent on the first 25%
        // gives 10 * 0.75 / 0.25 = 30 seconds left. From 120 seconds on, whole minutes are shown,
        // cut off, so 150 seconds reads as 2 min.
        const auto left = static_cast<long long>(elapsed * (1 - done) / done + 0.5);
        line += "  about " + (left >= 120 ? std::to_string(left / 60) + " min" : std::to_string(left) + " s")
            + " left";
    }
    // A carriage return erases nothing, so the blanks cover the tail of a slightly longer line
    // drawn before, as when "10 min" becomes "9 min".
    line += "   ";
    m_err << line << std::flush;
}

void ProgressBar::finish()
{
    // Nothing is written if no bar was drawn, so short or redirected runs get no stray blanks. The
    // second return leaves the cursor at the start for the next message.
    if (m_shown)
        m_err << '\r' << std::string(80, ' ') << '\r' << std::flush;
    // A second call does nothing, and an update after this draws again without waiting for the
    // redraw interval.
    m_shown = false;
}

bool OutputFile::open(const std::string& path, std::string& message)
{
    // isOpen() stays false, which is how commit() and the report sinks recognise an output nobody
    // asked for.
    if (path.empty())
        return true;
    if (path == "-") {
        m_toOut = true;
        return true;
    }
    std::string error;
    if (!m_file.open(path, error)) {
        message = std::string(m_option) + ": cannot write " + Quoted(path) + ": " + error;
        return false;
    }
    m_file.failWritesAfter(m_env.writeLimit);
    // Comes after the open, since the temporary's name is known only then.
    announce();
    return true;
}

// Unlike open(), this does not announce the file: the environment may remove announced files when
// a signal ends the process, and the partial file has to outlive that.
bool OutputFile::openPartial(
    const std::string& path, const std::string& partial, std::int64_t keep, std::string& message)
{
    std::string error;
    if (!m_file.openPartial(path, partial, keep, error)) {
        message = std::string(m_option) + ": cannot write " + Quoted(path) + ": " + error;
        return false;
    }
    m_file.failWritesAfter(m_env.writeLimit);
    return true;
}

void OutputFile::closeUntilNeeded()
{
    if (m_toOut || !m_file.isOpen() || m_file.isStream())
        return;
    // The saved path also marks that there is something to reopen; for outputs that were never
    // closed it stays empty and reopen() succeeds at once.
    m_reopenPath = m_file.path();
    discard();
}

bool OutputFile::reopen(std::string& message)
{
    if (m_reopenPath.empty())
        return true;
    // The member is emptied before opening, so a repeated reopen() does not open the file twice.
    const std::string path = std::exchange(m_reopenPath, std::string());
    return open(path, message);
}

bool OutputFile::write(std::string_view text)
{
    if (!m_toOut)
        return m_file.write(text);
    // After the first failure nothing more is sent, so the recorded errno stays that of the first
    // failure.
    if (m_outFailed)
        return false;
    m_out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!m_out) {
        m_outFailed = true;
        // errno is read straight after the failing write, before another call can change it.
        m_outErrno = errno;
    }
    return !m_outFailed;
}

void OutputFile::discard()
{
    m_file.discard();
    forget();
}

bool OutputFile::commit(std::string& message)
{
    if (m_toOut) {
        m_out.flush();
        // Text still in the stream's buffer may fail only at the flush. An earlier failure keeps
        // its own errno.
        if (!m_outFailed && !m_out) {
            m_outFailed = true;
            m_outErrno = errno;
        }
        if (m_outFailed)
            message = std::string(m_option) + ": writing to standard output failed: " + Reason(m_outErrno);
        return !m_outFailed;
    }
    if (!m_file.isOpen())
        return true;
    std::string error;
    const bool ok = m_file.commit(error);
    // The environment hears of it whether or not the commit worked, so it does not go on tracking
    // the name.
    forget();
    if (!ok)
        message = std::string(m_option) + ": writing " + Quoted(m_file.path()) + " failed: " + error;
    return ok;
}

void OutputFile::announce()
{
    if (m_file.tempPath().empty())
        return;
    // The name is copied so that forget() can report exactly what was announced, whatever m_file
    // holds by then.
    m_announced = m_file.tempPath();
    if (m_env.tempCreated)
        m_env.tempCreated(m_announced);
}

void OutputFile::forget()
{
    if (!m_announced.empty() && m_env.tempGone)
        m_env.tempGone(m_announced);
    // Clearing the name makes the notice go out once, although discard(), commit() and the
    // destructor all come here.
    m_announced.clear();
}

bool Outputs::open(const std::string& csvPath, const std::string& svgPath, const std::string& summaryPath,
    const std::string& htmlPath, std::string& message)
{
    // The chain stops at the first failure, so the message belongs to that output and the later
    // ones are not opened.
    return csv.open(csvPath, message) && svg.open(svgPath, message) && summary.open(summaryPath, message)
        && html.open(htmlPath, message);
}

// Call it only after a write has failed: commit() is used here for its message, and its result is
// ignored.
int Outputs::failed(OutputFile& file, std::ostream& err)
{
    std::string message;
    file.commit(message);
    if (file.readerGone())
        return ReaderGoneStatus;
    err << Program << message << "\n";
    return 1;
}

void RemoveStaleTemporaries(const std::vector<std::string>& outputs, std::ostream& err)
{
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    for (const std::string& output : outputs) {
        if (output.empty() || output == "-")
            continue;
        const fs::path path(output);
        const std::string prefix = path.filename().string() + ".tmp.";
        std::error_code ec;
        std::vector<std::string> stale;
        // A bare file name has no parent path, so the current folder is searched. A folder that
        // cannot be read ends the loop at once and is not reported.
        for (fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec),
             end;
             !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
                continue;
            // "<pid>.<six letters or digits>" (AtomicFile's), or "<pid>" alone, as
            // earlier versions named them.
            std::string_view digits = std::string_view(name).substr(prefix.size());
            // For "rows.csv.tmp.4321.aB3xY9" the part after the prefix is "4321.aB3xY9": the
            // suffix passes and "4321" remains to be parsed.
            if (const std::size_t dot = digits.find('.'); dot != std::string_view::npos) {
                const std::string_view suffix = digits.substr(dot + 1);
                if (suffix.size() != 6
                    || !std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
                    continue;
                digits = digits.substr(0, dot);
            }
            pid_t pid = 0;
            // The whole text must be a positive number in range without leading zeros, so "12x" or
            // "0012" is someone else's file. Zero and negative values must not reach kill(), where
            // they address process groups. This process's own temporaries are skipped.
            const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
            if (digits.empty() || error != std::errc() || last != digits.data() + digits.size() || pid <= 0
                || digits.front() == '0' || pid == ::getpid())
                continue;
            // ESRCH only: EPERM is a process that is there, of another user.
            if (::kill(pid, 0) == 0 || errno != ESRCH)
                continue;
            if (!it->is_regular_file(ec) || ec)
                continue;
            // Built from the path as given, so a bare output name is reported without a leading
            // "./".
            stale.push_back((path.parent_path() / name).string());
        }
        // Folder iteration has no defined order; sorting makes the message repeatable.
        std::sort(stale.begin(), stale.end());
        for (const std::string& file : stale) {
            // Only files this call really removed are listed, not one that vanished or could not
            // be deleted.
            if (::unlink(file.c_str()) == 0)
                removed.push_back(file);
        }
    }
    if (removed.empty())
        return;
    err << Program << "removed " << removed.size()
        << (removed.size() == 1 ? " temporary file left by a run" : " temporary files left by runs")
        << " that ended without tidying up:";
    for (std::size_t i = 0; i < removed.size(); ++i)
        err << (i == 0 ? " " : ", ") << Quoted(removed[i]);
    err << "\n";
}

// The strings are rewritten in place through the pointers, so the caller's own paths change.
// Returns the message on refusal, or nullopt when all paths can be used.
std::optional<std::string> ResolveLinks(std::vector<std::pair<const char*, std::string*>> outputs)
{
    namespace fs = std::filesystem;
    for (auto& [option, path] : outputs) {
        if (path->empty() || *path == "-")
            continue;
        std::error_code ec;
        // symlink_status() looks at the link itself, while status() below follows it; both are
        // needed to tell a dangling link from a path that is simply new.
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

namespace {

// What makes two paths the same file (see Sameness::File).
struct FileIdentity
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    bool operator==(const FileIdentity& o) const
    {
        // An existing file never equals a missing one. Device and inode count only when both
        // exist, the path only when neither does.
        return exists == o.exists && (exists ? device == o.device && inode == o.inode : path == o.path);
    }
};

FileIdentity IdentityOf(const std::string& path)
{
    FileIdentity id;
    struct stat st = {};
    // stat() follows links, so a link and its target get one identity.
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    std::error_code ec;
    // The file need not exist: the part of the path that does is resolved and the rest is tidied
    // up as text. If that fails, the spelling given has to do.
    id.path = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
    if (ec)
        id.path = path;
    return id;
}

} // namespace

std::vector<std::pair<std::size_t, std::size_t>> SamePaths(
    const std::vector<std::string>& paths, std::size_t outputs, Sameness how)
{
    // Looked up once per path rather than per pair. It stays empty for Spelling, so only the File
    // branch of `same` may index it.
    std::vector<FileIdentity> ids;
    if (how == Sameness::File) {
        for (const std::string& path : paths)
            ids.push_back(IdentityOf(path));
    }
    const auto isFile
        = [&](std::size_t i) { return how == Sameness::Spelling || (!paths[i].empty() && paths[i] != "-"); };
    const auto same = [&](std::size_t i, std::size_t j) {
        return how == Sameness::Spelling ? paths[i] == paths[j] : ids[i] == ids[j];
    };
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t later = 1; later < paths.size(); ++later) {
        // Inputs, at `outputs` and beyond, are not filtered here.
        if (later < outputs && !isFile(later))
            continue;
        // The bound keeps `earlier` among the outputs: with 2 outputs and 2 inputs, the last input
        // (3) is compared with 0 and 1, not with input 2.
        for (std::size_t earlier = 0; earlier < std::min(later, outputs); ++earlier) {
            if (isFile(earlier) && same(earlier, later))
                pairs.emplace_back(earlier, later);
        }
    }
    return pairs;
}

std::optional<std::string> SameFiles(
    const std::vector<std::pair<std::string, std::string>>& outputs, const std::vector<std::string>& inputs)
{
    std::vector<std::string> paths;
    for (const auto& [option, path] : outputs)
        paths.push_back(path);
    paths.insert(paths.end(), inputs.begin(), inputs.end());
    const auto pairs = SamePaths(paths, outputs.size(), Sameness::File);
    // Reported output by output: by the later of two outputs, else by the output that
    // is an input too; an output clashing with an earlier one before one with an input.
    const auto key = [&](const std::pair<std::size_t, std::size_t>& p) {
        return p.second < outputs.size() ? std::tuple(p.second, 0, p.first)
                                         : std::tuple(p.first, 1, p.second);
    };
    const auto first = std::min_element(
        pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    if (first == pairs.end())
        return std::nullopt;
    const auto [earlier, later] = *first;
    if (later < outputs.size())
        return outputs[later].first + ": " + Quoted(outputs[later].second) + " is the same file as "
            + outputs[earlier].first + " " + Quoted(outputs[earlier].second) + "; allowed: a different file";
    return outputs[earlier].first + ": " + Quoted(outputs[earlier].second) + " is the same file as the part "
        + Quoted(paths[later]) + "; allowed: a different file";
}

bool RangeReader::copy(
    std::uint64_t begin, std::uint64_t end, const std::function<bool(std::string_view)>& sink)
{
    // With 50 unread bytes from offset 100, a range starting at 100 to 150 needs no seek; 150 is
    // just where the next read continues. Anything before or beyond drops the buffer.
    if (begin < m_offset || begin > m_offset + (m_size - m_pos)) {
        // A read that reached the end of the file leaves the stream failed, and seeking and
        // reading would then fail too.
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(begin));
        m_offset = begin;
        m_pos = m_size = 0;
    } else {
        m_pos += static_cast<std::size_t>(begin - m_offset);
        m_offset = begin;
    }
    while (m_offset < end) {
        if (m_pos == m_size) {
            m_in.read(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
            m_size = static_cast<std::size_t>(m_in.gcount());
            m_pos = 0;
            // A short read is still used; only one that yields nothing means the range cannot be
            // completed.
            if (m_size == 0)
                return false;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - m_offset, m_size - m_pos));
        if (!sink(std::string_view(m_buffer.data() + m_pos, n)))
            return false;
        // Advanced only after the sink took the piece, so position and offset still agree if it
        // fails. An empty range reaches no sink and succeeds.
        m_pos += n;
        m_offset += n;
    }
    return true;
}

int Outputs::finish(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::string& summaryPath, std::ostream& out, std::ostream& err, std::int32_t threads,
    const std::function<int()>& rowsWritten, const std::function<std::string(bool full)>& goOn)
{
    std::string opening;
    // The temporaries given up by closeUntilNeeded() are needed again before anything can be
    // rendered; outputs that were not closed pass straight through.
    if (!svg.reopen(opening) || !summary.reopen(opening) || !html.reopen(opening)) {
        err << Program << opening << (goOn ? goOn(false) : std::string()) << "\n";
        return 1;
    }
    // What is rendered is the report library's business; here only where it goes.
    const auto sink = [](OutputFile& file) -> TextSink {
        if (!file.isOpen())
            return {};
        // The result of write() is dropped here because a failure shows again in commit() below.
        return [&file](std::string_view piece) { file.write(piece); };
    };
    // Reports that go to standard output are written one after the other; files at once.
    const int toOut = (svg.toStandardOutput() ? 1 : 0) + (summary.toStandardOutput() ? 1 : 0)
        + (html.toStandardOutput() ? 1 : 0);
    // The table printed at the end is made beside them, and printed once all are renamed.
    std::string printed;
    RunTogether({ [&] { printed = SummaryTable(e, aggregates, summaryPath, threads); },
        [&] {
            WriteReports(e, aggregates, { sink(svg), sink(summary), sink(html), threads, toOut <= 1 });
        } });
    if (rowsWritten) {
        // Checked after rendering and before the first rename, so a non-zero status leaves every
        // earlier file at its path untouched.
        if (const int status = rowsWritten(); status != 0)
            return status;
    }
    std::string message;
    // The rows last: were the process to end while the others are renamed, their
    // partial file would still be complete, for --resume to finish.
    for (OutputFile* f : { &svg, &summary, &html, &csv }) {
        // The first failure ends the loop: files before it are already in place, those after it
        // are not renamed.
        if (!f->commit(message)) {
            if (f->readerGone())
                return ReaderGoneStatus;
            // The rows are renamed last: their partial file is still there, complete.
            if (f != &csv && goOn)
                message += goOn(f->writeError() == ENOSPC || f->writeError() == EDQUOT);
            err << Program << message << "\n";
            return 1;
        }
    }
    // With the rows on standard output, the table would otherwise end up in the middle of the CSV
    // data a reader is parsing.
    std::ostream& table = csv.toStandardOutput() ? err : out;
    // Cleared so that the check below does not see an errno left over from earlier work.
    errno = 0;
    table << printed << std::flush;
    if (!table) {
        // The files are complete; a reader that went away (`| true`) ends the run as it
        // ends one whose rows it stopped reading.
        if (errno == EPIPE)
            return ReaderGoneStatus;
        err << Program << "writing the summary to standard output failed: " << Reason(errno) << "\n";
        return 1;
    }
    return 0;
}

} // namespace velmora::batch
