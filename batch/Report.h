#pragma once

#include "batch/Options.h"
#include "batch/Runner.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::batch {

// "population C=5,..., 5000 games, local memory, evolve off, seed 1, 8 replicates".
std::string SettingsText(const BatchOptions& options);

// --- CSV ------------------------------------------------------------------------

// replicate, seed, games, count_<letter> x 6, mean_score_<letter> x 6, cooperative_share.
std::string CsvHeader();

// One line per sample. A mean score is left empty for a strategy nobody holds, the
// cooperative share for the first sample (no moves before it). Numbers are written
// in the shortest form that reads back to the same double.
std::string CsvRows(const ReplicateResult& result);

// --- What the summary and the chart need, gathered replicate by replicate --------

class Aggregate
{
public:
    // Results must come in replicate order and share one sampling schedule.
    void add(const ReplicateResult& result);

    std::int32_t replicates() const { return static_cast<std::int32_t>(m_finalCounts.size()); }
    const std::vector<std::int32_t>& sampleGames() const { return m_games; }
    // Per sample: agents per strategy, summed over replicates (exact, whatever the order).
    const std::vector<std::array<std::int64_t, StrategyCount>>& countSums() const { return m_countSums; }
    const std::vector<std::array<std::int32_t, StrategyCount>>& finalCounts() const { return m_finalCounts; }

private:
    std::vector<std::int32_t> m_games;
    std::vector<std::array<std::int64_t, StrategyCount>> m_countSums;
    std::vector<std::array<std::int32_t, StrategyCount>> m_finalCounts;
};

// --- Summary table --------------------------------------------------------------

struct StrategySummary
{
    double meanShare = 0; // of the population after the last game, over replicates
    double sdShare = 0; // sample standard deviation; 0 for a single replicate
    std::int32_t mostNumerous = 0; // replicates it ended with the most agents (ties count for each)
};

std::array<StrategySummary, StrategyCount> Summarize(const Aggregate& aggregate);

std::string SummaryText(const Aggregate& aggregate, const BatchOptions& options);

// --- Chart ----------------------------------------------------------------------

// A standalone SVG: the mean share of each strategy over the games as stacked areas
// in the ring colours, with axes, legend and a title naming the settings.
std::string SvgChart(const Aggregate& aggregate, const BatchOptions& options);

} // namespace velmora::batch
