// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Statistics.h"

#include <string>
#include <vector>

namespace velmora::report {

// The report layer reads the experiment's types as its own.
using namespace velmora::experiment;

// A standalone SVG with a title, the settings and a legend; any browser opens it.
// One condition: the mean share of each strategy over the games as stacked areas in
// the strategies' chart colours (StrategyChartColours). A sweep: the chart value of every condition (the
// share of cooperative moves, or one strategy's final share): a heat map over the one or two strategy counts
// that vary, one map per combination of games, memory and evolve; when more counts vary, one panel per
// varying strategy of the value against that strategy's starting count. Drawn on up to `threads` threads, the
// same for any number of them.
std::string SvgChart(
    const Experiment& experiment, const std::vector<Aggregate>& aggregates, std::int32_t threads = 1);

// The one-condition chart alone.
std::string ConditionChart(const Experiment& experiment, const Aggregate& aggregate);

} // namespace velmora::report
