// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"
#include "run/RunController.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The counts of the strategies and the cooperation over the games since the last reset,
// sampled by a run every 100 games. Memory stays bounded however long the runs go:
// once Capacity points are kept, every second one is dropped and the spacing between
// points doubles, so the curve always spans all the games with at most Capacity points.
// A sample costs a look at the 25 agents, and most samples of a long run cost only a
// comparison: nothing is done per game.
class RunHistory : public velmora::RunObserver
{
public:
    static constexpr std::size_t Capacity = 256;
    // The recent share counts the moves of about this many of the latest games: from the
    // latest kept point at least this far back (or from the reset) to now.
    static constexpr std::int32_t RecentGames = 1000;

    struct Point
    {
        std::int32_t games = 0;
        std::array<std::int64_t, velmora::StrategyCount> scoreSums {}; // summed scores per strategy
        std::array<std::uint8_t, velmora::StrategyCount> counts {}; // agents per strategy
        // Cooperative moves among the 2 x games moves since the last reset.
        std::int64_t cooperativeMoves = 0;

        std::int64_t moves() const { return 2 * std::int64_t { games }; }
        // The whole run's share of cooperative moves up to this point, as velmora-batch's
        // cooperative_share over the same games; none before the first game.
        std::optional<double> runShare() const;
    };

    // The moves of a stretch of games and how many of them were cooperative.
    struct Stretch
    {
        std::int32_t games = 0;
        std::int64_t cooperativeMoves = 0;
        std::int64_t moves() const { return 2 * std::int64_t { games }; }
    };

    // What a run was started with, as its window describes it when the run starts.
    struct RunFacts
    {
        std::optional<std::uint32_t> seed; // the population's seed, when it has one
        std::int32_t gameLimit = 0; // the Games limit the run read
        bool memoryGlobal = false; // the Memory the run read
        bool evolve = false;
        std::string command; // the command line that starts it again; empty: none can
    };

    // A run kept after a reset, for comparison: its curve, where its loop ended, and its facts.
    struct EarlierRun
    {
        std::vector<Point> points;
        std::optional<Point> end;
        std::optional<RunFacts> facts;
    };
    // Earlier runs kept at most, newest first.
    static constexpr std::size_t EarlierCapacity = 4;

    // The state's point now.
    static Point pointOf(const velmora::SimState& s);

    // Describes a run as it starts; set by the window that shows the history.
    std::function<RunFacts(const velmora::SimState&)> describeRun;

    // From the run controller as a run's loop starts: the facts of the run.
    void runStarted(const velmora::SimState& s) override;

    // From the run's loop, every RunSampleInterval games.
    void sampleRun(const velmora::SimState& s) override;
    // From the run's loop as it ends: the point a verdict speaks of.
    void runEnded(const velmora::SimState& s) override;
    // After anything else changed the state (a click, a reset, a created agent): a
    // point for a count not seen yet is left to the runs, a count that went back means
    // a reset and starts the history again.
    void note(const velmora::SimState& s);
    // Starts the history again; a run with games since the last reset is kept among the
    // earlier runs first.
    void clear();
    // Forgets the earlier runs.
    void clearEarlier();

    const std::vector<Point>& points() const { return m_points; }
    // Where the latest run's loop ended, since the last reset; none before.
    const std::optional<Point>& runEnd() const { return m_runEnd; }
    // The facts of the latest run started since the last reset; none before.
    const std::optional<RunFacts>& runFacts() const { return m_runFacts; }
    // Runs before the last reset, newest first.
    const std::deque<EarlierRun>& earlier() const { return m_earlier; }
    // The recent games up to `now` (the state's point): RecentGames of them or a few
    // more, fewer only when fewer were played since the reset.
    Stretch recent(const Point& now) const;
    // Games between two kept points at least (the sampling interval, doubled by every
    // thinning).
    std::int32_t spacing() const { return m_spacing; }
    // Changes whenever the points change.
    std::uint64_t version() const { return m_version; }

private:
    void add(const Point& point);

    std::vector<Point> m_points;
    std::optional<Point> m_runEnd;
    std::optional<RunFacts> m_runFacts;
    std::deque<EarlierRun> m_earlier;
    std::int32_t m_spacing = velmora::RunSampleInterval;
    std::uint64_t m_version = 0;
};
