// SPDX-License-Identifier: MIT
#pragma once

// The strategies of the research model: the window's six, the named strategies of the
// literature, and memory-one strategies given by their probabilities. The window knows
// only the six (model/Types.h); everything here is for velmora-batch and Python.

#include "model/Types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The most strategies one experiment names: the window's six and up to ten more (named
// or memory-one), by strategy index (the six's code, then the others in the order the
// experiment first names them).
inline constexpr int MaxStrategies = 16;

// A probability as the model draws it: a value v (0 .. 2^31 - 1) is drawn and the
// strategy cooperates when v < Below. Below = round(p * 2^31); p = 0 (Below 0) and p = 1
// (Below 2^31) draw nothing.
inline constexpr std::int64_t ChanceOne = std::int64_t { 1 } << 31;
std::int64_t ChanceBelow(double p);
inline constexpr bool ChanceDraws(std::int64_t below)
{
    return below > 0 && below < ChanceOne;
}

// How a strategy decides. The window's six keep their own rule (Legacy: the code is
// their StrategyCode); every other strategy is memory-one: five chances of cooperating,
// p0 with no earlier move to answer, then after each outcome of the last game it
// remembers, its own move first (CC, CD, DC, DD).
struct StrategyRule
{
    std::int32_t legacy = -1; // 0..5 for the window's six, else -1
    std::array<double, 5> p {}; // p0, pCC, pCD, pDC, pDD (memory-one only)
    std::array<std::int64_t, 5> below {}; // ChanceBelow of each

    bool memoryOne() const { return legacy < 0; }
    // The move opened with before a pair's first game under memory per pair: C or D, or
    // Unset when it is drawn (Random, and a memory-one p0 strictly between 0 and 1).
    std::int32_t opening() const;
};

// One line of the table of named strategies. Memory-one strategies whose chances depend
// on the payoffs (GTFT) give them through `rule`.
struct NamedStrategy
{
    std::string_view name; // as populations spell it
    std::string_view title; // as summaries and charts name it
    std::string_view definition; // the documented rule, one sentence
    StrategyRule (*rule)(const TPayoffs& payoffs);
};

// The named strategies beyond the window's six, in the order documents list them.
extern const std::array<NamedStrategy, 4> NamedStrategies;

// Generous tit for tat's chance of forgiving a defection under `payoffs`:
// min(1 - (T - R) / (R - S), (R - P) / (T - P)), clamped to [0, 1]; a term whose
// denominator is 0 is left out, and with both left out the chance is 0 (it is then tit
// for tat). 1/3 under the window's payoffs.
double GenerousForgiveness(const TPayoffs& payoffs);

// The rule of a strategy's name under `payoffs`: "C", "TT" (any case), a named strategy
// ("WSLS"), or "M(p0;pCC,pCD,pDC,pDD)" with plain decimals from 0 to 1. nullopt for a
// name that is none of these; `error` then says why in a few words.
std::optional<StrategyRule> RuleOf(std::string_view name, const TPayoffs& payoffs, std::string* error = nullptr);

// The canonical spelling of a strategy's name, as files and seeds carry it: the
// window's letters and the named strategies in capitals, memory-one strategies with
// their probabilities as the shortest plain decimals ("M(1;1,0,1,0)"). nullopt when
// RuleOf refuses the name.
std::optional<std::string> CanonicalStrategyName(std::string_view name, std::string* error = nullptr);

// The title summaries give a strategy: the six's ("tit for tat"), the named ones'
// ("win-stay lose-shift"), and a memory-one's canonical name.
std::string StrategyTitle(std::string_view canonicalName);

} // namespace velmora
