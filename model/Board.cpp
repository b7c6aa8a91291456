// SPDX-License-Identifier: MIT
#include "model/Model.h"

namespace velmora {

void ClearBoard(SimState& s)
{
    s.Board.fill(Unset);
}

void OrderAtRandom(SimState& s, WindowPort& w)
{
    w.repaintNow();
    ClearBoard(s);
    w.showNumber(Field::Iterations, s.GamesPlayed);
    for (int i = 0; i < AgentCount; ++i) {
        // At most 24 of the 100 cells are taken here, so the retries end.
        int x = RandomBelow(s, BoardSize);
        int y = RandomBelow(s, BoardSize);
        while (s.Board[BoardIndex(x, y)] != Unset) {
            x = RandomBelow(s, BoardSize);
            y = RandomBelow(s, BoardSize);
        }
        s.Board[BoardIndex(x, y)] = i;
        w.setTokenPosition(i, x * CellSize + 1, y * CellSize + 1);
    }
}

void OrderByTag(SimState& s, WindowPort& w)
{
    w.repaintNow();
    w.showNumber(Field::Iterations, s.GamesPlayed);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j)
            w.setTokenPosition(i * 5 + j, j * CellSize + 1, i * CellSize + 1);
    }
}

void ShowCellUnderCursor(WindowPort& w, int x, int y)
{
    w.showNumber(Field::CellX, x / CellSize); // truncates toward zero
    w.showNumber(Field::CellY, y / CellSize);
}

void ShowAgentUnderCursor(const SimState& s, WindowPort& w, int agent)
{
    w.showNumber(Field::Tag, agent);
    w.showText(Field::Name, std::string(AgentNames[agent]));
    w.showNumber(Field::Score, s.Agents[agent].Score);
}

void PickToken(SimState& s, int agent)
{
    s.PickedAgent = agent;
    s.TokenPicked = true;
}

void PlacePickedToken(SimState& s, WindowPort& w, int x, int y)
{
    const int cx = x / CellSize;
    const int cy = y / CellSize;
    if (!s.TokenPicked)
        return;
    const TokenPos from = w.tokenPosition(s.PickedAgent);
    const int ox = from.Left / CellSize;
    const int oy = from.Top / CellSize;
    w.setTokenPosition(s.PickedAgent, cx * CellSize + 1, cy * CellSize + 1);
    // The map covers the 100 board cells only; a cell off the board has no entry,
    // so a move from or to such a cell records just its board-side end.
    if (OnBoard(ox, oy))
        s.Board[BoardIndex(ox, oy)] = Unset;
    if (OnBoard(cx, cy))
        s.Board[BoardIndex(cx, cy)] = s.PickedAgent;
    s.TokenPicked = false;
}

} // namespace velmora
