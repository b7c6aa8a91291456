// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"
#include "model/Types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::lesson {

// The strategies by code, as a lesson names them.
inline constexpr std::array<std::string_view, StrategyCount> StrategyNames
    = { "Cooperate", "Defect", "Alternate", "Random", "tit for tat", "tit for two tats" };

// The agents that hold each strategy, as a plural noun: "no defectors are left".
inline constexpr std::array<std::string_view, StrategyCount> StrategyHolders = { "cooperators", "defectors",
    "alternators", "random players", "tit for tat agents", "tit for two tats agents" };

// Where a run stands: games since the last reset, agents per strategy, and the
// cooperative moves among the 2 x games moves since the reset.
struct RunPoint
{
    std::int32_t games = 0;
    std::array<std::int32_t, StrategyCount> counts {};
    std::int64_t cooperativeMoves = 0;

    std::int64_t moves() const { return 2 * std::int64_t { games }; }
};

// A whole number in English digits, thousands apart: "100,000".
std::string EnglishNumber(std::int64_t value);

// A share of cooperative moves in whole per cent: 0% and 100% only when none or all
// cooperated, so that a rounded figure never claims either.
int WholePercent(std::int64_t cooperativeMoves, std::int64_t moves);

// The result of a run in one sentence, for a lesson's end: who is most numerous (ties
// named together), which strategies held at `start` died out, and the share of all
// moves that cooperated, e.g. "After 100,000 games: tit for tat is the most numerous
// (12 agents), no defectors are left, and 47% of all moves cooperated." `end` is the
// point where the run's loop ended; `start`, when known, the point at the reset. Empty
// when no game was played.
std::string RunVerdict(const RunPoint& end, const std::optional<RunPoint>& start);

// The latest games played on a WindowPort since the last reset, newest first, at most
// SimState::KeptGames of them.
std::vector<TGameRecord> LatestGames(const SimState& s);

// One game in a sentence: "Game 12: Rhonda (tit for tat) cooperated (C), Max (Defect)
// defected (D): 0 and 5." With noise, whether each move was played as chosen or flipped.
std::string GameTold(const TGameRecord& game, bool noise);

} // namespace velmora::lesson
