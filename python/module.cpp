// SPDX-License-Identifier: MIT
// velmora._velmora: the experiment and report libraries for Python. Options arrive as
// the texts the command line reads (OptionTexts), results leave as columns (NumPy
// arrays, and codes with categories for the text columns) that velmora/__init__.py
// makes into data frames; no row passes through Python one at a time.

#include "experiment/AtomicFile.h"
#include "experiment/Columns.h"
#include "experiment/Held.h"
#include "experiment/Options.h"
#include "experiment/Scheduler.h"
#include "experiment/SettingRules.h"
#include "experiment/SettingTexts.h"
#include "experiment/Simplex.h"
#include "report/Reports.h"
#include "report/Summary.h"
#include "python/TournamentModule.h"
#include "report/TriangleChart.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

namespace py = pybind11;
using namespace velmora;
using namespace velmora::experiment;

namespace {

// Bad options: ValueError with the program's message.
struct BadOptions : std::invalid_argument
{
    using std::invalid_argument::invalid_argument;
};
// Parts a merge refuses: velmora.RefusedError, a ValueError.
struct RefusedParts : std::invalid_argument
{
    using std::invalid_argument::invalid_argument;
};

// The columns of a data frame in order: a name with either an array, or the codes
// and categories of a categorical column (code -1: missing).
struct Columns
{
    py::list list;
    void add(const std::string& name, py::object array) { list.append(py::make_tuple(name, std::move(array))); }
    void add(const std::string& name, py::object codes, std::vector<std::string> categories)
    {
        list.append(py::make_tuple(name, std::move(codes), py::cast(std::move(categories))));
    }
};

template <typename T, typename Value> py::array_t<T> Column(std::size_t n, Value value)
{
    py::array_t<T> array(static_cast<py::ssize_t>(n));
    T* out = array.mutable_data();
    for (std::size_t i = 0; i < n; ++i)
        out[i] = value(i);
    return array;
}

// Codes into the distinct texts of `textOf(i)` over `n` items, in order of first
// appearance; the codes of items a caller maps onto them.
struct Categories
{
    std::vector<std::string> texts;
    std::vector<std::int32_t> codes; // by item
    template <typename Text> Categories(std::size_t n, Text textOf)
    {
        std::unordered_map<std::string, std::int32_t> seen;
        codes.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string text = textOf(i);
            const auto [it, added] = seen.emplace(text, static_cast<std::int32_t>(texts.size()));
            if (added)
                texts.push_back(std::move(text));
            codes.push_back(it->second);
        }
    }
};

constexpr double Missing = std::numeric_limits<double>::quiet_NaN();

std::string MemoryText(const Condition& c) { return std::string(MemoryName(c.memory)); }
const char* EvolveText(const Condition& c) { return c.evolve ? "on" : "off"; }

// The population, memory and evolve columns of rows whose condition is `conditionOf(i)`.
template <typename ConditionOf>
void AddConditionTexts(Columns& out, const Experiment& e, std::size_t n, ConditionOf conditionOf)
{
    const std::size_t count = e.conditions.size();
    const Categories populations(
        count, [&](std::size_t c) { return PopulationText(e.conditions[c].population, e.conditions[c].extras); });
    const Categories memories(count, [&](std::size_t c) { return std::string(MemoryText(e.conditions[c])); });
    const Categories evolves(count, [&](std::size_t c) { return std::string(EvolveText(e.conditions[c])); });
    for (const auto& [name, categories] : { std::pair { "population", &populations },
             std::pair { "memory", &memories }, std::pair { "evolve", &evolves } }) {
        const auto& codes = categories->codes;
        out.add(name, Column<std::int32_t>(n, [&](std::size_t i) { return codes[conditionOf(i)]; }),
            categories->texts);
    }
}

// The knobs' columns (payoffs, noise, evolve_from, evolve_every) of rows whose
// condition is `conditionOf(i)`, for files that have them.
template <typename ConditionOf>
void AddKnobColumns(Columns& out, const Experiment& e, std::size_t n, ConditionOf conditionOf)
{
    const std::size_t count = e.conditions.size();
    const Categories payoffs(count, [&](std::size_t c) { return PayoffsText(e.conditions[c].payoffs); });
    const Categories pools(
        count, [&](std::size_t c) { return StrategySetText(e.conditions[c].evolveFrom, e.conditions[c].extras); });
    out.add("payoffs", Column<std::int32_t>(n, [&](std::size_t i) { return payoffs.codes[conditionOf(i)]; }), payoffs.texts);
    out.add("noise", Column<double>(n, [&](std::size_t i) { return e.conditions[conditionOf(i)].noise; }));
    out.add("evolve_from", Column<std::int32_t>(n, [&](std::size_t i) { return pools.codes[conditionOf(i)]; }), pools.texts);
    out.add("evolve_every", Column<std::int64_t>(n, [&](std::size_t i) { return e.conditions[conditionOf(i)].evolveEvery; }));
}

