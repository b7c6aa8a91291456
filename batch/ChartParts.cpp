/*
 * Turns aggregated results into the colours, labels, estimates and grid facts that charts draw
 * from. Both colour ramps share one interpolation between five stops; a chart value is read from
 * an Aggregate as an Estimate, and two estimates combine into a difference with a 95% interval.
 * CheckChartOptions is the gate for option combinations: it asks SimplexOf whether the sweep forms
 * a triangle grid and DiffPartners whether a setting takes exactly two values. The two checks that
 * refuse return the message itself, so an empty optional means success there, while for SimplexOf
 * and ChartEstimate it means there is no result.
 */
#include "batch/ChartParts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>

namespace velmora::batch {

// Works byte by byte, so multi-byte UTF-8 passes through unchanged. The apostrophe is kept as it
// is, which suits element text and attributes in double quotes. Pass raw text only: text escaped
// before has its ampersands escaped again.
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

// Only the low eight bits of each channel count, so 256 comes out as 00; callers keep channels
// within 0 to 255.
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

// Red sits in the lowest byte, so 0x000000FF gives #ff0000. Bits above the low 24 are dropped.
std::string HtmlColour(TColor c)
{
    return Hex(c & 0xFFu, (c >> 8) & 0xFFu, (c >> 16) & 0xFFu);
}

namespace {

using Stops = std::array<std::array<double, 3>, 5>;

// Places v on a scale of 0 to 4 and blends the stops on either side: 0.3 becomes 1.2, which is
// stop 1 with a weight of 0.2 toward stop 2.
std::string Interpolated(const Stops& stops, double v)
{
    v = std::clamp(v, 0.0, 1.0) * (stops.size() - 1);
    // At v = 1 the scaled value is 4, the last stop, which has no right neighbour. The cap at 3
    // keeps i + 1 in range, and t is then 1, which gives the last stop exactly.
    const auto i = std::min<std::size_t>(static_cast<std::size_t>(v), stops.size() - 2);
    const double t = v - static_cast<double>(i);
    std::array<unsigned, 3> c {};
    // The added 0.5 makes the truncating cast round to nearest: on the first ramp at 0.3, red is
    // 59 - 26 * 0.2 = 53.8, so 54.
    for (std::size_t j = 0; j < 3; ++j)
        c[j] = static_cast<unsigned>(stops[i][j] + (stops[i + 1][j] - stops[i][j]) * t + 0.5);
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
    // Shifts -1..1 onto 0..1, so that 0 lands exactly on the middle stop and equal distances to
    // either side get matching strength.
    return Interpolated(stops, (v + 1) / 2);
}

std::string ChartValueName(int chartValue, std::int32_t windowGames)
{
    if (chartValue == ChartCooperation)
        return "Share of cooperative moves over all games";
    if (chartValue == ChartWindow)
        return windowGames > 0
            ? "Share of cooperative moves in the last " + std::to_string(windowGames) + " games"
            : "Share of cooperative moves in the final window";
    if (chartValue == ChartMostNumerous)
        return "Strategy most often most numerous at the end";
    // The three special values must be handled before this point, since what remains is used as an
    // index into the strategy tables.
    return "Final share of " + std::string(StrategyLetters[chartValue]) + " ("
        + std::string(StrategyNames[chartValue]) + ")";
}

// Each branch passes the count that belongs to its own summary, because the standard error depends
// on how many values the spread came from.
std::optional<Estimate> ChartEstimate(const Aggregate& a, int chartValue)
{
    if (a.replicates() == 0 || chartValue == ChartMostNumerous)
        return std::nullopt;
    if (chartValue == ChartCooperation) {
        const ShareSummary s = CooperativeShare(a);
        return EstimateOf(s.mean, s.sd, a.shareCount());
    }
    if (chartValue == ChartWindow) {
        const ShareSummary s = WindowShare(a);
        return EstimateOf(s.mean, s.sd, a.windowShare().count);
    }
    const StrategySummary s = Summarize(a)[chartValue];
    return EstimateOf(s.meanShare, s.sdShare, a.replicates());
}

int MostNumerous(const Aggregate& a)
{
    if (a.replicates() == 0)
        return -1;
    const auto& most = a.mostNumerous();
    // max_element returns the first of equal maxima, so counts that begin 3, 7, 7 with nothing
    // higher give strategy 1.
    return static_cast<int>(std::max_element(most.begin(), most.end()) - most.begin());
}

// The variances of the two means add up: standard errors 0.03 and 0.04 give 0.05 for the
// difference. Known estimates need counts of at least 2, since the degrees of freedom divide by
// each count minus one.
Difference DifferenceOf(const Estimate& a, std::int64_t na, const Estimate& b, std::int64_t nb)
{
    Difference d;
    d.value = b.mean - a.mean;
    d.low = d.high = d.value;
    if (!a.known || !b.known)
        return d; // no interval: it cannot be told from noise
    const double va = a.se * a.se;
    const double vb = b.se * b.se;
    const double se = std::sqrt(va + vb);
    // With no spread on either side the formula below would be 0 / 0. The interval is a single
    // point, so only a difference of exactly 0 counts as noise.
    if (se == 0) {
        d.noise = d.value == 0;
        return d;
    }
    // Welch-Satterthwaite degrees of freedom, rounded down: the interval errs wide.
    const double df = (va + vb) * (va + vb)
        / (va * va / static_cast<double>(na - 1) + vb * vb / static_cast<double>(nb - 1));
    // Standard errors 0.03 and 0.04 with 10 replicates each give 16.7 degrees of freedom, cut to
    // 16. The floor of 1 covers a result that rounding pushes just under 1.
    const double half = StudentT975(std::max<std::int64_t>(1, static_cast<std::int64_t>(df))) * se;
    d.low = d.value - half;
    d.high = d.value + half;
    d.noise = d.low <= 0 && d.high >= 0;
    return d;
}

namespace {

// The value a condition has for the setting, and the condition without it.
int SettingOf(const Condition& c, ChartDiff diff)
{
    switch (diff) {
    case ChartDiff::Memory:
        return c.globalMemory ? 1 : 0;
    case ChartDiff::Evolve:
        return c.evolve ? 1 : 0;
    case ChartDiff::Games:
        return c.games;
    case ChartDiff::None:
        break;
    }
    return 0;
}

// Sets the setting to one fixed value on a copy, so two conditions that differ only in it compare
// equal.
Condition WithoutSetting(Condition c, ChartDiff diff)
{
    switch (diff) {
    case ChartDiff::Memory:
        c.globalMemory = false;
        break;
    case ChartDiff::Evolve:
        c.evolve = false;
        break;
    case ChartDiff::Games:
        c.games = 0;
        break;
    case ChartDiff::None:
        break;
    }
    return c;
}

// Holds the rest of the refusal as well as the name; DiffPartners puts the option in front.
const char* SettingName(ChartDiff diff)
{
    switch (diff) {
    case ChartDiff::Memory:
        return "memory: the sweep needs --memory local,global";
    case ChartDiff::Evolve:
        return "evolve: the sweep needs --evolve off,on";
    case ChartDiff::Games:
        return "games: the sweep needs two game limits, like --games 5000,20000";
    case ChartDiff::None:
        break;
    }
    return "";
}

} // namespace

std::optional<std::string> DiffPartners(
    const std::vector<Condition>& conditions, ChartDiff diff, std::vector<std::ptrdiff_t>& partners)
{
    std::vector<int> values;
    for (const Condition& c : conditions)
        values.push_back(SettingOf(c, diff));
    // Sorting decides the direction of the difference: values[0] is local, off or the shorter
    // limit, and values[1], from which it is subtracted, is global, on or the longer one.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.size() != 2)
        return std::string("--chart-diff ") + SettingName(diff);
    using Key = std::tuple<Population, std::int32_t, bool, bool>;
    const auto key = [&](const Condition& c) {
        const Condition k = WithoutSetting(c, diff);
        return Key { k.population, k.games, k.globalMemory, k.evolve };
    };
    // Indexes the conditions with the higher value by everything else in the key. emplace keeps
    // the first index when a condition is repeated.
    std::map<Key, std::size_t> second;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (SettingOf(conditions[i], diff) == values[1])
            second.emplace(key(conditions[i]), i);
    }
    // Conditions with the higher value keep -1, as do those without a partner. A local condition
    // at index 0 and its global twin at index 1 give 1, -1.
    partners.assign(conditions.size(), -1);
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (SettingOf(conditions[i], diff) != values[0])
            continue;
        const auto it = second.find(key(conditions[i]));
        if (it != second.end())
            partners[i] = static_cast<std::ptrdiff_t>(it->second);
    }
    return std::nullopt;
}

