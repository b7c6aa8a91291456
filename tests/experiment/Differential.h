// SPDX-License-Identifier: MIT
#pragma once

// The sweep engine against the model, as users meet it: whole experiments that mix
// in one sweep what a command line can mix (populations, memories, Evolve, payoff
// matrices, noise levels, pools and intervals), played through RunUnits on 1 to 4
// threads, whole or as one task of a split, with any fill the processor has; every
// unit's rows are compared with the rows of the model's own loop (PlayReplicate), and
// a difference names the unit, the sample and the column.

#include "experiment/Experiment.h"
#include "experiment/SweepEngine.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::experiment::differential {

// An experiment to check, and how to play it.
struct Trial
{
    Settings settings;
    SweepEngine::Fill fill = SweepEngine::Fill::Plain;
};

// The trial drawn from `seed`: the same seed gives the same trial on every machine
// (the fill is the seed's pick among the fills this processor has). At most about
// `gameBudget` games are played in it, over all its units.
Trial DrawTrial(std::uint64_t seed, std::int64_t gameBudget = 3'000'000);

// velmora-batch's options for the trial's settings, for a message that replays it.
std::string CommandOf(const Trial& trial);

struct Outcome
{
    std::int64_t units = 0; // units compared
    std::int64_t games = 0; // games played by each side
    std::optional<std::string> difference; // the first one found, if any
};

// Plays the trial through RunUnits and through the model, unit by unit.
Outcome Check(const Trial& trial);

// The rows of one unit as the model's loop makes them.
std::string ModelRows(const Experiment& experiment, const Unit& unit);

} // namespace velmora::experiment::differential
