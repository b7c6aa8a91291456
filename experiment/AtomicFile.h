// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::experiment {

// The system's text for a failed call's errno, as messages end with it. A write that
// failed without saying why (errno 0) reads as an I/O error rather than "Success".
std::string Reason(int error);

// An output file that appears complete or not at all: written to a temporary
// "<path>.tmp.<pid>.<six letters or digits>" in the same directory, made for this
// object alone (so two writers of one path, in one process or two, never share one),
// and renamed onto `path` by commit(). The temporary is removed if the object goes
// away uncommitted. The rules are velmora-batch's and the Python module's alike:
// - a symbolic link to a regular file stands for its target: the target is replaced,
//   the link stays; a link to nothing is refused;
// - an existing path that is no regular file (a FIFO, /dev/fd/N of a pipe, a terminal,
//   /dev/null, /dev/full) is a stream: written in place, nothing renamed, so that a
//   reader sees the text as it comes; a failed write fails commit() all the same.
// Standard output ("-") is the command line's convention, so the program's OutputFile
// handles it; here "-" is a file of that name.
//
// The other kind of output sharing the interface is a partial file (openPartial):
// "<path>.partial", which an interrupted run leaves behind with the complete units it
// wrote, so that --resume can go on from there.
class AtomicFile
{
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file (or opens the stream); false with the reason in
    // `error` and its errno in errorNumber().
    bool open(const std::string& path, std::string& error);
    // Opens `partialPath` to be renamed onto `path` by commit(): cut to `keep` bytes and
    // written on from there, or created empty when `keep` is negative. Unlike a
    // temporary it stays when the object goes away uncommitted, unless discarded.
    bool openPartial(
        const std::string& path, const std::string& partialPath, std::int64_t keep, std::string& error);
    // For tests: writes past this many bytes fail as on a full disk (ENOSPC). -1: no limit.
    void failWritesAfter(long long bytes) { m_writeLimit = bytes; }
    bool write(std::string_view text);
    // Hands what stdio holds to the file; false if that write failed (then as write()).
    bool flush();
    // Flushes, closes and renames; false with the reason if any of it failed.
    bool commit(std::string& error);
    // Closes and removes the temporary or partial file.
    void discard();
    // A partial file: writes what is buffered and cuts the file to `bytes`; it stays.
    bool keepOnly(std::int64_t bytes);
    // A partial file whose write failed: closes it and cuts it to `bytes`, or leaves it
    // shorter where less reached the disk; it stays. `error` is the failed write's errno.
    // False if it could not be cut, and then it is removed.
    bool keepAfterFailure(std::int64_t bytes, int& error);
    // The file's size as written so far: a partial file's kept bytes and what came after.
    std::int64_t size() const { return m_base + m_written; }
    // The reader of a stream went away (EPIPE): the write failed, and nobody needs told.
    bool readerGone() const { return m_writeFailed && m_errno == EPIPE; }
    // The errno of the failure open() or commit() reported (EIO where none was set).
    int errorNumber() const { return m_errno != 0 ? m_errno : EIO; }
    // The errno of the first failed write, 0 while none failed.
    int writeError() const { return m_writeFailed ? m_errno : 0; }

    bool isOpen() const { return m_file != nullptr; }
    bool isStream() const { return m_stream; }
    // The file written: the path given, or the target of the symbolic link it was.
    const std::string& path() const { return m_path; }
    const std::string& tempPath() const { return m_tempPath; }

private:
    // Flushes and closes the open file, keeping the first failure's errno.
    void close();

    std::FILE* m_file = nullptr;
    std::string m_path;
    std::string m_tempPath; // empty for a stream
    bool m_stream = false;
    bool m_partial = false;
    bool m_writeFailed = false;
    int m_errno = 0; // of the first failed write, or of the failure open() or commit() reported
    long long m_writeLimit = -1;
    long long m_written = 0;
    std::int64_t m_base = 0; // a partial file's bytes kept from before
};

} // namespace velmora::experiment
