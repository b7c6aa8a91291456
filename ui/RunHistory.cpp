#include "ui/RunHistory.h"

using namespace velmora;

RunHistory::Point RunHistory::pointOf(const SimState& s)
{
    Point p;
    p.games = s.GamesPlayed;
    for (const TAgent& a : s.Agents) {
        if (a.Strategy < 0 || a.Strategy >= StrategyCount)
            continue;
        p.scoreSums[static_cast<std::size_t>(a.Strategy)] += a.Score;
        ++p.counts[static_cast<std::size_t>(a.Strategy)];
        p.cooperative
            += static_cast<std::uint8_t>(int { a.LastMove == Cooperate } + int { a.PrevMove == Cooperate });
        p.moves += 2;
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

void RunHistory::note(const SimState& s)
{
    if (!m_points.empty() && s.GamesPlayed < m_points.back().games)
        clear();
    if (m_points.empty()) {
        add(pointOf(s));
    } else if (m_points.back().games == s.GamesPlayed) {
        const Point now = pointOf(s);
        Point& last = m_points.back();
        if (now.counts != last.counts || now.cooperative != last.cooperative || now.moves != last.moves) {
            last = now;
            ++m_version;
        }
    }
}

void RunHistory::clear()
{
    m_points.clear();
    m_spacing = RunSampleInterval;
    ++m_version;
}

void RunHistory::add(const Point& point)
{
    if (m_points.size() == Capacity) {
        // Keep the points at even places; the first one, at the reset, stays.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_points.size(); i += 2)
            m_points[kept++] = m_points[i];
        m_points.resize(kept);
        m_spacing = m_spacing <= (1 << 29) ? m_spacing * 2 : m_spacing;
    }
    m_points.push_back(point);
    ++m_version;
}
