// SPDX-License-Identifier: MIT
#include "report/ChartParts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>

namespace velmora::report {

// Supplies the texts and colours that the SVG chart and the atlas page have in common. Strategies
// are addressed by index throughout: below StrategyCount an index reads the fixed tables of
// letters, names and colours, and from there on the condition's own names, the extra colours and a
// striped pattern. Fill and pattern definitions belong together, since a fill refers to its
// pattern by id. The functions keep no state, so they can be called in any order and from several
// threads.
std::string MadeBy()
{
    return "Velmora " VELMORA_VERSION;
}

// Each character is looked at once, so the ampersands of the entities written here are not escaped
// again. Apostrophes pass unchanged, so an attribute holding the result has to be in double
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

// Only the low eight bits of each channel count, so callers keep them within 0 to 255. For example
// 33, 145, 140 gives "#21918c".
std::string Hex(unsigned r, unsigned g, unsigned b)
{
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out = "#";
    for (unsigned byte : { r, g, b }) {
        out += hex[(byte >> 4) & 0xFu];
        out += hex[byte & 0xFu];
    }
    return out;
}

namespace {

using Stops = std::array<std::array<double, 3>, 5>;

// The five stops lie evenly over 0 to 1, and each channel is blended linearly between the two
// around v. On RampColour's stops 0.625 becomes position 2.5, halfway between the third and
// fourth, which gives "#40ad77".
std::string Interpolated(const Stops& stops, double v)
{
    v = std::clamp(v, 0.0, 1.0) * (stops.size() - 1);
    // Capped at the last but one stop, because i + 1 is read below: v = 1 gives i = 3 and t = 1,
    // which is exactly the last stop.
    const auto i = std::min<std::size_t>(static_cast<std::size_t>(v), stops.size() - 2);
    const double t = v - static_cast<double>(i);
    std::array<unsigned, 3> c {};
    for (std::size_t j = 0; j < 3; ++j)
        c[j] = static_cast<unsigned>(stops[i][j] + (stops[i + 1][j] - stops[i][j]) * t + 0.5);
    // The 0.5 added above makes the cast round to nearest instead of cutting off.
    return Hex(c[0], c[1], c[2]);
}

} // namespace

std::string RampColour(double v)
{
    static constexpr Stops stops = { {
        { 68, 1, 84 },
        { 59, 82, 139 },
        { 33, 145, 140 },
        { 94, 201, 98 },
        { 253, 231, 37 },
    } };
    return Interpolated(stops, v);
}

std::string DivergingColour(double v)
{
    static constexpr Stops stops = { {
        { 33, 102, 172 },
        { 146, 197, 222 },
        { 247, 247, 247 },
        { 244, 165, 130 },
        { 178, 24, 43 },
    } };
    // Maps -1..1 onto 0..1, so 0 falls on the middle stop and equal distances either side get
    // matching steps. Values outside the range take the end colours.
    return Interpolated(stops, (v + 1) / 2);
}

// The index must lie from 0 to MaxStrategies - 1, as neither table is checked. Index StrategyCount
// takes the first of the extra colours.
std::string_view StrategyColour(int k)
{
    return k < StrategyCount ? StrategyChartColours[static_cast<std::size_t>(k)]
                             : ExtraChartColours[static_cast<std::size_t>(k - StrategyCount)];
}

// The id has to match the one StrategyPatterns writes, and the drawing must contain those
// definitions for the fill to resolve.
std::string StrategyFill(int k)
{
    return k < StrategyCount ? std::string(StrategyColour(k)) : "url(#strategy-" + std::to_string(k) + ")";
}

// Give each index once: a repeated one would define the same pattern id twice.
std::string StrategyPatterns(const std::vector<int>& strategies)
{
    std::string defs;
    for (int k : strategies) {
        if (k < StrategyCount)
            continue;
        // White stripes at 45 degrees, a third of the tile: the colour still reads, and
        // the stripes tell these strategies from the six in grey too.
        defs += "<pattern id=\"strategy-" + std::to_string(k)
            + "\" patternUnits=\"userSpaceOnUse\" width=\"6\" height=\"6\" patternTransform=\"rotate(45)\">"
              "<rect width=\"6\" height=\"6\" fill=\""
            + std::string(StrategyColour(k))
            + "\"/><rect width=\"2\" height=\"6\" fill=\"#ffffff\" fill-opacity=\"0.7\"/></pattern>\n";
    }
    return defs.empty() ? defs : "<defs>\n" + defs + "</defs>\n";
}

std::string StrategyName(const Condition& condition, int k)
{
    return k < StrategyCount ? std::string(StrategyLetters[static_cast<std::size_t>(k)]) : condition.strategyName(k);
}

std::string StrategyTitled(const Condition& condition, int k)
{
    if (k < StrategyCount)
        return std::string(StrategyLetters[static_cast<std::size_t>(k)]) + " ("
            + std::string(StrategyNames[static_cast<std::size_t>(k)]) + ")";
    const std::string name = condition.strategyName(k);
    const std::string title = StrategyTitle(name);
    // A title equal to the name means there is none to add, so the name stands alone.
    return title == name ? name : name + " (" + title + ")";
}

std::vector<int> StrategiesOf(const Condition& condition)
{
    std::vector<int> strategies(static_cast<std::size_t>(condition.strategyCount()));
    std::iota(strategies.begin(), strategies.end(), 0);
    return strategies;
}

std::optional<Estimate> ChartFigure(const ConditionFigures& figures, ChartValue chartValue)
{
    // The strategies beyond the six are read straight from the per-strategy figures, and the
    // replicate count is tested first so that an unplayed condition gives no estimate.
    if (chartValue.kind == ChartValue::Kind::Strategy && chartValue.strategy >= StrategyCount)
        return figures.replicates == 0
            ? std::nullopt
            : std::optional<Estimate>(figures.strategies[static_cast<std::size_t>(chartValue.strategy)].share);
    return figures.of(chartValue);
}

std::optional<Estimate> ChartFigure(const Aggregate& aggregate, ChartValue chartValue)
{
    return ChartFigure(FiguresOf(aggregate), chartValue);
}

int MostNumerousOf(const ConditionFigures& figures)
{
    if (figures.replicates == 0)
        return -1;
    int most = 0;
    for (std::size_t k = 1; k < figures.strategies.size(); ++k) {
        // The strict comparison keeps the lower index when counts are equal.
        if (figures.strategies[k].mostNumerous > figures.strategies[static_cast<std::size_t>(most)].mostNumerous)
            most = static_cast<int>(k);
    }
    return most;
}

std::string ChartValueName(ChartValue chartValue, std::int32_t windowGames, const Condition& condition)
{
    // Only a strategy's name depends on the condition; the other kinds go to the shorter overload.
    if (chartValue.kind == ChartValue::Kind::Strategy)
        return "Final share of " + StrategyTitled(condition, chartValue.strategy);
    return ChartValueName(chartValue, windowGames);
}

std::string ChartValueName(ChartValue chartValue, std::int32_t windowGames)
{
    if (chartValue.kind == ChartValue::Kind::Cooperation)
        return "Share of cooperative moves over all games";
    if (chartValue.kind == ChartValue::Kind::Window)
        return windowGames > 0
            ? "Share of cooperative moves in the last " + std::to_string(windowGames) + " games"
            : "Share of cooperative moves in the final window";
    if (chartValue.kind == ChartValue::Kind::MostNumerous)
        return "Strategy most often most numerous at the end";
    const auto k = static_cast<std::size_t>(chartValue.strategy);
    if (k >= StrategyCount) // named by the conditions' overload
        return "Final share of strategy " + std::to_string(k);
    return "Final share of " + std::string(StrategyLetters[k]) + " (" + std::string(StrategyNames[k]) + ")";
}

// The text reads as minuend, then subtrahend. An empty result means there is no difference to
// name.
std::string DiffName(const std::vector<Condition>& conditions, ChartDiff diff)
{
    switch (diff) {
    case ChartDiff::Memory:
        return "global - local memory";
    case ChartDiff::Evolve:
        return "evolve on - off";
    // Takes the extremes over all conditions, so their order does not matter. The list must not be
    // empty.
    case ChartDiff::Games: {
        std::int32_t low = conditions.front().games;
        std::int32_t high = low;
        for (const Condition& c : conditions) {
            low = std::min(low, c.games);
            high = std::max(high, c.games);
        }
        return std::to_string(high) + " - " + std::to_string(low) + " games";
    }
    case ChartDiff::Noise:
    case ChartDiff::Payoffs:
    case ChartDiff::EvolveFrom: {
        // The two values, in the order DiffPartners takes them.
        std::vector<std::string> values;
        // The noise of each distinct text, kept beside it so that the two can be ordered by number
        // and not by spelling.
        std::vector<double> numbers;
        for (const Condition& c : conditions) {
            const std::string text = diff == ChartDiff::Noise ? NoiseText(c.noise)
                : diff == ChartDiff::Payoffs                  ? PayoffsText(c.payoffs)
                                                              : StrategySetText(c.evolveFrom);
            // Values count as different only if their texts differ.
            if (std::find(values.begin(), values.end(), text) == values.end()) {
                values.push_back(text);
                numbers.push_back(c.noise);
            }
        }
        // A difference needs exactly two values; with one, or three or more, there is no single
        // pair to name.
        if (values.size() != 2)
            return {};
        // Puts the lower noise second in the name: if 0.05 comes first and 0.01 after it, they are
        // swapped and 0.05 is still named first. Payoffs and strategy sets have no such order, so
        // the later one met is named first.
        if (diff == ChartDiff::Noise && numbers[0] > numbers[1])
            std::swap(values[0], values[1]);
        const std::string name = diff == ChartDiff::Noise ? "noise " : diff == ChartDiff::Payoffs ? "payoffs " : "evolve from ";
        return name + values[1] + " - " + values[0];
    }
    case ChartDiff::None:
        break;
    }
    return {};
}

} // namespace velmora::report
