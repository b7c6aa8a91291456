#pragma once

#include "batch/Options.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::batch {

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

struct ReplicateResult
{
    std::int32_t index = 0;
    std::uint32_t seed = 0;
    // After 0 games, then every `every` games, and after the last game.
    std::vector<Sample> samples;
};

// The random seed of replicate r: the low 32 bits of splitmix64(seed * 2^32 + r).
// The input is distinct for every pair, so replicates do not repeat each other's seed
// except by the unavoidable 32-bit truncation.
std::uint32_t ReplicateSeed(std::uint32_t seed, std::int32_t replicate);

// Shared with the thread that plays a replicate: a running count of games played
// (updated every few thousand games) and a request to give up early.
struct ReplicateHooks
{
    std::atomic<std::int64_t>* gamesDone = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

// Plays one replicate on its own state and a window that shows nothing, the way a Run
// does: a game, then, with evolve on, Evolve when the count reaches a multiple of 100.
// The population must add up to 25. A cancelled replicate returns incomplete.
ReplicateResult RunReplicate(
    const BatchOptions& options, std::int32_t replicate, const ReplicateHooks& hooks = {});

struct Progress
{
    std::int64_t gamesDone = 0;
    std::int64_t gamesTotal = 0;
    std::int32_t replicatesDone = 0;
    std::int32_t replicatesTotal = 0;
};

// Replicate numbers this invocation plays: just --replicate-index, or 0 .. replicates - 1.
std::int32_t FirstReplicate(const BatchOptions& options);
std::int32_t ReplicateCount(const BatchOptions& options);

// Plays the replicates on up to `threads` threads. Each finished result is handed to
// `consume` on the calling thread in replicate order, so what the caller builds from
// them does not depend on the thread count. `progress`, if set, is called on the
// calling thread at least every 100 ms. An exception from a replicate or from
// `consume` stops the other threads and is rethrown once they have ended.
void RunReplicates(const BatchOptions& options, std::int32_t threads,
    const std::function<void(ReplicateResult&&)>& consume,
    const std::function<void(const Progress&)>& progress = {});

} // namespace velmora::batch
