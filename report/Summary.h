// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Statistics.h"
#include "report/Numbers.h" // the summary's readers write numbers as it does

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::report {

// The report layer reads the experiment's types as its own.
using namespace velmora::experiment;

// "population C=5,..., 5000 games, local memory, evolve off, seed 1, 8 replicates" for
// one condition; "252 conditions, seed 1, 20 replicates each" for a sweep.
std::string SettingsText(const Experiment& experiment);

// Standard output: a compact table per condition, or past 20 conditions the ten with
// the highest and the ten with the lowest cooperative share and a pointer to
// `summaryPath` (the --summary file).
std::string SummaryText(const Experiment& experiment, const std::vector<Aggregate>& aggregates,
    const std::string& summaryPath = {}, std::int32_t threads = 1);

// The --summary file's header line, with its line end; with `knobs`, their four columns.
// SummaryCsvHeader, and for the research model after it: agents; share_mean_, share_sd_,
// share_ci_low_, share_ci_high_ and most_numerous_ of each strategy beyond the six; then
// payoff_per_game_mean_, _ci_low_, _ci_high_, cooperation_rate_mean_, _ci_low_, _ci_high_
// and played_replicates_ of every strategy.
std::string SummaryCsvHeaderOf(const experiment::Experiment& experiment);
std::string SummaryCsvHeader(bool knobs = false);

// The --summary file: a header and one CSV row per condition.
std::string SummaryCsv(const Experiment& experiment, const std::vector<Aggregate>& aggregates);
// The same handed to `write` in pieces of about a megabyte, so that the whole grid's
// summary never needs to be in memory at once; the rows are made on up to `threads`
// threads, and `write` is called on the calling thread alone.
void WriteSummaryCsv(const Experiment& experiment, const std::vector<Aggregate>& aggregates,
    const std::function<void(std::string_view)>& write, std::int32_t threads = 1);

} // namespace velmora::report
