#include "model/Model.h"
#include "model/Rules.h"

namespace velmora {

std::int32_t ChooseMove(SimState& s, int agent, int opponent)
{
    return rules::Move(s, agent, opponent);
}

Payoff PayoffFor(std::int32_t moveA, std::int32_t moveB)
{
    Payoff pay;
    rules::Pay(moveA, moveB, pay.A, pay.B);
    return pay;
}

} // namespace velmora
