// SPDX-License-Identifier: MIT
#include "report/Reports.h"

#include "report/AtlasPage.h"
#include "report/Chart.h"
#include "report/Summary.h"
#include "report/TriangleChart.h"

#include <stdexcept>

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
    if (sinks.svg)
        sinks.svg(SvgChart(e, aggregates));
    if (sinks.summary)
        WriteSummaryCsv(e, aggregates, sinks.summary);
    if (sinks.html)
        sinks.html(AtlasPage(e, aggregates));
}

std::string SummaryTable(
    const Experiment& e, const std::vector<Aggregate>& aggregates, const std::string& summaryPath)
{
    CheckReportable(e, aggregates);
    const std::string differences = DifferenceCountsText(e, aggregates);
    return SummaryText(e, aggregates, summaryPath) + (differences.empty() ? "" : "\n" + differences);
}

} // namespace velmora::report
