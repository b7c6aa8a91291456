/*
 * Puts a run's output into a scratch file beside its target and renames it onto the target only
 * after the flush and close have succeeded. A stream has no scratch file and is written in place.
 * The first failed write or flush is remembered with its errno: later writes are refused, and
 * commit() reports it instead of renaming. Opening again first discards whatever the object still
 * holds. A partial file outlives the object, unless it is discarded or committed, so its bytes can
 * be cut back to complete units.
 */
#include "batch/AtomicFile.h"

#include "experiment/Experiment.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::batch {

using velmora::experiment::Quoted;

std::string Reason(int error)
{
    return std::strerror(error != 0 ? error : EIO);
}

AtomicFile::~AtomicFile()
{
    if (m_partial) {
        // An interrupted run keeps what it wrote, for --resume.
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
        // Falling through to discard() would delete the partial file, since m_tempPath names it.
        return;
    }
    discard();
}

bool AtomicFile::open(const std::string& path, std::string& error)
{
    discard();
    m_path = path;
    m_stream = false;
    m_partial = false;
    m_ownsFile = true;
    m_writeFailed = false;
    m_written = 0;
    m_base = 0;
    if (path == "-") {
        m_file = stdout;
        m_ownsFile = false;
        m_stream = true;
        return true;
    }
    struct stat target = {};
    // A failed stat is no error here, as a new output has no target yet; an unusable folder shows
    // when the temporary is created.
    if (::stat(path.c_str(), &target) == 0) {
        if (S_ISDIR(target.st_mode)) {
            error = "is a directory";
            return false;
        }
        if (!S_ISREG(target.st_mode)) {
            // A FIFO, a pipe's /dev/fd/N, a device: written in place, as a stream.
            m_file = std::fopen(path.c_str(), "wb");
            if (!m_file) {
                error = std::strerror(errno);
                return false;
            }
            m_stream = true;
            return true;
        }
        // A rename needs rights on the folder only, so without this check a read-only target would
        // be replaced.
        if (::access(path.c_str(), W_OK) != 0) {
            error = std::string("it exists and cannot be written: ") + std::strerror(errno);
            return false;
        }
    }
    m_tempPath = path + ".tmp." + std::to_string(::getpid());
    m_file = std::fopen(m_tempPath.c_str(), "wb");
    if (!m_file) {
        // Saved first, because the path and string work below may change errno.
        const int e = errno;
        const std::string folder = std::filesystem::path(path).parent_path().string();
        // Written to a temporary beside it and renamed: the folder must take a new file.
        error = "cannot create a file in " + Quoted(folder.empty() ? std::string(".") : folder) + ": "
            + std::strerror(e);
        // No file was created, so discard() must find no name to remove.
        m_tempPath.clear();
        return false;
    }
    return true;
}

bool AtomicFile::openPartial(
    const std::string& path, const std::string& partialPath, std::int64_t keep, std::string& error)
{
    discard();
    m_path = path;
    m_stream = false;
    m_ownsFile = true;
    m_writeFailed = false;
    m_written = 0;
    // With 500 bytes kept and 20 written since, size() gives 520.
    m_base = keep < 0 ? 0 : keep;
    struct stat target = {};
    if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && ::access(path.c_str(), W_OK) != 0) {
        error = std::string("it exists and cannot be written: ") + std::strerror(errno);
        return false;
    }
    m_file = std::fopen(partialPath.c_str(), keep < 0 ? "wb" : "r+b");
    if (!m_file) {
        const int e = errno;
        const std::string folder = std::filesystem::path(path).parent_path().string();
        error = keep < 0 ? "cannot create a file in " + Quoted(folder.empty() ? std::string(".") : folder)
                + ": " + std::strerror(e)
                         : "cannot open " + Quoted(partialPath) + ": " + std::strerror(e);
        return false;
    }
    // Opening with "r+b" starts at offset 0 and the cut does not move it; without the seek, new
    // rows would overwrite the kept ones.
    if (keep >= 0
        && (::ftruncate(::fileno(m_file), static_cast<off_t>(keep)) != 0
            || std::fseek(m_file, static_cast<long>(keep), SEEK_SET) != 0)) {
        error = "cannot cut " + Quoted(partialPath)
            + " back to its complete replicates: " + std::strerror(errno);
        std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    // Set only now: after an earlier failure discard() has no name, and the kept replicates stay
    // on disk.
    m_tempPath = partialPath;
    m_partial = true;
    return true;
}

