// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Merge.h"
#include "experiment/Sample.h"
#include "experiment/Statistics.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::experiment {

// The rows of held results as columns of numbers, one entry per row (a unit's samples
// in order, unit after unit): what the CSV writes of each row but the fields its
// condition and experiment give, which the front end looks up.
struct HeldRows
{
    std::span<std::int32_t> replicate;
    std::span<std::uint32_t> seed;
    std::span<std::int32_t> condition;
    std::span<std::int32_t> games;
    std::array<std::span<std::int8_t>, StrategyCount> counts; // 0 .. 25; the window's model only
    // A strategy's mean score over its agents, by strategy index; NaN where no agent holds it.
    std::array<std::span<double>, MaxStrategies> meanScores;
    // Of the moves since the row before; NaN in a unit's first row, which has none.
    std::span<double> cooperativeShare;
    // The research model's columns, by strategy index, for its experiments only (empty
    // spans otherwise, and past the experiment's strategies): the counts, up to 1000
    // (the six's too, in place of `counts`), and each strategy's games, cooperative moves
    // and points since the row before.
    bool research = false;
    int strategies = StrategyCount;
    std::array<std::span<std::int16_t>, MaxStrategies> researchCounts;
    std::array<std::span<std::int64_t>, MaxStrategies> figureGames;
    std::array<std::span<std::int64_t>, MaxStrategies> figureCooperative;
    std::array<std::span<std::int64_t>, MaxStrategies> figurePoints;
    // With fixation (Experiment::fixation): the strategy index that fixation ended the
    // unit with on its last row, else -1; empty otherwise.
    bool fixation = false;
    std::span<std::int8_t> fixed;

    std::size_t size() const { return games.size(); }
    // Room for `rows` rows, their values unset; what was held before goes. With
    // `research`, the research model's columns for `strategies` strategies, and with
    // `fixation` the fixed column.
    void resize(std::size_t rows, bool research = false, int strategies = StrategyCount, bool fixation = false);
    // Sets `row` to the sample of unit `unit` (with its seed).
    void set(std::size_t row, const Unit& unit, std::uint32_t seed, const Sample& sample);
    // The sample of `row` again, exactly (a score sum and a count of cooperative moves
    // are whole numbers far below 2^51, which the quotients give back when multiplied
    // and rounded); `previousGames`: the games of the row before in its unit, 0 for the first.
    Sample sample(std::size_t row, std::int32_t previousGames) const;

private:
    // The columns' memory, one block. Where the system gives huge pages on request it
    // asks for them: the workers touch a large experiment's rows for the first time
    // as they play, and on 4 kB pages those first touches cost about a third of the
    // time of playing the README's sweep.
    struct Release
    {
        std::size_t bytes; // no initializer: a nested class's makes it unusable here
        void operator()(std::byte* block) const;
    };
    std::unique_ptr<std::byte, Release> m_block;
};

// An experiment's results held in memory rather than written as they come: what a
// front end that hands results over as data (the Python module) keeps, and writes as
// the program's files when asked.
struct HeldResults
{
    Experiment experiment;
    UnitPlan units; // played, in unit order
    // One per condition, in condition order; a condition none of `units` plays has none.
    std::vector<Aggregate> aggregates;
    // With the rows kept: every unit's rows, unit after unit, unit k's from
    // rowStart[k] to rowStart[k + 1] (SampleCount of its condition, or fewer where
    // fixation ended it), and the digest its last row carries. Without: all three empty.
    bool rowsKept = false;
    std::vector<std::int64_t> rowStart;
    HeldRows rows;
    std::vector<std::uint64_t> digests;
};

// What a front end is told while an experiment plays, on the calling thread (see
// UnitCallbacks): how far it has got, and whether to end early.
struct HoldCallbacks
{
    std::function<void(const Progress&)> progress;
    std::function<bool()> stop;
};

// Plays `units` of `experiment` on `threads` threads through RunUnits, the engine and
// order of the program's runs, into the returned results: the aggregates, and with
// `keepRows` every sample and each unit's digest; nullopt when `stop` ended it early.
// `threads` at least 1.
std::optional<HeldResults> PlayHeld(Experiment experiment, UnitPlan units, std::int32_t threads, bool keepRows,
    const HoldCallbacks& callbacks);

// The experiment that the parts named `names` make up, as a merge makes it (ReadParts,
// CombineParts, ChooseMergeWindow and CheckMergeCharts, with the final window `window`,
// nullopt for the parts' own), held; with `keepRows`, the rows are read back from the
// parts. The refusal as merge words it; `windowNote`: ChooseMergeWindow's line.
std::variant<HeldResults, Refusal> HoldParts(const std::vector<std::string>& names, const PartOpener& open,
    std::optional<std::int32_t> window, std::size_t threads, bool keepRows, std::string& windowNote);

// The CSV file of held results, header first, in pieces: byte for byte the file the
// program writes for the same experiment. The rows must have been kept.
void WriteHeldRows(const HeldResults& held, const std::function<void(std::string_view)>& write);

} // namespace velmora::experiment
