// SPDX-License-Identifier: MIT
#include "report/Summary.h"

#include "experiment/Columns.h"

#include "experiment/CsvFormat.h"
#include "experiment/Parallel.h"
#include "report/ChartParts.h" // ChartValueName

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace velmora::report {

namespace {

// A table lists every condition up to this many, else the ten at each end.
constexpr std::size_t FullListing = 20;
// Twice this must not exceed FullListing, or the highest and lowest lists could share conditions:
// the ends are listed only from 21 played conditions on, which leaves at least one between them.
constexpr std::size_t EndListing = 10;

// Text already as wide as the column, or wider, comes back whole, so a long entry pushes the rest
// of its line to the right and is never cut.
std::string Padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string Replicates(std::int32_t n)
{
    return std::to_string(n) + (n == 1 ? " replicate" : " replicates");
}

// The research model's table: every strategy of the condition, with the payoff per
// game and the cooperation rate of its agents (means over the replicates in which they
// played, with the 95% interval's half width).
std::string ResearchStrategyTable(const ConditionFigures& figures, const Condition& c)
{
    // One replicate has no spread, so a dash is printed where the standard deviation would stand.
    const bool single = figures.replicates < 2;
    const auto spread = [&](const Estimate& e) { return single ? std::string("-") : Fixed(e.sd, 4); };
    const auto interval = [](const Estimate& e, std::int32_t played) {
        // A strategy whose agents played in no replicate has no mean, so it shows a dash and not a
        // zero.
        if (played == 0)
            return Padded("-", 16);
        // The half width is half the distance between the interval's ends, and is left off when
        // the interval is not known. "2.2500 +-0.1234" is 15 characters, which leaves one space in
        // the column of 16.
        return Padded(Fixed(e.mean, 4) + (e.known ? " +-" + Fixed((e.high - e.low) / 2, 4) : std::string()), 16);
    };
    std::string text;
    const bool fixation = c.untilFixation;
    // The widths in the rows below (24, 9, 9, 15, 16, a space, 16) follow these header lines, so
    // change both together.
    text += "strategy                final share       most numerous  payoff per game  cooperation rate";
    text += fixation ? "  fixed\n" : "\n";
    text += "                        mean     sd       (replicates)   mean +-95%       mean +-95%";
    text += fixation ? "        share (95% Wilson)\n" : "\n";
    for (int k = 0; k < c.strategyCount(); ++k) {
        const ConditionFigures::PerStrategy& s = figures.strategies[static_cast<std::size_t>(k)];
        // The strategies the condition can hold: those it starts with, Evolve's pool, and
        // any that some replicate holds at the end.
        const bool pooled = c.evolve && (c.evolveFrom >> k & 1) != 0
            && (c.dynamics == Dynamics::Evolve || c.mutation > 0);
        // All four tests must hold to drop a row, so a strategy that started, could enter,
        // survived or played anywhere is still listed.
        if (c.population[static_cast<std::size_t>(k)] == 0 && !pooled && s.share.mean == 0 && s.played == 0)
            continue;
        const std::string name = c.strategyName(k);
        const std::string title = StrategyTitle(name);
        // The title fits only beside a name of up to three characters, in a column of 4 and one of
        // 20. A name such as "WSLS" would run into its title, so longer names take all 24 columns
        // alone.
        text += name.size() < 4 && title != name ? Padded(name, 4) + Padded(title, 20) : Padded(name, 24);
        text += Padded(Fixed(s.share.mean, 4), 9) + Padded(spread(s.share), 9);
        text += Padded(std::to_string(s.mostNumerous), 15) + interval(s.payoffPerGame, s.played) + " "
            + interval(s.cooperationRate, s.played);
        if (fixation) {
            const ConditionFigures::Proportion& p = figures.fixation[static_cast<std::size_t>(k)];
            text += " " + Fixed(p.share, 4) + " (" + Fixed(p.low, 4) + " to " + Fixed(p.high, 4) + ")";
        }
        // Removes the padding of the last column. The loop stops at any other character, so it
        // cannot reach past the previous line's end.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        text += "\n";
    }
    text += Padded("cooperative moves", 24) + Padded(Fixed(figures.cooperation.mean, 4), 9)
        + spread(figures.cooperation) + "\n";
    if (fixation) {
        text += Padded("reached the game limit", 24) + Fixed(figures.reachedLimit, 4) + "\n";
        // The mean, median and percentile cover fixed replicates only, so the line is left out
        // when no replicate fixed.
        if (figures.fixedReplicates > 0)
            text += Padded("games to fixation", 24) + "mean " + Fixed(figures.fixationGamesMean, 1) + ", median "
                + Fixed(figures.fixationGamesMedian, 1) + ", 90th percentile " + Fixed(figures.fixationGames90, 0)
                + " (" + std::to_string(figures.fixedReplicates) + " fixed)\n";
        // Runs until fixation end here, without the row for the last games.
        return text;
    }
    text += Padded("  last " + std::to_string(figures.windowGames) + " games", 24)
        + Padded(Fixed(figures.window.mean, 4), 9) + spread(figures.window) + "\n";
    return text;
}

std::string StrategyTable(const ConditionFigures& figures, const Condition& c, bool research)
{
    // The research table sizes itself by the condition. The table below lists the six strategies
    // alone, all of them, even those with a zero share.
    if (research)
        return ResearchStrategyTable(figures, c);
    const bool single = figures.replicates < 2;
    const auto spread = [&](const Estimate& e) { return single ? std::string("-") : Fixed(e.sd, 4); };
    std::string text;
    text += "strategy                final share       most numerous\n";
    text += "                        mean     sd       (replicates)\n";
    for (std::size_t k = 0; k < StrategyCount; ++k) {
        text += Padded(std::string(StrategyLetters[k]), 4) + Padded(std::string(StrategyNames[k]), 20);
        text += Padded(Fixed(figures.shares[k].mean, 4), 9) + Padded(spread(figures.shares[k]), 9);
        text += std::to_string(figures.mostNumerousCounts[k]) + "\n";
    }
    text += Padded("cooperative moves", 24) + Padded(Fixed(figures.cooperation.mean, 4), 9)
        + spread(figures.cooperation) + "\n";
    text += Padded("  last " + std::to_string(figures.windowGames) + " games", 24)
        + Padded(Fixed(figures.window.mean, 4), 9) + spread(figures.window) + "\n";
    return text;
}

// The strategies most numerous in the most replicates, like "TT" or "C+D".
std::string Winners(const ConditionFigures& figures, const Condition& c)
{
    // The first pass finds the highest count and the second gathers every strategy that reaches
    // it: counts of C 3, D 3 and TT 1 give "C+D". When no strategy has a count, top stays 0 and
    // the result is a dash.
    std::int32_t top = 0;
    for (int k = 0; k < c.strategyCount(); ++k)
        top = std::max(top, figures.strategies[static_cast<std::size_t>(k)].mostNumerous);
    std::string text;
    for (int k = 0; k < c.strategyCount(); ++k) {
        if (figures.strategies[static_cast<std::size_t>(k)].mostNumerous == top && top > 0)
            text += (text.empty() ? "" : "+") + c.strategyName(k);
    }
    return text.empty() ? "-" : text;
}

// `share`: the figure the list ranks by.
std::string ConditionLine(
    std::size_t index, const Condition& c, const ConditionFigures& figures, const Estimate& share)
{
    // The widths 11, 9, 9 and 10 match the header built in EndsListing. The first eleven
    // characters of the label are dropped, and substr throws if the label is shorter than that.
    return Padded(std::to_string(index), 11) + Padded(Fixed(share.mean, 4), 9)
        + Padded(figures.replicates < 2 ? std::string("-") : Fixed(share.sd, 4), 9)
        + Padded(Winners(figures, c), 10) + ConditionLabel(c).substr(11) + "\n";
}

// Past FullListing conditions: the EndListing with the highest value of the chart
// (--chart-value; the cooperative share over all games when it shows a category, the
// most numerous strategy) and the EndListing with the lowest (`played`: the played
// conditions' indices, in order).
std::string EndsListing(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::vector<std::size_t>& played, const std::string& summaryPath, std::int32_t threads)
{
    const ChartValue ranked
        = e.chartValue.kind == ChartValue::Kind::MostNumerous ? ChartValue {} : e.chartValue;
    // Called once per condition to rank it and again for each printed line, so that no figures
    // need be kept between the two.
    const auto figure = [&](std::size_t c) {
        const ConditionFigures figures = FiguresOf(aggregates[c]);
        return std::make_pair(figures, *figures.of(ranked));
    };
    // The means alone to sort by: all the figures of a whole grid would take some ten
    // times the memory, for the twenty lines printed.
    std::vector<double> value(aggregates.size());
    // The longest window among the played conditions, used only to word the heading and the
    // column.
    std::int32_t windowGames = 0;
    for (std::size_t c : played)
        windowGames = std::max(windowGames, aggregates[c].windowGames());
    constexpr std::size_t Run = 4096; // conditions a thread takes at a time
    // The run count is rounded up: 5000 played conditions make two runs, the second covering
    // positions 4096 to 4999. Each run writes only its own conditions' elements of `value`, so the
    // threads need no lock.
    ParallelFor((played.size() + Run - 1) / Run, threads, [&](std::size_t r) {
        for (std::size_t i = r * Run; i < std::min(played.size(), (r + 1) * Run); ++i)
            value[played[i]] = figure(played[i]).second.mean;
    });
    // Sorts condition indices and not the values, because the index is what finds the condition
    // and its aggregate afterwards. Elements of `value` for unplayed conditions stay 0 and are not
    // read.
    std::vector<std::size_t> order = played;
    // Highest first. The stable sort leaves conditions with equal values in condition order, so
    // the listing does not vary between runs.
    std::stable_sort(
        order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return value[a] > value[b]; });
    const auto line = [&](std::size_t c) {
        const auto [figures, share] = figure(c);
        return ConditionLine(c, e.conditions[c], figures, share);
    };
    // The value's name, and the column's (at most 17 characters, over its mean and sd).
    std::string name = "share of cooperative moves";
    std::string column = "cooperative moves";
    if (ranked.kind != ChartValue::Kind::Cooperation) {
        name = ChartValueName(ranked, windowGames, e.conditions.front());
        // The name continues a sentence here, so "Final share" becomes "final share". The cast to
        // unsigned char is needed because tolower is undefined for negative values other than EOF.
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    }
    if (ranked.kind == ChartValue::Kind::Window)
        column = windowGames > 0 ? "last " + std::to_string(windowGames) + " games" : "final window";
    else if (ranked.kind == ChartValue::Kind::Strategy)
        column = "final share " + e.conditions.front().strategyName(ranked.strategy);
    const std::string head = "condition  " + Padded(column, 18)
        + "most      population, games, memory, evolve\n"
          "           mean     sd       numerous\n";
    std::string text = "The " + std::to_string(EndListing) + " conditions with the highest " + name + ":\n" + head;
    for (std::size_t i = 0; i < EndListing; ++i)
        text += line(order[i]);
    text += "\nThe " + std::to_string(EndListing) + " conditions with the lowest " + name + ":\n" + head;
    // Still in descending order, so the very lowest comes last. The subtraction needs at least
    // EndListing entries, which SummaryText ensures by coming here only past FullListing.
    for (std::size_t i = order.size() - EndListing; i < order.size(); ++i)
        text += line(order[i]);
    text += "\nAll " + std::to_string(played.size()) + " conditions: "
        + (summaryPath.empty() ? std::string("write them with --summary FILE")
                               : "one row each in " + summaryPath)
        + ".\n";
    return text;
}

} // namespace

