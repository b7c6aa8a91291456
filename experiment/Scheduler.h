// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Sample.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::experiment {

class UnitRecord;

// What RunUnits hands back, always on one thread at a time and in unit order.
struct UnitCallbacks
{
    // CSV text of the units, in pieces (empty: no CSV is made). False when the text
    // could not be written: the run is cancelled.
    std::function<bool(std::string_view)> write;
    // Each sample of a unit as it is taken, on the thread that plays the unit: `k` is
    // the unit's place in `units`, `index` the sample's within the unit. Units are
    // played in parallel, so calls for different units come at once from different
    // threads; a sink that keeps each unit's samples in a place of its own needs no lock.
    std::function<void(std::size_t k, std::int64_t index, const Sample&)> sample;
    // A unit's record, once all of its text has been written.
    std::function<void(const Unit&, UnitRecord&&)> finished;
    // The records of units first, first + 1, ... (places in `units`) soon after they
    // end, on the thread that played them, rather than on the thread with the write
    // turn once their text is out: runs of a lane's chunk end at once on different
    // threads (OrderedAggregates puts them in order), and the write turn, one thread at
    // a time, is spared the adding. A run is handed over when its chunk ends or holds
    // 64 records. When set, `finished` is handed an empty record (no samples).
    // After a failed write or a stop it has also had units whose text never reached
    // the file.
    std::function<void(std::size_t first, std::vector<UnitRecord>&&)> records;
    // Called on the calling thread at least every 100 ms.
    std::function<void(const Progress&)> progress;
    // Asked on the calling thread as often: true ends the run early, once the units in
    // flight have stopped; the units before them are written and finished.
    std::function<bool()> stop;
};

// The temporary file for rows held back could not be made or written: what() names
// the folder and ends with the system's reason. The rows written before are whole, so
// a front end that kept them can say how to go on; other failures (a thread that
// cannot start, memory) are other exceptions.
class HeldRowsError : public std::system_error
{
public:
    using std::system_error::system_error;
};

// What the unit threads did to meet each other in one call of RunUnits, counted by the
// scheduler itself (events, never time): the figures that say whether a run scales.
struct SchedulerCounts
{
    std::int64_t units = 0; // handed out to the unit threads
    std::int64_t chunks = 0; // runs of consecutive units handed out, one lane's at a time
    // Times the ordered output's lock was taken by a unit thread: to check for room, hand
    // over a piece of text or a finished run of units.
    std::int64_t handOffs = 0;
    // Times a unit thread blocked on the scheduler (waiting for room for held rows).
    std::int64_t waits = 0;
    // Times a thread signalled others that might be blocked.
    std::int64_t wakes = 0;
};

// The threads worth starting for `units`, at most `most` (at least 1): one for each
// few milliseconds of play they hold, so that a small sweep does not pay for starting
// and feeding threads that would each play a moment. What "all cores" plays on.
std::int32_t ThreadsWorthStarting(const Experiment& experiment, const UnitPlan& units, std::int32_t most);

// Plays the units on up to `threads` threads, which take them in chunks of consecutive
// units sized to their cost. The text of the chunk whose turn it is goes out as it is
// made; chunks that run ahead hold theirs back (beyond a megabyte in a temporary file,
// and no new chunk starts while more than a few megabytes are held), so memory stays
// flat. An exception from a unit or a callback stops the other threads and is
// rethrown once they have ended. False if a write failed or `stop` asked to end early.
// `counts`, when given, is set to the run's counts once the threads have ended.
bool RunUnits(const Experiment& experiment, const UnitPlan& units, std::int32_t threads,
    const UnitCallbacks& callbacks, SchedulerCounts* counts = nullptr);

} // namespace velmora::experiment