// The dynamics' columns (dynamics, selection, fitness, mutation, until) of rows whose
// condition is `conditionOf(i)`, for files that have them (Experiment::dynamics).
template <typename ConditionOf>
void AddDynamicsColumns(Columns& out, const Experiment& e, std::size_t n, ConditionOf conditionOf)
{
    const std::size_t count = e.conditions.size();
    const Categories dynamics(count, [&](std::size_t c) { return std::string(DynamicsName(e.conditions[c].dynamics)); });
    const Categories fitnesses(count, [&](std::size_t c) { return std::string(FitnessName(e.conditions[c].fitness)); });
    const Categories untils(count, [&](std::size_t c) { return std::string(e.conditions[c].untilFixation ? "fixation" : "limit"); });
    const auto codes = [&](const Categories& categories) {
        return Column<std::int32_t>(n, [&](std::size_t i) { return categories.codes[conditionOf(i)]; });
    };
    using RR = ResearchRowColumn;
    const auto name = [](RR column) { return std::string(ResearchRowGroups[static_cast<std::size_t>(column)].name); };
    out.add(name(RR::Dynamics), codes(dynamics), dynamics.texts);
    out.add(name(RR::Selection), Column<double>(n, [&](std::size_t i) { return e.conditions[conditionOf(i)].selection; }));
    out.add(name(RR::Fitness), codes(fitnesses), fitnesses.texts);
    out.add(name(RR::Mutation), Column<double>(n, [&](std::size_t i) { return e.conditions[conditionOf(i)].mutation; }));
    out.add(name(RR::Until), codes(untils), untils.texts);
}

// One text for every row, as a categorical column.
void AddConstantText(Columns& out, const std::string& name, std::size_t n, const std::string& text)
{
    out.add(name, Column<std::int8_t>(n, [](std::size_t) { return std::int8_t { 0 }; }), { text });
}

// The names of a CSV header line, which the columns must follow one for one.
class Header
{
public:
    explicit Header(const std::string& line)
        : m_names(HeaderNames(std::string_view(line).substr(0, line.size() - 1)))
    { }
    // The next column's name, which must be `expected`: the columns are made in the
    // files' order, and a file that gains a column must gain it here too.
    std::string next(const std::string& expected)
    {
        if (m_at >= m_names.size() || m_names[m_at] != expected)
            throw std::logic_error("the data frame's column " + expected + " is not the file's column "
                + (m_at < m_names.size() ? m_names[m_at] : std::string("(none)")));
        return m_names[m_at++];
    }
    void finish() const
    {
        if (m_at != m_names.size())
            throw std::logic_error("the data frame lacks the file's column " + m_names[m_at]);
    }

private:
    std::vector<std::string> m_names;
    std::size_t m_at = 0;
};

// An array over memory that `owner` keeps alive: no copy.
template <typename T> py::array_t<T> View(std::span<T> values, const py::object& owner)
{
    return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data(), owner);
}

