#pragma once

#include "batch/Experiment.h"
#include "batch/Summary.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::batch {

// Whether the conditions make an atlas: a sweep over three or more strategies sharing
// the agents (SimplexOf), every population under the same settings. nullopt if so,
// else the refusal, for --html.
std::optional<std::string> CheckAtlas(const std::vector<Condition>& conditions);

// The atlas page: one self-contained HTML file (its style, script and data inside, no
// network) that shows the sweep's triangle maps, slices through the interior and
// distribution panels, with each condition's figures and 95% intervals on hover.
//
// The data are columns, not one object per condition: per condition and figure (the
// cooperative share over all games and over the final window, the six final shares)
// the mean and the interval's half width in thousandths as 16-bit numbers, the
// strategy most often most numerous and the replicates; the populations as six counts
// each. Each 16-bit column is stored setting by setting (the populations of a setting
// in grid order, whose neighbours differ by one agent and often share values), as its
// low bytes, then its high bytes (nearly all alike); the whole deflated and in base 64,
// in an element of its own beside the JSON of what describes the experiment, which
// the page inflates with the browser's own DecompressionStream. (Differences from the
// value before deflated worse on real sweeps: they break up runs of equal values.)
// Conditions are population-major: number p x settings + s.
std::string AtlasPage(const Experiment& experiment, const std::vector<Aggregate>& aggregates);

} // namespace velmora::batch
