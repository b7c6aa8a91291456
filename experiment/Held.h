#pragma once

#include "experiment/Experiment.h"
#include "experiment/Merge.h"
#include "experiment/Sample.h"
#include "experiment/Statistics.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::experiment {

// An experiment's results held in memory rather than written as they come: what a
// front end that hands results over as data (the Python module) keeps, and writes as
// the program's files when asked.
struct HeldResults
{
    Experiment experiment;
    std::vector<Unit> units; // played, in unit order
    // One per condition, in condition order; a condition none of `units` plays has none.
    std::vector<Aggregate> aggregates;
    // With the rows kept: every unit's samples, unit after unit, unit k's at
    // samples[sampleStart[k]] to samples[sampleStart[k + 1]], and the digest its last
    // row carries. Without: all three empty.
    bool rowsKept = false;
    std::vector<std::int64_t> sampleStart;
    std::vector<Sample> samples;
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
std::optional<HeldResults> PlayHeld(Experiment experiment, std::vector<Unit> units, std::int32_t threads, bool keepRows,
    const HoldCallbacks& callbacks);

// The experiment that the parts named `names` make up, as a merge makes it (ReadParts,
// CombineParts and CheckMergeCharts, with the final window `window`), held; with
// `keepRows`, the rows are read back from the parts. The refusal as merge words it.
std::variant<HeldResults, Refusal> HoldParts(const std::vector<std::string>& names, const PartOpener& open,
    std::int32_t window, std::size_t threads, bool keepRows);

// The CSV file of held results, header first, in pieces: byte for byte the file the
// program writes for the same experiment. The rows must have been kept.
void WriteHeldRows(const HeldResults& held, const std::function<void(std::string_view)>& write);

} // namespace velmora::experiment
