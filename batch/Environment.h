// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::experiment {
struct SchedulerCounts;
}

namespace velmora::batch {

// What the program takes from its surroundings, so that tests can run it in-process.
struct Environment
{
    bool progressToTerminal = false; // draw a progress bar on `err` (it is a terminal)
    std::int32_t cores = 1; // default for --threads
    // Told about each temporary output file as it is created and once it is gone
    // (renamed or removed), e.g. to remove it when a signal ends the process.
    std::function<void(const std::string&)> tempCreated;
    std::function<void(const std::string&)> tempGone;
    // For tests: every output file fails as on a full disk after this many bytes.
    long long writeLimit = -1;
    // The signal that asked the run to stop (SIGINT, SIGTERM, SIGHUP), or 0. A run stops
    // early when it is set, keeps the finished replicates of --csv FILE for --resume,
    // and ends with status 128 + the signal.
    const std::atomic<int>* interrupted = nullptr;
    // Set while a run can stop that way; at other times a signal may end the process.
    std::atomic<bool>* graceful = nullptr;
    // For benchmarks: set to the scheduler's counts of the run's play, and called on the
    // calling thread once the last unit has been played (before the reports).
    experiment::SchedulerCounts* schedulerCounts = nullptr;
    std::function<void()> played;
};

} // namespace velmora::batch
