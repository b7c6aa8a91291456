// SPDX-License-Identifier: MIT
#include "report/Reports.h"

#include "experiment/Parallel.h"
#include "report/AtlasPage.h"
#include "report/Chart.h"
#include "report/Summary.h"
#include "report/TriangleChart.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

namespace velmora::report {

namespace {

// An experiment of no condition has nothing to chart or summarise (the settings refuse
// one), and an aggregate per condition is what every writer reads.
void CheckReportable(const Experiment& e, const std::vector<Aggregate>& aggregates)
{
    if (e.conditions.empty())
        throw std::invalid_argument("no conditions to report on");
    if (aggregates.size() != e.conditions.size())
        throw std::invalid_argument("the reports need one aggregate per condition");
}

} // namespace

void WriteReports(const Experiment& e, const std::vector<Aggregate>& aggregates, const ReportSinks& sinks)
{
    CheckReportable(e, aggregates);
    const std::int32_t threads = std::max(sinks.threads, 1);
    if (!sinks.apart) {
        // One place for them all: one after the other, each on all the threads.
        if (sinks.svg)
            sinks.svg(SvgChart(e, aggregates, threads));
        if (sinks.summary)
            WriteSummaryCsv(e, aggregates, sinks.summary, threads);
        if (sinks.html)
            sinks.html(AtlasPage(e, aggregates, threads));
        return;
    }
    // Each to a place of its own: the chart and the page are made while the summary's
    // rows are, each of the three on all the threads. The summary is the longest (a
    // hundred megabytes of text to make and write), so it starts them and the others
    // fill the gaps its writer leaves.
    std::vector<std::function<void()>> tasks;
    if (sinks.svg)
        tasks.emplace_back([&] { sinks.svg(SvgChart(e, aggregates, threads)); });
    if (sinks.html)
        tasks.emplace_back([&] { sinks.html(AtlasPage(e, aggregates, threads)); });
    if (sinks.summary)
        tasks.emplace_back([&] { WriteSummaryCsv(e, aggregates, sinks.summary, threads); });
    RunTogether(tasks);
}

std::string SummaryTable(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::string& summaryPath, std::int32_t threads)
{
    CheckReportable(e, aggregates);
    const std::string differences = DifferenceCountsText(e, aggregates);
    return SummaryText(e, aggregates, summaryPath, threads) + (differences.empty() ? "" : "\n" + differences);
}

} // namespace velmora::report
