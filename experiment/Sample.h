// SPDX-License-Identifier: MIT
#pragma once

#include "model/Research.h"
#include "model/Types.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace velmora::experiment {

// The state of one replicate after a number of games (and the evolution step that
// follows the game, if any), and the moves made since the previous sample.
struct Sample
{
    std::int32_t games = 0;
    // By strategy index (the six's code, then the experiment's other strategies).
    std::array<std::int32_t, MaxStrategies> counts {}; // agents holding each strategy
    std::array<std::int64_t, MaxStrategies> scoreSums {}; // summed scores of those agents
    std::int64_t cooperativeMoves = 0; // since the previous sample
    std::int64_t moves = 0; // since the previous sample; two per game
    // The research model's figures per strategy since the previous sample: the games its
    // agents played, their cooperative moves and their points. Zero where the window's
    // model plays (its files have no such columns).
    std::array<StrategyFigures, MaxStrategies> figures {};
    // The research model's last sample of a replicate: set on it, and with --until
    // fixation the strategy that holds every agent (-1 when the game limit ended it).
    bool last = false;
    std::int32_t fixed = -1;
};

// Shared with the thread that plays a replicate: a running count of games played
// (updated every ReportInterval games) and a request to give up early.
struct ReplicateHooks
{
    std::atomic<std::int64_t>* gamesDone = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

// How far an experiment has got.
struct Progress
{
    std::int64_t gamesDone = 0;
    std::int64_t gamesTotal = 0;
    std::int64_t unitsDone = 0;
    std::int64_t unitsTotal = 0;
};

} // namespace velmora::experiment
