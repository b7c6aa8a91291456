// SPDX-License-Identifier: MIT
#include "experiment/Simplex.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

namespace velmora::experiment {

namespace {

// The value a condition has for the setting, as a number whose order is the order of
// the difference for the settings that have one; and the condition without it.
double SettingOf(const Condition& c, ChartDiff diff)
{
    switch (diff) {
    case ChartDiff::Memory:
        // The cast follows the order of the enumerators, so the sort in DiffPartners puts the
        // lower one first.
        return static_cast<double>(c.memory);
    case ChartDiff::Evolve:
        return c.evolve ? 1 : 0;
    case ChartDiff::Games:
        return c.games;
    case ChartDiff::Noise:
        return c.noise;
    case ChartDiff::Payoffs: {
        // Four payoffs of at most 1000: exact in a double.
        double v = 0;
        // Each payoff becomes one base-1024 digit, so two matrices give the same number only if
        // all four payoffs agree. T 5, R 3, P 1, S 0 gives 5 * 1024^3 + 3 * 1024^2 + 1 * 1024 + 0
        // = 5371855872, and four such digits need 40 bits of the 53 a double holds exactly.
        for (const std::int32_t p : { c.payoffs.T(), c.payoffs.R(), c.payoffs.P(), c.payoffs.S() })
            v = v * 1024 + p;
        return v;
    }
    case ChartDiff::EvolveFrom:
        return c.evolveFrom;
    case ChartDiff::None:
        break;
    }
    return 0;
}

// Payoffs and pools have no order of their own: the value the conditions meet first
// comes first.
bool InGivenOrder(ChartDiff diff)
{
    // DiffPartners skips its sort for these two, since the numbers SettingOf makes of them serve
    // to tell values apart, not to rank them.
    return diff == ChartDiff::Payoffs || diff == ChartDiff::EvolveFrom;
}

// Works on its own copy of the condition. Which neutral value is written does not matter, only
// that both partners get the same one and so compare equal in the key of DiffPartners.
Condition WithoutSetting(Condition c, ChartDiff diff)
{
    switch (diff) {
    case ChartDiff::Memory:
        c.memory = MemoryKind::Local;
        break;
    case ChartDiff::Evolve:
        c.evolve = false;
        break;
    case ChartDiff::Games:
        c.games = 0;
        break;
    case ChartDiff::Noise:
        c.noise = 0;
        break;
    case ChartDiff::Payoffs:
        c.payoffs = DefaultPayoffs;
        break;
    case ChartDiff::EvolveFrom:
        c.evolveFrom = AllStrategies;
        break;
    case ChartDiff::None:
        break;
    }
    return c;
}

// The text follows "--chart-diff " in the refusal of DiffPartners, so each entry starts with the
// setting's name as the user types it.
const char* SettingName(ChartDiff diff)
{
    switch (diff) {
    case ChartDiff::Memory:
        return "memory: the sweep needs --memory local,global";
    case ChartDiff::Evolve:
        return "evolve: the sweep needs --evolve off,on";
    case ChartDiff::Games:
        return "games: the sweep needs two game limits, like --games 5000,20000";
    case ChartDiff::Noise:
        return "noise: the sweep needs two noise levels, like --noise 0,0.05";
    case ChartDiff::Payoffs:
        return "payoffs: the sweep needs two payoff matrices, like --payoffs '5,3,1,0;7,5,1,2'";
    case ChartDiff::EvolveFrom:
        return "evolve-from: the sweep needs two pools, like --evolve-from 'C,D,A,R,TT,TTT;C,D,TT'";
    case ChartDiff::None:
        break;
    }
    return "";
}

} // namespace

// Collects the setting's distinct values, indexes the conditions that hold the second one by
// everything else in their key, then looks up each condition that holds the first. The partner
// index therefore always points from the first value to the second.
std::optional<std::string> DiffPartners(
    const std::vector<Condition>& conditions, ChartDiff diff, std::vector<std::ptrdiff_t>& partners)
{
    std::vector<double> values;
    for (const Condition& c : conditions) {
        const double v = SettingOf(c, diff);
        if (std::find(values.begin(), values.end(), v) == values.end())
            values.push_back(v);
        // A third distinct value already settles the refusal, so the rest of the sweep need not be
        // read.
        if (values.size() > 2)
            break;
    }
    // With --noise 0.05,0 the values arrive as 0.05, 0 and are sorted to 0, 0.05, so the lower
    // level is the first whatever order was typed.
    if (!InGivenOrder(diff))
        std::sort(values.begin(), values.end());
    if (values.size() != 2)
        return std::string("--chart-diff ") + SettingName(diff);
    // Partners differ in the setting and in nothing else, knobs included.
    using Key = std::tuple<Population, std::int32_t, MemoryKind, bool, std::array<std::int32_t, 4>, double, StrategySet,
        std::int32_t>;
    const auto key = [&](const Condition& c) {
        // Blanking the compared setting is what lets the two partners produce equal keys.
        const Condition k = WithoutSetting(c, diff);
        return Key { k.population, k.games, k.memory, k.evolve, k.payoffs.ByMoves, k.noise, k.evolveFrom,
            k.evolveEvery };
    };
    std::map<Key, std::size_t> second;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (SettingOf(conditions[i], diff) == values[1])
            second.emplace(key(conditions[i]), i);
    }
    // -1 stays for the conditions with the second value and for those whose partner the sweep
    // lacks; a lacking partner is not an error.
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

// Finds the strategies whose counts vary, then requires one common total over them, then takes the
// greatest common divisor of their counts as the grid step.
std::optional<Simplex> SimplexOf(const std::vector<Condition>& conditions)
{
    if (conditions.empty())
        return std::nullopt;
    Simplex s;
    // Every strategy index: those an experiment does not name hold no agents anywhere.
    for (int k = 0; k < MaxStrategies; ++k) {
        for (const Condition& c : conditions) {
            // Comparing with the first condition is enough: a strategy that equals it everywhere
            // is fixed. The break below adds a varying strategy once, which keeps the list
            // ascending.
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
    // gcd(0, x) is x, so starting from 0 takes the first count whole. Counts 0, 40, 60 give 0, 40,
    // 20 in turn, hence a step of 20.
    std::int32_t step = 0;
    for (const Condition& c : conditions) {
        if (total(c) != s.total)
            return std::nullopt;
        for (int k : s.strategies)
            step = std::gcd(step, c.population[k]);
    }
    // The divisor is 0 only if every count is 0; the floor of 1 keeps the step usable as a
    // divisor.
    s.step = std::max(1, step);
    return s;
}

std::optional<std::string> CheckChartOptions(
    const std::vector<Condition>& conditions, ChartValue chartValue, ChartDiff diff)
{
    const bool triangles = SimplexOf(conditions).has_value();
    if (chartValue.kind == ChartValue::Kind::MostNumerous && !triangles)
        return std::string("--chart-value: 'most' needs triangle maps, a sweep over three or more strategies "
                           "sharing the agents (like --population-grid 5 --grid-letters C,D,TT)");
    if (diff == ChartDiff::None)
        return std::nullopt;
    if (!triangles)
        return std::string("--chart-diff: needs triangle maps, a sweep over three or more strategies sharing "
                           "the agents (like --population-grid 5 --grid-letters C,D,TT)");
    if (chartValue.kind == ChartValue::Kind::MostNumerous)
        return std::string(
            "--chart-diff: 'most' has no difference; allowed with --chart-value coop, window or a "
            "strategy letter");
    // Only the refusal matters here; the partner indexes are thrown away.
    std::vector<std::ptrdiff_t> partners;
    return DiffPartners(conditions, diff, partners);
}

std::optional<std::string> ResolveChartStrategy(
    const std::vector<Condition>& conditions, const std::string& name, ChartValue& value)
{
    // ReadChartOptions leaves the name empty when the chart value is no strategy beyond the
    // built-in letters, and then the value it read stands.
    if (name.empty())
        return std::nullopt;
    // A name that is not empty needs at least one condition. The first speaks for all, since the
    // conditions share one roster and its indexes.
    const Condition& first = conditions.front();
    // The search starts after the built-in strategies, because those are read by letter and never
    // arrive here as a name.
    for (int k = StrategyCount; k < first.strategyCount(); ++k) {
        if (first.strategyName(k) == name) {
            value = ChartValue::Share(k);
            return std::nullopt;
        }
    }
    return "--chart-value: " + Quoted(name) + " is not a strategy of the experiment";
}

std::optional<std::string> CheckAtlas(const std::vector<Condition>& conditions)
{
    if (!SimplexOf(conditions))
        return std::string("--html: the atlas needs a sweep over three or more strategies sharing the agents "
                           "(like --population-grid 5 --grid-letters C,D,TT)");
    return std::nullopt;
}

} // namespace velmora::experiment
