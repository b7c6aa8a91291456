#pragma once

#include "model/SimState.h"
#include "run/RunController.h"

#include <array>
#include <cstdint>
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

    struct Point
    {
        std::int32_t games = 0;
        std::array<std::int64_t, velmora::StrategyCount> scoreSums {}; // summed scores per strategy
        std::array<std::uint8_t, velmora::StrategyCount> counts {}; // agents per strategy
        // Cooperative moves among the agents' last two moves (LastMove and PrevMove of
        // each agent with a strategy), out of `moves`.
        std::uint8_t cooperative = 0;
        std::uint8_t moves = 0;
    };

    // The state's point now.
    static Point pointOf(const velmora::SimState& s);

    // From the run's loop, every RunSampleInterval games.
    void sampleRun(const velmora::SimState& s) override;
    // After anything else changed the state (a click, a reset, a created agent): a
    // point for a count not seen yet is left to the runs, a count that went back means
    // a reset and starts the history again.
    void note(const velmora::SimState& s);
    void clear();

    const std::vector<Point>& points() const { return m_points; }
    // Games between two kept points at least (the sampling interval, doubled by every
    // thinning).
    std::int32_t spacing() const { return m_spacing; }
    // Changes whenever the points change.
    std::uint64_t version() const { return m_version; }

private:
    void add(const Point& point);

    std::vector<Point> m_points;
    std::int32_t m_spacing = velmora::RunSampleInterval;
    std::uint64_t m_version = 0;
};
