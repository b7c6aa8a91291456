// SPDX-License-Identifier: MIT
#include "model/Model.h"

namespace velmora {

void RankByScore(SimState& s)
{
    // Agent i's place is the number of agents ranked before it: those with a larger
    // score, and those with the same score and a smaller index (equal scores keep
    // ascending index order). Counting, rather than sorting, keeps the loop free of
    // branches on the scores; the places are distinct, so every entry is written once.
    for (int i = 0; i < AgentCount; ++i) {
        const std::int32_t score = s.Agents[i].Score;
        int place = 0;
        for (int j = 0; j < AgentCount; ++j) {
            const std::int32_t other = s.Agents[j].Score;
            place += (other > score) | ((other == score) & (j < i));
        }
        s.Ranking[place] = { score, i };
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
    const std::int32_t code = s.EvolvePool[static_cast<std::size_t>(RandomBelow(s, s.EvolvePoolSize))];
    const int last = s.Ranking[AgentCount - 1].Index;
    // Score, global histories, fill and hint stay as they are.
    GiveStrategy(s, w, last, code);
}

} // namespace velmora
