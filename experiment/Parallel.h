// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::experiment {

// Work after the last game spread over the cores: the reports, the summary's rows and
// merge's reading of its parts. Each helper gives the same result for any number of
// threads (the work is cut the same way, whatever runs it), so that the files a run
// writes are byte for byte the same on one core and on many.

// Joins the threads of a pool when it goes: a thread must never be destroyed still
// joinable, which ends the process, when an exception (an allocation failing under an
// address-space limit) leaves a function whose threads need nothing more from it.
struct JoinAll
{
    std::vector<std::thread>& pool;
    explicit JoinAll(std::vector<std::thread>& threads)
        : pool(threads)
    { }
    JoinAll(const JoinAll&) = delete;
    JoinAll& operator=(const JoinAll&) = delete;
    ~JoinAll()
    {
        for (std::thread& t : pool) {
            if (t.joinable())
                t.join();
        }
    }
};

// Calls body(i) for every i in [0, count) on up to `threads` threads (the calling one
// among them), each taking the next i as it is free. An exception from a body stops
// the others from taking more and the first one thrown is rethrown once they have
// ended. A thread that cannot be started leaves the work to fewer.
inline void ParallelFor(std::size_t count, std::int32_t threads, const std::function<void(std::size_t)>& body)
{
    if (count == 0)
        return;
    const std::size_t workers
        = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), 1, count);
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            body(i);
        return;
    }
    std::atomic<std::size_t> next { 0 };
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                body(i);
            } catch (...) {
                const std::lock_guard lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                next = count;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    const JoinAll joinAll(pool);
    for (std::size_t t = 1; t < workers; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::exception&) { // system_error, or bad_alloc for its state
            break;
        }
    }
    work();
    for (std::thread& t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Every task of `tasks` at once: each but the last on a thread of its own, the last on
// the calling thread; all have ended when it returns. As ParallelFor for exceptions; a
// task whose thread cannot start runs on the calling thread after the last.
inline void RunTogether(const std::vector<std::function<void()>>& tasks)
{
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto guarded = [&](const std::function<void()>& task) {
        try {
            task();
        } catch (...) {
            const std::lock_guard lock(failureMutex);
            if (!failure)
                failure = std::current_exception();
        }
    };
    // Room for every thread and every task left over before the first thread starts:
    // nothing is allocated while one runs.
    std::vector<std::thread> pool;
    pool.reserve(tasks.size());
    std::vector<const std::function<void()>*> left;
    left.reserve(tasks.size());
    const JoinAll joinAll(pool);
    for (std::size_t t = 0; t + 1 < tasks.size(); ++t) {
        try {
            pool.emplace_back(guarded, std::cref(tasks[t]));
        } catch (const std::exception&) { // system_error, or bad_alloc for its state
            left.push_back(&tasks[t]);
        }
    }
    if (!tasks.empty())
        guarded(tasks.back());
    for (const auto* task : left)
        guarded(*task);
    for (std::thread& t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Makes the pieces make(0) .. make(count - 1) on up to `threads` threads and hands them
// to `write` in that order on the calling thread, as each one's turn comes. At most
// `ahead` pieces are made or held beyond the one being written, so that memory stays
// at a few pieces however many there are. An exception from `make` or `write` ends the
// work once the threads have stopped, and the first is rethrown.
inline void OrderedPieces(std::size_t count, std::int32_t threads, std::size_t ahead,
    const std::function<std::string(std::size_t)>& make, const std::function<void(std::string&&)>& write)
{
    if (count == 0)
        return;
    const std::size_t makers
        = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), 1, count);
    if (makers <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            write(make(i));
        return;
    }
    ahead = std::max(ahead, makers);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> ring(ahead + 1); // piece i at i % size
    std::size_t next = 0; // the next piece to hand to a maker
    std::size_t written = 0; // pieces written so far
    bool stop = false;
    std::exception_ptr failure;
    const auto fail = [&](std::exception_ptr e) {
        const std::lock_guard lock(mutex);
        if (!failure)
            failure = e;
        stop = true;
        changed.notify_all();
    };
    const auto work = [&] {
        while (true) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || next >= count || next <= written + ahead; });
                if (stop || next >= count)
                    return;
                i = next++;
            }
            try {
                std::string piece = make(i);
                const std::lock_guard lock(mutex);
                ring[i % ring.size()] = std::move(piece);
                changed.notify_all();
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(makers);
    for (std::size_t t = 0; t < makers; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::exception&) { // system_error, or bad_alloc for its state
            break;
        }
    }
    if (pool.empty()) {
        for (std::size_t i = 0; i < count; ++i)
            write(make(i));
        return;
    }
    try {
        while (written < count) {
            std::string piece;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || ring[written % ring.size()].has_value(); });
                if (stop)
                    break;
                piece = std::move(*ring[written % ring.size()]);
                ring[written % ring.size()].reset();
            }
            write(std::move(piece));
            const std::lock_guard lock(mutex);
            ++written;
            changed.notify_all();
        }
    } catch (...) {
        fail(std::current_exception());
    }
    {
        const std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
    for (std::thread& t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace velmora::experiment
