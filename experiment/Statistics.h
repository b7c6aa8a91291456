// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Replicate.h"
#include "experiment/Sample.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::experiment {

// The figures of one replicate and of one condition, in the one place the summary,
// the charts and the atlas page take them from.

// Samples drawn in a one-condition chart: all up to this many, else this many evenly
// spread ones, always with the first and the last.
inline constexpr std::int64_t ChartPoints = 600;

// The game count at which a condition's final window starts: the window is made of
// the samples taken after a sample at or past it. `window` 0 means the last sampling
// interval; else the last `window` games, which CheckWindow() has found to end on samples.
std::int32_t WindowStart(std::int32_t gameLimit, std::int32_t every, std::int32_t window);

// Whether the last `window` games of every game limit are whole sampling intervals
// (the window starts at a sample): nullopt if so, else what is allowed, as a message
// tail. Merge reads nothing finer than the samples, so a window must end on them.
std::optional<std::string> CheckWindow(
    std::int32_t window, std::int32_t every, const std::vector<std::int32_t>& gameLimits);

// What the summary and the charts need from one replicate, gathered sample by sample
// in constant memory: the final counts, the cooperative moves over the whole run and
// over its final window and, when asked, the counts at the chart's samples.
class UnitRecord
{
public:
    // `sampleCount`: how many samples the replicate takes (SampleCount());
    // `windowStart`: WindowStart() of its condition.
    UnitRecord(std::int64_t sampleCount, bool keepCurve, std::int32_t windowStart = 0);
    void add(const Sample& sample);

    std::int64_t samples() const { return m_index; }
    const Population& finalCounts() const { return m_final; }
    std::int64_t cooperativeMoves() const { return m_cooperative; }
    std::int64_t moves() const { return m_moves; }
    std::int64_t windowCooperativeMoves() const { return m_windowCooperative; }
    std::int64_t windowMoves() const { return m_windowMoves; }
    const std::vector<std::int32_t>& curveGames() const { return m_curveGames; }
    const std::vector<Population>& curveCounts() const { return m_curveCounts; }
    // The research model's figures per strategy over the whole replicate; zero for the
    // window's model.
    const std::array<StrategyFigures, MaxStrategies>& figures() const;
    // The games of the last sample, and the strategy that fixation ended the replicate
    // with (-1: none, it reached the limit or does not end at fixation).
    std::int32_t endGames() const { return m_endGames; }
    std::int32_t fixed() const { return m_fixed; }

private:
    std::int64_t m_sampleCount;
    bool m_keepCurve;
    std::int64_t m_index = 0; // samples seen
    std::int64_t m_nextPick = 0; // m of the next chart sample, index m * (n - 1) / (ChartPoints - 1)
    Population m_final {};
    std::int64_t m_cooperative = 0;
    std::int64_t m_moves = 0;
    std::int32_t m_windowStart;
    std::int64_t m_windowCooperative = 0;
    std::int64_t m_windowMoves = 0;
    std::vector<std::int32_t> m_curveGames;
    std::vector<Population> m_curveCounts;
    // Empty until a sample has figures (the research model's): two thirds of a record's
    // bytes, and merge holds a record for each of a part's units (1,140,048 for the atlas).
    std::vector<std::array<StrategyFigures, MaxStrategies>> m_figures;
    std::int32_t m_endGames = 0;
    std::int32_t m_fixed = -1;
};

// The replicates of one condition, added in replicate order.
class Aggregate
{
public:
    explicit Aggregate(bool keepCurve = true)
        : m_keepCurve(keepCurve)
    { }
    void add(const UnitRecord& record);
    void add(const ReplicateResult& result); // all its samples, as a record would keep them

    std::int32_t replicates() const { return m_replicates; }
    // The chart's samples: games, and agents per strategy summed over replicates.
    const std::vector<std::int32_t>& sampleGames() const { return m_games; }
    const std::vector<std::array<std::int64_t, MaxStrategies>>& countSums() const { return m_countSums; }

