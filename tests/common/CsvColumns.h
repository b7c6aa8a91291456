// SPDX-License-Identifier: MIT
#pragma once
// Where the fields of a CSV row of velmora-batch stand (0-based), by the named list of
// columns the program writes and reads them by (experiment/Columns.h).

#include "experiment/Columns.h"

namespace velmora::testing {

using experiment::RowColumn;
using experiment::RowIndex;

constexpr int ColGames = RowIndex(RowColumn::Games);
constexpr int ColCount = RowIndex(RowColumn::Count); // + strategy code
constexpr int ColMean = RowIndex(RowColumn::MeanScore); // + strategy code
constexpr int ColShare = RowIndex(RowColumn::CooperativeShare);
// The columns that name the condition and the experiment.
constexpr int ColPopulation = RowIndex(RowColumn::Population);
constexpr int ColMemory = RowIndex(RowColumn::Memory);
constexpr int ColEvolve = RowIndex(RowColumn::Evolve);
constexpr int ColLimit = RowIndex(RowColumn::GameLimit);
constexpr int ColBaseSeed = RowIndex(RowColumn::BaseSeed);
constexpr int ColEvery = RowIndex(RowColumn::Every);
constexpr int ColCondition = RowIndex(RowColumn::Condition);
constexpr int ColVersion = RowIndex(RowColumn::Version);
constexpr int ColDigest = RowIndex(RowColumn::Digest);
constexpr int ColStart = RowIndex(RowColumn::Start); // + strategy code

} // namespace velmora::testing
