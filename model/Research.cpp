// SPDX-License-Identifier: MIT
#include "model/Research.h"

#include "model/Rules.h"

#include <cassert>

namespace velmora {

namespace {

// The window's situation index of a legacy rule (rules::DeterministicRules): bit 0 own
// latest move C, bit 1 the opponent's latest D, bit 2 its two latest D.
std::int32_t LegacyMove(ResearchState& s, std::int32_t code, std::int32_t ownLast, std::int32_t oppLast,
    std::int32_t oppPrev)
{
    if (code == StrategyRandom)
        return s.random.next() & 1; // the lowest bit, as the window's Random draws
    const unsigned situation = unsigned { ownLast == Cooperate } | (unsigned { oppLast == Defect } << 1)
        | (unsigned { oppLast == Defect && oppPrev == Defect } << 2);
    return static_cast<std::int32_t>((rules::DeterministicRules >> (8 * static_cast<unsigned>(code) + situation)) & 1);
}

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
    s.agent.assign(static_cast<std::size_t>(agents), ResearchAgent {});
    s.globalLast.assign(static_cast<std::size_t>(agents), Cooperate);
    s.globalPrev.assign(static_cast<std::size_t>(agents), Cooperate);
    if (memory == MemoryKind::Pair)
        s.pairs.assign(static_cast<std::size_t>(agents) * static_cast<std::size_t>(agents), 0);
    else
        s.pairs.clear();
    s.gamesPlayed = 0;
    s.figures.assign(s.rules.size(), StrategyFigures {});
    s.random.seed(seed);
}

void GiveResearchStrategy(ResearchState& s, int agent, std::int32_t strategy)
{
    ResearchAgent& a = s.agent[static_cast<std::size_t>(agent)];
    a.strategy = strategy;
    const StrategyRule& rule = s.rules[static_cast<std::size_t>(strategy)];
    if (s.memory == MemoryKind::Pair) {
        a.last = Cooperate;
        a.prev = Cooperate;
        const std::size_t n = static_cast<std::size_t>(s.agents);
        for (std::size_t j = 0; j < n; ++j) {
            s.pairs[static_cast<std::size_t>(agent) * n + j] = 0;
            s.pairs[j * n + static_cast<std::size_t>(agent)] = 0;
        }
        return;
    }
    if (!rule.memoryOne()) {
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

std::int32_t ResearchMove(ResearchState& s, int self, int opp)
{
    const ResearchAgent& me = s.agent[static_cast<std::size_t>(self)];
    const StrategyRule& rule = s.rules[static_cast<std::size_t>(me.strategy)];
    std::int32_t ownLast = me.last;
    std::int32_t oppLast = 0;
    std::int32_t oppPrev = 0;
    if (s.memory == MemoryKind::Pair) {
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
        oppLast = s.globalLast[static_cast<std::size_t>(opp)];
        oppPrev = s.globalPrev[static_cast<std::size_t>(opp)];
    } else {
        oppLast = s.agent[static_cast<std::size_t>(opp)].last;
        oppPrev = s.agent[static_cast<std::size_t>(opp)].prev;
    }
    if (!rule.memoryOne())
        return LegacyMove(s, rule.legacy, ownLast, oppLast, oppPrev);
    return Chance(s, rule.below[static_cast<std::size_t>(1 + 2 * ownLast + oppLast)]);
}

GameResult PlayResearchGame(ResearchState& s)
{
    const int a = ResearchBelow(s, s.agents);
    int b = ResearchBelow(s, s.agents);
    while (b == a)
        b = ResearchBelow(s, s.agents);

    std::int32_t moveA = ResearchMove(s, a, b);
    std::int32_t moveB = ResearchMove(s, b, a);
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
    if (s.memory == MemoryKind::Pair) {
        const std::size_t n = static_cast<std::size_t>(s.agents);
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
        if (s.agent[static_cast<std::size_t>(i)].score <= s.agent[static_cast<std::size_t>(last)].score)
            last = i;
    }
    return last;
}

void EvolveResearch(ResearchState& s)
{
    const int last = LastRanked(s);
    const std::int32_t strategy
        = s.pool[static_cast<std::size_t>(ResearchBelow(s, static_cast<std::int32_t>(s.pool.size())))];
    GiveResearchStrategy(s, last, strategy);
}

} // namespace velmora
