// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Options.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::experiment {

// OptionTexts, the single values' readers and the table of options are in
// experiment/Options.h.

// The names of the options ReadSettings and FinishSettings read (the table's Settings
// and Finish entries), in the order --help lists them; any other name in OptionTexts
// is the front end's own business.
extern const std::vector<std::string> SettingOptions;

// Reads the table's Settings entries that were given (the condition lists, the
// numbers and the chart options) into `settings`, in table order; a repeated option
// takes its last value, except --population, whose values add up. nullopt, or the
// first refusal in that order: one line naming the option ("--games: '0' is not
// allowed; allowed: ...").
std::optional<std::string> ReadSettings(const OptionTexts& given, Settings& settings);

// --chart-value and --chart-diff alone, for a merge. Without `strategy`, a chart value
// names one of the six; with it, any strategy's name, whose canonical spelling it gets
// (empty for the others) to find in the experiment once it is read
// (ResolveChartStrategy, experiment/Simplex.h); `value` is then a placeholder.
std::optional<std::string> ReadChartOptions(
    const OptionTexts& given, ChartValue& value, ChartDiff& diff, std::string* strategy = nullptr);

// --window W alone (whether it ends on samples needs the game limits).
std::optional<std::string> ReadWindow(const OptionTexts& given, std::int32_t& window);

// After ReadSettings, and whatever a front end checks of its own between (the
// program: its files): --window, the conditions (`conditions`, built once here) and
// the rules across settings (CheckSettings), refused in the order the program has
// always refused them.
std::optional<std::string> FinishSettings(
    const OptionTexts& given, Settings& settings, std::vector<Condition>& conditions);

} // namespace velmora::experiment
