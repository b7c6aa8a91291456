// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Tournament.h"

#include <string>

namespace velmora::report {

// A standalone SVG of a tournament: on the left the strategies ranked by their mean
// score per turn, each with its 95% interval and its figure written out; on the right
// the heat map of the pairwise mean payoffs (row: the strategy paid, column: its
// opponent), every cell labelled with its value, so that colour is never the only cue.
// `settings`: the line under the title ("10 strategies, 550 matches, ...").
std::string TournamentSvg(const experiment::TournamentSummary& summary, const std::string& settings);

} // namespace velmora::report
