#include "model/Model.h"

#include <utility>

namespace velmora {

void RankByScore(SimState& s)
{
    for (int i = 0; i < AgentCount; ++i)
        s.Ranking[i] = { s.Agents[i].Score, i };
    // Stable bubble sort, descending: only a strictly smaller left score moves right,
    // so equal scores keep ascending index order.
    for (int pass = 0; pass < AgentCount; ++pass) {
        for (int j = 0; j < AgentCount - 1; ++j) {
            if (s.Ranking[j].Score < s.Ranking[j + 1].Score)
                std::swap(s.Ranking[j], s.Ranking[j + 1]);
        }
    }
}

void OrderByScore(SimState& s, WindowPort& w)
{
    w.repaintNow();
    w.showNumber(Field::Iterations, s.GamesPlayed);
    RankByScore(s);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            const int r = i * 5 + j;
            w.setTokenPosition(s.Ranking[r].Index, j * CellSize + 1, i * CellSize + 1);
        }
    }
}

void Evolve(SimState& s, WindowPort& w)
{
    OrderByScore(s, w);
    const std::int32_t code = RandomBelow(s, StrategyCount);
    const int last = s.Ranking[AgentCount - 1].Index;
    // Score, global histories, fill and hint stay as they are.
    GiveStrategy(s, w, last, code);
}

} // namespace velmora
