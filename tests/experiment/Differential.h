// SPDX-License-Identifier: MIT
#pragma once

// The sweep engine and the research engine against the models, as users meet them:
// whole experiments that mix in one sweep what a command line can mix (populations,
// memories, Evolve, payoff matrices, noise levels, pools and intervals; for the
// research model also population sizes 2 to 1000, the named and memory-one
// strategies, memory per pair and the dynamics with fixation), played through
// RunUnits on 1 to 4 threads, whole or as one task of a split, with any fill the
// processor has; every unit's rows are compared with the rows of the model's own loop
// (PlayReplicate, or PlayResearchReplicate for a research experiment), and a
// difference names the unit, the sample and the column.

#include "experiment/Experiment.h"
#include "experiment/SweepEngine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::experiment::differential {

// An experiment to check, and how to play it. A trial of the research model (another
// population size, strategies beyond the six, memory per pair, the dynamics) is drawn
// as velmora-batch's options, which make its settings; `options` is then not empty.
struct Trial
{
    Settings settings;
    SweepEngine::Fill fill = SweepEngine::Fill::Plain;
    std::vector<std::pair<std::string, std::string>> options; // in the order given
    bool wide = true; // the research engine may use the processor's wide instructions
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
