// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"

#include <cstdint>
#include <optional>
#include <string>

class CompanionHost;

// The main window's setup as one condition of an experiment: the population on the
// board, the Games, Memory and Evolve settings, and the knobs of its game. The seeds of
// its replicates are velmora-batch's for the same options (ReplicateSeed of the
// condition's text), so the eight seeds the companion plays are the replicates of
// BatchCommand().
struct SeedsSetup
{
    velmora::experiment::Condition condition;
    std::uint32_t seed = 1; // the experiment's seed, velmora-batch's --seed
    std::int32_t replicates = 8;

    // The setup of `host` now, over `replicates` seeds from `seed`; or why there is none
    // (a board without 25 agents, no game limit ticked), as one sentence.
    static std::optional<SeedsSetup> of(const CompanionHost& host, std::uint32_t seed, std::int32_t replicates,
        std::string* why = nullptr);

    // The velmora-batch command that plays the same replicates and prints the same figures.
    std::string batchCommand() const;
};
