#include "model/Model.h"

namespace velmora {

std::int32_t ChooseMove(SimState& s, int agent, int opponent)
{
    const TAgent& self = s.Agents[agent];
    // Both memories hold the opponent's own latest moves, against whomever; they
    // differ only in how they start (record: the strategy's initial moves; global:
    // what the slot last played, surviving resets).
    const std::int32_t oppLast = s.MemoryGlobal ? s.GlobalLast[opponent] : s.Agents[opponent].LastMove;
    const std::int32_t oppPrev = s.MemoryGlobal ? s.GlobalPrev[opponent] : s.Agents[opponent].PrevMove;

    switch (self.Strategy) {
    case StrategyCooperate:
        return Cooperate;
    case StrategyDefect:
        return Defect;
    case StrategyAlternate:
        return self.LastMove == Cooperate ? Defect : Cooperate;
    case StrategyRandom:
        return RandomBelow(s, 2);
    case StrategyTitForTat:
        // Only a defection is answered; an opponent without a real move is met kindly.
        return oppLast == Defect ? Defect : Cooperate;
    case StrategyTitForTwoTats:
        return (oppLast == Defect && oppPrev == Defect) ? Defect : Cooperate;
    default:
        return Unset; // an agent without strategy makes no move
    }
}

} // namespace velmora
