// SPDX-License-Identifier: MIT
#pragma once

// The columns of the files, by name: the rows' CSV (CsvFormat.h) and the summary
// (report/Summary.h). A column is looked up by its enum (RowIndex(RowColumn::Games))
// or its name, never by an offset counted by hand. A group marked per strategy is one
// column for each name of the strategy list (today the six letters, StrategyLetters:
// count_C ... count_TTT), so that more strategies, or another per-strategy group, are
// one change here.

#include "model/Types.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::experiment {

// Which files have a group: all of them; those whose conditions set a knob (version
// KnobsVersion); those whose run was given --window (the rows only).
enum class ColumnPart { Always, Knobs, Window };

struct ColumnGroup
{
    std::string_view name; // the column's name, or the prefix of a per-strategy group ("count_")
    bool perStrategy = false;
    ColumnPart part = ColumnPart::Always;
};

// The groups of a row, in file order; RowGroups lists one entry per enumerator.
enum class RowColumn {
    Replicate, Seed, Games, Count, MeanScore, CooperativeShare,
    // what names the row's condition and experiment
    Population, Memory, Evolve, GameLimit, BaseSeed, Every, Condition, Conditions, Replicates,
    Experiment, Version, Digest, Start,
    // the knobs
    Payoffs, Noise, EvolveFrom, EvolveEvery,
    Window,
};
inline constexpr std::array<ColumnGroup, 24> RowGroups = { {
    { "replicate" }, { "seed" }, { "games" }, { "count_", true }, { "mean_score_", true },
    { "cooperative_share" }, { "population" }, { "memory" }, { "evolve" }, { "game_limit" },
    { "base_seed" }, { "every" }, { "condition" }, { "conditions" }, { "replicates" },
    { "experiment" }, { "version" }, { "digest" }, { "start_", true },
    { "payoffs", false, ColumnPart::Knobs }, { "noise", false, ColumnPart::Knobs },
    { "evolve_from", false, ColumnPart::Knobs }, { "evolve_every", false, ColumnPart::Knobs },
    { "window", false, ColumnPart::Window },
} };

// The groups of a summary row, in file order.
enum class SummaryColumn {
    Condition, Population, Memory, Evolve, GameLimit, BaseSeed, Replicates,
    ShareMean, ShareSd, MostNumerous, CooperativeShareMean, CooperativeShareSd,
    ShareSe, ShareCiLow, ShareCiHigh, CooperativeShareSe, CooperativeShareCiLow, CooperativeShareCiHigh,
    WindowGames, WindowShareMean, WindowShareSd, WindowShareSe, WindowShareCiLow, WindowShareCiHigh,
    Start, Experiment, Every, Version,
    Payoffs, Noise, EvolveFrom, EvolveEvery,
};
inline constexpr std::array<ColumnGroup, 32> SummaryGroups = { {
    { "condition" }, { "population" }, { "memory" }, { "evolve" }, { "game_limit" }, { "base_seed" },
    { "replicates" }, { "share_mean_", true }, { "share_sd_", true }, { "most_numerous_", true },
    { "cooperative_share_mean" }, { "cooperative_share_sd" }, { "share_se_", true },
    { "share_ci_low_", true }, { "share_ci_high_", true }, { "cooperative_share_se" },
    { "cooperative_share_ci_low" }, { "cooperative_share_ci_high" }, { "window_games" },
    { "window_share_mean" }, { "window_share_sd" }, { "window_share_se" }, { "window_share_ci_low" },
    { "window_share_ci_high" }, { "start_", true }, { "experiment" }, { "every" }, { "version" },
    { "payoffs", false, ColumnPart::Knobs }, { "noise", false, ColumnPart::Knobs },
    { "evolve_from", false, ColumnPart::Knobs }, { "evolve_every", false, ColumnPart::Knobs },
} };

// The strategy list the per-strategy groups run over.
inline constexpr std::span<const std::string_view> ColumnStrategies { StrategyLetters };

// Where a column stands (0-based) in a file that has every group (the knobs', the
// window's): the groups before it, a per-strategy group counting one column per
// strategy, and `strategy` into its own group. Groups of other parts come last, so a
// column of the Always part stands at this place in every file.
template <typename Column, std::size_t N>
constexpr int ColumnIndex(const std::array<ColumnGroup, N>& groups, Column column, int strategy = 0)
{
    int index = 0;
    for (std::size_t g = 0; g < static_cast<std::size_t>(column); ++g)
        index += groups[g].perStrategy ? static_cast<int>(ColumnStrategies.size()) : 1;
    return index + strategy;
}
constexpr int RowIndex(RowColumn column, int strategy = 0)
{
    return ColumnIndex(RowGroups, column, strategy);
}
constexpr int SummaryIndex(SummaryColumn column, int strategy = 0)
{
    return ColumnIndex(SummaryGroups, column, strategy);
}

// A column's name: "games", "count_TT".
std::string ColumnName(const ColumnGroup& group, int strategy = 0);
inline std::string RowColumnName(RowColumn column, int strategy = 0)
{
    return ColumnName(RowGroups[static_cast<std::size_t>(column)], strategy);
}
inline std::string SummaryColumnName(SummaryColumn column, int strategy = 0)
{
    return ColumnName(SummaryGroups[static_cast<std::size_t>(column)], strategy);
}

// The names of a file's columns in order: the Always groups, the knobs' with `knobs`,
// the window's with `window`.
std::vector<std::string> ColumnNames(std::span<const ColumnGroup> groups, bool knobs, bool window);
// The same joined by commas, with the line end: the header row.
std::string HeaderLine(std::span<const ColumnGroup> groups, bool knobs, bool window);

} // namespace velmora::experiment
