#pragma once

#include "experiment/Experiment.h"

#include <string>
#include <vector>

namespace velmora::batch {

using namespace velmora::experiment;

// Settings of `velmora-batch merge`.
struct MergeOptions
{
    std::vector<std::string> parts; // CSV files written by the tasks of one experiment
    ChartValue chartValue;
    ChartDiff chartDiff = ChartDiff::None;
    std::int32_t window = 0; // as BatchOptions::window
    std::string csvPath;
    std::string svgPath;
    std::string summaryPath;
    std::string htmlPath;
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
    BatchOptions options;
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
