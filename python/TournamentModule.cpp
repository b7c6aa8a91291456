// SPDX-License-Identifier: MIT
// velmora.tournament's compiled part: the settings read as velmora-batch tournament
// reads them, the matches played with the interpreter's lock released, and the files'
// texts handed back for the package to make its frames of.

#include "python/TournamentModule.h"

#include "experiment/Tournament.h"
#include "report/TournamentChart.h"

#include <pybind11/stl.h>

#include <thread>
#include <utility>

namespace py = pybind11;

namespace velmora::python {

using namespace velmora::experiment;

namespace {

// (option, value) pairs in the command line's spelling, e.g. ("--turns", "200").
py::dict PlayTournamentTexts(const std::vector<std::pair<std::string, std::string>>& options)
{
    TournamentSettings s;
    for (const auto& [option, value] : options) {
        if (option == "--task-index" || option == "--task-count" || !KnowsTournamentOption(option))
            throw py::value_error(option + ": not a setting of velmora.tournament");
        if (auto error = SetTournamentOption(s, option, value))
            throw py::value_error(*error);
    }
    if (auto error = FinishTournamentSettings(s))
        throw py::value_error(*error);
    const TournamentPlan plan = PlanTournament(s);
    const std::int32_t threads
        = s.threads > 0 ? s.threads : static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    std::string rows = TournamentCsvHeader();
    std::vector<MatchResult> results;
    {
        py::gil_scoped_release release;
        PlayTournament(s, plan, 0, threads, [&](const std::vector<MatchResult>& block) {
            for (const MatchResult& r : block)
                AppendMatchRow(rows, s, plan, r);
            results.insert(results.end(), block.begin(), block.end());
            return true;
        });
    }
    const TournamentSummary summary = SummaryOfPlayed(s, plan, results);
    py::dict out;
    out["id"] = plan.id;
    out["matches"] = rows;
    out["summary"] = TournamentSummaryCsv(summary);
    out["matrix"] = TournamentMatrixCsv(summary);
    out["svg"] = report::TournamentSvg(summary, TournamentDescription(summary));
    out["table"] = TournamentTable(summary, TournamentHeading(s, plan, static_cast<std::int64_t>(results.size())));
    return out;
}

} // namespace

void DefineTournament(py::module_& m)
{
    m.def("tournament", &PlayTournamentTexts, py::arg("options"));
}

} // namespace velmora::python
