// SPDX-License-Identifier: MIT
#pragma once

// The research model: the window's game for any population size from 2 to 1000, with
// the strategies of model/Strategies.h and, besides the window's Local and Global
// memory, memory per pair. With 25 agents, the six strategies and Local or Global
// memory it plays the window's games draw for draw (the differential test holds it to
// that); it exists beside the window's SimState because the window's state is the
// fixed 25-slot record the window shows.

#include "model/Model.h"
#include "model/RandomSource.h"
#include "model/Strategies.h"
#include "model/Types.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velmora {

enum class MemoryKind : std::int32_t { Local = 0, Global = 1, Pair = 2 };

// How a population changes at each update (every K games, with Evolve on): the window's
// Evolve (the last-ranked agent takes a random strategy), a Moran birth-death step, or
// a pairwise comparison (imitation).
enum class Dynamics : std::int32_t { Evolve = 0, Moran = 1, Imitation = 2 };
// A Moran reproducer's fitness from its payoff per game pi: 1 - w + w pi, or exp(w pi).
enum class Fitness : std::int32_t { Linear = 0, Exp = 1 };

inline constexpr std::int32_t MinAgents = 2;
inline constexpr std::int32_t MaxAgents = 1000;

struct ResearchAgent
{
    std::int32_t strategy = Unset; // index into ResearchState::rules
    std::int32_t score = 0;
    std::int32_t last = 0; // own latest move against anybody (Local and Global memory)
    std::int32_t prev = 0;
    // Since the agent's last update (or its start): the points and games its payoff per
    // game pi is made of, for the Moran and imitation dynamics.
    std::int64_t recentPoints = 0;
    std::int32_t recentGames = 0;
};

// What an agent remembers of one opponent under memory per pair, in one byte.
namespace pairview {
inline constexpr std::uint8_t Met = 1; // they have played since either took its strategy
inline constexpr std::uint8_t OppLastD = 2; // the opponent's latest move against it was D
inline constexpr std::uint8_t OppPrevD = 4; // the one before (C after a single game)
inline constexpr std::uint8_t OwnLastD = 8; // its own latest move against the opponent was D
} // namespace pairview

// The games, cooperative moves and points of one strategy's agents, counted per move
// made: a game counts once for each of its two agents, so the games of all strategies
// add up to twice the games played.
struct StrategyFigures
{
    std::int64_t games = 0;
    std::int64_t cooperative = 0;
    std::int64_t points = 0;
    bool operator==(const StrategyFigures&) const = default;
};

struct ResearchState
{
    std::int32_t agents = AgentCount;
    MemoryKind memory = MemoryKind::Local;
    std::vector<StrategyRule> rules; // the experiment's strategies, by index
    std::vector<ResearchAgent> agent; // `agents` of them
    std::vector<std::int32_t> globalLast; // Global memory: each slot's latest moves
    std::vector<std::int32_t> globalPrev;
    // Memory per pair: pairs[i * agents + j] is what agent i remembers of agent j.
    std::vector<std::uint8_t> pairs;
    TPayoffs payoffs = DefaultPayoffs;
    std::int32_t noiseBelow = 0; // NoiseThreshold of the noise level
    std::vector<std::int32_t> pool; // Evolve's pool, strategy indexes
    Dynamics dynamics = Dynamics::Evolve;
    Fitness fitness = Fitness::Linear;
    double selection = 0; // w >= 0
    std::int64_t mutationBelow = 0; // ChanceBelow of the mutation rate
    std::vector<double> fitnessOf; // scratch for the Moran step, by agent
    std::int32_t gamesPlayed = 0;
    // Since the figures were last taken, by strategy index.
    std::vector<StrategyFigures> figures;
    RandomSource random;
};

// A fresh state of `agents` agents without strategy, seeded with `seed`: scores 0,
// records and global histories C, no pair has met. `rules` may be filled before or after.
void StartResearch(ResearchState& s, std::int32_t agents, MemoryKind memory, std::uint32_t seed);

// 0 .. n-1 from the state's random source, as the window's RandomBelow draws it.
inline std::int32_t ResearchBelow(ResearchState& s, std::int32_t n)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(s.random.next()) % static_cast<std::uint32_t>(n));
}