std::string SettingsText(const Experiment& e)
{
    std::string text;
    // A single condition is spelled out, while several are only counted, as in "12 conditions,
    // seed 7, 100 replicates each".
    if (e.conditions.size() == 1)
        text = ConditionLabel(e.conditions.front()) + ", seed " + std::to_string(e.seed) + ", ";
    else
        text = std::to_string(e.conditions.size()) + " conditions, seed " + std::to_string(e.seed) + ", ";
    // When one replicate was picked by its index, that index is given in place of the number of
    // replicates.
    if (e.replicateIndex)
        text += "replicate " + std::to_string(*e.replicateIndex);
    else
        text += Replicates(e.replicates) + (e.conditions.size() == 1 ? "" : " each");
    // A task count of zero means the work is not split, and nothing is added.
    if (e.taskCount > 0)
        text += ", task " + std::to_string(e.taskIndex) + " of " + std::to_string(e.taskCount);
    return text;
}

// The listing depends on how many conditions have replicates: a single condition gets its table
// alone, up to FullListing get a labelled table each, and more get the two ends. Unplayed
// conditions are skipped but keep their numbers, so the printed indices can have gaps.
std::string SummaryText(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::string& summaryPath, std::int32_t threads)
{
    std::string text = SettingsText(e) + "\n\n";
    std::vector<std::size_t> played;
    for (std::size_t c = 0; c < aggregates.size(); ++c) {
        if (aggregates[c].replicates() > 0)
            played.push_back(c);
    }
    // A lone condition that has not been played falls to the next branch, whose loop then prints
    // nothing.
    if (e.conditions.size() == 1 && !played.empty()) {
        text += StrategyTable(FiguresOf(aggregates.front()), e.conditions.front(), e.research);
    } else if (played.size() <= FullListing) {
        for (std::size_t c : played) {
            text += "condition " + std::to_string(c) + ": " + ConditionLabel(e.conditions[c]) + ", "
                + Replicates(aggregates[c].replicates()) + "\n";
            text += StrategyTable(FiguresOf(aggregates[c]), e.conditions[c], e.research) + "\n";
        }
        // Takes off the last table's blank line, since the note below brings its own.
        if (!played.empty())
            text.pop_back();
    } else {
        text += EndsListing(e, aggregates, played, summaryPath, threads);
    }
    // The first condition's agent count stands for all of them in the note; AgentCount serves only
    // when there is no condition.
    const std::int32_t agents = e.conditions.empty() ? AgentCount : e.conditions.front().agents;
    text += "\nShares of the " + std::to_string(agents)
        + " agents after the last game and of cooperative moves over all\ngames and over "
          "the last games (--window), over the replicates; a tie for most\nnumerous counts for each tied "
          "strategy.\n";
    if (e.research)
        text += "Payoff per game and cooperation rate: of each strategy's agents, over the\nreplicates in which "
                "they played.\n";
    return text;
}

