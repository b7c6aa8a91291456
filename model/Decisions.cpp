// SPDX-License-Identifier: MIT
#include "model/Model.h"
#include "model/Rules.h"

#include <cassert>
#include <cmath>

namespace velmora {

std::int32_t ChooseMove(SimState& s, int agent, int opponent)
{
    // The move as decided, before any noise: Play applies its flips afterwards.
    return rules::Move(s, agent, opponent);
}

Payoff PayoffFor(const TPayoffs& payoffs, std::int32_t moveA, std::int32_t moveB)
{
    Payoff pay;
    rules::Pay(payoffs, moveA, moveB, pay.A, pay.B);
    return pay;
}

std::int32_t NoiseThreshold(double noise)
{
    assert(noise >= 0 && noise <= 0.5);
    // Noise as a share of 2^31: 0.05 gives 107374182, and the largest, 0.5, gives 2^30, which fits
    // 32 bits.
    return static_cast<std::int32_t>(std::llround(noise * 2147483648.0));
}

} // namespace velmora
