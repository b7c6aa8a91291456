// SPDX-License-Identifier: MIT
#include "batch/PartialLock.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <streambuf>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::batch {

namespace {

// The bytes the two locks cover: the hold, and the name tag that F_GETLK can report.
constexpr off_t HoldByte = 0;
constexpr off_t TagByte = 1;

struct flock WriteLock(off_t byte)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    lock.l_pid = 0; // required of OFD locks
    return lock;
}

bool Hold(int fd)
{
    struct flock lock = WriteLock(HoldByte);
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool SameFile(int fd, const std::string& path)
{
    struct stat opened = {};
    struct stat named = {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
}

// Creates `path` as an unnamed file in its folder, locks it, then gives it its name, so
// that it never exists unlocked: the descriptor, or -1 with errno (EEXIST: another run
// made it first). EOPNOTSUPP where the file system cannot make unnamed files.
int CreateHeld(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Older kernels and some file systems: EISDIR, EINVAL or EOPNOTSUPP alike.
        if (errno == EISDIR || errno == EINVAL || errno == EOPNOTSUPP)
            errno = EOPNOTSUPP;
        return -1;
    }
    if (!Hold(fd)) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // linkat(AT_EMPTY_PATH) needs a capability; through /proc it needs none.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e == EEXIST ? EEXIST : EOPNOTSUPP; // without /proc, as without unnamed files
        return -1;
    }
    return fd;
}

// Reads a descriptor from its start with pread, never closing it.
class DescriptorBuffer : public std::streambuf
{
public:
    explicit DescriptorBuffer(int fd)
        : m_fd(fd)
    { }

protected:
    int_type underflow() override
    {
        ssize_t n = 0;
        do
            n = ::pread(m_fd, m_buffer, sizeof m_buffer, m_end);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return traits_type::eof();
        m_end += n;
        setg(m_buffer, m_buffer, m_buffer + n);
        return traits_type::to_int_type(m_buffer[0]);
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        if (dir == std::ios_base::cur)
            return seekpos(pos_type(m_end - (egptr() - gptr()) + off), std::ios_base::in);
        if (dir == std::ios_base::beg)
            return seekpos(pos_type(off), std::ios_base::in);
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        if (off_type(pos) < 0)
            return pos_type(off_type(-1));
        m_end = static_cast<off_t>(off_type(pos));
        setg(m_buffer, m_buffer, m_buffer);
        return pos;
    }

private:
    int m_fd;
    off_t m_end = 0; // the file's offset of egptr()
    char m_buffer[64 * 1024];
};

struct DescriptorStream : std::istream
{
    explicit DescriptorStream(int fd)
        : std::istream(nullptr)
        , buffer(fd)
    {
        rdbuf(&buffer);
    }
    DescriptorBuffer buffer;
};

} // namespace

PartialLock::~PartialLock()
{
    if (m_fd < 0)
        return;
    // A file made only to be locked, for a run that was refused before it wrote a byte.
    if (m_created && !m_keep && SameFile(m_fd, m_path))
        ::unlink(m_path.c_str());
    ::close(m_fd);
}

PartialLock::Outcome PartialLock::take(const std::string& path)
{
    m_path = path;
    // A few rounds: the file can be renamed (its run finished) or removed between
    // opening and locking it, and then the name is looked up again.
    for (int round = 0; round < 16; ++round) {
        bool created = false;
        bool held = false;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = CreateHeld(path);
            if (fd >= 0) {
                created = held = true;
            } else if (errno == EEXIST) {
                continue;
            } else if (errno == EOPNOTSUPP) {
                // Created, then locked: another run that opens it in between takes the
                // lock first, and this one is refused.
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0 && errno == EEXIST)
                    continue;
                created = fd >= 0;
            }
        }
        // Cannot be opened (no such folder, no permission): the writer says why.
        if (fd < 0)
            return Outcome::Unavailable;
        if (!held && !Hold(fd)) {
            const int e = errno;
            if (e == EAGAIN || e == EACCES) {
                struct flock tag = WriteLock(TagByte);
                m_holder = ::fcntl(fd, F_GETLK, &tag) == 0 && tag.l_type != F_UNLCK && tag.l_pid > 0
                    ? tag.l_pid
                    : 0;
                ::close(fd);
                return Outcome::HeldByOther;
            }
            // No locks on this file system (ENOLCK, EINVAL): the run goes on as it
            // would without them, and an empty file made here must not look left behind.
            if (created)
                ::unlink(path.c_str());
            ::close(fd);
            return Outcome::Unavailable;
        }
        if (!SameFile(fd, path)) {
            ::close(fd); // renamed or removed by the run that held it: look again
            continue;
        }
        struct flock tag = WriteLock(TagByte);
        ::fcntl(fd, F_SETLK, &tag); // the name tag: without it a refusal names no process
        m_fd = fd;
        m_created = created;
        m_existed = !created;
        return Outcome::Locked;
    }
    return Outcome::Unavailable;
}

std::unique_ptr<std::istream> PartialLock::read() const
{
    return std::make_unique<DescriptorStream>(m_fd);
}

} // namespace velmora::batch
