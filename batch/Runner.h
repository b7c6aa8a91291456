#pragma once

#include "batch/Experiment.h"
#include "model/NullWindow.h"
#include "model/SimState.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace velmora::batch {

class UnitRecord;

// The state of one replicate after a number of games (and the evolution step that
// follows the game, if any), and the moves made since the previous sample.
struct Sample
{
    std::int32_t games = 0;
    std::array<std::int32_t, StrategyCount> counts {}; // agents holding each strategy
    std::array<std::int64_t, StrategyCount> scoreSums {}; // summed scores of those agents
    std::int64_t cooperativeMoves = 0; // since the previous sample
    std::int64_t moves = 0; // since the previous sample; two per game
};

// Shared with the thread that plays a replicate: a running count of games played
// (updated every few thousand games) and a request to give up early.
struct ReplicateHooks
{
    std::atomic<std::int64_t>* gamesDone = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

// Throws std::invalid_argument unless `condition` and `every` make a replicate: 25
// agents, 1 <= games <= MaxGames, every >= 1.
void CheckReplicate(const Condition& condition, std::int32_t every);

// Starts a replicate on `s` the way the window starts a run: the random source seeded
// with `seed`, the population emptied and its slots filled in strategy-code order,
// Memory and Evolve set as `condition` says. Every loop that must play a batch
// replicate's games (the runner, the sweep engine, its test, the benchmarks) starts so.
void StartReplicate(SimState& s, NullWindow& w, const Condition& condition, std::uint32_t seed);

// Plays one replicate on its own state and a window that shows nothing, the way a Run
// does: a game, then, with evolve on, Evolve when the count reaches a multiple of 100.
// Each sample goes to `onSample` as it is taken. False if cancelled before the end.
bool PlayReplicate(const Condition& condition, std::uint32_t seed, std::int32_t every,
    const std::function<void(const Sample&)>& onSample, const ReplicateHooks& hooks = {});

// A whole replicate kept in memory, for tests and small uses.
struct ReplicateResult
{
    std::int32_t index = 0;
    std::uint32_t seed = 0;
    std::vector<Sample> samples;
};
ReplicateResult RunReplicate(
    const Condition& condition, std::uint32_t baseSeed, std::int32_t every, std::int32_t replicate);

struct Progress
{
    std::int64_t gamesDone = 0;
    std::int64_t gamesTotal = 0;
    std::int64_t unitsDone = 0;
    std::int64_t unitsTotal = 0;
};

// What RunUnits hands back, always on one thread at a time and in unit order.
struct UnitCallbacks
{
    // CSV text of the units, in pieces (empty: no CSV is made). False when the text
    // could not be written: the run is cancelled.
    std::function<bool(std::string_view)> write;
    // A unit's record, once all of its text has been written.
    std::function<void(const Unit&, UnitRecord&&)> finished;
    // Called on the calling thread at least every 100 ms.
    std::function<void(const Progress&)> progress;
    // Asked on the calling thread as often: true ends the run early, once the units in
    // flight have stopped; the units before them are written and finished.
    std::function<bool()> stop;
};

// Plays the units on up to `threads` threads. The text of the unit whose turn it is
// goes out as it is made; units that run ahead hold theirs back (beyond a megabyte in
// a temporary file, and no new unit starts while more than a few megabytes are held),
// so memory stays flat. An exception from a unit or a callback stops the other
// threads and is rethrown once they have ended. False if a write failed or `stop` asked
// to end early.
bool RunUnits(const Experiment& experiment, const std::vector<Unit>& units, std::int32_t threads,
    const UnitCallbacks& callbacks);

} // namespace velmora::batch
