#include "batch/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace velmora::batch {

AtomicFile::~AtomicFile()
{
    discard();
}

bool AtomicFile::open(const std::string& path, std::string& error)
{
    discard();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "is a directory";
        return false;
    }
    m_path = path;
    m_tempPath = path + ".tmp." + std::to_string(::getpid());
    m_file = std::fopen(m_tempPath.c_str(), "wb");
    if (!m_file) {
        error = std::strerror(errno);
        m_tempPath.clear();
        return false;
    }
    m_writeFailed = false;
    m_written = 0;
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
    if (std::fclose(m_file) != 0 && !m_writeFailed) {
        m_writeFailed = true;
        m_errno = errno;
    }
    m_file = nullptr;
    if (m_writeFailed) {
        error = std::strerror(m_errno);
        discard();
        return false;
    }
    if (std::rename(m_tempPath.c_str(), m_path.c_str()) != 0) {
        error = std::strerror(errno);
        discard();
        return false;
    }
    m_tempPath.clear();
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
}

} // namespace velmora::batch