// Agent `agent` takes strategy `strategy`. Under Local and Global memory its record
// starts as the window's GiveStrategy starts it: C and D with both moves theirs, the
// other four with two draws (LastMove first); a memory-one strategy with both moves its
// opening, drawn (LastMove first) when p0 lies strictly between 0 and 1. Under memory
// per pair nothing is drawn: the agent meets everybody as a stranger, so every view
// between it and the others is forgotten, both ways.
void GiveResearchStrategy(ResearchState& s, int agent, std::int32_t strategy);

// The move `self` decides against `opp`, before noise; draws as the rule needs.
std::int32_t ResearchMove(ResearchState& s, int self, int opp);

// One game between two different random agents (A drawn once, B again until it
// differs), A's decision, B's, then with noise A's flip draw and B's; payoffs, memories
// and figures updated.
GameResult PlayResearchGame(ResearchState& s);

// The last-ranked agent: the lowest score, and of equal scores the highest index (the
// window's ranking keeps equal scores in ascending index order).
int LastRanked(const ResearchState& s);

// The window's Evolve step: the last-ranked agent takes pool[ResearchBelow(pool size)].
void EvolveResearch(ResearchState& s);

// An agent's payoff per game since its last update: recentPoints / recentGames, 0
// before it has played.
double PayoffPerGame(const ResearchAgent& agent);

// exp(x) as the Moran step's exp fitness takes it, one deterministic double for each x:
// x = k ln2 + r with k the nearest whole number to x / ln2 and ln2 in two parts (the
// first with a short mantissa, so that k times it is exact), exp(r) by its Taylor
// polynomial to degree 13 in Horner's order, then times 2^h and then 2^(k - h), h = floor(k / 2),
// powers of two made from their exponent bits. Only multiplications and additions, each
// rounded on its own (none fused), in a fixed order: the research engine's vector loops
// repeat them lane by lane and get the same doubles. Within 2 ulp of the C library's exp
// for x from -708 to 709.78; x is taken as at most 750, above which (from about 709.78) it gives
// +infinity, and at least -750, where it gives 0.
double FitnessExp(double x);

namespace fitnessexp {
inline constexpr double Most = 750;
inline constexpr double Least = -750;
inline constexpr double InvLn2 = 1.4426950408889634; // 1 / ln 2, rounded
inline constexpr double Ln2Hi = 0x1.62e42feep-1; // ln 2 to 32 bits: k Ln2Hi is exact for |k| < 2^21
inline constexpr double Ln2Lo = 0x1.a39ef35793c76p-33; // ln 2 - Ln2Hi, rounded
// 1.5 * 2^52: x / ln2 plus this is rounded to a whole number, which its low mantissa
// bits hold.
inline constexpr double Shifter = 0x1.8p52;
inline constexpr int Degree = 13;
// 1 / j! for j = 0 .. Degree, each correctly rounded (j! is exact in a double).
inline constexpr auto Coefficient = [] {
    std::array<double, Degree + 1> c {};
    double factorial = 1;
    for (int j = 0; j <= Degree; ++j) {
        factorial *= j > 0 ? j : 1;
        c[static_cast<std::size_t>(j)] = 1 / factorial;
    }
    return c;
}();
inline constexpr std::uint64_t ExponentBias = 1023;
inline constexpr int MantissaBits = 52;
} // namespace fitnessexp

// One Moran birth-death step (exp fitness by FitnessExp). Draws, in order: the
// reproducer, one value v: with F the sum of the agents' fitness, the first agent whose
// running sum of fitness passes v / 2^31 * F (uniform, floor(v / 2^31 * N), when F is 0); the agent replaced,
// ResearchBelow(N), the reproducer included; with a mutation rate strictly between 0 and
// 1 a value for the mutation (it mutates when the value is below mutationBelow); when it
// mutates, the pool's ResearchBelow(pool size). The replaced agent takes the strategy
// (GiveResearchStrategy, only when it differs from its own) and its pi starts again.
void MoranStep(ResearchState& s);

// One pairwise comparison. Draws, in order: the focal agent, ResearchBelow(N); the model,
// ResearchBelow(N) again until it differs; the mutation's value as for Moran; then either
// the pool's draw (mutation) or, for the adoption, with p = 1 / (1 + exp(-w (pi_model -
// pi_focal))), a value that adopts when below round(p 2^31) (none when that is 0 or 2^31).
// The focal agent takes the strategy as in MoranStep, and its pi starts again.
void ImitationStep(ResearchState& s);

// The update of s.dynamics.
void UpdateResearch(ResearchState& s);

// The strategy every agent holds, or -1 when they differ.
std::int32_t FixedStrategy(const ResearchState& s);

} // namespace velmora
