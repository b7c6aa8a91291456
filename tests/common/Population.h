// SPDX-License-Identifier: MIT
#pragma once

#include "model/Model.h"
#include "tests/common/FakeWindow.h"

#include <initializer_list>

namespace velmora::test {

// A fresh state after the start-up reset, as the window shows it first.
inline void StartFresh(SimState& s, FakeWindow& w, std::uint32_t seed = 1)
{
    s.Random.seed(seed);
    ResetPopulation(s, w);
}

// Creates agents in slot order with the given strategy codes.
inline void CreateAgents(SimState& s, FakeWindow& w, std::initializer_list<std::int32_t> codes)
{
    for (std::int32_t code : codes)
        CreateAgent(s, w, code);
}

// Fills the population up to 25 with `code`.
inline void FillWith(SimState& s, FakeWindow& w, std::int32_t code)
{
    while (s.NextAgent < AgentCount)
        CreateAgent(s, w, code);
}

} // namespace velmora::test
