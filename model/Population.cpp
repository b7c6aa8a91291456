// SPDX-License-Identifier: MIT
#include "model/Model.h"

#include <cassert>
#include <ctime>

namespace velmora {

// Manages the fixed slots of agents in the window's SimState and derives the colours and hint
// texts their tokens show. ResetPopulation empties the slots, then CreateAgent fills them in index
// order, with NextAgent as its cursor, and leaves the strategy and opening moves to GiveStrategy.
// Evolve calls GiveStrategy on its own to change an occupied slot. State changes are passed on to
// the WindowPort in the same call, so the screen follows the model without reading it back.
void ResetPopulation(SimState& s, WindowPort& w)
{
    for (int i = 0; i < AgentCount; ++i) {
        TAgent& a = s.Agents[i];
        a.Strategy = Unset;
        a.LastMove = Unset;
        a.PrevMove = Unset;
        a.Score = 0;
        w.setTokenRing(i, clBlack);
        w.setTokenHint(i, ThreeFieldHint(i, a.Score));
    }
    s.PopulationFull = false;
    s.NextAgent = 0;
    w.showNumber(Field::NextAgent, s.NextAgent);
    s.TotalScore = 0;
    w.showNumber(Field::TotalScore, s.TotalScore);
    s.GamesPlayed = 0;
    s.CooperativeMoves = 0;
    s.LatestGames = {};
    w.showNumber(Field::Iterations, s.GamesPlayed);
    w.letEventsThrough();
}

// Writes the strategy and the two remembered moves; the score stays. Codes other than cooperate
// and defect use up two random values, so the code given also decides where later draws stand in
// the sequence.
void GiveStrategy(SimState& s, WindowPort& w, int agent, std::int32_t code)
{
    assert(code >= 0 && code < StrategyCount);
    TAgent& a = s.Agents[agent];
    a.Strategy = code;
    switch (code) {
    case StrategyCooperate:
        a.LastMove = Cooperate;
        a.PrevMove = Cooperate;
        break;
    case StrategyDefect:
        a.LastMove = Defect;
        a.PrevMove = Defect;
        break;
    default:
        a.LastMove = RandomBelow(s, 2); // LastMove is drawn first
        a.PrevMove = RandomBelow(s, 2);
        break;
    }
    w.setTokenRing(agent, StrategyRingColors[code]);
}

void CreateAgent(SimState& s, WindowPort& w, std::int32_t code)
{
    // With all slots taken the call does nothing and draws no random values.
    if (s.NextAgent >= AgentCount)
        return;
    const int n = s.NextAgent;
    GiveStrategy(s, w, n, code);
    // A fixed range: a new agent shows the score its slot holds (0 after a reset).
    w.setTokenFill(n, ScoreColor(1500, s.Agents[n].Score));
    s.NextAgent = n + 1;
    if (s.NextAgent == AgentCount) {
        w.showText(Field::NextAgent, "FULL");
        s.PopulationFull = true;
    } else {
        w.showNumber(Field::NextAgent, s.NextAgent);
    }
}

std::uint32_t ClockSeed()
{
    return static_cast<std::uint32_t>(std::time(nullptr));
}

// Maps value 0 .. range onto seven colour ramps of 256 steps, starting at black. With range 1500,
// value 750 gives v = 750 * 1792 / 1500 = 896, so r = 128 and g = 255.
TColor ScoreColor(std::int32_t range, std::int32_t value)
{
    assert(range >= 1);
    // 64-bit so that no score spread can overflow the product; 1792 = 7 segments x 256.
    const std::int64_t v = std::int64_t { value } * 1792 / range;
    std::int64_t r = 0, g = 0, b = 0;
    if (v < 256) {
        b = v;
    } else if (v < 512) {
        g = v - 256;
        b = 255;
    } else if (v < 768) {
        g = 255;
        b = 767 - v;
    } else if (v < 1024) {
        r = v - 768;
        g = 255;
    } else if (v < 1280) {
        r = 255;
        g = 1279 - v;
    } else if (v < 1536) {
        r = 255;
        b = v - 1280;
    } else {
        r = 255;
        g = v - 1536;
        b = 255;
    }
    // Low 8 bits of each component: beyond position 1791 the green of the last
    // segment wraps (1792 magenta, 2047 white, 2048 magenta again).
    return Rgb(static_cast<std::uint32_t>(r & 0xFF), static_cast<std::uint32_t>(g & 0xFF),
        static_cast<std::uint32_t>(b & 0xFF));
}

std::string ThreeFieldHint(int agent, std::int32_t score)
{
    std::string hint = std::to_string(agent);
    hint += ' ';
    hint += AgentNames[agent];
    hint += ' ';
    hint += std::to_string(score);
    return hint;
}

// The strategy indexes StrategyLetters, so the agent must already hold a real code;
// ResetPopulation, which leaves agents Unset, uses the three-field form.
std::string FourFieldHint(int agent, std::int32_t strategy, std::int32_t score)
{
    std::string hint = std::to_string(agent);
    hint += ' ';
    hint += AgentNames[agent];
    hint += ' ';
    hint += StrategyLetters[strategy];
    hint += ' ';
    hint += std::to_string(score);
    return hint;
}

} // namespace velmora
