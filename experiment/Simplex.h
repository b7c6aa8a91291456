// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmora::experiment {

// Rules over the conditions of a sweep that decide which charts it can have.

// The two settings a difference chart compares, in the condition order: for each
// condition with the setting's first value the index of its partner with the second
// value (the same population and other settings), else -1. Empty with a message when
// the sweep does not hold exactly two values of the setting.
std::optional<std::string> DiffPartners(
    const std::vector<Condition>& conditions, ChartDiff diff, std::vector<std::ptrdiff_t>& partners);
// The grid a triangle map can show: three or more strategies whose counts vary and
// add up to the same total in every condition, while the others stay fixed.
struct Simplex
{
    std::vector<int> strategies; // codes, ascending
    std::int32_t total = 0; // the agents they share
    std::int32_t step = 1; // every count is a multiple of it
};
std::optional<Simplex> SimplexOf(const std::vector<Condition>& conditions);

// Checks the chart options against the conditions: `most` and differences need a
// triangle map; a difference needs two values of its setting and a numeric value.
// nullopt if fine, else the one-line refusal.
std::optional<std::string> CheckChartOptions(
    const std::vector<Condition>& conditions, ChartValue chartValue, ChartDiff diff);

// The index of the strategy `name` (canonical, beyond the six; empty: none, `value`
// stays) among the conditions' strategies, as the chart value's share: a merge reads
// --chart-value before the parts name their strategies. nullopt if found, else the
// refusal.
std::optional<std::string> ResolveChartStrategy(
    const std::vector<Condition>& conditions, const std::string& name, ChartValue& value);

// Whether the conditions make an atlas: a sweep over three or more strategies sharing
// the agents (SimplexOf), every population under the same settings. nullopt if so,
// else the refusal, for --html.
std::optional<std::string> CheckAtlas(const std::vector<Condition>& conditions);

} // namespace velmora::experiment
