/*
 * Reduces the samples of many replicates to per-condition statistics and writes them as a text
 * summary or as CSV. Samples go in order into a UnitRecord, which keeps the final counts, move
 * totals and, if wanted, a thinned curve; Aggregate::add then folds each finished record into
 * running totals for its condition. Summarize, CooperativeShare and WindowShare turn those totals
 * into means and deviations, and EstimateOf adds a 95% confidence interval. The writers match
 * aggregates to conditions by index and skip conditions without replicates.
 */
#include "batch/Summary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace velmora::batch {

namespace {

// A table lists every condition up to this many, else the ten at each end.
constexpr std::size_t FullListing = 20;
// The short listing needs more than 20 played conditions, so the ten at the top and the ten at the
// bottom cannot overlap.
constexpr std::size_t EndListing = 10;

// Text already as wide as the column is neither cut nor given a space, so it would touch the next
// column.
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

// With fewer than two replicates the deviations are shown as "-", because the stored 0 would read
// as a measured lack of spread.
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
    // The width of 24 equals the letter and name columns above, 4 + 20, which keeps the numbers
    // aligned.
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
    // Ties are joined: if two strategies each led in 6 replicates and no other in more, both
    // letters appear with a plus between them. When no strategy has led at all, the result is "-".
    const auto& most = aggregate.mostNumerous();
    const std::int32_t top = *std::max_element(most.begin(), most.end());
    std::string text;
    for (int k = 0; k < StrategyCount; ++k) {
        if (most[k] == top && top > 0)
            text += (text.empty() ? "" : "+") + std::string(StrategyLetters[k]);
    }
    return text.empty() ? "-" : text;
}

// The first 11 characters of the label, as many as "population " has, are dropped because the
// table head already names that column. The number depends on the label's wording, and a label
// shorter than that would make substr throw.
std::string ConditionLine(std::size_t index, const Condition& c, const Aggregate& aggregate)
{
    const ShareSummary share = CooperativeShare(aggregate);
    return Padded(std::to_string(index), 11) + Padded(Fixed(share.mean, 4), 9)
        + Padded(aggregate.replicates() < 2 ? std::string("-") : Fixed(share.sd, 4), 9)
        + Padded(Winners(aggregate), 10) + ConditionLabel(c).substr(11) + "\n";
}

} // namespace

// Without a format or precision, to_chars writes the fewest digits that read back to the same
// double, whatever the locale: 0.5 stays "0.5" and 1.0 becomes "1".
std::string Shortest(double value)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// Keeps trailing zeros so that columns line up: 0.5 with 4 decimals gives "0.5000". The buffer of
// 64 characters is ample for the shares and deviations printed here, but it limits how large a
// value or precision a new caller can use.
std::string Fixed(double value, int decimals)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// Gives the game count at which the closing window begins; a window of 0 selects the last sampling
// interval. For 1000 games sampled every 300, 999 / 300 * 300 gives 900. Subtracting 1 matters
// when the limit is itself a sample point: with every 100 the start is 900, not 1000, which would
// leave the window empty. The interval must be at least 1.
std::int32_t WindowStart(std::int32_t gameLimit, std::int32_t every, std::int32_t window)
{
    if (window > 0)
        return std::max(0, gameLimit - window);
    return (gameLimit - 1) / every * every; // the last sample before the limit
}

// Returns nothing if the window suits every limit, otherwise a description of the windows that
// suit the first limit it fails. A window has to begin on a sample point, since moves are known
// only per interval and an interval cannot be split.
std::optional<std::string> CheckWindow(
    std::int32_t window, std::int32_t every, const std::vector<std::int32_t>& gameLimits)
{
    for (std::int32_t limit : gameLimits) {
        if (window > limit || (limit - window) % every != 0) {
            // The windows that fit this limit, as examples.
            const std::int32_t first = limit % every == 0 ? every : limit % every;
            // For 1000 games sampled every 300 the last interval has 100 games, so the examples
            // read 100, 400, ... 1000.
            std::string allowed
                = "the last games of whole sampling intervals, at most the game limit (with --every "
                + std::to_string(every) + " and " + std::to_string(limit)
                + " games: " + std::to_string(first);
            if (first + every <= limit)
                allowed += ", " + std::to_string(first + every);
            allowed += ", ... " + std::to_string(limit) + ")";
            return allowed;
        }
    }
    return std::nullopt;
}

