// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::experiment {

// Whether settings make an experiment that can be played. Apart from Experiment.h,
// since the rules read the chart rules (Simplex) and the statistics (the final
// window), which include Experiment.h themselves.

// The rules across settings that decide whether they make an experiment: the game
// limits keep every score in 32 bits under each payoff matrix, the window
// ends on samples of every game limit, the chart options and the atlas suit the
// conditions (those of ConditionsOf(settings)), the replicate index lies below a
// given replicate count, a task split is whole and no larger than the units.
// nullopt if they do, else the one-line refusal naming the option as the program
// spells it ("--window: ..."), so that every front end refuses alike.
std::optional<std::string> CheckSettings(const Settings& settings, const std::vector<Condition>& conditions);
// The first of those rules alone: a chart value chosen for one condition, whose chart
// shows every strategy's share instead. The command line reports it before a --window
// it cannot read, as it always has.
std::optional<std::string> CheckChartValueGiven(
    const Settings& settings, const std::vector<Condition>& conditions);

} // namespace velmora::experiment
