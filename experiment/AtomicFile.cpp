// SPDX-License-Identifier: MIT
#include "experiment/AtomicFile.h"

#include "experiment/Experiment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::experiment {

namespace {

// Creates "<path>.tmp.<pid>.<six letters or digits>" as mkstemp does (O_EXCL, another
// name on a clash), but with the mode a new file gets from fopen (0666 less the
// umask) rather than mkstemp's 0600, since it becomes the output. The pid stays in the
// name for velmora-batch's removal of a killed run's temporaries. The suffix comes
// from one counter per process, scrambled from a random start, so that two calls of
// one process never draw the same name, and other processes' seldom do.
std::FILE* CreateTemporary(const std::string& path, std::string& tempPath)
{
    static std::atomic<std::uint64_t> counter { std::random_device {}() };
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string prefix = path + ".tmp." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // splitmix64 of the counter: consecutive calls differ in every letter.
        std::uint64_t x = counter.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        x ^= x >> 31;
        std::string name = prefix;
        for (int i = 0; i < 6; ++i, x /= 62)
            name += Letters[x % 62];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        std::FILE* file = ::fdopen(fd, "wb");
        if (!file) {
            const int e = errno;
            ::close(fd);
            ::unlink(name.c_str());
            errno = e;
            return nullptr;
        }
        tempPath = std::move(name);
        return file;
    }
    errno = EEXIST;
    return nullptr;
}

} // namespace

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
    m_writeFailed = false;
    m_errno = 0;
    m_written = 0;
    m_base = 0;
    const auto fail = [&](int e, std::string text) {
        m_errno = e;
        error = std::move(text);
        return false;
    };
    struct stat target = {};
    if (::lstat(path.c_str(), &target) == 0 && S_ISLNK(target.st_mode)) {
        if (::stat(path.c_str(), &target) != 0)
            return fail(errno, "is a symbolic link to a file that is not there");
        // Renamed onto the target, beside it: the link stays, and the rename stays on
        // the target's file system.
        std::error_code ec;
        if (S_ISREG(target.st_mode)) {
            m_path = std::filesystem::canonical(path, ec).string();
            if (ec)
                return fail(ec.value(), ec.message());
        }
    }
    if (::stat(m_path.c_str(), &target) == 0) {
        if (S_ISDIR(target.st_mode))
            return fail(EISDIR, "is a directory");
        if (!S_ISREG(target.st_mode)) {
            // A FIFO, a pipe's /dev/fd/N, a device: written in place, as a stream.
            m_file = std::fopen(m_path.c_str(), "wb");
            if (!m_file)
                return fail(errno, std::strerror(errno));
            m_stream = true;
            return true;
        }
        if (::access(m_path.c_str(), W_OK) != 0)
            return fail(errno, std::string("it exists and cannot be written: ") + std::strerror(errno));
    }
    m_file = CreateTemporary(m_path, m_tempPath);
    if (!m_file) {
        const int e = errno;
        const std::string folder = std::filesystem::path(m_path).parent_path().string();
        // Written to a temporary beside it and renamed: the folder must take a new file.
        return fail(e, "cannot create a file in " + Quoted(folder.empty() ? std::string(".") : folder) + ": "
                + std::strerror(e));
    }
    return true;
}

bool AtomicFile::openPartial(
    const std::string& path, const std::string& partialPath, std::int64_t keep, std::string& error)
{
    discard();
    m_path = path;
    m_stream = false;
    m_writeFailed = false;
    m_errno = 0;
    m_written = 0;
    m_base = keep < 0 ? 0 : keep;
    struct stat target = {};
    if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && ::access(path.c_str(), W_OK) != 0) {
        error = std::string("it exists and cannot be written: ") + std::strerror(errno);
        return false;
    }
    if (keep < 0) {
        // Not "wb": the run's lock has made the file already, and on ext4 a file cut to
        // nothing by O_TRUNC is written out when closed (its auto_da_alloc), so that the
        // close at the end of a run waited some 0.1 s for the full grid's 60 MB of rows.
        // One cut only when something is there to cut.
        const int fd = ::open(partialPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        struct stat st = {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd, 0) != 0))) {
            const int e = errno;
            ::close(fd);
            error = "cannot cut " + Quoted(partialPath) + ": " + std::strerror(e);
            return false;
        }
        m_file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (fd >= 0 && !m_file) {
            const int e = errno;
            ::close(fd);
            errno = e;
        }
    } else {
        m_file = std::fopen(partialPath.c_str(), "r+b");
    }
    if (!m_file) {
        const int e = errno;
        const std::string folder = std::filesystem::path(path).parent_path().string();
        error = keep < 0 ? "cannot create a file in " + Quoted(folder.empty() ? std::string(".") : folder)
                + ": " + std::strerror(e)
                         : "cannot open " + Quoted(partialPath) + ": " + std::strerror(e);
        return false;
    }
    if (keep >= 0
        && (::ftruncate(::fileno(m_file), static_cast<off_t>(keep)) != 0
            || std::fseek(m_file, static_cast<long>(keep), SEEK_SET) != 0)) {
        error = "cannot cut " + Quoted(partialPath)
            + " back to its complete replicates: " + std::strerror(errno);
        std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    m_tempPath = partialPath;
    m_partial = true;
    return true;
}

bool AtomicFile::write(std::string_view text)
{
    if (!m_file || m_writeFailed)
        return false;
    if (m_writeLimit >= 0 && m_written + static_cast<long long>(text.size()) > m_writeLimit) {
        m_writeFailed = true;
        m_errno = ENOSPC;
        return false;
    }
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
    std::fflush(m_file);
    return ::ftruncate(::fileno(m_file), static_cast<off_t>(bytes)) == 0;
}

void AtomicFile::close()
{
    if (!m_writeFailed && (std::fflush(m_file) != 0 || std::ferror(m_file))) {
        m_writeFailed = true;
        m_errno = errno;
    }
    if (std::fclose(m_file) != 0 && !m_writeFailed) {
        m_writeFailed = true;
        m_errno = errno;
    }
    m_file = nullptr;
}

bool AtomicFile::keepAfterFailure(std::int64_t bytes, int& error)
{
    if (!m_file || !m_partial)
        return false;
    // What stdio still holds may reach the file as it closes, or not; the cut below
    // drops whatever follows the complete units either way.
    close();
    error = m_errno;
    struct stat st = {};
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
    close();
    if (m_writeFailed) {
        error = Reason(m_errno);
        discard();
        return false;
    }
    if (m_stream)
        return true;
    if (std::rename(m_tempPath.c_str(), m_path.c_str()) != 0) {
        m_errno = errno;
        error = std::strerror(m_errno);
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
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_tempPath.empty()) {
        std::remove(m_tempPath.c_str());
        m_tempPath.clear();
    }
    m_partial = false;
}

} // namespace velmora::experiment