// The sample count has to be known in advance and match the number of add calls, because the curve
// points are chosen from it as the samples arrive.
UnitRecord::UnitRecord(std::int64_t sampleCount, bool keepCurve, std::int32_t windowStart)
    : m_sampleCount(sampleCount)
    , m_keepCurve(keepCurve)
    , m_windowStart(windowStart)
{ }

void UnitRecord::add(const Sample& s)
{
    if (m_keepCurve) {
        const bool all = m_sampleCount <= ChartPoints;
        // Spreads the kept points evenly, including the first and last sample. If ChartPoints were
        // 5, then 11 samples would keep indices 0, 2, 5, 7 and 10. This branch has more samples
        // than points, so successive picks differ by at least 1 and the index cannot skip past
        // one.
        if (all
            || (m_nextPick < ChartPoints
                && m_index == m_nextPick * (m_sampleCount - 1) / (ChartPoints - 1))) {
            m_curveGames.push_back(s.games);
            m_curveCounts.push_back(s.counts);
            ++m_nextPick;
        }
    }
    // Overwritten by each sample, so the last one added supplies the final counts.
    m_final = s.counts;
    m_cooperative += s.cooperativeMoves;
    m_moves += s.moves;
    // The sample covers the games since the one before it, moves / 2 of them.
    if (s.moves > 0 && s.games - s.moves / 2 >= m_windowStart) {
        // With a window start of 900, a sample at game 1000 with 200 moves covers games from 900
        // on and counts. The sample at 900 with 600 moves starts at 600 and is left out.
        m_windowCooperative += s.cooperativeMoves;
        m_windowMoves += s.moves;
    }
    ++m_index;
}

// Both checks throw before any total is changed, so a rejected record leaves earlier results
// intact. Counts are summed as integers and do not depend on the order of records; the running
// shares are floating point, so their last digits can.
void Aggregate::add(const UnitRecord& record)
{
    if (record.samples() == 0)
        throw std::invalid_argument("a replicate without samples");
    if (m_keepCurve) {
        // The first record fixes the sampling schedule, and later ones must match it exactly
        // because the curve sums are added point by point.
        if (m_replicates == 0) {
            m_games = record.curveGames();
            m_countSums.assign(m_games.size(), {});
        } else if (record.curveGames() != m_games) {
            throw std::invalid_argument("replicates sampled on different schedules");
        }
        for (std::size_t i = 0; i < m_games.size(); ++i) {
            for (int k = 0; k < StrategyCount; ++k)
                m_countSums[i][k] += record.curveCounts()[i][k];
        }
    }
    const Population& counts = record.finalCounts();
    // Strategies tied for the largest count each get a point, so these tallies can add up to more
    // than the number of replicates.
    const std::int32_t most = *std::max_element(counts.begin(), counts.end());
    for (int k = 0; k < StrategyCount; ++k) {
        m_finalSums[k] += counts[k];
        m_finalSquares[k] += std::int64_t { counts[k] } * counts[k];
        if (counts[k] == most)
            ++m_mostNumerous[k];
    }
    // A record without moves has no share and is skipped, which avoids 0 / 0. The number of shares
    // can therefore be smaller than the number of replicates.
    if (record.moves() > 0)
        m_share.add(static_cast<double>(record.cooperativeMoves()) / static_cast<double>(record.moves()));
    if (record.windowMoves() > 0) {
        m_window.add(
            static_cast<double>(record.windowCooperativeMoves()) / static_cast<double>(record.windowMoves()));
        // Takes the latest record's length, at two moves per game, so it describes all replicates
        // only while they share one window.
        m_windowGames = static_cast<std::int32_t>(record.windowMoves() / 2);
    }
    ++m_replicates;
}