// The order of the names matches DiffPartners, higher value minus lower. For Games the list must
// not be empty, as its first element is read.
std::string DiffName(const std::vector<Condition>& conditions, ChartDiff diff)
{
    switch (diff) {
    case ChartDiff::Memory:
        return "global - local memory";
    case ChartDiff::Evolve:
        return "evolve on - off";
    case ChartDiff::Games: {
        std::int32_t low = conditions.front().games;
        std::int32_t high = low;
        for (const Condition& c : conditions) {
            low = std::min(low, c.games);
            high = std::max(high, c.games);
        }
        return std::to_string(high) + " - " + std::to_string(low) + " games";
    }
    case ChartDiff::None:
        break;
    }
    return {};
}

std::optional<Simplex> SimplexOf(const std::vector<Condition>& conditions)
{
    if (conditions.empty())
        return std::nullopt;
    Simplex s;
    // With the strategy loop outside, the codes come out ascending, and the break adds each one
    // once however many conditions differ.
    for (int k = 0; k < StrategyCount; ++k) {
        for (const Condition& c : conditions) {
            if (c.population[k] != conditions.front().population[k]) {
                s.strategies.push_back(k);
                break;
            }
        }
    }
    if (s.strategies.size() < 3)
        return std::nullopt;
    const auto total = [&](const Condition& c) {
        std::int32_t sum = 0;
        for (int k : s.strategies)
            sum += c.population[k];
        return sum;
    };
    s.total = total(conditions.front());
    // Starting from 0 works because gcd(0, n) is n; counts of 0, 5, 10 and 25 give a step of 5.
    std::int32_t step = 0;
    for (const Condition& c : conditions) {
        if (total(c) != s.total)
            return std::nullopt;
        for (int k : s.strategies)
            step = std::gcd(step, c.population[k]);
    }
    s.step = std::max(1, step);
    return s;
}

std::optional<std::string> CheckChartOptions(
    const std::vector<Condition>& conditions, int chartValue, ChartDiff diff)
{
    const bool triangles = SimplexOf(conditions).has_value();
    // Comes before the early return for None, because 'most' needs a triangle map with or without
    // a difference.
    if (chartValue == ChartMostNumerous && !triangles)
        return std::string("--chart-value: 'most' needs triangle maps, a sweep over three or more strategies "
                           "sharing the agents (like --population-grid 5 --grid-letters C,D,TT)");
    if (diff == ChartDiff::None)
        return std::nullopt;
    if (!triangles)
        return std::string("--chart-diff: needs triangle maps, a sweep over three or more strategies sharing "
                           "the agents (like --population-grid 5 --grid-letters C,D,TT)");
    if (chartValue == ChartMostNumerous)
        return std::string(
            "--chart-diff: 'most' has no difference; allowed with --chart-value coop, window or a "
            "strategy letter");
    // The partners are discarded; only a possible refusal matters here.
    std::vector<std::ptrdiff_t> partners;
    return DiffPartners(conditions, diff, partners);
}

} // namespace velmora::batch
