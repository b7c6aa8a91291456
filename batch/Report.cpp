/*
 * Turns simulation results into text: a settings line, CSV rows, a plain-text summary table and an
 * SVG chart, each returned as a string for the caller to write. CSV rows come straight from one
 * replicate's samples, while the table and the chart read an Aggregate that the replicates were
 * added to beforehand. The Aggregate keeps integer sums per sample position for the chart and the
 * last counts of each replicate for the table. A strategy is known by its index k throughout, so
 * the arrays of letters, names, colours and counts have to share one order.
 */
#include "batch/Report.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace velmora::batch {

namespace {

// Indexed by the same k as StrategyLetters and StrategyRingColors; reordering one array alone
// would put the wrong name beside a letter or a colour.
constexpr std::array<std::string_view, StrategyCount> StrategyNames = {
    "Cooperate",
    "Defect",
    "Alternate",
    "Random",
    "tit for tat",
    "tit for two tats",
};

// Locale-independent number text, so files are the same on every machine.
std::string Shortest(double value)
{
    // Without a precision, to_chars writes the fewest digits that read back as the same double, so
    // a CSV value loses nothing: 0.1 becomes "0.1".
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// Always writes exactly `decimals` digits after a point, never a comma, which matters in the
// chart, where a comma separates x from y. The values passed here are shares and chart
// coordinates, which fill only a few of the 64 characters.
std::string Fixed(double value, int decimals)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// Fills on the right, so columns are left-aligned. Text already as wide as the column comes back
// uncut and would push the rest of its row along.
std::string Padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// The apostrophe is not replaced, so an attribute holding such text has to be delimited by double
// quotes.
std::string XmlEscaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// #RRGGBB from the model's 0x00BBGGRR.
std::string HtmlColour(TColor c)
{
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out = "#";
    // The lowest byte is red, so going up through the shifts gives red, green, blue: 0x000080FF
    // becomes "#ff8000".
    for (int shift : { 0, 8, 16 }) {
        const unsigned byte = (c >> shift) & 0xFFu;
        out += hex[byte >> 4];
        out += hex[byte & 0xFu];
    }
    return out;
}

// 0, 250k, 1M: short labels for the games axis.
std::string GamesLabel(std::int64_t games)
{
    // Zero is divisible by everything, so without the test for > 0 it would be labelled "0M". A
    // number that is not a whole number of millions falls through to thousands: 1500000 gives
    // "1500k", and 1500 stays "1500".
    if (games > 0 && games % 1000000 == 0)
        return std::to_string(games / 1000000) + "M";
    if (games > 0 && games % 1000 == 0)
        return std::to_string(games / 1000) + "k";
    return std::to_string(games);
}

// The smallest of 1, 2, 5 x 10^k that cuts [0, range] into at most `parts` steps.
std::int64_t NiceStep(std::int64_t range, std::int64_t parts)
{
    // Rounded up, so that `parts` steps of this size reach the end of the range. The minimum of 1
    // keeps the step positive, which the tick loops need in order to end.
    const std::int64_t raw = std::max<std::int64_t>(1, (range + parts - 1) / parts);
    std::int64_t magnitude = 1;
    while (magnitude * 10 <= raw)
        magnitude *= 10;
    // For a range of 700 in 5 parts, raw is 140 and magnitude 100; 100 is too small, so the step
    // is 200. When even 5 x magnitude falls short, as with raw 7, the next power of ten is taken:
    // 10.
    for (std::int64_t m : { 1, 2, 5 }) {
        if (m * magnitude >= raw)
            return m * magnitude;
    }
    return 10 * magnitude;
}

// Sample positions drawn in the chart: all of them up to `limit`, else `limit` evenly
// spread ones, always with the first and the last.
std::vector<std::size_t> ChartSamples(std::size_t n, std::size_t limit)
{
    std::vector<std::size_t> picked;
    if (n <= limit) {
        for (std::size_t i = 0; i < n; ++i)
            picked.push_back(i);
        return picked;
    }
    // Here n > limit, so neighbouring positions are more than 1 apart before rounding down and
    // none repeats. The first m gives 0 and the last gives n - 1; 1000 samples with a limit of 600
    // start 0, 1, 3. `limit` has to be at least 2 because of the divisor.
    for (std::size_t m = 0; m < limit; ++m)
        picked.push_back(m * (n - 1) / (limit - 1));
    return picked;
}

} // namespace

std::string SettingsText(const BatchOptions& o)
{
    std::string text = "population " + PopulationText(o.population) + ", " + std::to_string(o.games)
        + " games, " + (o.globalMemory ? "global" : "local") + " memory, evolve " + (o.evolve ? "on" : "off")
        + ", seed " + std::to_string(o.seed) + ", ";
    // One replicate picked by its index is named by that index; otherwise the number of replicates
    // is given.
    if (o.replicateIndex)
        text += "replicate " + std::to_string(*o.replicateIndex);
    else
        text += std::to_string(o.replicates) + (o.replicates == 1 ? " replicate" : " replicates");
    return text;
}

// The column order has to match the order in which CsvRows appends its fields.
std::string CsvHeader()
{
    std::string header = "replicate,seed,games";
    for (std::string_view letter : StrategyLetters)
        header += ",count_" + std::string(letter);
    for (std::string_view letter : StrategyLetters)
        header += ",mean_score_" + std::string(letter);
    header += ",cooperative_share\n";
    return header;
}

// One line per sample, each beginning with the replicate's index and seed, so rows of different
// replicates can be told apart in one file.
std::string CsvRows(const ReplicateResult& result)
{
    std::string rows;
    const std::string lead = std::to_string(result.index) + ',' + std::to_string(result.seed) + ',';
    for (const Sample& s : result.samples) {
        rows += lead;
        rows += std::to_string(s.games);
        for (std::int32_t n : s.counts) {
            rows += ',';
            rows += std::to_string(n);
        }
        for (int k = 0; k < StrategyCount; ++k) {
            rows += ',';
            // A strategy without agents has no mean score: the field stays empty, which keeps it
            // distinct from a mean of 0 and avoids dividing by zero. The comma is written either
            // way, so the columns stay aligned. Five agents with a score sum of 12 give 2.4.
            if (s.counts[k] > 0)
                rows += Shortest(static_cast<double>(s.scoreSums[k]) / s.counts[k]);
        }
        rows += ',';
        // Likewise empty when no moves were counted, as in a sample where no share can be formed.
        if (s.moves > 0)
            rows += Shortest(static_cast<double>(s.cooperativeMoves) / static_cast<double>(s.moves));
        rows += '\n';
    }
    return rows;
}

// Adds one replicate to the sums. The first one sets the list of game numbers; each later one must
// have been sampled at exactly the same numbers, since sums are kept by position and would
// otherwise mix different moments of the run.
void Aggregate::add(const ReplicateResult& result)
{
    if (result.samples.empty())
        throw std::invalid_argument("a replicate without samples");
    if (m_finalCounts.empty()) {
        for (const Sample& s : result.samples)
            m_games.push_back(s.games);
        m_countSums.assign(result.samples.size(), {});
    } else if (result.samples.size() != m_games.size()) {
        throw std::invalid_argument("replicates sampled on different schedules");
    }
    for (std::size_t i = 0; i < result.samples.size(); ++i) {
        if (result.samples[i].games != m_games[i])
            throw std::invalid_argument("replicates sampled on different schedules");
        for (int k = 0; k < StrategyCount; ++k)
            m_countSums[i][k] += result.samples[i].counts[k];
    }
    // Also what marks the first replicate as taken: an empty m_finalCounts is the test for it
    // above.
    m_finalCounts.push_back(result.samples.back().counts);
}

// Works on the last sample of each replicate only. Without replicates, all fields stay zero.
std::array<StrategySummary, StrategyCount> Summarize(const Aggregate& aggregate)
{
    std::array<StrategySummary, StrategyCount> summary {};
    const auto& finals = aggregate.finalCounts();
    const std::size_t n = finals.size();
    if (n == 0)
        return summary;
    for (int k = 0; k < StrategyCount; ++k) {
        double sum = 0;
        for (const auto& counts : finals)
            sum += static_cast<double>(counts[k]) / AgentCount;
        const double mean = sum / static_cast<double>(n);
        double squares = 0;
        for (const auto& counts : finals) {
            const double d = static_cast<double>(counts[k]) / AgentCount - mean;
            squares += d * d;
        }
        summary[k].meanShare = mean;
        // The sample standard deviation, dividing by n - 1, hence the special case for one
        // replicate. Final counts of 10 and 15 among 25 agents are shares 0.4 and 0.6: mean 0.5,
        // squares 0.02, deviation about 0.1414.
        summary[k].sdShare = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
    }
    for (const auto& counts : finals) {
        std::int32_t most = 0;
        for (std::int32_t c : counts)
            most = std::max(most, c);
        // A second pass after the maximum is known, so each tied strategy is counted; the counts
        // over all strategies can therefore add up to more than the number of replicates.
        for (int k = 0; k < StrategyCount; ++k) {
            if (counts[k] == most)
                ++summary[k].mostNumerous;
        }
    }
    return summary;
}

std::string SummaryText(const Aggregate& aggregate, const BatchOptions& options)
{
    const auto summary = Summarize(aggregate);
    const bool single = aggregate.replicates() < 2;
    std::string text = SettingsText(options) + "\n\n";
    text += "strategy                final share       most numerous\n";
    text += "                        mean     sd       (replicates)\n";
    for (int k = 0; k < StrategyCount; ++k) {
        // The widths 4 + 20, 9 and 9 line up with the two heading lines above; changing one means
        // changing the other.
        text += Padded(std::string(StrategyLetters[k]), 4) + Padded(std::string(StrategyNames[k]), 20);
        text += Padded(Fixed(summary[k].meanShare, 4), 9);
        // Summarize returns 0 for a single replicate, which would read as no spread at all, so a
        // dash is shown instead.
        text += Padded(single ? std::string("-") : Fixed(summary[k].sdShare, 4), 9);
        text += std::to_string(summary[k].mostNumerous) + "\n";
    }
    text += "\nShares of the 25 agents after the last game, over " + std::to_string(aggregate.replicates())
        + (aggregate.replicates() == 1 ? " replicate" : " replicates")
        + ";\na tie for most numerous counts for each tied strategy.\n";
    return text;
}

std::string SvgChart(const Aggregate& aggregate, const BatchOptions& options)
{
    constexpr int Width = 820;
    constexpr int Height = 500;
    constexpr double Left = 70;
    constexpr double Top = 70;
    constexpr double PlotW = 560;
    constexpr double PlotH = 360;
    constexpr std::size_t MaxPoints = 600;

    const auto& games = aggregate.sampleGames();
    const auto& sums = aggregate.countSums();
    // At least 1, because xAt divides by it, even when there are no samples or the last is at game
    // 0.
    const std::int64_t lastGame = games.empty() ? 1 : std::max(1, games.back());
    // Shares stay integer sums until here, so neighbouring areas share their edge exactly.
    const double whole
        = static_cast<double>(std::int64_t { AgentCount } * std::max(1, aggregate.replicates()));
    const auto xAt = [&](std::int64_t g) {
        return Left + PlotW * static_cast<double>(g) / static_cast<double>(lastGame);
    };
    // SVG's y grows downwards, so 0 agents lie at the bottom, 430, and `whole` at the top, 70.
    // With two replicates of 25 agents, whole is 50 and a sum of 20 gives 70 + 360 x 0.6 = 286.
    const auto yAt
        = [&](std::int64_t agents) { return Top + PlotH * (1.0 - static_cast<double>(agents) / whole); };
    const auto point = [](double x, double y) { return Fixed(x, 1) + ',' + Fixed(y, 1); };

    std::string title = options.replicateIndex
        ? "Strategy shares over the games"
        : "Strategy shares over the games, mean of " + std::to_string(aggregate.replicates())
            + (aggregate.replicates() == 1 ? " replicate" : " replicates");

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(Width) + "\" height=\""
        + std::to_string(Height) + "\" viewBox=\"0 0 " + std::to_string(Width) + ' ' + std::to_string(Height)
        + "\" font-family=\"sans-serif\">\n";
    svg += "<title>" + XmlEscaped(title + " (" + SettingsText(options) + ")") + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\" stroke=\"none\"/>\n";
    svg += "<text x=\"" + Fixed(Left, 0) + "\" y=\"28\" font-size=\"17\" font-weight=\"bold\">"
        + XmlEscaped(title) + "</text>\n";
    svg += "<text x=\"" + Fixed(Left, 0) + "\" y=\"50\" font-size=\"12\" fill=\"#333333\">"
        + XmlEscaped(SettingsText(options)) + "</text>\n";

    // Stacked areas, C at the bottom.
    const std::vector<std::size_t> picked = ChartSamples(games.size(), MaxPoints);
    // The upper edge of the strategies stacked so far, in agents summed over the replicates, one
    // entry per picked sample.
    std::vector<std::int64_t> below(picked.size(), 0);
    for (int k = 0; k < StrategyCount; ++k) {
        std::vector<std::int64_t> above = below;
        bool present = false;
        for (std::size_t j = 0; j < picked.size(); ++j) {
            above[j] += sums[picked[j]][k];
            present = present || sums[picked[j]][k] > 0;
        }
        // A strategy with no agents at any picked sample would have an area of zero height, so it
        // gets no polygon.
        if (present) {
            std::string points;
            for (std::size_t j = 0; j < picked.size(); ++j)
                points += point(xAt(games[picked[j]]), yAt(above[j])) + ' ';
            // Back along the lower edge from right to left, which closes the outline. The index is
            // unsigned, so it is tested before it is decremented.
            for (std::size_t j = picked.size(); j-- > 0;)
                points += point(xAt(games[picked[j]]), yAt(below[j])) + (j > 0 ? " " : "");
            svg += "<polygon class=\"area\" data-strategy=\"" + std::string(StrategyLetters[k]) + "\" fill=\""
                + HtmlColour(StrategyRingColors[k]) + "\" stroke=\"none\" points=\"" + points + "\"/>\n";
        }
        below = std::move(above);
    }

    // Axes with ticks.
    const double bottom = Top + PlotH;
    svg += "<g stroke=\"#000000\" stroke-width=\"1\" fill=\"none\">\n";
    svg += "<path d=\"M" + point(Left, Top) + " V" + Fixed(bottom, 1) + " H" + Fixed(Left + PlotW, 1)
        + "\"/>\n";
    // Ticks are multiples of the step, so the last game gets one only if it is a multiple too: 700
    // games give 0, 200, 400 and 600.
    const std::int64_t step = NiceStep(lastGame, 5);
    for (std::int64_t g = 0; g <= lastGame; g += step)
        svg += "<path d=\"M" + point(xAt(g), bottom) + " v5\"/>\n";
    for (int q = 0; q <= 4; ++q)
        svg += "<path d=\"M" + point(Left, Top + PlotH * (1.0 - q / 4.0)) + " h-5\"/>\n";
    svg += "</g>\n";
    // A group of its own, because text inside the tick group would inherit its outline and its
    // missing fill.
    svg += "<g font-size=\"12\" fill=\"#000000\">\n";
    for (std::int64_t g = 0; g <= lastGame; g += step)
        svg += "<text x=\"" + Fixed(xAt(g), 1) + "\" y=\"" + Fixed(bottom + 20, 1)
            + "\" text-anchor=\"middle\">" + GamesLabel(g) + "</text>\n";
    for (int q = 0; q <= 4; ++q)
        svg += "<text x=\"" + Fixed(Left - 9, 1) + "\" y=\"" + Fixed(Top + PlotH * (1.0 - q / 4.0) + 4, 1)
            + "\" text-anchor=\"end\">" + std::to_string(q * 25) + "%</text>\n";
    svg += "<text x=\"" + Fixed(Left + PlotW / 2, 1) + "\" y=\"" + Fixed(bottom + 45, 1)
        + "\" text-anchor=\"middle\">games played</text>\n";
    // The text is drawn at the origin, turned there and then moved, so it rotates about its own
    // middle rather than about the chart's corner.
    svg += "<text transform=\"translate(22," + Fixed(Top + PlotH / 2, 1)
        + ") rotate(-90)\" text-anchor=\"middle\">share of the 25 agents</text>\n";
    svg += "</g>\n";

    // Legend, in stacking order from the top.
    const double legendX = Left + PlotW + 25;
    svg += "<g font-size=\"12\" fill=\"#000000\">\n";
    // Counts k down so that the rows follow the stack from its top. Every strategy is listed,
    // including those without an area in the chart.
    for (int k = StrategyCount - 1, row = 0; k >= 0; --k, ++row) {
        const double y = Top + 6 + row * 24;
        svg += "<rect x=\"" + Fixed(legendX, 1) + "\" y=\"" + Fixed(y, 1)
            + "\" width=\"14\" height=\"14\" fill=\"" + HtmlColour(StrategyRingColors[k])
            + "\" stroke=\"#000000\" stroke-width=\"0.5\"/>\n";
        svg += "<text x=\"" + Fixed(legendX + 22, 1) + "\" y=\"" + Fixed(y + 11.5, 1) + "\">"
            + std::string(StrategyLetters[k]) + " " + XmlEscaped(StrategyNames[k]) + "</text>\n";
    }
    svg += "</g>\n";
    svg += "</svg>\n";
    return svg;
}

} // namespace velmora::batch