void Aggregate::Running::add(double value)
{
    ++count;
    const double delta = value - mean;
    mean += delta / count;
    squares += delta * (value - mean);
}

// Replays the stored samples through a UnitRecord, so a replicate kept in memory is counted by the
// same rules as one recorded while it was played.
void Aggregate::add(const ReplicateResult& result)
{
    UnitRecord record(static_cast<std::int64_t>(result.samples.size()), m_keepCurve);
    for (const Sample& s : result.samples)
        record.add(s);
    add(record);
}

// Without replicates all fields stay zero, which also avoids dividing by zero.
std::array<StrategySummary, StrategyCount> Summarize(const Aggregate& a)
{
    std::array<StrategySummary, StrategyCount> summary {};
    const std::int64_t n = a.replicates();
    if (n == 0)
        return summary;
    for (int k = 0; k < StrategyCount; ++k) {
        const double sum = static_cast<double>(a.finalSums()[k]);
        summary[k].meanShare = sum / static_cast<double>(n * AgentCount);
        if (n > 1) {
            // Exact integer spread of the counts: n * sum(x^2) - (sum x)^2.
            const std::int64_t spread = n * a.finalSquareSums()[k] - a.finalSums()[k] * a.finalSums()[k];
            // Final counts of 10 and 15 give a spread of 2 * 325 - 25 * 25 = 25, then sqrt(25 / 2)
            // / 25, about 0.141. Integers keep the subtraction exact, so equal counts give exactly
            // 0 and the root never receives a negative value from rounding.
            summary[k].sdShare
                = std::sqrt(static_cast<double>(spread) / static_cast<double>(n * (n - 1))) / AgentCount;
        }
        summary[k].mostNumerous = a.mostNumerous()[k];
    }
    return summary;
}

// Divides by the number of shares less one, not by the replicates, since a replicate without moves
// adds no share.
ShareSummary CooperativeShare(const Aggregate& a)
{
    ShareSummary s;
    s.mean = a.shareMean();
    s.sd = a.shareCount() > 1 ? std::sqrt(a.shareSquares() / (a.shareCount() - 1)) : 0.0;
    return s;
}

ShareSummary WindowShare(const Aggregate& a)
{
    const Aggregate::Running& w = a.windowShare();
    ShareSummary s;
    s.mean = w.mean;
    s.sd = w.count > 1 ? std::sqrt(w.squares / (w.count - 1)) : 0.0;
    return s;
}

double StudentT975(std::int64_t df)
{
    // Up to 30 degrees of freedom from a table; beyond, the Cornish-Fisher expansion
    // around the normal quantile, whose error there is below 3e-8.
    static constexpr std::array<double, 30> Table = { 12.706204736174707, 4.302652729749464,
        3.182446305284263, 2.7764451051977934, 2.570581835636314, 2.4469118511449692, 2.3646242515927844,
        2.306004135204166, 2.2621571628540993, 2.2281388519862744, 2.200985160082949, 2.1788128296634177,
        2.1603686564627926, 2.1447866879169273, 2.131449545559323, 2.1199052992210112, 2.1098155778331806,
        2.10092204024096, 2.093024054408263, 2.0859634472658364, 2.079613844727662, 2.0738730679040147,
        2.0686576104190406, 2.0638985616280205, 2.059538552753294, 2.055529438642871, 2.0518305164802833,
        2.048407141795244, 2.045229642132703, 2.0422724563012373 };
    // The table starts at one degree of freedom, hence the index df - 1; smaller values use the
    // first entry.
    if (df <= 30)
        return Table[static_cast<std::size_t>(std::max<std::int64_t>(df, 1) - 1)];
    const double z = 1.959963984540054; // the normal distribution's 97.5% quantile
    const double n = static_cast<double>(df);
    const double z2 = z * z;
    const double z3 = z2 * z, z5 = z3 * z2, z7 = z5 * z2, z9 = z7 * z2;
    // The terms shrink with growing powers of 1 / n, so the result approaches z. At 100 degrees of
    // freedom the first correction adds about 0.0237 and the second about 0.0003, giving roughly
    // 1.984.
    return z + (z3 + z) / (4 * n) + (5 * z5 + 16 * z3 + 3 * z) / (96 * n * n)
        + (3 * z7 + 19 * z5 + 17 * z3 - 15 * z) / (384 * n * n * n)
        + (79 * z9 + 776 * z7 + 1482 * z5 - 1920 * z3 - 945 * z) / (92160 * n * n * n * n);
}