// The rows of held results as the parts velmora/_frames.py makes the data frame of:
// the columns the engine filled, each row's number by row (without a copy); what
// follows from the condition, as tables by condition; what the experiment gives every
// row; each unit's digest and its last row; and the header, the columns' order.
py::dict RowParts(const py::object& self)
{
    const auto& held = self.cast<const HeldResults&>();
    if (!held.rowsKept)
        throw BadOptions("the rows were not kept: run with rows=True");
    const Experiment& e = held.experiment;
    const HeldRows& rows = held.rows;

    using R = RowColumn;
    const auto name = [](R column, std::size_t s = 0) { return py::str(RowColumnName(column, static_cast<int>(s))); };
    py::dict views;
    views[name(R::Replicate)] = View(rows.replicate, self);
    views[name(R::Seed)] = View(rows.seed, self);
    views[name(R::Games)] = View(rows.games, self);
    // The strategies by index: the six, then the research model's others, whose columns
    // its research groups name (count_WSLS among them).
    const std::vector<std::string> strategies
        = e.conditions.empty() ? std::vector<std::string>(StrategyLetters.begin(), StrategyLetters.end())
                               : StrategyNamesOf(e.conditions.front());
    const auto perStrategy = [&](RowColumn six, ResearchRowColumn research, std::size_t s) {
        return py::str(s < StrategyCount ? RowColumnName(six, static_cast<int>(s))
                                         : std::string(ResearchRowGroups[static_cast<std::size_t>(research)].name)
                               + strategies[s]);
    };
    const auto figureName = [&](ResearchRowColumn research, std::size_t s) {
        return py::str(std::string(ResearchRowGroups[static_cast<std::size_t>(research)].name) + strategies[s]);
    };
    for (std::size_t s = 0; s < static_cast<std::size_t>(rows.strategies); ++s) {
        if (rows.research)
            views[perStrategy(R::Count, ResearchRowColumn::Count, s)] = View(rows.researchCounts[s], self);
        else
            views[name(R::Count, s)] = View(rows.counts[s], self);
        views[perStrategy(R::MeanScore, ResearchRowColumn::MeanScore, s)] = View(rows.meanScores[s], self);
    }
    for (std::size_t s = 0; rows.research && s < static_cast<std::size_t>(rows.strategies); ++s) {
        views[figureName(ResearchRowColumn::Games, s)] = View(rows.figureGames[s], self);
        views[figureName(ResearchRowColumn::Cooperative, s)] = View(rows.figureCooperative[s], self);
        views[figureName(ResearchRowColumn::Points, s)] = View(rows.figurePoints[s], self);
    }
    views[name(R::CooperativeShare)] = View(rows.cooperativeShare, self);
    views[name(R::Condition)] = View(rows.condition, self);

    const std::size_t count = e.conditions.size();
    py::dict byCondition;
    byCondition[name(R::GameLimit)] = Column<std::int64_t>(count, [&](std::size_t c) { return e.conditions[c].games; });
    for (std::size_t s = 0; s < static_cast<std::size_t>(rows.strategies); ++s)
        byCondition[perStrategy(R::Start, ResearchRowColumn::Start, s)]
            = Column<std::int64_t>(count, [&](std::size_t c) { return e.conditions[c].population[s]; });
    if (rows.research)
        byCondition[py::str(ResearchRowGroups[static_cast<std::size_t>(ResearchRowColumn::Agents)].name)]
            = Column<std::int64_t>(count, [&](std::size_t c) { return e.conditions[c].agents; });
    Columns texts;
    AddConditionTexts(texts, e, count, [](std::size_t c) { return c; });
    if (e.knobs)
        AddKnobColumns(texts, e, count, [](std::size_t c) { return c; });
    if (rows.research && e.dynamics)
        AddDynamicsColumns(texts, e, count, [](std::size_t c) { return c; });
    for (const py::handle column : texts.list) {
        const auto tuple = column.cast<py::tuple>();
        if (tuple.size() == 3)
            byCondition[tuple[0]] = py::make_tuple(tuple[1], tuple[2]);
        else
            byCondition[tuple[0]] = tuple[1];
    }

    py::dict constants;
    constants[name(R::BaseSeed)] = e.seed;
    constants[name(R::Every)] = e.every;
    constants[name(R::Conditions)] = count;
    constants[name(R::Replicates)] = e.replicatesKnown ? py::cast(e.replicates) : py::none();
    constants[name(R::Experiment)] = e.id;
    constants[name(R::Window)] = e.recordedWindow;
    constants[name(R::Version)] = VersionText(e.version);
    if (rows.research) {
        std::string text;
        for (const std::string& strategy : strategies)
            text += (text.empty() ? "" : " ") + strategy;
        constants[py::str(ResearchRowGroups[static_cast<std::size_t>(ResearchRowColumn::Strategies)].name)] = text;
    }

    const Categories digests(held.units.size(), [&](std::size_t k) {
        const std::array<char, 16> text = RowDigest::Text(held.digests[k]);
        return std::string(text.data(), text.size());
    });
    const auto lastRows = Column<std::int64_t>(held.units.size(), [&](std::size_t k) { return held.rowStart[k + 1] - 1; });
    const auto codes = Column<std::int32_t>(held.units.size(), [&](std::size_t k) { return digests.codes[k]; });

    py::dict parts;
    const std::string header = CsvHeaderOf(e);
    parts["header"] = HeaderNames(std::string_view(header).substr(0, header.size() - 1));
    parts["views"] = views;
    parts["by_condition"] = byCondition;
    parts["constants"] = constants;
    parts["digest"] = py::make_tuple(lastRows, codes, digests.texts);
    // The fixed column: each row's strategy index into the strategies, -1 where empty.
    py::dict categorical;
    if (rows.fixation)
        categorical[py::str(ResearchRowGroups[static_cast<std::size_t>(ResearchRowColumn::Fixed)].name)]
            = py::make_tuple(View(rows.fixed, self), strategies);
    parts["categorical"] = categorical;
    parts["rows"] = rows.size();
    return parts;
}

// Columns filled row by row, from each row's figures made once: so no table of every
// condition's figures is held at once (for the atlas's 570,024 conditions that table
// took 280 MB, more than the summary frame itself).
class RowFiller
{
public:
    explicit RowFiller(std::size_t rows)
        : m_rows(rows)
    { }
    // A column whose row i is value(figures, condition) for the i-th row's figures.
    template <typename T, typename Value> py::array_t<T> column(Value value)
    {
        py::array_t<T> array(static_cast<py::ssize_t>(m_rows));
        T* out = array.mutable_data();
        m_set.emplace_back([out, value](std::size_t i, const ConditionFigures& f, std::size_t c) { out[i] = value(f, c); });
        return array;
    }
    template <typename FiguresOfRow> void fill(const std::vector<std::size_t>& conditions, FiguresOfRow figuresOf)
    {
        for (std::size_t i = 0; i < m_rows; ++i) {
            const ConditionFigures f = figuresOf(conditions[i]);
            for (const auto& set : m_set)
                set(i, f, conditions[i]);
        }
    }

private:
    std::size_t m_rows;
    std::vector<std::function<void(std::size_t, const ConditionFigures&, std::size_t)>> m_set;
};

