// SPDX-License-Identifier: MIT
#pragma once

// The decision rules and the payoff table in a form without branches on data, for the
// game loop: the strategy of a randomly drawn agent is as unpredictable as the draw,
// so a switch on it would mispredict on most games.

#include "model/SimState.h"

#include <cstdint>

namespace velmora::rules {

// Bit k of byte `code` of DeterministicRules is the move of strategy `code` when the
// situation index is k: bit 0 = own LastMove is Cooperate, bit 1 = the opponent's
// latest move is Defect, bit 2 = its two latest moves are Defect. Cooperate never
// defects, Defect always, Alternate when its own last move was Cooperate, TitForTat
// after a defection, TitForTwoTats after two. Random's byte is unused.
inline constexpr std::uint64_t DeterministicRules = (std::uint64_t { 0x00 } << (8 * StrategyCooperate))
    | (std::uint64_t { 0xFF } << (8 * StrategyDefect)) | (std::uint64_t { 0xAA } << (8 * StrategyAlternate))
    | (std::uint64_t { 0xCC } << (8 * StrategyTitForTat))
    | (std::uint64_t { 0xF0 } << (8 * StrategyTitForTwoTats));

// Move of `agent` against `opponent`. Only a Random agent draws, once, 0 or 1; an
// agent without strategy answers Unset.
inline std::int32_t Move(SimState& s, int agent, int opponent)
{
    const TAgent& self = s.Agents[agent];
    // Both memories hold the opponent's own latest moves, against whomever; they
    // differ only in how they start (record: the strategy's initial moves; global:
    // what the slot last played, surviving resets).
    const std::int32_t oppLast = s.MemoryGlobal ? s.GlobalLast[opponent] : s.Agents[opponent].LastMove;
    const std::int32_t oppPrev = s.MemoryGlobal ? s.GlobalPrev[opponent] : s.Agents[opponent].PrevMove;

    const auto code = static_cast<std::uint32_t>(self.Strategy);
    const bool isRandom = code == StrategyRandom;
    // An opponent without a real move (Unset) is met kindly: only Defect counts.
    const unsigned situation = unsigned { self.LastMove == Cooperate } | (unsigned { oppLast == Defect } << 1)
        | (unsigned { oppLast == Defect && oppPrev == Defect } << 2);
    const auto ruled = static_cast<std::int32_t>((DeterministicRules >> ((8 * code + situation) & 63)) & 1);
    // r mod 2 of a non-negative r is its lowest bit.
    const std::int32_t drawn = s.Random.nextIf(isRandom) & 1;
    const std::int32_t move = isRandom ? drawn : ruled;
    return code < StrategyCount ? move : Unset;
}

// Points for A and B under `payoffs`; nothing for a move other than 0 or 1.
inline void Pay(const TPayoffs& payoffs, std::int32_t moveA, std::int32_t moveB, std::int32_t& payA,
    std::int32_t& payB)
{
    const auto a = static_cast<std::uint32_t>(moveA);
    const auto b = static_cast<std::uint32_t>(moveB);
    const bool moves = (a | b) < 2;
    payA = moves ? payoffs.ByMoves[(2 * a + b) & 3] : 0;
    payB = moves ? payoffs.ByMoves[(2 * b + a) & 3] : 0;
}

// `move` as the noise leaves it: flipped when `value` is below `below`; a move other
// than 0 or 1 stays as it is.
inline std::int32_t Flip(std::int32_t move, std::int32_t value, std::int32_t below)
{
    const bool flip = value < below && static_cast<std::uint32_t>(move) < 2;
    return move ^ static_cast<std::int32_t>(flip);
}

} // namespace velmora::rules
