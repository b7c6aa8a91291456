// SPDX-License-Identifier: MIT
#pragma once

// The bare model loop the batch benchmarks measure velmora-batch against: a replicate
// set up as velmora-batch sets it up (seed, empty population, agents in slot order),
// then PlayGame and, with Evolve, Evolve at each multiple of 100; nothing else.

#include "experiment/Experiment.h"
#include "experiment/Replicate.h"
#include "model/Model.h"
#include "model/NullWindow.h"

#include <cstdint>

namespace velmora::bench {

// Plays one replicate of `c` from `seed`; returns the games played, to keep the work alive.
inline std::int64_t PlayBareReplicate(const experiment::Condition& c, std::uint32_t seed)
{
    SimState s;
    NullWindow w;
    experiment::StartReplicate(s, w, c, seed);
    while (s.GamesPlayed < c.games) {
        PlayGame(s, w);
        if (c.evolve && s.GamesPlayed % s.EvolveEvery == 0)
            Evolve(s, w);
    }
    return s.GamesPlayed;
}

} // namespace velmora::bench