// The fields added here must stay in step with the research part of AppendCsvRow, column for
// column.
std::string SummaryCsvHeaderOf(const Experiment& e)
{
    std::string text = SummaryCsvHeader(e.knobs);
    if (!e.research || e.conditions.empty())
        return text;
    // Drops the line end so that the research columns continue the same line; it is put back after
    // them.
    text.pop_back();
    // The strategy names come from the first condition, so one set of columns serves every row.
    text += ResearchHeaderFields(ResearchSummaryGroups, StrategyNamesOf(e.conditions.front()), ResearchPartsOf(e));
    text += '\n';
    return text;
}

std::string SummaryCsvHeader(bool knobs)
{
    return HeaderLine(SummaryGroups, knobs, false);
}

namespace {

// ",se,low,high" of an estimate; empty fields where there is none.
void AppendSpread(std::string& text, const Estimate& e)
{
    if (!e.known) {
        // Three commas make three empty fields, so the columns after them stay in place.
        text += ",,,";
        return;
    }
    text += ',' + Shortest(e.se) + ',' + Shortest(e.low) + ',' + Shortest(e.high);
}

// One played condition's row: `tail` (what every row shares: experiment, every, version),
// then the knobs if the experiment has them, and the line end.
void AppendCsvRow(std::string& text, const Experiment& e, std::size_t index, const ConditionFigures& f,
    const std::string& tail)
{
    const Condition& cond = e.conditions[index];
    // The population is quoted so that a comma within it would not split the field.
    text += std::to_string(index) + ",\"" + PopulationText(cond.population, cond.extras) + "\","
        + std::string(MemoryName(cond.memory)) + ',' + (cond.evolve ? "on" : "off") + ','
        + std::to_string(cond.games) + ',' + std::to_string(e.seed) + ',' + std::to_string(f.replicates);
    // The six strategies are written figure by figure: all the means, then all the deviations,
    // then all the counts.
    for (const Estimate& s : f.shares)
        text += ',' + Shortest(s.mean);
    for (const Estimate& s : f.shares)
        text += ',' + Shortest(s.sd);
    for (std::int32_t count : f.mostNumerousCounts)
        text += ',' + std::to_string(count);
    text += ',' + Shortest(f.cooperation.mean) + ',' + Shortest(f.cooperation.sd);
    // Steps through the members by pointer, giving six errors, then six lower ends, then six upper
    // ends. AppendSpread instead keeps the three of one estimate together, so it cannot be used
    // here.
    for (const auto& field : { &Estimate::se, &Estimate::low, &Estimate::high }) {
        for (const Estimate& s : f.shares)
            text += ',' + (s.known ? Shortest(s.*field) : std::string());
    }
    AppendSpread(text, f.cooperation);
    text += ',' + std::to_string(f.windowGames) + ',' + Shortest(f.window.mean) + ',' + Shortest(f.window.sd);
    AppendSpread(text, f.window);
    for (int k = 0; k < StrategyCount; ++k)
        text += ',' + std::to_string(cond.population[static_cast<std::size_t>(k)]);
    // The tail brings its own leading comma, and the knobs come after it.
    text += tail;
    if (e.knobs)
        text += KnobFields(cond);
    if (e.research) {
        // In the order of ResearchSummaryGroups: agents, each extra's share and most
        // numerous count, then each strategy's payoff, cooperation and replicates.
        text += ',' + std::to_string(cond.agents);
        const auto field = [&](const Estimate& est, double Estimate::*member, bool have) {
            text += ',' + (have ? Shortest(est.*member) : std::string());
        };
        // Starts past the six, whose shares and counts are already in the row.
        for (int k = StrategyCount; k < cond.strategyCount(); ++k) {
            const ConditionFigures::PerStrategy& s = f.strategies[static_cast<std::size_t>(k)];
            field(s.share, &Estimate::mean, true);
            field(s.share, &Estimate::sd, true);
            field(s.share, &Estimate::low, s.share.known);
            field(s.share, &Estimate::high, s.share.known);
            text += ',' + std::to_string(s.mostNumerous);
        }
        for (int k = 0; k < cond.strategyCount(); ++k) {
            const ConditionFigures::PerStrategy& s = f.strategies[static_cast<std::size_t>(k)];
            for (const Estimate* est : { &s.payoffPerGame, &s.cooperationRate }) {
                // The mean needs only one replicate in which the strategy played, while the ends
                // need a known interval. A strategy that never played therefore leaves empty
                // fields, which a reader can tell from a payoff of zero.
                field(*est, &Estimate::mean, s.played > 0);
                field(*est, &Estimate::low, est->known);
                field(*est, &Estimate::high, est->known);
            }
            text += ',' + std::to_string(s.played);
        }
        // Then the groups of ResearchPart::Dynamics and ResearchPart::Fixation.
        if (e.dynamics)
            text += DynamicsFields(cond);
        if (e.fixation) {
            for (int k = 0; k < cond.strategyCount(); ++k) {
                const ConditionFigures::Proportion& p = f.fixation[static_cast<std::size_t>(k)];
                text += ',' + Shortest(p.share) + ',' + Shortest(p.low) + ',' + Shortest(p.high);
            }
            text += ',' + Shortest(f.reachedLimit) + ',' + std::to_string(f.fixedReplicates);
            // With no fixed replicate there are no times to average, so three empty fields hold
            // the columns.
            if (f.fixedReplicates > 0)
                text += ',' + Shortest(f.fixationGamesMean) + ',' + Shortest(f.fixationGamesMedian) + ','
                    + Shortest(f.fixationGames90);
            else
                text += ",,,";
        }
    }
    text += '\n';
}

} // namespace

