// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::experiment {

// The settings as texts, the way the command line spells them: an option's name
// ("--games") and its values over every occurrence, in the order given. An option
// given without a value (a bare --evolve) has no values; an option not given has no
// entry. Every front end turns what it was given into these texts and reads them
// here, so that each option is read, and refused, by one piece of code.
using OptionTexts = std::map<std::string, std::vector<std::string>, std::less<>>;

// Single values of the knobs, read as every front end reads them (velmora-batch's
// lists are made of them, the window takes one): "T,R,P,S", four whole numbers from 0
// to MaxPayoff; a plain decimal from 0 to 0.5 ("0", "0.05"), without sign, exponent or
// spaces, so that a list's text says what it plays. nullopt: refused.
std::optional<TPayoffs> PayoffsOf(std::string_view text);
std::optional<double> NoiseLevel(std::string_view text);

// The options that decide what an experiment plays and charts, in the order
// --help lists them; any other name in OptionTexts is the front end's own business.
extern const std::vector<std::string> SettingOptions;

// Reads the condition lists (--population, --population-grid, --grid-letters, --games,
// --memory, --evolve, --payoffs, --noise, --evolve-from, --evolve-every), the numbers (--seed, --replicates, --task-index, --task-count,
// --threads, --every, --replicate-index) and the chart options (--chart-value,
// --chart-diff) into `settings`; a repeated option takes its last value, except
// --population, whose values add up. nullopt, or the first refusal in that order:
// one line naming the option ("--games: '0' is not allowed; allowed: ...").
std::optional<std::string> ReadSettings(const OptionTexts& given, Settings& settings);

// --chart-value and --chart-diff alone, for a merge.
std::optional<std::string> ReadChartOptions(const OptionTexts& given, ChartValue& value, ChartDiff& diff);

// --window W alone (whether it ends on samples needs the game limits).
std::optional<std::string> ReadWindow(const OptionTexts& given, std::int32_t& window);

// After ReadSettings, and whatever a front end checks of its own between (the
// program: its files): --window, the conditions (`conditions`, built once here) and
// the rules across settings (CheckSettings), refused in the order the program has
// always refused them.
std::optional<std::string> FinishSettings(
    const OptionTexts& given, Settings& settings, std::vector<Condition>& conditions);

} // namespace velmora::experiment
