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

// The research model's groups (files of ResearchVersion), after all the groups above:
// each once, per strategy beyond the six, or per strategy of the experiment (the six
// and the others, by strategy index). Consecutive groups of one per-strategy scope make
// a block that runs strategy by strategy: count_WSLS, mean_score_WSLS, start_WSLS,
// count_GRIM, ... A new research column is one entry here, at the end.
enum class StrategyScope { Once, Extra, Every };
// Which research files have a group: all of them; those of an experiment with a
// condition whose population changes by other dynamics than Evolve's or that ends at
// fixation (Experiment::dynamics); those with a condition that ends at fixation
// (Experiment::fixation, which implies the dynamics'). The groups of the later parts
// come after those of the earlier, so that a group stands at one place in every file
// that has it.
enum class ResearchPart { Always, Dynamics, Fixation };
struct ResearchGroup
{
    std::string_view name; // the column's name, or the prefix of a per-strategy group
    StrategyScope scope = StrategyScope::Once;
    ResearchPart part = ResearchPart::Always;
};
// The parts of a file's research columns.
struct ResearchParts
{
    bool dynamics = false;
    bool fixation = false; // only with dynamics
    constexpr bool has(ResearchPart part) const
    {
        return part == ResearchPart::Always || (part == ResearchPart::Dynamics && dynamics)
            || (part == ResearchPart::Fixation && fixation);
    }
};
inline constexpr ResearchParts AllResearchParts { true, true };

// A row's research groups, after the knobs' and the window's columns; with the
// dynamics, the condition's dynamics, selection intensity, fitness, mutation rate and
// until (limit or fixation) as its text names them, then with fixation the strategy
// that holds every agent on a unit's last row when fixation ended it (else empty).
enum class ResearchRowColumn {
    Agents, Strategies, Count, MeanScore, Start, Games, Cooperative, Points,
    Dynamics, Selection, Fitness, Mutation, Until,
    Fixed,
};
inline constexpr std::array<ResearchGroup, 14> ResearchRowGroups = { {
    { "agents" }, { "strategies" }, { "count_", StrategyScope::Extra }, { "mean_score_", StrategyScope::Extra },
    { "start_", StrategyScope::Extra }, { "games_", StrategyScope::Every }, { "cooperative_", StrategyScope::Every },
    { "points_", StrategyScope::Every },
    { "dynamics", StrategyScope::Once, ResearchPart::Dynamics },
    { "selection", StrategyScope::Once, ResearchPart::Dynamics },
    { "fitness", StrategyScope::Once, ResearchPart::Dynamics },
    { "mutation", StrategyScope::Once, ResearchPart::Dynamics },
    { "until", StrategyScope::Once, ResearchPart::Dynamics },
    { "fixed", StrategyScope::Once, ResearchPart::Fixation },
} };

// A summary row's research groups, after the knobs'; with the dynamics the
// condition's as in the rows, then with fixation each strategy's fixation
// probability and its 95% Wilson interval, the share of replicates that reached the
// game limit, how many fixed and the games they took.
enum class ResearchSummaryColumn {
    Agents, ShareMean, ShareSd, ShareCiLow, ShareCiHigh, MostNumerous,
    PayoffPerGameMean, PayoffPerGameCiLow, PayoffPerGameCiHigh,
    CooperationRateMean, CooperationRateCiLow, CooperationRateCiHigh, PlayedReplicates,
    Dynamics, Selection, Fitness, Mutation, Until,
    FixationProbability, FixationCiLow, FixationCiHigh, ReachedLimitShare, FixedReplicates,
    FixationGamesMean, FixationGamesMedian, FixationGamesP90,
};
inline constexpr std::array<ResearchGroup, 26> ResearchSummaryGroups = { {
    { "agents" }, { "share_mean_", StrategyScope::Extra }, { "share_sd_", StrategyScope::Extra },
    { "share_ci_low_", StrategyScope::Extra }, { "share_ci_high_", StrategyScope::Extra },
    { "most_numerous_", StrategyScope::Extra }, { "payoff_per_game_mean_", StrategyScope::Every },
    { "payoff_per_game_ci_low_", StrategyScope::Every }, { "payoff_per_game_ci_high_", StrategyScope::Every },
    { "cooperation_rate_mean_", StrategyScope::Every }, { "cooperation_rate_ci_low_", StrategyScope::Every },
    { "cooperation_rate_ci_high_", StrategyScope::Every }, { "played_replicates_", StrategyScope::Every },
    { "dynamics", StrategyScope::Once, ResearchPart::Dynamics },
    { "selection", StrategyScope::Once, ResearchPart::Dynamics },
    { "fitness", StrategyScope::Once, ResearchPart::Dynamics },
    { "mutation", StrategyScope::Once, ResearchPart::Dynamics },
    { "until", StrategyScope::Once, ResearchPart::Dynamics },
    { "fixation_probability_", StrategyScope::Every, ResearchPart::Fixation },
    { "fixation_ci_low_", StrategyScope::Every, ResearchPart::Fixation },
    { "fixation_ci_high_", StrategyScope::Every, ResearchPart::Fixation },
    { "reached_limit_share", StrategyScope::Once, ResearchPart::Fixation },
    { "fixed_replicates", StrategyScope::Once, ResearchPart::Fixation },
    { "fixation_games_mean", StrategyScope::Once, ResearchPart::Fixation },
    { "fixation_games_median", StrategyScope::Once, ResearchPart::Fixation },
    { "fixation_games_p90", StrategyScope::Once, ResearchPart::Fixation },
} };

