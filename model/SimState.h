// SPDX-License-Identifier: MIT
#pragma once

#include "model/RandomSource.h"
#include "model/Types.h"

#include <array>
#include <cstdint>

namespace velmora {

struct TAgent
{
    std::int32_t Strategy = 0; // 0..5, or Unset
    std::int32_t Score = 0; // accumulated payoff; never decreases
    std::int32_t LastMove = 0; // own most recent move, against anybody
    std::int32_t PrevMove = 0; // own move before LastMove
};

struct TRankEntry
{
    std::int32_t Score = 0;
    std::int32_t Index = 0; // agent index 0..24
};

// One game as the window tells it: who met whom, with which strategies, what each
// chose, what each played once noise had its say, and what each was paid.
struct TGameRecord
{
    std::int32_t Game = 0; // GamesPlayed once the game was counted; 0: no game
    std::int32_t A = 0;
    std::int32_t B = 0;
    std::int32_t StrategyA = Unset;
    std::int32_t StrategyB = Unset;
    std::int32_t ChosenA = Unset; // the move A's rule chose
    std::int32_t ChosenB = Unset;
    std::int32_t MoveA = Unset; // the move played: ChosenA, or its flip under noise
    std::int32_t MoveB = Unset;
    std::int32_t PayA = 0;
    std::int32_t PayB = 0;
};

// Everything the program keeps for the life of the process, in one object so that
// a test can start from a fresh one. Zero-initialised like the program at start.
struct SimState
{
    // Population
    std::array<TAgent, AgentCount> Agents {};
    std::array<std::int32_t, AgentCount> GlobalLast {}; // survives resets and creation
    std::array<std::int32_t, AgentCount> GlobalPrev {};
    std::int32_t NextAgent = 0; // 0..25: the slot the next CreateAgent fills
    bool PopulationFull = false;
    std::int32_t GamesPlayed = 0;
    // Cooperative moves among the 2 x GamesPlayed moves of the games counted since the
    // last reset, so the share of the whole run is this over 2 x GamesPlayed. Counted
    // with GamesPlayed by every game on a WindowPort, before its pump (a Reset in the
    // pump then starts both from 0); zeroed with GamesPlayed. Games on a NullWindow
    // (velmora-batch, Python) leave it alone: their loops count for themselves.
    std::int64_t CooperativeMoves = 0;
    // The latest games on a WindowPort since the last reset, for the companion to tell:
    // game n (its Game field) at index (n - 1) % KeptGames. Cleared with GamesPlayed;
    // games on a NullWindow leave it alone, as they do CooperativeMoves.
    static constexpr std::int32_t KeptGames = 10;
    std::array<TGameRecord, KeptGames> LatestGames {};
    // 64-bit: every Run adds the current sum of all scores again, which would wrap a
    // 32-bit total after a few hundred long runs.
    std::int64_t TotalScore = 0;

    // Decision rules: false = Local memory, true = Global memory.
    bool MemoryGlobal = false;

    // The model's knobs; the defaults are the game the window plays.
    TPayoffs Payoffs = DefaultPayoffs;
    // Execution errors: after both decisions, A's move and then B's are each flipped
    // when a value drawn for it is below NoiseBelow (NoiseThreshold). At 0 nothing is
    // drawn, so the games are those without noise.
    std::int32_t NoiseBelow = 0;
    double Noise = 0; // the level NoiseBelow was made from, for what is shown
    // Evolve's pool: the newcomer's strategy is EvolvePool[RandomBelow(EvolvePoolSize)],
    // so with all six in code order the draw is RandomBelow(6).
    std::array<std::int32_t, StrategyCount> EvolvePool { 0, 1, 2, 3, 4, 5 };
    std::int32_t EvolvePoolSize = StrategyCount;
    // With Evolve on, a run evolves after every game that brings GamesPlayed to a
    // multiple of this.
    std::int32_t EvolveEvery = DefaultEvolveEvery;

    // Ranking snapshot, best first.
    std::array<TRankEntry, AgentCount> Ranking {};

    // Run controller
    bool StopRequested = false;
    bool StepRequested = false;
    std::int32_t StopAt = 5000;
    int RunDepth = 0; // ButtonRunClick handlers active, one inside the other
    bool CloseRequested = false; // a window close waits for the outermost run to return

    // Board occupancy: entry of cell (x, y) at x * 10 + y; agent index or Unset.
    std::array<std::int32_t, BoardCells> Board {};

    // Manual placement
    bool TokenPicked = false;
    std::int32_t PickedAgent = 0;

    RandomSource Random;
};

} // namespace velmora
