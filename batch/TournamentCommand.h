// SPDX-License-Identifier: MIT
#pragma once

#include "batch/Environment.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::batch {

// `velmora-batch tournament ...`: `args` are the words after "tournament". A round
// robin (experiment/Tournament.h) with its files, or with "merge" first the merge of
// the CSV parts of its tasks. The exit status as BatchMain's: 0 done, 1 a write
// failed, 2 bad options or parts, 128 + a signal that stopped it.
int TournamentMain(
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env);

// Whether `args` (without the program name) are a tournament's merge, which a signal
// ends at once, as `velmora-batch merge`.
bool IsTournamentMerge(int argc, char** argv);

std::string TournamentUsageText();

} // namespace velmora::batch
