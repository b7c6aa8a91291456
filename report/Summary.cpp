#include "report/Summary.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace velmora::report {

namespace {

// A table lists every condition up to this many, else the ten at each end.
constexpr std::size_t FullListing = 20;
constexpr std::size_t EndListing = 10;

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

std::string StrategyTable(const Aggregate& aggregate)
{
    const auto summary = Summarize(aggregate);
    const ShareSummary share = CooperativeShare(aggregate);
    const bool single = aggregate.replicates() < 2;
    std::string text;
    text += "strategy                final share       most numerous\n";
    text += "                        mean     sd       (replicates)\n";
    for (int k = 0; k < StrategyCount; ++k) {
        text += Padded(std::string(StrategyLetters[k]), 4) + Padded(std::string(StrategyNames[k]), 20);
        text += Padded(Fixed(summary[k].meanShare, 4), 9);
        text += Padded(single ? std::string("-") : Fixed(summary[k].sdShare, 4), 9);
        text += std::to_string(summary[k].mostNumerous) + "\n";
    }
    text += Padded("cooperative moves", 24) + Padded(Fixed(share.mean, 4), 9)
        + (single ? std::string("-") : Fixed(share.sd, 4)) + "\n";
    const ShareSummary window = WindowShare(aggregate);
    text += Padded("  last " + std::to_string(aggregate.windowGames()) + " games", 24)
        + Padded(Fixed(window.mean, 4), 9) + (single ? std::string("-") : Fixed(window.sd, 4)) + "\n";
    return text;
}

// The strategies most numerous in the most replicates, like "TT" or "C+D".
std::string Winners(const Aggregate& aggregate)
{
    const auto& most = aggregate.mostNumerous();
    const std::int32_t top = *std::max_element(most.begin(), most.end());
    std::string text;
    for (int k = 0; k < StrategyCount; ++k) {
        if (most[k] == top && top > 0)
            text += (text.empty() ? "" : "+") + std::string(StrategyLetters[k]);
    }
    return text.empty() ? "-" : text;
}

std::string ConditionLine(std::size_t index, const Condition& c, const Aggregate& aggregate)
{
    const ShareSummary share = CooperativeShare(aggregate);
    return Padded(std::to_string(index), 11) + Padded(Fixed(share.mean, 4), 9)
        + Padded(aggregate.replicates() < 2 ? std::string("-") : Fixed(share.sd, 4), 9)
        + Padded(Winners(aggregate), 10) + ConditionLabel(c).substr(11) + "\n";
}

} // namespace

std::string SettingsText(const Experiment& e)
{
    std::string text;
    if (e.conditions.size() == 1)
        text = ConditionLabel(e.conditions.front()) + ", seed " + std::to_string(e.seed) + ", ";
    else
        text = std::to_string(e.conditions.size()) + " conditions, seed " + std::to_string(e.seed) + ", ";
    if (e.replicateIndex)
        text += "replicate " + std::to_string(*e.replicateIndex);
    else
        text += Replicates(e.replicates) + (e.conditions.size() == 1 ? "" : " each");
    if (e.taskCount > 0)
        text += ", task " + std::to_string(e.taskIndex) + " of " + std::to_string(e.taskCount);
    return text;
}

std::string SummaryText(
    const Experiment& e, const std::vector<Aggregate>& aggregates, const std::string& summaryPath)
{
    std::string text = SettingsText(e) + "\n\n";
    std::vector<std::size_t> played;
    for (std::size_t c = 0; c < aggregates.size(); ++c) {
        if (aggregates[c].replicates() > 0)
            played.push_back(c);
    }
    if (e.conditions.size() == 1 && !played.empty()) {
        text += StrategyTable(aggregates.front());
    } else if (played.size() <= FullListing) {
        for (std::size_t c : played) {
            text += "condition " + std::to_string(c) + ": " + ConditionLabel(e.conditions[c]) + ", "
                + Replicates(aggregates[c].replicates()) + "\n";
            text += StrategyTable(aggregates[c]) + "\n";
        }
        if (!played.empty())
            text.pop_back();
    } else {
        std::vector<std::size_t> order = played;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return CooperativeShare(aggregates[a]).mean > CooperativeShare(aggregates[b]).mean;
        });
        const std::string head = "condition  cooperative moves most      population, games, memory, evolve\n"
                                 "           mean     sd       numerous\n";
        text += "The " + std::to_string(EndListing)
            + " conditions with the highest share of cooperative moves:\n" + head;
        for (std::size_t i = 0; i < EndListing; ++i)
            text += ConditionLine(order[i], e.conditions[order[i]], aggregates[order[i]]);
        text += "\nThe " + std::to_string(EndListing)
            + " conditions with the lowest share of cooperative moves:\n" + head;
        for (std::size_t i = order.size() - EndListing; i < order.size(); ++i)
            text += ConditionLine(order[i], e.conditions[order[i]], aggregates[order[i]]);
        text += "\nAll " + std::to_string(played.size()) + " conditions: "
            + (summaryPath.empty() ? std::string("write them with --summary FILE")
                                   : "one row each in " + summaryPath)
            + ".\n";
    }
    text += "\nShares of the 25 agents after the last game and of cooperative moves over all\ngames and over "
            "the last games (--window), over the replicates; a tie for most\nnumerous counts for each tied "
            "strategy.\n";
    return text;
}


