// SPDX-License-Identifier: MIT
#pragma once

#include <istream>
#include <memory>
#include <string>

#include <sys/types.h>

namespace velmora::batch {

// One run at a time writes "<csv>.partial": a run takes this lock on the file before it
// looks at it, and a second run (or resume) of the same --csv FILE is refused at once
// rather than write into the same file. The lock dies with its process, so a run killed
// with SIGKILL leaves a partial file that --resume can take.
//
// The lock is an open file description lock (fcntl F_OFD_SETLK) on byte 0 of the file.
// Unlike a POSIX record lock (F_SETLK) it is not dropped when the process closes some
// other descriptor of the file, which the run does as it reads, writes and cuts it.
// flock() would hold as well; neither can say who holds it (F_OFD_GETLK gives pid -1),
// so the holder also takes a POSIX record lock on byte 1, which F_GETLK reports with
// its pid. That one is only a name tag: the first close of another descriptor of the
// file drops it (at the end of a run), and a refusal then names no process.
class PartialLock
{
public:
    enum class Outcome {
        Locked, // this process holds it
        HeldByOther, // another run writes the file now; holder() may name it
        Unavailable, // no lock here (the file cannot be opened, or this file system has no locks)
    };

    PartialLock() = default;
    // Releases the lock; a file that take() created is removed unless kept.
    ~PartialLock();
    PartialLock(const PartialLock&) = delete;
    PartialLock& operator=(const PartialLock&) = delete;

    // Takes the lock on `path`, creating the file empty when it is not there: it appears
    // already locked where the file system makes unnamed files (O_TMPFILE), so that no
    // other run finds it unlocked in between. Never waits for another run.
    Outcome take(const std::string& path);
    // Locked: the file was there before take() (an interrupted run left it).
    bool existed() const { return m_existed; }
    // HeldByOther: the holder's process id, or 0 where the system cannot tell.
    pid_t holder() const { return m_holder; }
    // Locked: reads the file from its start through the lock's own descriptor, which
    // stays open, so that reading it costs the name tag nothing.
    std::unique_ptr<std::istream> read() const;
    // The run has begun writing the file: it stays when the lock goes, for --resume.
    void keep() { m_keep = true; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_existed = false;
    bool m_created = false;
    bool m_keep = false;
    pid_t m_holder = 0;
};

} // namespace velmora::batch
