// SPDX-License-Identifier: MIT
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
// agents, 1 <= games <= MaxGames, every >= 1, knobs in their ranges.
void CheckReplicate(const Condition& condition, std::int32_t every);

// Starts a replicate on `s` the way the window starts a run: the random source seeded
// with `seed`, the population emptied and its slots filled in strategy-code order,
// Memory, Evolve and the knobs set as `condition` says. Every loop that must play a batch
// replicate's games (the runner, the sweep engine, its test, the benchmarks) starts so.
void StartReplicate(SimState& s, NullWindow& w, const Condition& condition, std::uint32_t seed);

// Plays one replicate on its own state and a window that shows nothing, the way a Run
// does: a game, then, with evolve on, Evolve when the count reaches a multiple of the
// condition's interval.
// Each sample goes to `onSample` as it is taken. False if cancelled before the end.
bool PlayReplicate(const Condition& condition, std::uint32_t seed, std::int32_t every,
    const std::function<void(const Sample&)>& onSample, const ReplicateHooks& hooks = {});

// A replicate played as a lesson steps through one, a few games at a time: the games,
// Evolve steps and random draws of PlayReplicate with the same condition and seed, so
// that after n games its state is that of the replicate's sample at n (the game limit
// of the condition plays no part). Its state is the model's, to be read between games.
class SteppedReplicate
{
public:
    // Throws std::invalid_argument unless the population adds up to 25 agents.
    SteppedReplicate(const Condition& condition, std::uint32_t seed);

    // Plays `games` more games, each followed by Evolve when evolve is on and the game
    // brings the count to a multiple of the condition's Evolve interval. Throws std::invalid_argument
    // for a negative count or one that would take the games past maxGames().
    void play(std::int32_t games);

    const SimState& state() const { return m_state; }
    // The most games the replicate may reach: every score stays in 32 bits.
    std::int32_t maxGames() const { return MaxGamesFor(m_state.Payoffs); }
    std::int64_t cooperativeMoves() const { return m_cooperativeMoves; } // since the start
    std::int64_t moves() const { return 2 * std::int64_t { m_state.GamesPlayed }; }

private:
    SimState m_state;
    NullWindow m_window;
    bool m_evolve = false;
    std::int64_t m_cooperativeMoves = 0;
};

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
