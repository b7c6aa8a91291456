// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Statistics.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::report {

// The report layer reads the experiment's types as its own.
using namespace velmora::experiment;

// The atlas page: one self-contained HTML file (its style, script and data inside, no
// network) that shows the sweep's triangle maps, slices through the interior and
// distribution panels, with each condition's figures and 95% intervals on hover.
//
// The data are columns, not one object per condition: per condition and figure (the
// cooperative share over all games and over the final window, the six final shares)
// the mean and the interval's half width in thousandths as 16-bit numbers, the
// strategy most often most numerous, the replicates and, per strategy, the replicates
// it ended most numerous in; the populations as six counts each. One block holds the
// populations, then one block each setting (games, memory, evolve): its columns over
// the populations in grid order (whose neighbours differ by one agent and often share
// values), each 16-bit column as its low bytes, then its high bytes (nearly all
// alike). Each block is deflated and in base 64, one a line, in
// an element of its own beside the JSON of what describes the experiment; the page
// inflates them with the browser's own DecompressionStream, the setting it shows first
// and the others when they are chosen. (Differences from the value before deflated
// worse on real sweeps: they break up runs of equal values.) Conditions are numbered
// population-major: p x settings + s.
//
// The page opens on the experiment's chart value (--chart-value) and shows the
// velmora-batch command of the experiment, made from it rather than from a command
// line, so that every front end writes the same page for the same run.
// Made on up to `threads` threads, the same for any number of them.
std::string AtlasPage(
    const Experiment& experiment, const std::vector<Aggregate>& aggregates, std::int32_t threads = 1);

} // namespace velmora::report