// The summary as columns, equal to the summary file read back: one row per played condition.
py::list SummaryColumns(const HeldResults& held)
{
    const Experiment& e = held.experiment;
    std::vector<std::size_t> played;
    for (std::size_t c = 0; c < held.aggregates.size(); ++c) {
        if (held.aggregates[c].replicates() > 0)
            played.push_back(c);
    }
    const std::size_t n = played.size();
    RowFiller rows(n);
    using F = const ConditionFigures&;
    const auto number = [&](double (*field)(F, std::size_t)) { return rows.column<double>(field); };
    // An interval's figure, or missing where the estimate has none.
    const auto spread = [](const Estimate& x, double Estimate::*field) { return x.known ? x.*field : Missing; };

    using S = SummaryColumn;
    Header header(report::SummaryCsvHeaderOf(e));
    Columns out;
    out.add(header.next("condition"), rows.column<std::int64_t>([](F, std::size_t c) { return static_cast<std::int64_t>(c); }));
    for (const char* name : { "population", "memory", "evolve" })
        header.next(name);
    AddConditionTexts(out, e, n, [&](std::size_t i) { return played[i]; });
    out.add(header.next("game_limit"), rows.column<std::int64_t>([&e](F, std::size_t c) { return e.conditions[c].games; }));
    out.add(header.next("base_seed"), rows.column<std::int64_t>([&e](F, std::size_t) { return e.seed; }));
    out.add(header.next("replicates"), rows.column<std::int64_t>([](F f, std::size_t) { return f.replicates; }));
    for (const auto field : { &Estimate::mean, &Estimate::sd }) {
        for (std::size_t s = 0; s < StrategyCount; ++s)
            out.add(header.next(SummaryColumnName(field == &Estimate::mean ? S::ShareMean : S::ShareSd, static_cast<int>(s))),
                rows.column<double>([s, field](F f, std::size_t) { return f.shares[s].*field; }));
    }
    for (std::size_t s = 0; s < StrategyCount; ++s)
        out.add(header.next(SummaryColumnName(S::MostNumerous, static_cast<int>(s))),
            rows.column<std::int64_t>([s](F f, std::size_t) { return f.mostNumerousCounts[s]; }));
    out.add(header.next("cooperative_share_mean"), number([](F f, std::size_t) { return f.cooperation.mean; }));
    out.add(header.next("cooperative_share_sd"), number([](F f, std::size_t) { return f.cooperation.sd; }));
    // An interval's three figures, and their columns: of a strategy's share, of the
    // cooperative share, of the window's.
    const struct
    {
        double Estimate::*field;
        S share, cooperation, window;
    } spreads[] = { { &Estimate::se, S::ShareSe, S::CooperativeShareSe, S::WindowShareSe },
        { &Estimate::low, S::ShareCiLow, S::CooperativeShareCiLow, S::WindowShareCiLow },
        { &Estimate::high, S::ShareCiHigh, S::CooperativeShareCiHigh, S::WindowShareCiHigh } };
    for (const auto& x : spreads) {
        for (std::size_t s = 0; s < StrategyCount; ++s)
            out.add(header.next(SummaryColumnName(x.share, static_cast<int>(s))),
                rows.column<double>([s, field = x.field, spread](F f, std::size_t) { return spread(f.shares[s], field); }));
    }
    for (const auto& x : spreads)
        out.add(header.next(SummaryColumnName(x.cooperation)),
            rows.column<double>([field = x.field, spread](F f, std::size_t) { return spread(f.cooperation, field); }));
    out.add(header.next("window_games"), rows.column<std::int64_t>([](F f, std::size_t) { return f.windowGames; }));
    out.add(header.next("window_share_mean"), number([](F f, std::size_t) { return f.window.mean; }));
    out.add(header.next("window_share_sd"), number([](F f, std::size_t) { return f.window.sd; }));
    for (const auto& x : spreads)
        out.add(header.next(SummaryColumnName(x.window)),
            rows.column<double>([field = x.field, spread](F f, std::size_t) { return spread(f.window, field); }));
    for (std::size_t s = 0; s < StrategyCount; ++s)
        out.add(header.next(SummaryColumnName(S::Start, static_cast<int>(s))),
            rows.column<std::int64_t>([&e, s](F, std::size_t c) { return e.conditions[c].population[s]; }));
    AddConstantText(out, header.next("experiment"), n, ExperimentId(e));
    out.add(header.next("every"), Column<std::int64_t>(n, [&](std::size_t) { return e.every; }));
    AddConstantText(out, header.next("version"), n, VersionText(e.version));
    if (e.knobs) {
        Columns knobs;
        AddKnobColumns(knobs, e, n, [&](std::size_t i) { return played[i]; });
        for (const py::handle column : knobs.list) {
            header.next(column.cast<py::tuple>()[0].cast<std::string>());
            out.list.append(column);
        }
    }
    if (e.research && !e.conditions.empty()) {
        // As the summary file's research columns (ResearchSummaryGroups): each strategy
        // beyond the six's share and most numerous count, then every strategy's payoff
        // per game, cooperation rate and replicates played; missing where the file's
        // field is empty.
        using RS = ResearchSummaryColumn;
        const Condition& first = e.conditions.front();
        const auto named = [&](RS column, int k) {
            return header.next(std::string(ResearchSummaryGroups[static_cast<std::size_t>(column)].name) + first.strategyName(k));
        };
        using P = ConditionFigures::PerStrategy;
        const auto of = [](F f, int k) -> const P& { return f.strategies[static_cast<std::size_t>(k)]; };
        out.add(header.next("agents"), rows.column<std::int64_t>([&e](F, std::size_t c) { return e.conditions[c].agents; }));
        for (int k = StrategyCount; k < first.strategyCount(); ++k) {
            out.add(named(RS::ShareMean, k), rows.column<double>([k, of](F f, std::size_t) { return of(f, k).share.mean; }));
            out.add(named(RS::ShareSd, k), rows.column<double>([k, of](F f, std::size_t) { return of(f, k).share.sd; }));
            out.add(named(RS::ShareCiLow, k),
                rows.column<double>([k, of, spread](F f, std::size_t) { return spread(of(f, k).share, &Estimate::low); }));
            out.add(named(RS::ShareCiHigh, k),
                rows.column<double>([k, of, spread](F f, std::size_t) { return spread(of(f, k).share, &Estimate::high); }));
            out.add(named(RS::MostNumerous, k),
                rows.column<std::int64_t>([k, of](F f, std::size_t) { return of(f, k).mostNumerous; }));
        }
        for (int k = 0; k < first.strategyCount(); ++k) {
            const struct
            {
                Estimate P::*estimate;
                RS mean, low, high;
            } figures[] = { { &P::payoffPerGame, RS::PayoffPerGameMean, RS::PayoffPerGameCiLow, RS::PayoffPerGameCiHigh },
                { &P::cooperationRate, RS::CooperationRateMean, RS::CooperationRateCiLow, RS::CooperationRateCiHigh } };
            for (const auto& x : figures) {
                out.add(named(x.mean, k), rows.column<double>([k, of, est = x.estimate](F f, std::size_t) {
                    return of(f, k).played > 0 ? (of(f, k).*est).mean : Missing;
                }));
                out.add(named(x.low, k), rows.column<double>([k, of, est = x.estimate, spread](F f, std::size_t) {
                    return spread(of(f, k).*est, &Estimate::low);
                }));
                out.add(named(x.high, k), rows.column<double>([k, of, est = x.estimate, spread](F f, std::size_t) {
                    return spread(of(f, k).*est, &Estimate::high);
                }));
            }
            out.add(named(RS::PlayedReplicates, k),
                rows.column<std::int64_t>([k, of](F f, std::size_t) { return of(f, k).played; }));
        }
        // Then the dynamics' and the fixation's groups, as the file has them.
        if (e.dynamics) {
            Columns dynamics;
            AddDynamicsColumns(dynamics, e, n, [&](std::size_t i) { return played[i]; });
            for (const py::handle column : dynamics.list) {
                header.next(column.cast<py::tuple>()[0].cast<std::string>());
                out.list.append(column);
            }
        }
        if (e.fixation) {
            using Pr = ConditionFigures::Proportion;
            const auto fixation = [](F f, int k) -> const Pr& { return f.fixation[static_cast<std::size_t>(k)]; };
            for (int k = 0; k < first.strategyCount(); ++k) {
                for (const auto& [column, field] : { std::pair { RS::FixationProbability, &Pr::share },
                         std::pair { RS::FixationCiLow, &Pr::low }, std::pair { RS::FixationCiHigh, &Pr::high } })
                    out.add(named(column, k),
                        rows.column<double>([k, fixation, field](F f, std::size_t) { return fixation(f, k).*field; }));
            }
            const auto once = [&](RS column) {
                return header.next(std::string(ResearchSummaryGroups[static_cast<std::size_t>(column)].name));
            };
            out.add(once(RS::ReachedLimitShare), number([](F f, std::size_t) { return f.reachedLimit; }));
            out.add(once(RS::FixedReplicates),
                rows.column<std::int64_t>([](F f, std::size_t) { return std::int64_t { f.fixedReplicates }; }));
            // No games to fixation where no replicate fixed: the file's fields are empty.
            for (const auto& [column, field] : { std::pair { RS::FixationGamesMean, &ConditionFigures::fixationGamesMean },
                     std::pair { RS::FixationGamesMedian, &ConditionFigures::fixationGamesMedian },
                     std::pair { RS::FixationGamesP90, &ConditionFigures::fixationGames90 } })
                out.add(once(column), rows.column<double>([field](F f, std::size_t) {
                    return f.fixedReplicates > 0 ? f.*field : Missing;
                }));
        }
    }
    header.finish();
    rows.fill(played, [&](std::size_t c) { return FiguresOf(held.aggregates[c]); });
    return out.list;
}

