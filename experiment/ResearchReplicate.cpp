// SPDX-License-Identifier: MIT
#include "experiment/ResearchReplicate.h"

#include "experiment/Replicate.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora::experiment {

// Checks, starts and plays one replicate of the research model, handing a sample to the caller's
// callback at the start, at each sampling point and at the end. PlayResearchReplicate runs the
// checks first, because the setup after them relies on what they establish: counts that fill the
// population exactly and strategy names that parse. Setup and play then share a single
// ResearchState, which carries the agents, the pool and the figures from game to game. Taking a
// sample changes that state, since it empties the figures, so each sample must be taken once and
// in order.
void CheckResearch(const Condition& condition, std::int32_t every)
{
    if (condition.agents < MinAgents || condition.agents > MaxAgents)
        throw std::invalid_argument("the population size must be a whole number from 2 to 1000");
    const int strategies = condition.strategyCount();
    std::int64_t agents = 0;
    for (int k = 0; k < MaxStrategies; ++k) {
        const std::int32_t n = condition.population[static_cast<std::size_t>(k)];
        // A zero count past the last named strategy passes; a negative count is refused at any
        // index.
        if (n < 0 || (n > 0 && k >= strategies))
            throw std::invalid_argument("the population names a strategy the experiment does not");
        agents += n;
    }
    if (agents != condition.agents)
        throw std::invalid_argument(
            "the population must add up to " + std::to_string(condition.agents) + " agents");
    if (every < 1 || condition.games < 1 || condition.games > MaxGames)
        throw std::invalid_argument("games and the sampling interval must be positive");
    for (const std::int32_t points : condition.payoffs.ByMoves) {
        if (points < 0 || points > MaxPayoff)
            throw std::invalid_argument("every payoff must be a whole number from 0 to 1000");
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(condition.noise >= 0 && condition.noise <= 0.5))
        throw std::invalid_argument("the noise must lie from 0 to 0.5");
    // One bit per named strategy: 3 strategies give (1 << 3) - 1 = 7. From 32 on every bit is set
    // instead, since shifting a 32-bit value by its full width is undefined.
    const StrategySet named = strategies >= 32 ? ~StrategySet { 0 } : (StrategySet { 1 } << strategies) - 1;
    if ((condition.evolveFrom & named) == 0 || (condition.evolveFrom & ~named) != 0)
        throw std::invalid_argument("Evolve's pool must hold one or more of the experiment's strategies");
    if (condition.evolveEvery < 1 || condition.evolveEvery > MaxGames)
        throw std::invalid_argument("the Evolve interval must be positive");
    if (condition.games > MaxGamesFor(condition.payoffs))
        throw std::invalid_argument("so many games could take a score past 32 bits under these payoffs");
    for (int k = StrategyCount; k < strategies; ++k) {
        std::string why;
        if (!RuleOf(condition.strategyName(k), condition.payoffs, &why))
            throw std::invalid_argument("strategy " + Quoted(condition.strategyName(k)) + ": " + why);
    }
}

std::vector<StrategyRule> RulesOf(const Condition& condition)
{
    std::vector<StrategyRule> rules;
    // Dereferences the parse result untested, so the condition must have passed CheckResearch.
    for (int k = 0; k < condition.strategyCount(); ++k)
        rules.push_back(*RuleOf(condition.strategyName(k), condition.payoffs));
    return rules;
}

void StartResearchReplicate(ResearchState& s, const Condition& condition, std::uint32_t seed)
{
    s.rules = RulesOf(condition);
    StartResearch(s, condition.agents, condition.memory, seed);
    // Slots and the pool in the order the condition's text names the strategies
    // (StrategyTextOrder), not by index: an experiment that met the same strategies in
    // another order plays the same games from the same seed.
    const std::vector<int> order = StrategyTextOrder(condition.extras);
    // The slot number runs on from one strategy to the next: with order 0, 2, 1 and counts 3, 1, 2
    // by index, slots 0 to 2 get strategy 0, slots 3 and 4 strategy 2, and slot 5 strategy 1.
    int slot = 0;
    for (const int k : order) {
        for (std::int32_t n = 0; n < condition.population[static_cast<std::size_t>(k)]; ++n)
            GiveResearchStrategy(s, slot++, k);
    }
    s.payoffs = condition.payoffs;
    s.noiseBelow = NoiseThreshold(condition.noise);
    s.dynamics = condition.dynamics;
    s.fitness = condition.fitness;
    s.selection = condition.selection;
    s.mutationBelow = ChanceBelow(condition.mutation);
    s.pool.clear();
    for (const int k : order) {
        if (condition.evolveFrom >> k & 1)
            s.pool.push_back(k);
    }
}

