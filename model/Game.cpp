// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "model/NullWindow.h"
#include "model/Rules.h"

#include <type_traits>

namespace velmora {

namespace {

template <class Window> void ShowHint(SimState& s, Window& w, int agent)
{
    const TAgent& a = s.Agents[agent];
    if (a.Strategy >= 0 && a.Strategy < StrategyCount)
        w.setTokenHint(agent, FourFieldHint(agent, a.Strategy, a.Score));
    else
        w.setTokenHint(agent, ThreeFieldHint(agent, a.Score)); // no letter to show
}

template <class Window> void RecolourByScore(SimState& s, Window& w)
{
    std::int32_t largest = 0;
    std::int32_t smallest = 1000000;
    for (const TAgent& a : s.Agents) {
        if (a.Score > largest)
            largest = a.Score;
        if (a.Score < smallest)
            smallest = a.Score;
    }
    // + 2 keeps the range at least 2 and every value at most range - 2.
    const std::int32_t range = largest - smallest + 2;
    for (int i = 0; i < AgentCount; ++i)
        w.setTokenFill(i, ScoreColor(range, s.Agents[i].Score - smallest));
}

// One game on any window type: through WindowPort for the real window, directly on
// NullWindow (whose per-game members are final) so that a loop without a screen makes
// no virtual call per game.
template <class Window> GameResult Play(SimState& s, Window& w)
{
    // Pairing: A is drawn once, only B is drawn again until it differs.
    const int a = RandomBelow<AgentCount>(s);
    int b = RandomBelow<AgentCount>(s);
    while (b == a)
        b = RandomBelow<AgentCount>(s);

    if (w.renderChecked()) {
        w.repaintNow(); // wipes out the previous game's line
        const TokenPos pa = w.tokenPosition(a);
        const TokenPos pb = w.tokenPosition(b);
        const int half = CellSize / 2;
        w.drawGameLine(pa.Left + half, pa.Top + half, pb.Left + half, pb.Top + half);
    }

    // A's rule runs (and draws, if Random) before B's.
    std::int32_t moveA = rules::Move(s, a, b);
    std::int32_t moveB = rules::Move(s, b, a);
    [[maybe_unused]] const std::int32_t chosenA = moveA; // for the window's record of the game
    [[maybe_unused]] const std::int32_t chosenB = moveB;
    // Execution errors, after both decisions: A's draw, then B's. What is flipped is
    // what is paid, recorded and seen.
    if (s.NoiseBelow > 0) {
        moveA = rules::Flip(moveA, s.Random.next(), s.NoiseBelow);
        moveB = rules::Flip(moveB, s.Random.next(), s.NoiseBelow);
    }

    std::int32_t payA = 0;
    std::int32_t payB = 0;
    rules::Pay(s.Payoffs, moveA, moveB, payA, payB);
    s.Agents[a].Score += payA;
    s.Agents[b].Score += payB;

    s.Agents[a].PrevMove = s.Agents[a].LastMove;
    s.Agents[a].LastMove = moveA;
    s.Agents[b].PrevMove = s.Agents[b].LastMove;
    s.Agents[b].LastMove = moveB;
    s.GlobalPrev[a] = s.GlobalLast[a];
    s.GlobalLast[a] = moveA;
    s.GlobalPrev[b] = s.GlobalLast[b];
    s.GlobalLast[b] = moveB;

    if (w.renderChecked()) {
        ShowHint(s, w, a);
        ShowHint(s, w, b);
        RecolourByScore(s, w);
    }

    // One add per game, for the window's figures only: a loop on a NullWindow counts
    // what it needs itself.
    if constexpr (!std::is_same_v<Window, NullWindow>) {
        s.CooperativeMoves += int { moveA == Cooperate } + int { moveB == Cooperate };
        const std::int32_t game = s.GamesPlayed + 1;
        s.LatestGames[static_cast<std::size_t>((game - 1) % SimState::KeptGames)] = { game, a, b, s.Agents[a].Strategy,
            s.Agents[b].Strategy, chosenA, chosenB, moveA, moveB, payA, payB };
    }
    ++s.GamesPlayed;
    w.showNumber(Field::Iterations, s.GamesPlayed);
    w.letEventsThrough();
    return { a, b, moveA, moveB };
}

} // namespace

GameResult PlayGame(SimState& s, WindowPort& w)
{
    return Play(s, w);
}

GameResult PlayGame(SimState& s, NullWindow& w)
{
    return Play(s, w);
}

} // namespace velmora
