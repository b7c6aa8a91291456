// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Statistics.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::report {

// The report layer reads the experiment's types as its own.
using namespace velmora::experiment;

// Takes a report's text in pieces, in order; the pieces joined are the whole report.
using TextSink = std::function<void(std::string_view)>;

// Where the reports of an experiment go; an empty sink asks for no such report.
struct ReportSinks
{
    TextSink svg; // the chart (SvgChart)
    TextSink summary; // the summary CSV, one row per condition (WriteSummaryCsv)
    TextSink html; // the atlas page (AtlasPage); the conditions must make one (CheckAtlas)
    // Threads the reports are made on; what they write is the same for any number.
    std::int32_t threads = 1;
    // The sinks write to different places and may be called at once, each from a
    // thread of its own (each sink's pieces still come in order, from one thread at a
    // time); else they are called one after the other, the chart's, the summary's,
    // the page's.
    bool apart = false;
};

// Every report a front end writes for an experiment's results, one aggregate per
// condition in condition order: this decides what is rendered for each sink; the front
// end only opens and commits what they write to. The summary goes out in pieces of
// about a megabyte, so that a whole grid's never needs to be in memory at once. An
// experiment of no condition, or without an aggregate for each, throws
// std::invalid_argument with a one-line text before anything is written; so does
// SummaryTable.
void WriteReports(
    const Experiment& experiment, const std::vector<Aggregate>& aggregates, const ReportSinks& sinks);

// The table printed when the reports are done (SummaryText); `summaryPath` names the
// summary file as the user gave it, or is empty when there is none. Made on up to
// `threads` threads.
std::string SummaryTable(const Experiment& experiment, const std::vector<Aggregate>& aggregates,
    const std::string& summaryPath, std::int32_t threads = 1);

} // namespace velmora::report
