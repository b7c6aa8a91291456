// SPDX-License-Identifier: MIT
#include "ui/RunHistory.h"

using namespace velmora;

// Keeps a bounded curve of a run's games and cooperation, and sets the finished curve aside when
// the game count goes back. Samples and notes reach the curve through add, which thins it when
// full; clear moves it to the earlier runs with its end and facts. Game counts in the curve never
// decrease, which the spacing test and the backward search in recent rely on. Changes to the kept
// data raise m_version, so a reader can compare versions instead of points.
std::optional<double> RunHistory::Point::runShare() const
{
    if (games <= 0)
        return std::nullopt;
    return static_cast<double>(cooperativeMoves) / static_cast<double>(moves());
}

RunHistory::Point RunHistory::pointOf(const SimState& s)
{
    Point p;
    p.games = s.GamesPlayed;
    p.cooperativeMoves = s.CooperativeMoves;
    for (const TAgent& a : s.Agents) {
        if (a.Strategy < 0 || a.Strategy >= StrategyCount)
            continue;
        p.scoreSums[static_cast<std::size_t>(a.Strategy)] += a.Score;
        ++p.counts[static_cast<std::size_t>(a.Strategy)];
    }
    return p;
}

void RunHistory::sampleRun(const SimState& s)
{
    if (!m_points.empty()) {
        const std::int32_t last = m_points.back().games;
        if (s.GamesPlayed < last) {
            clear(); // a reset inside the run
        } else if (s.GamesPlayed - last < m_spacing) {
            return;
        }
    }
    add(pointOf(s));
}

void RunHistory::runStarted(const SimState& s)
{
    // The note comes first: if the count went back it clears the history, which would also wipe
    // facts stored before it.
    note(s);
    if (describeRun)
        m_runFacts = describeRun(s);
    ++m_version;
}

void RunHistory::runEnded(const SimState& s)
{
    note(s);
    m_runEnd = pointOf(s);
    ++m_version;
}

void RunHistory::note(const SimState& s)
{
    if (!m_points.empty() && s.GamesPlayed < m_points.back().games)
        clear();
    if (m_points.empty()) {
        add(pointOf(s));
    } else if (m_points.back().games == s.GamesPlayed) {
        const Point now = pointOf(s);
        Point& last = m_points.back();
        // The same count with other agents or moves, such as a population changed between games,
        // replaces the last point instead of adding a second one at that count.
        if (now.counts != last.counts || now.cooperativeMoves != last.cooperativeMoves) {
            last = now;
            ++m_version;
        }
    }
}

void RunHistory::clear()
{
    // A curve that never got past game 0 is dropped, so repeated resets do not push real runs out
    // of the earlier ones.
    if (!m_points.empty() && m_points.back().games > 0) {
        m_earlier.push_front({ std::move(m_points), m_runEnd, m_runFacts });
        if (m_earlier.size() > EarlierCapacity)
            m_earlier.pop_back();
    }
    m_points.clear();
    m_runEnd.reset();
    m_runFacts.reset();
    m_spacing = RunSampleInterval;
    ++m_version;
}

void RunHistory::clearEarlier()
{
    m_earlier.clear();
    ++m_version;
}

RunHistory::Stretch RunHistory::recent(const Point& now) const
{
    // From the reset unless a kept point lies far enough back; a point past `now` (the
    // history not told of a reset yet) is never a start.
    Point from;
    // Searches from the newest point back, so the first match gives the shortest stretch that is
    // long enough: at game 5230 with points every 100 games, it starts at 4200 and covers 1030.
    for (auto p = m_points.rbegin(); p != m_points.rend(); ++p) {
        if (p->games <= now.games - RecentGames && p->cooperativeMoves <= now.cooperativeMoves) {
            from = *p;
            break;
        }
    }
    return { now.games - from.games, now.cooperativeMoves - from.cooperativeMoves };
}

void RunHistory::add(const Point& point)
{
    if (m_points.size() == Capacity) {
        // Keep the points at even places; the first one, at the reset, stays.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_points.size(); i += 2)
            m_points[kept++] = m_points[i];
        m_points.resize(kept);
        // With points at 0, 100, ... 25500, the one for 25600 leaves 0, 200, ... 25400 and doubles
        // the spacing to 200, which the new point fits. The bound stops the doubling before it
        // overflows 32 bits.
        m_spacing = m_spacing <= (1 << 29) ? m_spacing * 2 : m_spacing;
    }
    m_points.push_back(point);
    ++m_version;
}