// Joins the pieces into one string, so the whole summary is in memory here; WriteSummaryCsv hands
// them on one by one.
std::string SummaryCsv(const Experiment& e, const std::vector<Aggregate>& aggregates)
{
    std::string all;
    WriteSummaryCsv(e, aggregates, [&](std::string_view piece) { all += piece; });
    return all;
}

void WriteSummaryCsv(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::function<void(std::string_view)>& write, std::int32_t threads)
{
    // Rows are made in runs of this many conditions (about a megabyte of text, at some
    // 600 bytes a row), a run on one thread and the runs in parallel, then written in
    // order, so that the whole grid's summary of some hundred megabytes is never in
    // memory at once. The text is the same for any number of threads.
    constexpr std::size_t RunConditions = 2048;
    // What every row shares, made once.
    const std::string tail = ',' + ExperimentId(e) + ',' + std::to_string(e.every) + ',' + VersionText(e.version);
    // Rounded up so that a last, shorter run is counted: 5000 aggregates make three runs, the
    // third covering 4096 to 4999.
    const std::size_t runs = (aggregates.size() + RunConditions - 1) / RunConditions;
    // The header goes out before any run starts, so it is written even when no condition has been
    // played.
    write(SummaryCsvHeaderOf(e));
    // The first function makes a run's rows and the second passes them to `write`. Making a run
    // only reads the shared data and fills a string of its own, so runs can be made side by side.
    // A thread count below one is taken as one.
    OrderedPieces(
        runs, threads, 2 * static_cast<std::size_t>(std::max(threads, 1)),
        [&](std::size_t r) {
            std::string rows;
            const std::size_t end = std::min(aggregates.size(), (r + 1) * RunConditions);
            for (std::size_t c = r * RunConditions; c < end; ++c) {
                // An unplayed condition gets no row. The others keep their own index in the first
                // column, so rows are to be matched by that index and not by line number.
                if (aggregates[c].replicates() > 0)
                    AppendCsvRow(rows, e, c, FiguresOf(aggregates[c]), tail);
            }
            return rows;
        },
        [&](std::string&& rows) {
            // A run without any played condition gives no text, and the sink is not called for it.
            if (!rows.empty())
                write(rows);
        });
}

} // namespace velmora::report