// Where a research column stands (0-based) among the research columns of an experiment
// of `strategies` strategies (the six and strategies - 6 others) in a file that has
// every part before the column's own (as every file with the column does): group
// `column`, for strategy index `strategy` (at least 6 in a group of the Extra scope).
// A block of one scope never spans two parts.
template <typename Column, std::size_t N>
constexpr int ResearchIndex(
    const std::array<ResearchGroup, N>& groups, Column column, int strategies, int strategy = 0)
{
    const auto g = static_cast<std::size_t>(column);
    const auto first = [](StrategyScope scope) { return scope == StrategyScope::Extra ? StrategyCount : 0; };
    const auto sameBlock = [&](std::size_t a, std::size_t b) {
        return groups[a].scope == groups[b].scope && groups[a].part == groups[b].part;
    };
    // The block `g` belongs to: the groups of its scope on either side.
    std::size_t begin = g;
    while (groups[g].scope != StrategyScope::Once && begin > 0 && sameBlock(begin - 1, g))
        --begin;
    int index = 0;
    for (std::size_t k = 0; k < begin;) {
        if (groups[k].scope == StrategyScope::Once) {
            ++index;
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < N && sameBlock(end, k))
            ++end;
        index += static_cast<int>(end - k) * (strategies - first(groups[k].scope));
        k = end;
    }
    if (groups[g].scope == StrategyScope::Once)
        return index;
    std::size_t end = g;
    while (end < N && sameBlock(end, g))
        ++end;
    return index + (strategy - first(groups[g].scope)) * static_cast<int>(end - begin) + static_cast<int>(g - begin);
}
// How many research columns an experiment of `strategies` strategies has in a file of `parts`.
template <std::size_t N>
constexpr int ResearchColumnCount(
    const std::array<ResearchGroup, N>& groups, int strategies, ResearchParts parts = {})
{
    int count = 0;
    for (const ResearchGroup& g : groups) {
        if (parts.has(g.part))
            count += g.scope == StrategyScope::Once ? 1 : strategies - (g.scope == StrategyScope::Extra ? StrategyCount : 0);
    }
    return count;
}

// The research columns' names in file order, for the strategies `names` (by index, the
// six first), of the groups of `parts`: "agents", "count_WSLS", "games_C".
std::vector<std::string> ResearchColumnNames(
    std::span<const ResearchGroup> groups, std::span<const std::string> names, ResearchParts parts = {});
// The same as header fields, each after a comma, quoted when it holds a comma (a
// memory-one strategy's name: "count_M(1;1,0,1,0)").
std::string ResearchHeaderFields(
    std::span<const ResearchGroup> groups, std::span<const std::string> names, ResearchParts parts = {});

// The names of a header line (without its line end), each field's quotes taken off.
std::vector<std::string> HeaderNames(std::string_view line);

// The names of a file's columns in order: the Always groups, the knobs' with `knobs`,
// the window's with `window`.
std::vector<std::string> ColumnNames(std::span<const ColumnGroup> groups, bool knobs, bool window);
// The same joined by commas, with the line end: the header row.
std::string HeaderLine(std::span<const ColumnGroup> groups, bool knobs, bool window);

} // namespace velmora::experiment
