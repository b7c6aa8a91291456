// SPDX-License-Identifier: MIT
#include "experiment/Replicate.h"

#include "model/Model.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora::experiment {

namespace {

Sample TakeSample(const SimState& s, std::int64_t cooperativeMoves, std::int64_t moves)
{
    Sample sample;
    sample.games = s.GamesPlayed;
    for (const TAgent& a : s.Agents) {
        ++sample.counts[a.Strategy];
        sample.scoreSums[a.Strategy] += a.Score;
    }
    sample.cooperativeMoves = cooperativeMoves;
    sample.moves = moves;
    return sample;
}

} // namespace

void CheckReplicate(const Condition& condition, std::int32_t every)
{
    std::int32_t agents = 0;
    for (std::int32_t n : condition.population)
        agents += n;
    if (agents != AgentCount)
        throw std::invalid_argument("the population must add up to 25 agents");
    if (every < 1 || condition.games < 1 || condition.games > MaxGames)
        throw std::invalid_argument("games and the sampling interval must be positive");
    for (const std::int32_t points : condition.payoffs.ByMoves) {
        if (points < 0 || points > MaxPayoff)
            throw std::invalid_argument("every payoff must be a whole number from 0 to 1000");
    }
    if (!(condition.noise >= 0 && condition.noise <= 0.5))
        throw std::invalid_argument("the noise must lie from 0 to 0.5");
    if ((condition.evolveFrom & AllStrategies) == 0 || (condition.evolveFrom & ~AllStrategies) != 0)
        throw std::invalid_argument("Evolve's pool must hold one or more of the six strategies");
    if (condition.evolveEvery < 1 || condition.evolveEvery > MaxGames)
        throw std::invalid_argument("the Evolve interval must be positive");
    if (condition.games > MaxGamesFor(condition.payoffs))
        throw std::invalid_argument("so many games could take a score past 32 bits under these payoffs");
}

void StartReplicate(SimState& s, NullWindow& w, const Condition& condition, std::uint32_t seed)
{
    w.evolve = condition.evolve;
    w.memory = condition.globalMemory() ? 1 : 0;
    s.Random.seed(seed);
    ResetPopulation(s, w);
    for (std::int32_t code = 0; code < StrategyCount; ++code) {
        for (std::int32_t k = 0; k < condition.population[static_cast<std::size_t>(code)]; ++k)
            CreateAgent(s, w, code);
    }
    s.MemoryGlobal = w.memoryIndex() == 1; // as Run reads it
    s.Payoffs = condition.payoffs;
    s.NoiseBelow = NoiseThreshold(condition.noise);
    s.Noise = condition.noise;
    s.EvolvePoolSize = 0;
    for (std::int32_t code = 0; code < StrategyCount; ++code) {
        if (condition.evolveFrom >> code & 1)
            s.EvolvePool[static_cast<std::size_t>(s.EvolvePoolSize++)] = code;
    }
    s.EvolveEvery = condition.evolveEvery;
}

bool PlayReplicate(const Condition& condition, std::uint32_t seed, std::int32_t every,
    const std::function<void(const Sample&)>& onSample, const ReplicateHooks& hooks)
{
    CheckReplicate(condition, every);
    SimState s;
    NullWindow w;
    StartReplicate(s, w, condition, seed);

    onSample(TakeSample(s, 0, 0));
    std::int64_t cooperative = 0;
    // Every move of the replicate OR-ed together: a full population only ever makes
    // moves 0 and 1, so anything above 1 means a game was played by an agent without
    // strategy. Checked at the samples, to keep the test out of the game loop.
    std::uint32_t movesSeen = 0;
    std::int64_t moves = 0;
    std::int32_t reported = 0;
    const std::int32_t games = condition.games;
    const bool evolve = w.evolveChecked();
    // The game count of the next sample, rather than a % test: a division per game would
    // cost a noticeable share of a game's time.
    std::int32_t nextSample = std::min(every, games);
    while (s.GamesPlayed < games) {
        // Games up to the next count at which anything besides a game happens (an Evolve
        // step, a sample, a progress report) are played in a loop that does nothing else.
        // All three counts lie at most ReportInterval ahead, so none can overflow.
        std::int32_t stop
            = std::min(nextSample, s.GamesPlayed - s.GamesPlayed % ReportInterval + ReportInterval);
        if (evolve)
            stop = std::min(stop, s.GamesPlayed - s.GamesPlayed % s.EvolveEvery + s.EvolveEvery);
        moves += 2 * std::int64_t { stop - s.GamesPlayed };
        while (s.GamesPlayed < stop) {
            const GameResult game = PlayGame(s, w);
            cooperative += int { game.MoveA == Cooperate } + int { game.MoveB == Cooperate };
            movesSeen |= static_cast<std::uint32_t>(game.MoveA) | static_cast<std::uint32_t>(game.MoveB);
        }
        if (evolve && s.GamesPlayed % s.EvolveEvery == 0)
            Evolve(s, w);
        if (s.GamesPlayed == nextSample) {
            if (movesSeen > 1)
                throw std::logic_error("a game was played with a move other than cooperate or defect");
            onSample(TakeSample(s, cooperative, moves));
            cooperative = 0;
            moves = 0;
            // Written as a difference so that it cannot overflow near MaxGames.
            nextSample = games - nextSample > every ? nextSample + every : games;
        }
        if (s.GamesPlayed % ReportInterval == 0) {
            if (hooks.gamesDone)
                hooks.gamesDone->fetch_add(s.GamesPlayed - reported, std::memory_order_relaxed);
            reported = s.GamesPlayed;
            if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed))
                return false;
        }
    }
    if (hooks.gamesDone)
        hooks.gamesDone->fetch_add(s.GamesPlayed - reported, std::memory_order_relaxed);
    return true;
}

SteppedReplicate::SteppedReplicate(const Condition& condition, std::uint32_t seed)
{
    CheckReplicate(condition, 1);
    StartReplicate(m_state, m_window, condition, seed);
    m_evolve = m_window.evolveChecked();
}

void SteppedReplicate::play(std::int32_t games)
{
    if (games < 0 || games > maxGames() - m_state.GamesPlayed)
        throw std::invalid_argument("games: " + std::to_string(games) + " more would pass "
            + std::to_string(maxGames()) + " games, the most a replicate plays");
    const std::int32_t stop = m_state.GamesPlayed + games;
    while (m_state.GamesPlayed < stop) {
        const GameResult game = PlayGame(m_state, m_window);
        m_cooperativeMoves += int { game.MoveA == Cooperate } + int { game.MoveB == Cooperate };
        if (m_evolve && m_state.GamesPlayed % m_state.EvolveEvery == 0)
            Evolve(m_state, m_window);
    }
}

ReplicateResult RunReplicate(
    const Condition& condition, std::uint32_t baseSeed, std::int32_t every, std::int32_t replicate)
{
    ReplicateResult result;
    result.index = replicate;
    result.seed = ReplicateSeed(baseSeed, ConditionText(condition), replicate);
    PlayReplicate(condition, result.seed, every, [&](const Sample& s) { result.samples.push_back(s); });
    return result;
}

} // namespace velmora::experiment
