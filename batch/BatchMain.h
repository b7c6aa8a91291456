#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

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
};

// The whole of velmora-batch: arguments without the program name; summary, help and
// version on `out`, messages and progress on `err`. Returns the exit status: 0 done,
// 1 an output failed while being written, 2 bad options, an unwritable output path
// or parts that merge refuses.
int BatchMain(
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env = {});

} // namespace velmora::batch