Sample TakeResearchSample(ResearchState& s, std::int64_t cooperativeMoves, std::int64_t moves)
{
    Sample sample;
    sample.games = s.gamesPlayed;
    for (const ResearchAgent& a : s.agent) {
        ++sample.counts[static_cast<std::size_t>(a.strategy)];
        sample.scoreSums[static_cast<std::size_t>(a.strategy)] += a.score;
    }
    sample.cooperativeMoves = cooperativeMoves;
    sample.moves = moves;
    // Counts and scores are a snapshot of the agents now, while figures cover a window: zeroing
    // them here starts the next one.
    for (std::size_t k = 0; k < s.figures.size(); ++k) {
        sample.figures[k] = s.figures[k];
        s.figures[k] = {};
    }
    return sample;
}

bool PlayResearchReplicate(const Condition& condition, std::uint32_t seed, std::int32_t every,
    const std::function<void(const Sample&)>& onSample, const ReplicateHooks& hooks)
{
    CheckResearch(condition, every);
    ResearchState s;
    StartResearchReplicate(s, condition, seed);

    // With --until fixation a replicate that starts with one strategy has ended.
    if (condition.untilFixation && FixedStrategy(s) >= 0) {
        Sample only = TakeResearchSample(s, 0, 0);
        only.last = true;
        only.fixed = FixedStrategy(s);
        onSample(only);
        if (hooks.gamesDone)
            hooks.gamesDone->fetch_add(condition.games, std::memory_order_relaxed);
        return true;
    }
    onSample(TakeResearchSample(s, 0, 0));
    std::int64_t cooperative = 0;
    std::int64_t moves = 0;
    std::int32_t reported = 0;
    const std::int32_t games = condition.games;
    std::int32_t nextSample = std::min(every, games);
    while (s.gamesPlayed < games) {
        // Plays in stretches up to the nearest point where something is due, so the inner loop
        // needs no tests of its own. At an exact multiple this gives the following one, so a
        // stretch is never empty.
        std::int32_t stop
            = std::min(nextSample, s.gamesPlayed - s.gamesPlayed % ReportInterval + ReportInterval);
        if (condition.evolve)
            stop = std::min(stop, s.gamesPlayed - s.gamesPlayed % condition.evolveEvery + condition.evolveEvery);
        moves += 2 * std::int64_t { stop - s.gamesPlayed };
        while (s.gamesPlayed < stop) {
            const GameResult game = PlayResearchGame(s);
            cooperative += int { game.MoveA == Cooperate } + int { game.MoveB == Cooperate };
        }
        bool fixedNow = false;
        // The update precedes the sample, so a sample due at the same count shows the population
        // after it.
        if (condition.evolve && s.gamesPlayed % condition.evolveEvery == 0) {
            UpdateResearch(s);
            fixedNow = condition.untilFixation && FixedStrategy(s) >= 0;
        }
        if (s.gamesPlayed == nextSample || fixedNow) {
            Sample sample = TakeResearchSample(s, cooperative, moves);
            sample.last = fixedNow || s.gamesPlayed == games;
            sample.fixed = fixedNow ? FixedStrategy(s) : -1;
            onSample(sample);
            cooperative = 0;
            moves = 0;
            if (fixedNow)
                break;
            // Subtracting avoids overflow in nextSample + every and makes the last sample land on
            // the limit: 1000 games sampled every 300 give 300, 600, 900, 1000.
            nextSample = games - nextSample > every ? nextSample + every : games;
        }
        // Cancellation is looked at just here, after the games so far are reported; a cancelled
        // replicate returns without a closing sample.
        if (s.gamesPlayed % ReportInterval == 0) {
            if (hooks.gamesDone)
                hooks.gamesDone->fetch_add(s.gamesPlayed - reported, std::memory_order_relaxed);
            reported = s.gamesPlayed;
            if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed))
                return false;
        }
    }
    // A replicate that fixation ended counts its games to the limit as done: progress is
    // measured against the limits.
    if (hooks.gamesDone)
        hooks.gamesDone->fetch_add(games - reported, std::memory_order_relaxed);
    return true;
}

} // namespace velmora::experiment
