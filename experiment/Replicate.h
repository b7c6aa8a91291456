#pragma once

#include "experiment/Experiment.h"
#include "experiment/Sample.h"
#include "model/NullWindow.h"
#include "model/SimState.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::experiment {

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

} // namespace velmora::experiment
