#pragma once

#include "experiment/Experiment.h"
#include "experiment/PartReader.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::experiment {

// Merge and resume: the parts of an experiment's tasks made into the experiment they
// belong to, and an interrupted run's partial file checked against the command that
// goes on with it. Both take parts read by ReadPart or ReadPartial; the refusals name
// the file and line, as the program prints them.

// Checks the parts and builds the experiment they make up: every part of one
// experiment, every unit exactly once. `order[n]` is the part and the index of its
// unit n (condition * replicates + replicate) there. nullopt if they merge, else the refusal.
std::optional<std::string> CombineParts(const std::vector<Part>& parts, ChartValue chartValue, Experiment& e,
    std::vector<std::pair<std::size_t, std::size_t>>& order);

// What an interrupted run left in "<csv>.partial" (`partial`, its name), checked
// against this command: the kept units must be the first of `units`, of the same
// experiment. nullopt if it can go on, else the refusal.
std::optional<std::string> CheckKept(
    const Part& part, const Experiment& e, const std::vector<Unit>& units, const std::string& partial);

} // namespace velmora::experiment