namespace {

// ",se,low,high" of an estimate; empty fields where there is none.
void AppendSpread(std::string& text, const Estimate& e)
{
    if (!e.known) {
        text += ",,,";
        return;
    }
    text += ',' + Shortest(e.se) + ',' + Shortest(e.low) + ',' + Shortest(e.high);
}

} // namespace

std::string SummaryCsv(const Experiment& e, const std::vector<Aggregate>& aggregates)
{
    std::string all;
    WriteSummaryCsv(e, aggregates, [&](std::string_view piece) { all += piece; });
    return all;
}

void WriteSummaryCsv(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::function<void(std::string_view)>& write)
{
    // Pieces of about this size: the whole grid's summary is some hundred megabytes.
    constexpr std::size_t PieceBytes = 1 << 20;
    std::string text = "condition,population,memory,evolve,game_limit,base_seed,replicates";
    for (const char* prefix : { "share_mean_", "share_sd_", "most_numerous_" }) {
        for (std::string_view letter : StrategyLetters)
            text += "," + std::string(prefix) + std::string(letter);
    }
    text += ",cooperative_share_mean,cooperative_share_sd";
    for (const char* prefix : { "share_se_", "share_ci_low_", "share_ci_high_" }) {
        for (std::string_view letter : StrategyLetters)
            text += "," + std::string(prefix) + std::string(letter);
    }
    text += ",cooperative_share_se,cooperative_share_ci_low,cooperative_share_ci_high,window_games,"
            "window_share_mean,window_share_sd,window_share_se,window_share_ci_low,window_share_ci_high";
    for (std::string_view letter : StrategyLetters)
        text += ",start_" + std::string(letter);
    text += ",experiment,every,version\n";
    // What every row shares, made once.
    const std::string tail
        = ',' + ExperimentId(e) + ',' + std::to_string(e.every) + ',' + VersionText(e.version) + '\n';
    for (std::size_t c = 0; c < aggregates.size(); ++c) {
        const Aggregate& a = aggregates[c];
        if (a.replicates() == 0)
            continue;
        const Condition& cond = e.conditions[c];
        const auto summary = Summarize(a);
        const ShareSummary share = CooperativeShare(a);
        text += std::to_string(c) + ",\"" + PopulationText(cond.population) + "\","
            + (cond.globalMemory ? "global" : "local") + ',' + (cond.evolve ? "on" : "off") + ','
            + std::to_string(cond.games) + ',' + std::to_string(e.seed) + ','
            + std::to_string(a.replicates());
        for (const auto& s : summary)
            text += ',' + Shortest(s.meanShare);
        for (const auto& s : summary)
            text += ',' + Shortest(s.sdShare);
        for (const auto& s : summary)
            text += ',' + std::to_string(s.mostNumerous);
        text += ',' + Shortest(share.mean) + ',' + Shortest(share.sd);
        const std::int64_t n = a.replicates();
        std::array<Estimate, StrategyCount> shares;
        for (int k = 0; k < StrategyCount; ++k)
            shares[k] = EstimateOf(summary[k].meanShare, summary[k].sdShare, n);
        for (const auto& field : { &Estimate::se, &Estimate::low, &Estimate::high }) {
            for (const Estimate& s : shares)
                text += ',' + (s.known ? Shortest(s.*field) : std::string());
        }
        AppendSpread(text, EstimateOf(share.mean, share.sd, a.shareCount()));
        const ShareSummary window = WindowShare(a);
        text += ',' + std::to_string(a.windowGames()) + ',' + Shortest(window.mean) + ','
            + Shortest(window.sd);
        AppendSpread(text, EstimateOf(window.mean, window.sd, a.windowShare().count));
        for (std::int32_t count : cond.population)
            text += ',' + std::to_string(count);
        text += tail;
        if (text.size() >= PieceBytes) {
            write(text);
            text.clear();
        }
    }
    write(text);
}

} // namespace velmora::report
