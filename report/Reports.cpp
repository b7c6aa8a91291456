/*
 * Hands each sink that is set its report: the chart and the page are built whole and passed in one
 * call, while the summary writer feeds its sink piece by piece.
 */
#include "report/Reports.h"

#include "report/AtlasPage.h"
#include "report/Chart.h"
#include "report/Summary.h"
#include "report/TriangleChart.h"

namespace velmora::report {

void WriteReports(const Experiment& e, const std::vector<Aggregate>& aggregates, const ReportSinks& sinks)
{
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
    // May be empty, and then no separating newline is added either.
    const std::string differences = DifferenceCountsText(e, aggregates);
    return SummaryText(e, aggregates, summaryPath) + (differences.empty() ? "" : "\n" + differences);
}

} // namespace velmora::report
