#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::batch {

// An output file that appears complete or not at all: written to "<path>.tmp.<pid>"
// in the same directory and renamed onto `path` by commit(). The temporary is
// removed if the object goes away uncommitted.
class AtomicFile
{
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file; false with the reason in `error` if it cannot.
    bool open(const std::string& path, std::string& error);
    // For tests: writes past this many bytes fail as on a full disk (ENOSPC). -1: no limit.
    void failWritesAfter(long long bytes) { m_writeLimit = bytes; }
    bool write(std::string_view text);
    // Flushes, closes and renames; false with the reason if any of it failed.
    bool commit(std::string& error);

    bool isOpen() const { return m_file != nullptr; }
    const std::string& path() const { return m_path; }
    const std::string& tempPath() const { return m_tempPath; }

private:
    void discard();

    std::FILE* m_file = nullptr;
    std::string m_path;
    std::string m_tempPath;
    bool m_writeFailed = false;
    int m_errno = 0; // of the first failed write
    long long m_writeLimit = -1;
    long long m_written = 0;
};

} // namespace velmora::batch