// Writes what `render` hands its sink to `path` with the GIL released, by the rules
// velmora-batch writes its outputs by (AtomicFile): whole or not at all through a
// temporary of this call's own, a symbolic link's target in place of the link, a FIFO
// or a device in place. OSError (of the errno: FileNotFoundError, PermissionError, ...)
// when the file cannot be written, a full device included.
void WriteFile(const std::string& path, const std::function<void(const report::TextSink&)>& render)
{
    int error = 0;
    {
        py::gil_scoped_release released;
        AtomicFile file;
        std::string reason;
        if (file.open(path, reason)) {
            render([&](std::string_view piece) { file.write(piece); });
            if (!file.commit(reason))
                error = file.errorNumber();
        } else {
            error = file.errorNumber();
        }
    }
    if (error != 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

// The chart options of a chart or an atlas page, checked against the held experiment
// with the program's rules and messages.
Experiment Charted(const HeldResults& held, const OptionTexts& texts, bool atlas)
{
    Experiment e = held.experiment;
    e.chartValue = {};
    e.chartDiff = ChartDiff::None;
    if (auto error = ReadChartOptions(texts, e.chartValue, e.chartDiff))
        throw BadOptions(*error);
    Settings given;
    given.chartValueGiven = texts.count("--chart-value") > 0;
    if (auto error = CheckChartValueGiven(given, e.conditions))
        throw BadOptions(*error);
    if (e.chartValue.kind == ChartValue::Kind::MostNumerous || e.chartDiff != ChartDiff::None) {
        if (auto error = CheckChartOptions(e.conditions, e.chartValue, e.chartDiff))
            throw BadOptions(*error);
    }
    if (atlas) {
        if (auto error = CheckAtlas(e.conditions))
            throw BadOptions(*error);
    }
    return e;
}

// Bytes of memory available to a new allocation: MemAvailable, else all of it.
double AvailableBytes()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kilobytes = 0;
    while (meminfo >> key >> kilobytes) {
        if (key == "MemAvailable:")
            return kilobytes * 1024;
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// "63 GB", "820 MB".
std::string Bytes(double bytes)
{
    // "%.0f": a sweep's rows can need more bytes than a 64-bit integer counts.
    char text[64];
    std::snprintf(text, sizeof text, bytes >= 1e9 ? "%.0f GB" : "%.0f MB", bytes >= 1e9 ? bytes / 1e9 : bytes / 1e6);
    return text;
}

// "252,000,000".
std::string Grouped(std::int64_t n)
{
    std::string digits = std::to_string(n);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

// Rows are held as samples, then made into a data frame of some 38 columns: refused
// before anything is played when they could not fit, rather than found out by the
// operating system's out-of-memory killer hours later. Counted per condition, in
// floating point: a sweep's units can number billions, its rows past 2^63.
void CheckRowsFit(const Experiment& e, const UnitPlan& units)
{
    // A held sample, and the data frame's new columns of a row: 23 whole numbers as
    // int64, the noise, and the text columns' codes (a byte or two each); the fractions
    // are the held rows' own memory.
    // The research model's rows hold more per strategy: the count, the mean and three
    // figures, each again in the frame as an int64 or a double.
    const int strategies = e.conditions.empty() ? StrategyCount : e.conditions.front().strategyCount();
    const double BytesPerRow = sizeof(Sample) + 23 * 8 + 8 + 16 + (e.research ? strategies * (2 + 8 + 24 + 5 * 8) : 0);
    // A unit's row start, digest and row writer while it plays.
    constexpr double BytesPerUnit = 3 * 8;
    double rows = 0;
    for (std::size_t c = 0; c < e.conditions.size(); ++c)
        rows += static_cast<double>(units.unitsOf(static_cast<std::int32_t>(c)))
            * static_cast<double>(SampleCount(e.conditions[c].games, e.every));
    const double needed = rows * BytesPerRow + static_cast<double>(units.size()) * BytesPerUnit;
    const double available = AvailableBytes();
    if (needed > available) {
        char many[32];
        std::snprintf(many, sizeof many, "%.3g", rows);
        throw BadOptions("rows: keeping the "
            + (rows < 1e18 ? Grouped(static_cast<std::int64_t>(rows)) : std::string(many))
            + " rows of this experiment (one per replicate and sample) needs about " + Bytes(needed)
            + ", more than the " + Bytes(available)
            + " of memory available; allowed: rows=False (the summary alone), or fewer rows: a larger "
              "every, fewer replicates or fewer games");
    }
}

// `threads`, or for 0 one per core, fewer for a short sweep, as velmora-batch chooses.
std::int32_t Threads(std::int32_t threads, const Experiment& experiment, const UnitPlan& units)
{
    return threads > 0 ? threads
                       : ThreadsWorthStarting(experiment, units,
                           static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency())));
}

// An experiment played: the options read as the program reads them, the units
// played with the GIL released. The calling thread reports progress to `progress`
// (games done, games in all, units done, units in all) and checks for signals, so
// that Ctrl-C ends the run at once with KeyboardInterrupt.
std::shared_ptr<HeldResults> Play(const OptionTexts& texts, bool rows, const py::object& progress)
{
    Settings settings;
    std::vector<Condition> conditions;
    if (auto error = ReadSettings(texts, settings))
        throw BadOptions(*error);
    if (auto error = FinishSettings(texts, settings, conditions))
        throw BadOptions(*error);
    Experiment experiment = ExperimentOf(settings, std::move(conditions), VELMORA_VERSION);
    UnitPlan units = PlanUnits(settings, experiment.conditions.size());
    if (rows)
        CheckRowsFit(experiment, units);
    std::optional<py::error_already_set> interrupted;
    HoldCallbacks callbacks;
    callbacks.stop = [&] {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0)
            interrupted.emplace();
        return interrupted.has_value();
    };
    if (!progress.is_none()) {
        callbacks.progress = [&](const Progress& p) {
            py::gil_scoped_acquire gil;
            if (interrupted)
                return;
            try {
                progress(p.gamesDone, p.gamesTotal, p.unitsDone, p.unitsTotal);
            } catch (py::error_already_set& e) {
                interrupted.emplace(std::move(e));
            }
        };
    }
    std::optional<HeldResults> held;
    {
        py::gil_scoped_release released;
        const std::int32_t threads = Threads(settings.threads, experiment, units);
        held = PlayHeld(std::move(experiment), std::move(units), threads, rows, callbacks);
    }
    if (interrupted)
        throw std::move(*interrupted);
    if (!held)
        throw std::logic_error("the run ended early without being asked to");
    return std::make_shared<HeldResults>(std::move(*held));
}

// The reports of a result are made on every core, as velmora-batch makes them.
std::int32_t ReportThreads()
{
    return static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

std::shared_ptr<HeldResults> Merge(const std::vector<std::string>& paths, const OptionTexts& texts, bool rows)
{
    if (paths.empty())
        throw BadOptions("merge: no parts given; allowed: one or more CSV files written by velmora-batch");
    std::int32_t window = 0;
    if (auto error = ReadWindow(texts, window))
        throw BadOptions(*error);
    // --threads as velmora-batch merge reads it; none: one per core.
    Settings threads;
    if (auto error
        = ReadSettings(texts.contains("--threads") ? OptionTexts { { "--threads", texts.at("--threads") } }
                                                   : OptionTexts {},
            threads))
        throw BadOptions(*error);
    std::variant<HeldResults, Refusal> held;
    std::string windowNote;
    {
        py::gil_scoped_release released;
        held = HoldParts(paths, OpenPartFile, window > 0 ? std::optional(window) : std::nullopt,
            threads.threads > 0 ? static_cast<std::size_t>(threads.threads)
                                : std::size_t { std::max(1u, std::thread::hardware_concurrency()) },
            rows, windowNote);
    }
    if (Refusal* refusal = std::get_if<Refusal>(&held))
        throw RefusedParts(refusal->message);
    // As the program says it on standard error: a window other than the parts' is allowed.
    if (!windowNote.empty())
        py::print(windowNote, py::arg("file") = py::module_::import("sys").attr("stderr"));
    return std::make_shared<HeldResults>(std::move(std::get<HeldResults>(held)));
}

// A replicate stepped through for a lesson (SteppedReplicate), with its state as
// plain values for velmora.Simulation.
class Lesson
{
public:
    // `knobs`: --payoffs, --noise, --evolve-from and --evolve-every as velmora.run passes
    // them, one value each.
    Lesson(const std::string& population, std::uint32_t seed, const std::string& memory, bool evolve,
        const OptionTexts& knobs)
    {
        Condition c;
        if (auto error = ParsePopulation(population, c.population))
            throw BadOptions("population: " + *error);
        if (memory != "local" && memory != "global")
            throw BadOptions("memory: " + Quoted(memory) + " is not allowed; allowed: local or global");
        c.memory = memory == "global" ? MemoryKind::Global : MemoryKind::Local;
        c.evolve = evolve;
        Settings settings;
        if (auto error = ReadSettings(knobs, settings))
            throw BadOptions(*error);
        if (settings.payoffs.size() > 1 || settings.noises.size() > 1 || settings.evolveFroms.size() > 1
            || settings.evolveEverys.size() > 1)
            throw BadOptions("a simulation plays one condition: one value for each of payoffs, noise, "
                             "evolve_from and evolve_every");
        c.payoffs = settings.payoffs.front();
        c.noise = settings.noises.front();
        c.evolveFrom = settings.evolveFroms.front();
        c.evolveEvery = settings.evolveEverys.front();
        m_replicate = std::make_unique<SteppedReplicate>(c, seed);
    }
    void play(std::int64_t games)
    {
        const SimState& s = m_replicate->state();
        const std::int32_t most = m_replicate->maxGames();
        if (games < 0 || games > most - s.GamesPlayed)
            throw BadOptions("games: " + std::to_string(games) + " is not allowed; allowed: "
                + "a whole number from 0 to " + std::to_string(most - s.GamesPlayed)
                + " (a replicate plays at most " + std::to_string(most) + " games)");
        // In pieces, with the GIL released, checking for Ctrl-C between them.
        constexpr std::int64_t Piece = 1 << 18;
        for (std::int64_t left = games; left > 0; left -= Piece) {
            {
                py::gil_scoped_release released;
                m_replicate->play(static_cast<std::int32_t>(std::min(left, Piece)));
            }
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
        }
    }
    std::int32_t games() const { return m_replicate->state().GamesPlayed; }
    std::int64_t cooperativeMoves() const { return m_replicate->cooperativeMoves(); }
    std::int64_t moves() const { return m_replicate->moves(); }
    // strategy code, score, last move, move before it, by slot (Unset: none yet).
    py::tuple agents() const
    {
        const auto& a = m_replicate->state().Agents;
        const auto column = [&](std::int32_t TAgent::*field) {
            return Column<std::int32_t>(AgentCount, [&](std::size_t i) { return a[i].*field; });
        };
        return py::make_tuple(column(&TAgent::Strategy), column(&TAgent::Score), column(&TAgent::LastMove),
            column(&TAgent::PrevMove));
    }

private:
    std::unique_ptr<SteppedReplicate> m_replicate;
};

} // namespace

PYBIND11_MODULE(_velmora, m)
{
    m.doc() = "The Velmora engine: experiments, merges and replicates for the velmora package.";
    m.attr("version") = VELMORA_VERSION;
    m.attr("letters") = std::vector<std::string>(StrategyLetters.begin(), StrategyLetters.end());
    m.attr("names") = std::vector<std::string>(StrategyNames.begin(), StrategyNames.end());
    m.attr("agent_names") = std::vector<std::string>(AgentNames.begin(), AgentNames.end());
    m.attr("max_games") = MaxGames;
    m.attr("unset") = Unset;
    py::register_exception<BadOptions>(m, "BadOptions", PyExc_ValueError);
    py::register_exception<RefusedParts>(m, "RefusedError", PyExc_ValueError);

    py::class_<HeldResults, std::shared_ptr<HeldResults>>(m, "Held")
        .def_property_readonly("experiment", [](const HeldResults& h) { return h.experiment.id; })
        .def_property_readonly("rows_kept", [](const HeldResults& h) { return h.rowsKept; })
        .def_property_readonly(
            "condition_count", [](const HeldResults& h) { return h.experiment.conditions.size(); })
        .def_property_readonly("unit_count", [](const HeldResults& h) { return h.units.size(); })
        .def("row_parts", &RowParts)
        .def("summary_columns", &SummaryColumns)
        .def("table",
            [](const HeldResults& h, const OptionTexts& texts) {
                return report::SummaryTable(Charted(h, texts, false), h.aggregates, {}, ReportThreads());
            })
        .def("write_csv",
            [](const HeldResults& h, const std::string& path) {
                if (!h.rowsKept)
                    throw BadOptions("the rows were not kept: run with rows=True to write them");
                WriteFile(path, [&](const report::TextSink& sink) { WriteHeldRows(h, sink); });
            })
        .def("write_summary",
            [](const HeldResults& h, const std::string& path) {
                WriteFile(path, [&](const report::TextSink& sink) {
                    report::WriteReports(h.experiment, h.aggregates, { {}, sink, {}, ReportThreads() });
                });
            })
        .def("write_svg",
            [](const HeldResults& h, const std::string& path, const OptionTexts& texts, bool flow) {
                Experiment e = Charted(h, texts, false);
                if (flow) {
                    if (auto error = report::CheckFlow(e.conditions, e.chartDiff))
                        throw BadOptions(*error);
                }
                e.flow = flow;
                WriteFile(path, [&](const report::TextSink& sink) {
                    report::WriteReports(e, h.aggregates, { sink, {}, {}, ReportThreads() });
                });
            })
        .def("write_html", [](const HeldResults& h, const std::string& path, const OptionTexts& texts) {
            const Experiment e = Charted(h, texts, true);
            WriteFile(path, [&](const report::TextSink& sink) {
                report::WriteReports(e, h.aggregates, { {}, {}, sink, ReportThreads() });
            });
        });

    // velmora-batch's table of options: what velmora/__init__.py names each keyword's
    // option by, and what test_options.py holds the signatures and stubs to.
    m.def("options", [] {
        py::list out;
        for (const OptionEntry& e : Options()) {
            py::dict entry;
            entry["name"] = std::string(e.name);
            entry["keyword"] = std::string(e.keyword);
            entry["metavar"] = std::string(e.metavar);
            entry["merge"] = e.merge;
            entry["settings"] = e.stage != OptionStage::FrontEnd;
            entry["flag"] = e.form == OptionForm::Flag;
            out.append(entry);
        }
        return out;
    });
    m.def("play", &Play, py::arg("options"), py::arg("rows"), py::arg("progress"));
    m.def("merge_parts", &Merge, py::arg("paths"), py::arg("options"), py::arg("rows"));

    py::class_<Lesson>(m, "Lesson")
        .def(py::init<const std::string&, std::uint32_t, const std::string&, bool, const OptionTexts&>())
        .def("play", &Lesson::play)
        .def_property_readonly("games", &Lesson::games)
        .def_property_readonly("cooperative_moves", &Lesson::cooperativeMoves)
        .def_property_readonly("moves", &Lesson::moves)
        .def("agents", &Lesson::agents);

    velmora::python::DefineTournament(m);
}