bool AtomicFile::write(std::string_view text)
{
    if (!m_file || m_writeFailed)
        return false;
    // With a limit of 100 and 90 bytes written, 10 more pass, while 11 fail with none of them
    // written.
    if (m_writeLimit >= 0 && m_written + static_cast<long long>(text.size()) > m_writeLimit) {
        m_writeFailed = true;
        m_errno = ENOSPC;
        return false;
    }
    // Counts what was handed to stdio, which may not be on disk yet.
    m_written += static_cast<long long>(text.size());
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) {
        m_writeFailed = true;
        m_errno = errno;
    }
    return !m_writeFailed;
}

bool AtomicFile::flush()
{
    if (!m_file || m_writeFailed)
        return false;
    if (std::fflush(m_file) != 0) {
        m_writeFailed = true;
        m_errno = errno;
    }
    return !m_writeFailed;
}

bool AtomicFile::keepOnly(std::int64_t bytes)
{
    if (!m_file || !m_partial)
        return false;
    // Flushed before the cut, or buffered text would land behind it when the file is closed.
    std::fflush(m_file);
    return ::ftruncate(::fileno(m_file), static_cast<off_t>(bytes)) == 0;
}

bool AtomicFile::keepAfterFailure(std::int64_t bytes, int& error)
{
    if (!m_file || !m_partial)
        return false;
    if (!m_writeFailed && (std::fflush(m_file) != 0 || std::ferror(m_file))) {
        m_writeFailed = true;
        m_errno = errno;
    }
    // What stdio still holds may reach the file as it closes, or not; the cut below
    // drops whatever follows the complete units either way.
    if (std::fclose(m_file) != 0 && !m_writeFailed) {
        m_writeFailed = true;
        m_errno = errno;
    }
    m_file = nullptr;
    error = m_errno;
    struct stat st = {};
    // The smaller size is taken because truncate would pad a shorter file with zeros: 900 bytes on
    // disk with 1000 asked for stay 900.
    if (::stat(m_tempPath.c_str(), &st) != 0
        || ::truncate(m_tempPath.c_str(), std::min(st.st_size, static_cast<off_t>(bytes))) != 0) {
        discard();
        return false;
    }
    m_tempPath.clear();
    m_partial = false;
    return true;
}

bool AtomicFile::commit(std::string& error)
{
    if (!m_file) {
        error = "not open";
        return false;
    }
    if (!m_writeFailed && (std::fflush(m_file) != 0 || std::ferror(m_file))) {
        m_writeFailed = true;
        m_errno = errno;
    }
    // The close comes before the test of m_writeFailed, so an owned file is closed even after a
    // failure, and the first errno is kept.
    if (m_ownsFile && std::fclose(m_file) != 0 && !m_writeFailed) {
        m_writeFailed = true;
        m_errno = errno;
    }
    m_file = nullptr;
    if (m_writeFailed) {
        error = Reason(m_errno);
        discard();
        return false;
    }
    if (m_stream)
        return true;
    // The target keeps its old content up to this call, which replaces it in one step.
    if (std::rename(m_tempPath.c_str(), m_path.c_str()) != 0) {
        error = std::strerror(errno);
        discard();
        return false;
    }
    m_tempPath.clear();
    m_partial = false;
    return true;
}

void AtomicFile::discard()
{
    if (m_file) {
        if (m_ownsFile)
            std::fclose(m_file);
        m_file = nullptr;
    }
    // Empty for a stream and after a commit, so calling this again removes nothing.
    if (!m_tempPath.empty()) {
        std::remove(m_tempPath.c_str());
        m_tempPath.clear();
    }
    m_partial = false;
}

} // namespace velmora::batch
