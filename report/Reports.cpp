#include "report/Reports.h"

#include "report/AtlasPage.h"
#include "report/Chart.h"
#include "report/Summary.h"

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
    return SummaryText(e, aggregates, summaryPath);
}

} // namespace velmora::report
