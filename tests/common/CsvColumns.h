// SPDX-License-Identifier: MIT
#pragma once
// Where the fields of a CSV row of velmora-batch stand (0-based), as CsvHeader() names them.

#include "model/Types.h"

namespace velmora::testing {

// Column positions in a CSV row.
constexpr int ColGames = 2;
constexpr int ColCount = 3; // + strategy code
constexpr int ColMean = 3 + StrategyCount; // + strategy code
constexpr int ColShare = 3 + 2 * StrategyCount;
// The columns that name the condition and the experiment.
constexpr int ColPopulation = ColShare + 1;
constexpr int ColMemory = ColShare + 2;
constexpr int ColEvolve = ColShare + 3;
constexpr int ColLimit = ColShare + 4;
constexpr int ColBaseSeed = ColShare + 5;
constexpr int ColEvery = ColShare + 6;
constexpr int ColCondition = ColShare + 7;
constexpr int ColVersion = ColShare + 11;
constexpr int ColDigest = ColShare + 12;
constexpr int ColStart = ColShare + 13; // + strategy code

} // namespace velmora::testing