// With fewer than two values there is no spread to judge, so known stays unset and the interval
// must not be used. For mean 0.5, sd 0.1 and n = 4, the standard error is 0.05 and the factor
// 3.182, giving about 0.341 to 0.659. The bounds are not limited to 0 and 1, so an interval for a
// share can reach past either.
Estimate EstimateOf(double mean, double sd, std::int64_t n)
{
    Estimate e;
    e.mean = mean;
    e.sd = sd;
    if (n < 2)
        return e;
    e.known = true;
    e.se = sd / std::sqrt(static_cast<double>(n));
    const double half = StudentT975(n - 1) * e.se;
    e.low = mean - half;
    e.high = mean + half;
    return e;
}

// Several conditions are only counted, as in "3 conditions, seed 1, 8 replicates each"; a single
// one is spelled out with its label.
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

// Chooses among three layouts: one plain table for a single condition, a labelled table for each
// of up to 20 played conditions, and otherwise one line each for the two ends of the ranking.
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
        // Each table is followed by a blank line, and the closing note starts with its own, so the
        // last one is removed.
        if (!played.empty())
            text.pop_back();
    } else {
        std::vector<std::size_t> order = played;
        // Sorts from the highest mean share down. Being stable, it keeps equal shares in condition
        // order, so the listing is the same on each run.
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
        // Still in descending order, so the condition with the lowest share comes last.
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

std::string VersionText(const std::string& version)
{
    return "v" + version;
}

namespace {

// ",se,low,high" of an estimate; empty fields where there is none.
void AppendSpread(std::string& text, const Estimate& e)
{
    // Each comma opens one empty field, so later columns keep their place.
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

// Passes the text on in pieces so that the whole summary need not be in memory. The buffer is
// cleared after a call, so the callback must use or copy the view before it returns.
void WriteSummaryCsv(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::function<void(std::string_view)>& write)
{
    // Pieces of about this size: the whole grid's summary is some hundred megabytes.
    constexpr std::size_t PieceBytes = 1 << 20;
    std::string text = "condition,population,memory,evolve,game_limit,base_seed,replicates";
    // The header and the row code below list the columns separately, so a column added or moved in
    // one has to change in the other.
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
        // The population is quoted because commas inside it would otherwise split the field. The
        // first field is the condition's own index, so skipped conditions leave gaps in the
        // numbering.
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
        // Writes one statistic for all strategies before the next, matching the header: every
        // standard error, then every lower bound, then every upper bound.
        for (const auto& field : { &Estimate::se, &Estimate::low, &Estimate::high }) {
            for (const Estimate& s : shares)
                text += ',' + (s.known ? Shortest(s.*field) : std::string());
        }
        // Uses the number of shares rather than of replicates, because that is how many values the
        // mean and deviation rest on.
        AppendSpread(text, EstimateOf(share.mean, share.sd, a.shareCount()));
        const ShareSummary window = WindowShare(a);
        text += ',' + std::to_string(a.windowGames()) + ',' + Shortest(window.mean) + ','
            + Shortest(window.sd);
        AppendSpread(text, EstimateOf(window.mean, window.sd, a.windowShare().count));
        for (std::int32_t count : cond.population)
            text += ',' + std::to_string(count);
        text += tail;
        // Checked after a complete row, so no row is split between pieces, and a piece may exceed
        // the size by up to a row.
        if (text.size() >= PieceBytes) {
            write(text);
            text.clear();
        }
    }
    // Sends what remains, including the header when no condition was played. If the last row has
    // just filled a piece, this passes an empty view.
    write(text);
}

} // namespace velmora::batch
