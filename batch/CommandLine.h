// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"

#include <string>
#include <vector>

namespace velmora::batch {

using namespace velmora::experiment;

// What `velmora-batch run` was asked: the experiment's settings, and the files the
// program writes them to. An empty path writes no such file; "-" is standard output
// (for --csv only).
struct RunOptions
{
    Settings settings;
    std::string csvPath;
    std::string svgPath;
    std::string summaryPath;
    std::string htmlPath;
    bool resume = false; // go on from the finished replicates in "<csvPath>.partial"
    bool flow = false; // arrows of the direction of change on the triangle maps
};

// Settings of `velmora-batch merge`.
struct MergeOptions
{
    std::vector<std::string> parts; // CSV files written by the tasks of one experiment
    ChartValue chartValue;
    std::string chartStrategy; // a chart value's strategy beyond the six, found in the parts
    ChartDiff chartDiff = ChartDiff::None;
    std::int32_t window = 0; // as Settings::window
    std::string csvPath;
    std::string svgPath;
    std::string summaryPath;
    std::string htmlPath;
    bool flow = false; // as RunOptions::flow
    std::int32_t threads = 0; // that read the parts and make the reports; 0: one per core
};

enum class ParseOutcome {
    Run, // play an experiment: `options`
    Merge, // combine parts: `merge`
    Help, // print `text`
    Version,
    Error, // `error`
};

struct ParseResult
{
    ParseOutcome outcome = ParseOutcome::Run;
    RunOptions options;
    // The conditions of options.settings, built once while checking them: a full grid
    // holds 142,506 of them. Empty unless the outcome is Run.
    std::vector<Condition> conditions;
    MergeOptions merge;
    std::string error; // one line naming the option and what is allowed, for Error
    std::string text; // the usage text, for Help
};

// Command-line arguments without the program name. The first argument may name a
// subcommand ("run", the default, or "merge"). --help or --version anywhere wins over
// everything else; otherwise the first bad argument is reported. A repeated option
// takes its last value, except --population, whose values add up to a list.
ParseResult ParseArguments(const std::vector<std::string>& args);

// The texts --help prints: the whole program, and `merge --help`.
std::string UsageText();
std::string MergeUsageText();

} // namespace velmora::batch