    // By strategy index; the window's six first.
    const std::array<std::int64_t, MaxStrategies>& finalSums() const { return m_finalSums; }
    const std::array<std::int64_t, MaxStrategies>& finalSquareSums() const { return m_finalSquares; }
    const std::array<std::int32_t, MaxStrategies>& mostNumerous() const { return m_mostNumerous; }
    // The agents of every replicate (25 for the window's model).
    std::int32_t agents() const { return m_agents; }
    // Of the replicates' cooperative shares over all their games and over their final
    // windows (Welford's running sums).
    struct Running
    {
        std::int32_t count = 0;
        double mean = 0;
        double squares = 0; // sum of squared deviations from the mean
        void add(double value);
    };
    std::int32_t shareCount() const { return m_share.count; }
    double shareMean() const { return m_share.mean; }
    double shareSquares() const { return m_share.squares; }
    const Running& windowShare() const { return m_window; }
    // Games in the final window (the same for every replicate of a condition).
    std::int32_t windowGames() const { return m_windowGames; }
    // The research model's figures per strategy, over the replicates in which its agents
    // played: the payoff per game (points / games) and the cooperation rate
    // (cooperative moves / games) of each replicate.
    const std::array<Running, MaxStrategies>& payoffPerGame() const { return played().payoff; }
    const std::array<Running, MaxStrategies>& cooperationRate() const { return played().rate; }
    // --until fixation: the replicates each strategy fixed in, and the games at which
    // each fixed replicate ended, in the order added.
    const std::array<std::int32_t, MaxStrategies>& fixedCounts() const { return m_fixedCounts; }
    const std::vector<std::int32_t>& fixationGames() const { return m_fixationGames; }

private:
    bool m_keepCurve;
    std::int32_t m_replicates = 0;
    std::vector<std::int32_t> m_games;
    std::vector<std::array<std::int64_t, MaxStrategies>> m_countSums;
    std::array<std::int64_t, MaxStrategies> m_finalSums {};
    std::array<std::int64_t, MaxStrategies> m_finalSquares {};
    std::array<std::int32_t, MaxStrategies> m_mostNumerous {};
    std::int32_t m_agents = AgentCount;
    Running m_share;
    Running m_window;
    std::int32_t m_windowGames = 0;
    // The research model's per-strategy figures, kept only once a replicate has them:
    // two thirds of the bytes of an aggregate, which the window's model never fills,
    // and a grid holds an aggregate per condition (142,506 for the full grid), made
    // and touched before the first game.
    struct Played
    {
        std::array<Running, MaxStrategies> payoff {};
        std::array<Running, MaxStrategies> rate {};
    };
    const Played& played() const;
    std::vector<Played> m_played; // empty, or one
    std::array<std::int32_t, MaxStrategies> m_fixedCounts {};
    std::vector<std::int32_t> m_fixationGames;
};

struct StrategySummary
{
    double meanShare = 0; // of the population after the last game, over replicates
    double sdShare = 0; // sample standard deviation; 0 for a single replicate
    std::int32_t mostNumerous = 0; // replicates it ended with the most agents (ties count for each)
};

// By strategy index, all MaxStrategies (those the experiment does not name are 0).
std::array<StrategySummary, MaxStrategies> Summarize(const Aggregate& aggregate);

// A mean over n replicates with its standard error sd / sqrt(n) and the 95%
// confidence interval mean -/+ t * se, t the 97.5% quantile of Student's t with n - 1
// degrees of freedom. Without a spread to estimate (n < 2) there is none: `known` is false.
struct Estimate
{
    double mean = 0;
    double sd = 0;
    double se = 0;
    double low = 0;
    double high = 0;
    bool known = false;
};
Estimate EstimateOf(double mean, double sd, std::int64_t n);

// Wilson's score interval at 95% for `k` successes in `n` trials (n >= 1): the share
// k / n and the interval's ends, which stay within [0, 1].
void WilsonInterval(std::int64_t k, std::int64_t n, double& share, double& low, double& high);

// The 97.5% quantile of Student's t distribution with `df` >= 1 degrees of freedom.
double StudentT975(std::int64_t df);

