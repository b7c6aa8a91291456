// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/PartReader.h"

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::experiment {

// Merge and resume: the parts of an experiment's tasks made into the experiment they
// belong to, and an interrupted run's partial file checked against the command that
// goes on with it. Both take parts read by ReadPart or ReadPartial; the refusals name
// the file and line, as the program prints them.

// Checks the parts and builds the experiment they make up: every part of one
// experiment and of one --window, every unit exactly once. Memory grows with the
// conditions and units the parts hold, not with the counts their rows claim. `order[n]` is the part and the index of its
// unit n (condition * replicates + replicate) there. nullopt if they merge, else the
// refusal. The units and conditions are sorted on up to `threads` threads, with the same
// result and refusal on any number.
std::optional<std::string> CombineParts(const std::vector<Part>& parts, ChartValue chartValue, Experiment& e,
    std::vector<std::pair<std::size_t, std::size_t>>& order, std::int32_t threads = 1);

// What an interrupted run left in "<csv>.partial" (`partial`, its name), checked
// against this command: the kept units must be the first of `units`, of the same
// experiment, under the header this command writes (the same knobs' and window
// columns, which a header with no rows yet is checked for alone). nullopt if it can go
// on, else the refusal.
std::optional<std::string> CheckKept(
    const Part& part, const Experiment& e, const UnitPlan& units, const std::string& partial);

// Why parts cannot be merged or a run cannot go on: one line, naming the file (and
// line) at fault, as the program prints it after its name.
struct Refusal
{
    std::string message;
};

// Opens the part named `name` for reading: the stream, or null with the refusal.
using PartOpener = std::function<std::unique_ptr<std::istream>(const std::string& name, Refusal& refusal)>;

// The PartOpener of the front ends: `name` is a file's path. A folder is refused as one
// (it opens as a stream that reads nothing, which would pass for an empty file), and a
// file that cannot be opened with the system's reason.
std::unique_ptr<std::istream> OpenPartFile(const std::string& name, Refusal& refusal);

// Reads and checks the parts named `names` (ReadPart, with the final window `window`;
// nullopt: the one each part records),
// each on its own, on up to `threads` threads. A part is opened by `open` only when a
// thread takes it and closed once read, so that a merge of thousands of parts holds
// at most `threads` of them open. Returns the parts in the order of `names`, or the
// refusal of the first part in that order that fails (to open, to read, or with an
// exception, whose text follows the part's name). std::bad_alloc is no part's fault:
// it is rethrown once every thread has stopped. `names` must not be empty. With
// `keepSamples`, the parts keep their units' samples (Part::keepSamples).
std::variant<std::vector<Part>, Refusal> ReadParts(const std::vector<std::string>& names, const PartOpener& open,
    std::optional<std::int32_t> window, std::size_t threads, bool keepSamples = false);

// A merge's final window, set into e.window: the one given (--window), else the one
// the parts' rows record (e.recordedWindow; CombineParts sets both), so that a merge
// without --window summarises as the run did. Another one (other games in some
// condition's window) is an analysis choice and allowed: then the line that says so,
// for standard error; else empty.
std::string ChooseMergeWindow(Experiment& e, std::optional<std::int32_t> given);

// A merge's chart options checked against the experiment the parts made up (its
// conditions and sampling interval): the chart value and difference, the atlas when
// `atlas`, and the final window. nullopt if they suit it, else the refusal.
std::optional<Refusal> CheckMergeCharts(
    const Experiment& e, ChartValue chartValue, ChartDiff diff, bool atlas, std::int32_t window);

// An interrupted run's partial file read from `in` (named `partial`) and checked
// against the command that goes on with it (the experiment `e` and its `units`, with
// the final window `window`): the kept units, or the refusal, which names --resume.
std::variant<Part, Refusal> ReadKept(std::istream& in, const std::string& partial, const Experiment& e,
    const UnitPlan& units, std::int32_t window);

} // namespace velmora::experiment
