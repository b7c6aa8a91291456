// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"
#include "model/WindowPort.h"

#include <cassert>
#include <cstdint>
#include <string>

namespace velmora {

class NullWindow;

// --- Population ---------------------------------------------------------------

// Back to the empty population: no strategies, scores 0, counters 0 (CooperativeMoves
// too), black rings, three-field hints. Keeps GlobalLast/GlobalPrev, positions, the
// board map and the run state. Ends by letting pending events through.
void ResetPopulation(SimState& s, WindowPort& w);

// Fills slot NextAgent with strategy `code` (0..5); ignored once the population is full.
void CreateAgent(SimState& s, WindowPort& w, std::int32_t code);

// 0 .. n-1 from the shared random source; 0 without drawing when n is 0. n >= 0.
inline std::int32_t RandomBelow(SimState& s, std::int32_t n)
{
    assert(n >= 0);
    if (n == 0)
        return 0;
    // Unsigned: both are non-negative, and the remainder of a constant n is cheaper so.
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(s.Random.next()) % static_cast<std::uint32_t>(n));
}

// RandomBelow for an n known at compile time.
template <std::int32_t N> inline std::int32_t RandomBelow(SimState& s)
{
    return RandomBelow(s, N);
}

// The calendar clock in whole seconds, as a seed.
std::uint32_t ClockSeed();

// The score colour ramp black-blue-cyan-green-yellow-red-magenta-white over 7 x 256
// positions; position = value * 1792 div range. range >= 1, value >= 0.
TColor ScoreColor(std::int32_t range, std::int32_t value);

// "i Name score" and "i Name Letter score".
std::string ThreeFieldHint(int agent, std::int32_t score);
std::string FourFieldHint(int agent, std::int32_t strategy, std::int32_t score);

// Sets Strategy, LastMove and PrevMove as a new agent of `code` starts (two draws,
// LastMove first, for codes 2..5) and gives the token the strategy's ring colour.
void GiveStrategy(SimState& s, WindowPort& w, int agent, std::int32_t code);

// --- Decisions and games ------------------------------------------------------

// Move of `agent` against `opponent` (indexes differ). An agent without strategy
// answers Unset.
std::int32_t ChooseMove(SimState& s, int agent, int opponent);

// Points for A and B from their moves; nothing for a move other than 0 or 1.
struct Payoff
{
    std::int32_t A = 0;
    std::int32_t B = 0;
};
Payoff PayoffFor(const TPayoffs& payoffs, std::int32_t moveA, std::int32_t moveB);

// The pair of one game and the moves they made (what their LastMove holds right after
// the game): 0 or 1, or Unset for an agent without strategy. Four 32-bit fields come
// back in two registers, so a caller that ignores them pays nothing.
struct GameResult
{
    std::int32_t A = 0; // agent index 0..24, drawn first
    std::int32_t B = 0; // differs from A
    std::int32_t MoveA = 0;
    std::int32_t MoveB = 0;
};

// One game between two different random agents, shown when Render is checked,
// counted in GamesPlayed (and its cooperative moves in CooperativeMoves); ends by
// letting pending events through.
GameResult PlayGame(SimState& s, WindowPort& w);
// The same on a window that shows nothing, without virtual calls per game, and
// without counting CooperativeMoves.
GameResult PlayGame(SimState& s, NullWindow& w);

// --- Ranking and evolution ----------------------------------------------------

// Ranking := agents by descending score; equal scores keep ascending index order.
void RankByScore(SimState& s);

// Repaints, shows GamesPlayed, ranks, and lays the tokens out in the 5 x 5 score block.
void OrderByScore(SimState& s, WindowPort& w);

// OrderByScore, then the last-ranked agent takes a strategy drawn from EvolvePool.
void Evolve(SimState& s, WindowPort& w);

// --- Board and arrangements ---------------------------------------------------

inline constexpr int BoardIndex(int x, int y)
{
    return x * BoardSize + y;
}
inline constexpr bool OnBoard(int x, int y)
{
    return x >= 0 && x < BoardSize && y >= 0 && y < BoardSize;
}

void ClearBoard(SimState& s);
// Every token on its own random free cell, recorded in Board.
void OrderAtRandom(SimState& s, WindowPort& w);
// 5 x 5 block in agent-index order; Board untouched.
void OrderByTag(SimState& s, WindowPort& w);

// --- Cursor probe and manual placement -------------------------------------------

// Mouse over the window's own surface at client point (x, y): show its cell.
void ShowCellUnderCursor(WindowPort& w, int x, int y);
// Mouse over the token of `agent`: show its index, name and current score.
void ShowAgentUnderCursor(const SimState& s, WindowPort& w, int agent);
// Press on the token of `agent`: remember it until the next press on the surface.
void PickToken(SimState& s, int agent);
// Press on the window's own surface at (x, y): move the picked token to that cell.
void PlacePickedToken(SimState& s, WindowPort& w, int x, int y);

} // namespace velmora