// The regularised incomplete beta function I_x(a, b) for a, b > 0 and x in [0, 1],
// to about 1e-14 (relative) where it is not too small to matter.
double RegularizedBeta(double x, double a, double b);

// P(T <= t) for Student's t distribution with `df` > 0 degrees of freedom. The lower
// tail is computed directly, so that 2 * StudentTCdf(-|t|, df) keeps its precision for
// the smallest two-sided p-values.
double StudentTCdf(double t, double df);

// Every figure of one condition that the summary, the charts and the atlas page show,
// made here alone so that they cannot disagree. Shares are fractions 0..1. Each
// estimate is over the replicates that have the figure: the cooperative shares over
// those with moves (in the run, in the final window), the final shares over all.
struct ConditionFigures
{
    std::int32_t replicates = 0; // 0: not played, and every figure below is 0 / unknown
    Estimate cooperation; // share of cooperative moves over all games
    Estimate window; // the same over the final window
    std::int32_t windowGames = 0; // games in the final window
    std::array<Estimate, StrategyCount> shares {}; // of the agents after the last game, by code
    // Replicates each strategy ended with the most agents in (ties count for each).
    std::array<std::int32_t, StrategyCount> mostNumerousCounts {};
    int mostNumerous = -1; // the strategy most often most numerous (the first on a tie); -1 if not played

    // The research model's figures, by strategy index over every strategy the
    // experiment can name: final shares and how often most numerous (the six's as
    // above), the payoff per game and the cooperation rate of its agents.
    struct PerStrategy
    {
        Estimate share;
        std::int32_t mostNumerous = 0;
        Estimate payoffPerGame;
        Estimate cooperationRate;
        std::int32_t played = 0; // replicates in which its agents played a game
    };
    std::array<PerStrategy, MaxStrategies> strategies {};

    // --until fixation: per strategy the share of replicates it fixed in, with Wilson's
    // 95% interval; the share that reached the game limit unfixed; and of the fixed
    // replicates' games at fixation the mean, the median (the mean of the middle two of
    // an even count) and the 90th percentile (the nearest rank, ceil(0.9 n)).
    struct Proportion
    {
        double share = 0;
        double low = 0;
        double high = 0;
    };
    std::array<Proportion, MaxStrategies> fixation {};
    double reachedLimit = 0;
    std::int32_t fixedReplicates = 0;
    double fixationGamesMean = 0;
    double fixationGamesMedian = 0;
    double fixationGames90 = 0;

    // The chart value's estimate; nullopt when not played or the value is a category
    // (the most numerous strategy).
    std::optional<Estimate> of(ChartValue chartValue) const;
};
ConditionFigures FiguresOf(const Aggregate& aggregate);

// FiguresOf(aggregate).of(chartValue).
std::optional<Estimate> ChartEstimate(const Aggregate& aggregate, ChartValue chartValue);
// FiguresOf(aggregate).mostNumerous.
int MostNumerous(const Aggregate& aggregate);

// The difference b - a of two estimates, with Welch's interval. `noise`: the 95%
// interval holds 0, or it cannot be told (fewer than 2 replicates on a side). `p`: the
// two-sided p-value of Welch's t against 0 with the interval's degrees of freedom, so
// that p < 0.05 where the interval excludes 0; 1 where it cannot be told. `tested`:
// both sides have an interval, so that the difference counts among a map's tests.
struct Difference
{
    double value = 0;
    double low = 0;
    double high = 0;
    bool noise = true;
    double p = 1;
    bool tested = false;
};
Difference DifferenceOf(const Estimate& a, std::int64_t na, const Estimate& b, std::int64_t nb);

// Benjamini and Hochberg's step-up procedure at false discovery rate `q` over the
// p-values of one family of tests: with p(1) <= ... <= p(m) sorted, the discoveries are
// the k smallest for the largest k with p(k) <= k q / m (none if there is no such k).
// Per p-value, in the order given, whether it is a discovery.
std::vector<bool> BenjaminiHochberg(const std::vector<double>& p, double q);

} // namespace velmora::experiment
