// SPDX-License-Identifier: MIT
#include "model/Research.h"

#include "model/Rules.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>

namespace velmora {

namespace {

// The window's situation index of a legacy rule (rules::DeterministicRules): bit 0 own
// latest move C, bit 1 the opponent's latest D, bit 2 its two latest D.
std::int32_t LegacyMove(ResearchState& s, std::int32_t code, std::int32_t ownLast, std::int32_t oppLast,
    std::int32_t oppPrev)
{
    if (code == StrategyRandom)
        return s.random.next() & 1; // the lowest bit, as the window's Random draws
    // Bit 2 is set only together with bit 1: own C against D, D gives 1 + 2 + 4 = 7, while an
    // older D followed by C adds nothing. Each code owns eight bits of the table, so code 2 reads
    // bits 16 to 23.
    const unsigned situation = unsigned { ownLast == Cooperate } | (unsigned { oppLast == Defect } << 1)
        | (unsigned { oppLast == Defect && oppPrev == Defect } << 2);
    return static_cast<std::int32_t>((rules::DeterministicRules >> (8 * static_cast<unsigned>(code) + situation)) & 1);
}

// Cooperates for `below` of the 2^31 possible values, so 2^30 means half the time. Certain
// outcomes take no value from the random source, which keeps later draws in place. The threshold
// is 64-bit because 2^31 does not fit in 32 signed bits.
std::int32_t Chance(ResearchState& s, std::int64_t below)
{
    if (!ChanceDraws(below))
        return below == 0 ? Defect : Cooperate;
    return std::int64_t { s.random.next() } < below ? Cooperate : Defect;
}

} // namespace

void StartResearch(ResearchState& s, std::int32_t agents, MemoryKind memory, std::uint32_t seed)
{
    assert(agents >= MinAgents && agents <= MaxAgents);
    s.agents = agents;
    s.memory = memory;
    // Every agent starts with strategy Unset, and the strategy is an index into rules and figures,
    // so GiveResearchStrategy must run for each agent before the first game.
    s.agent.assign(static_cast<std::size_t>(agents), ResearchAgent {});
    s.globalLast.assign(static_cast<std::size_t>(agents), Cooperate);
    s.globalPrev.assign(static_cast<std::size_t>(agents), Cooperate);
    // One byte for each ordered pair, 1,000,000 bytes for 1000 agents. A zero byte lacks the Met
    // bit, which is what makes two agents strangers.
    if (memory == MemoryKind::Pair)
        s.pairs.assign(static_cast<std::size_t>(agents) * static_cast<std::size_t>(agents), 0);
    else
        s.pairs.clear();
    s.gamesPlayed = 0;
    s.figures.assign(s.rules.size(), StrategyFigures {});
    s.random.seed(seed);
}

// Scores, recent points and games, and the global histories are left alone; callers that want the
// payoff per game to restart clear it themselves, as Updated does.
void GiveResearchStrategy(ResearchState& s, int agent, std::int32_t strategy)
{
    ResearchAgent& a = s.agent[static_cast<std::size_t>(agent)];
    a.strategy = strategy;
    const StrategyRule& rule = s.rules[static_cast<std::size_t>(strategy)];
    if (s.memory == MemoryKind::Pair) {
        a.last = Cooperate;
        a.prev = Cooperate;
        const std::size_t n = static_cast<std::size_t>(s.agents);
        // Clears the agent's row (what it remembers) and its column (what others remember of it).
        // For agent 3 of 25 these are entries 75 to 99 and entries 3, 28, 53 and so on.
        for (std::size_t j = 0; j < n; ++j) {
            s.pairs[static_cast<std::size_t>(agent) * n + j] = 0;
            s.pairs[j * n + static_cast<std::size_t>(agent)] = 0;
        }
        return;
    }
    if (!rule.memoryOne()) {
        // The strategy code is stored directly as a move, which relies on these two codes having
        // the same numbers as the moves.
        if (rule.legacy == StrategyCooperate || rule.legacy == StrategyDefect) {
            a.last = rule.legacy;
            a.prev = rule.legacy;
        } else {
            a.last = ResearchBelow(s, 2); // LastMove is drawn first
            a.prev = ResearchBelow(s, 2);
        }
        return;
    }
    a.last = Chance(s, rule.below[0]);
    a.prev = Chance(s, rule.below[0]);
}

// Changes no memory, only the random source, so both players can be asked before either move is
// recorded.
std::int32_t ResearchMove(ResearchState& s, int self, int opp)
{
    const ResearchAgent& me = s.agent[static_cast<std::size_t>(self)];
    const StrategyRule& rule = s.rules[static_cast<std::size_t>(me.strategy)];
    std::int32_t ownLast = me.last;
    std::int32_t oppLast = 0;
    std::int32_t oppPrev = 0;
    if (s.memory == MemoryKind::Pair) {
        // A view of 11 is Met + OppLastD + OwnLastD: both latest moves were D, and the opponent's
        // move before that was C.
        const std::uint8_t view
            = s.pairs[static_cast<std::size_t>(self) * static_cast<std::size_t>(s.agents) + static_cast<std::size_t>(opp)];
        if ((view & pairview::Met) == 0) {
            // No earlier move to answer: the strategy's opening.
            if (!rule.memoryOne())
                return rule.legacy == StrategyRandom ? (s.random.next() & 1) : rule.opening();
            return Chance(s, rule.below[0]);
        }
        ownLast = (view & pairview::OwnLastD) != 0 ? Defect : Cooperate;
        oppLast = (view & pairview::OppLastD) != 0 ? Defect : Cooperate;
        oppPrev = (view & pairview::OppPrevD) != 0 ? Defect : Cooperate;
    } else if (s.memory == MemoryKind::Global) {
        // Global histories belong to the slot and survive a change of strategy, so a newcomer is
        // answered by its predecessor's moves. The Local branch reads the agent's own record,
        // which GiveResearchStrategy rewrites.
        oppLast = s.globalLast[static_cast<std::size_t>(opp)];
        oppPrev = s.globalPrev[static_cast<std::size_t>(opp)];
    } else {
        oppLast = s.agent[static_cast<std::size_t>(opp)].last;
        oppPrev = s.agent[static_cast<std::size_t>(opp)].prev;
    }
    if (!rule.memoryOne())
        return LegacyMove(s, rule.legacy, ownLast, oppLast, oppPrev);
    // Entry 0 is the opening; moves are 0 or 1, so the sum picks entries 1 to 4. Own move 1
    // against 0 reads entry 3.
    return Chance(s, rule.below[static_cast<std::size_t>(1 + 2 * ownLast + oppLast)]);
}

GameResult PlayResearchGame(ResearchState& s)
{
    const int a = ResearchBelow(s, s.agents);
    int b = ResearchBelow(s, s.agents);
    // Ends only because there are at least two agents. The redraws make the number of values a
    // game uses vary.
    while (b == a)
        b = ResearchBelow(s, s.agents);

    // Both decisions come before any update, or B would answer A's move of this same game. A must
    // stay first, since each decision may draw.
    std::int32_t moveA = ResearchMove(s, a, b);
    std::int32_t moveB = ResearchMove(s, b, a);
    // Noise acts after the decision, and the flipped moves are the ones paid, remembered and
    // counted. With noise on, two values are drawn whether or not a move flips; with noise off,
    // none.
    if (s.noiseBelow > 0) {
        moveA = rules::Flip(moveA, s.random.next(), s.noiseBelow);
        moveB = rules::Flip(moveB, s.random.next(), s.noiseBelow);
    }
    std::int32_t payA = 0;
    std::int32_t payB = 0;
    rules::Pay(s.payoffs, moveA, moveB, payA, payB);

    ResearchAgent& agentA = s.agent[static_cast<std::size_t>(a)];
    ResearchAgent& agentB = s.agent[static_cast<std::size_t>(b)];
    agentA.score += payA;
    agentB.score += payB;
    agentA.recentPoints += payA;
    ++agentA.recentGames;
    agentB.recentPoints += payB;
    ++agentB.recentGames;
    if (s.memory == MemoryKind::Pair) {
        const std::size_t n = static_cast<std::size_t>(s.agents);
        // Must read the old view before overwriting it. From 0, a game with own C against D stores
        // 1 + 2 = 3; a second with own D against C turns the old OppLastD into OppPrevD and stores
        // 1 + 4 + 8 = 13.
        const auto remember = [&](std::size_t self, std::size_t opp, std::int32_t own, std::int32_t theirs) {
            std::uint8_t& view = s.pairs[self * n + opp];
            // The opponent's move before this one: its latest, or C when they had not met.
            const bool prevD = (view & (pairview::Met | pairview::OppLastD)) == (pairview::Met | pairview::OppLastD);
            view = static_cast<std::uint8_t>(pairview::Met | (theirs == Defect ? pairview::OppLastD : 0)
                | (prevD ? pairview::OppPrevD : 0) | (own == Defect ? pairview::OwnLastD : 0));
        };
        remember(static_cast<std::size_t>(a), static_cast<std::size_t>(b), moveA, moveB);
        remember(static_cast<std::size_t>(b), static_cast<std::size_t>(a), moveB, moveA);
    } else {
        // The latest move has to shift into prev before it is overwritten, here and in the global
        // histories below.
        agentA.prev = agentA.last;
        agentA.last = moveA;
        agentB.prev = agentB.last;
        agentB.last = moveB;
        s.globalPrev[static_cast<std::size_t>(a)] = s.globalLast[static_cast<std::size_t>(a)];
        s.globalLast[static_cast<std::size_t>(a)] = moveA;
        s.globalPrev[static_cast<std::size_t>(b)] = s.globalLast[static_cast<std::size_t>(b)];
        s.globalLast[static_cast<std::size_t>(b)] = moveB;
    }
    StrategyFigures& fa = s.figures[static_cast<std::size_t>(agentA.strategy)];
    ++fa.games;
    fa.cooperative += moveA == Cooperate;
    fa.points += payA;
    // Two agents of one strategy share the same entry, which then gains two games from this one
    // game.
    StrategyFigures& fb = s.figures[static_cast<std::size_t>(agentB.strategy)];
    ++fb.games;
    fb.cooperative += moveB == Cooperate;
    fb.points += payB;
    ++s.gamesPlayed;
    return { a, b, moveA, moveB };
}

int LastRanked(const ResearchState& s)
{
    int last = 0;
    for (int i = 1; i < s.agents; ++i) {
        // The `<=` lets a later index win a tie: scores 5, 3, 3 give agent 2.
        if (s.agent[static_cast<std::size_t>(i)].score <= s.agent[static_cast<std::size_t>(last)].score)
            last = i;
    }
    return last;
}

double PayoffPerGame(const ResearchAgent& agent)
{
    return agent.recentGames > 0 ? static_cast<double>(agent.recentPoints) / agent.recentGames : 0.0;
}

namespace {

bool Mutates(ResearchState& s)
{
    if (!ChanceDraws(s.mutationBelow))
        return s.mutationBelow == ChanceOne;
    return std::int64_t { s.random.next() } < s.mutationBelow;
}

// `agent` after an update: the strategy, when it differs, and pi from nothing.
void Updated(ResearchState& s, int agent, std::int32_t strategy)
{
    ResearchAgent& a = s.agent[static_cast<std::size_t>(agent)];
    // An agent that already holds the strategy keeps its record and pair views, and nothing is
    // drawn for it.
    if (a.strategy != strategy)
        GiveResearchStrategy(s, agent, strategy);
    a.recentPoints = 0;
    a.recentGames = 0;
}

// The pool must not be empty, as its size is the divisor. Repeated entries weigh more: a pool of
// 0, 0, 2 yields strategy 0 for two remainders out of three.
std::int32_t PoolDraw(ResearchState& s)
{
    return s.pool[static_cast<std::size_t>(ResearchBelow(s, static_cast<std::int32_t>(s.pool.size())))];
}

} // namespace

// No fused multiply-add, whatever the target offers: the engine's vector loops round
// each operation on its own, and so must this.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
double FitnessExp(double x)
{
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    using namespace fitnessexp;
    // In this order a NaN stays NaN, as the vector loops' max and min keep it.
    x = Least > x ? Least : x;
    x = Most < x ? Most : x;
    // Adding Shifter rounds to a whole number, and subtracting it gives that number back as a
    // double. For x = 1, 1.4427 becomes k = 1 and r is about 0.3069; the polynomial gives about
    // 1.3591, and doubling it gives 2.7183.
    const double t = x * InvLn2 + Shifter;
    const double kd = t - Shifter;
    const double r = (x - kd * Ln2Hi) - kd * Ln2Lo;
    double p = Coefficient[Degree];
    for (int j = Degree - 1; j >= 0; --j)
        p = p * r + Coefficient[static_cast<std::size_t>(j)];
    // k from t's bits, modulo 2^64 (no overflow, whatever x); |k| <= 1083 for x in
    // range, so both halves' powers of two are normal doubles.
    const std::uint64_t k = std::bit_cast<std::uint64_t>(t) - std::bit_cast<std::uint64_t>(Shifter);
    // The shift rounds down, so k = -3 splits into -2 and -1. One factor could not hold 2^k at the
    // ends of the range, where k passes the largest exponent, 1023.
    const auto half = static_cast<std::uint64_t>(static_cast<std::int64_t>(k) >> 1);
    const double low = std::bit_cast<double>((half + ExponentBias) << MantissaBits);
    const double high = std::bit_cast<double>((k - half + ExponentBias) << MantissaBits);
    // The order from left to right matters: for x just below 709.78, k is 1024, and low * high
    // alone would already be infinite although the result is finite.
    return p * low * high;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

void MoranStep(ResearchState& s)
{
    const std::size_t n = static_cast<std::size_t>(s.agents);
    s.fitnessOf.resize(n);
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double pi = PayoffPerGame(s.agent[i]);
        const double f = s.fitness == Fitness::Exp ? FitnessExp(s.selection * pi) : 1 - s.selection + s.selection * pi;
        s.fitnessOf[i] = f;
        total += f;
    }
    // u lies in 0 <= u < 1. It is drawn before the total is tested, so both ways of choosing the
    // reproducer use exactly one value.
    const double u = static_cast<double>(s.random.next()) / static_cast<double>(ChanceOne);
    std::size_t reproducer = n - 1;
    if (total > 0) {
        const double target = u * total;
        double running = 0;
        for (std::size_t i = 0; i < n; ++i) {
            running += s.fitnessOf[i];
            // The strict comparison passes over agents with zero fitness. With fitness 1, 0, 3 and
            // u = 0.25 the target is 1; the running sums 1 and 1 do not pass it, 4 does, and agent
            // 2 reproduces.
            if (running > target) {
                reproducer = i;
                break;
            }
        }
        // Rounding may leave the target at the sum: the last agent with any fitness.
        if (running <= target) {
            while (reproducer > 0 && s.fitnessOf[reproducer] <= 0)
                --reproducer;
        }
    } else {
        // Without a positive total there are no weights to choose by, so u picks a slot evenly:
        // 0.5 of 25 agents gives agent 12.
        reproducer = std::min(n - 1, static_cast<std::size_t>(u * static_cast<double>(n)));
    }
    const int replaced = ResearchBelow(s, s.agents);
    const std::int32_t strategy = Mutates(s) ? PoolDraw(s) : s.agent[reproducer].strategy;
    Updated(s, replaced, strategy);
}

void ImitationStep(ResearchState& s)
{
    const int focal = ResearchBelow(s, s.agents);
    int model = ResearchBelow(s, s.agents);
    while (model == focal)
        model = ResearchBelow(s, s.agents);
    const ResearchAgent& f = s.agent[static_cast<std::size_t>(focal)];
    const ResearchAgent& m = s.agent[static_cast<std::size_t>(model)];
    std::int32_t strategy = f.strategy;
    // The model has been drawn by now even if a mutation makes it irrelevant, so the mutation
    // value keeps its place in the draw order.
    if (Mutates(s)) {
        strategy = PoolDraw(s);
    } else {
        // Equal payoffs give p = 0.5. With w = 1, a model ahead by 2 is copied with p about 0.88
        // and one behind by 2 with about 0.12, so a worse strategy can spread too.
        const double p = 1 / (1 + std::exp(-s.selection * (PayoffPerGame(m) - PayoffPerGame(f))));
        const std::int64_t below = ChanceBelow(p);
        const bool adopts = ChanceDraws(below) ? std::int64_t { s.random.next() } < below : below == ChanceOne;
        if (adopts)
            strategy = m.strategy;
    }
    Updated(s, focal, strategy);
}

void UpdateResearch(ResearchState& s)
{
    switch (s.dynamics) {
    case Dynamics::Moran:
        MoranStep(s);
        return;
    case Dynamics::Imitation:
        ImitationStep(s);
        return;
    case Dynamics::Evolve:
        break;
    }
    EvolveResearch(s);
}

std::int32_t FixedStrategy(const ResearchState& s)
{
    // Needs at least one agent, which StartResearch provides.
    const std::int32_t first = s.agent.front().strategy;
    for (const ResearchAgent& a : s.agent) {
        if (a.strategy != first)
            return -1;
    }
    return first;
}

void EvolveResearch(ResearchState& s)
{
    const int last = LastRanked(s);
    const std::int32_t strategy
        = s.pool[static_cast<std::size_t>(ResearchBelow(s, static_cast<std::int32_t>(s.pool.size())))];
    // Called even when the strategy drawn is the one already held, unlike in Updated, so the
    // agent's record or pair views start afresh and any opening draws are made.
    GiveResearchStrategy(s, last, strategy);
}

} // namespace velmora
