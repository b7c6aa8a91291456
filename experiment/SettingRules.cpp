// SPDX-License-Identifier: MIT
#include "experiment/SettingRules.h"

#include <algorithm>

#include "experiment/Simplex.h"
#include "experiment/Statistics.h"

namespace velmora::experiment {

namespace {

std::string Range(long long low, long long high)
{
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// The task split: both halves given, not with a replicate index, the index below the
// count and the count no larger than the units it shares out.
std::optional<std::string> CheckTasks(const Settings& s, std::size_t conditionCount)
{
    // Past this test the two flags are equal, so the next one can look at the count alone.
    if (s.taskIndexGiven != s.taskCountGiven)
        return std::string(s.taskIndexGiven ? "--task-index" : "--task-count") + ": needs "
            + (s.taskIndexGiven ? "--task-count" : "--task-index") + " too";
    if (!s.taskCountGiven)
        return std::nullopt;
    if (s.replicateIndex)
        return std::string("--task-index: cannot be combined with --replicate-index");
    if (s.taskIndex >= s.taskCount)
        return "--task-index: " + std::to_string(s.taskIndex) + " is not allowed; allowed: "
            + Range(0, s.taskCount - 1) + " (--task-count " + std::to_string(s.taskCount) + ")";
    // Multiplied in 64 bits, since the replicates alone can fill 32. With 3 conditions and 10
    // replicates there are 30 units: a count of 30 passes, 31 is refused with the range 1 to 30.
    const std::int64_t units = static_cast<std::int64_t>(conditionCount) * s.replicates;
    if (s.taskCount > units)
        return "--task-count: " + std::to_string(s.taskCount) + " is more than the " + std::to_string(units)
            + " units (conditions times replicates); allowed: " + Range(1, units);
    return std::nullopt;
}

} // namespace

std::optional<std::string> CheckChartValueGiven(const Settings& s, const std::vector<Condition>& conditions)
{
    if (s.chartValueGiven && conditions.size() == 1)
        return std::string(
            "--chart-value: a chart of one condition shows every strategy's share over the games; "
            "--chart-value chooses what the chart of a sweep (several conditions) shows");
    return std::nullopt;
}

// The rules in the order the program has always reported them: the first that fails wins.
std::optional<std::string> CheckSettings(const Settings& s, const std::vector<Condition>& conditions)
{
    // Every list refuses to be empty as it is read, so none of the front ends gets here
    // without a condition; a reader of a new list that lets one through must not give
    // the writers an experiment of nothing.
    if (conditions.empty())
        return std::string("--population: the settings give no conditions to play; allowed: at least one "
                           "population, and a value in each list");
    if (auto error = CheckChartValueGiven(s, conditions))
        return error;
    // Scores are 32-bit: under large payoffs, long runs could overflow them.
    for (const TPayoffs& payoffs : s.payoffs) {
        for (const std::int32_t games : s.games) {
            if (games > MaxGamesFor(payoffs))
                return "--games: " + std::to_string(games) + " is not allowed under --payoffs "
                    + PayoffsText(payoffs) + ", whose scores could pass 32 bits; allowed: "
                    + Range(1, MaxGamesFor(payoffs));
        }
    }
    // Linear fitness is a fitness only while 1 - w + w pi stays at or above 1 - w >= 0
    // and w pi at most 1, for every payoff per game pi the game can pay.
    for (const Condition& c : conditions) {
        if (c.dynamics != Dynamics::Moran || c.fitness != Fitness::Linear)
            continue;
        const std::int32_t most = std::max({ c.payoffs.T(), c.payoffs.R(), c.payoffs.P(), c.payoffs.S() });
        if (c.selection > 1 || c.selection * most > 1)
            return "--selection: " + NoiseText(c.selection) + " is not allowed under --fitness linear with --payoffs "
                + PayoffsText(c.payoffs) + "; allowed: w at most 1 and w times the largest payoff ("
                + std::to_string(most) + ") at most 1, or --fitness exp";
    }
    if (s.untilFixation) {
        for (double mu : s.mutations) {
            if (mu > 0 && std::any_of(s.dynamics.begin(), s.dynamics.end(), [](Dynamics d) { return d != Dynamics::Evolve; }))
                return "--until: fixation is not allowed with --mutation " + NoiseText(mu)
                    + ", under which no strategy stays fixed; allowed: --mutation 0";
        }
    }
    if (s.window > 0) {
        if (auto allowed = CheckWindow(s.window, s.every, s.games))
            return "--window: " + Quoted(std::to_string(s.window)) + " is not allowed; allowed: " + *allowed;
    }
    if (s.chartValue.kind == ChartValue::Kind::MostNumerous || s.chartDiff != ChartDiff::None) {
        if (auto error = CheckChartOptions(conditions, s.chartValue, s.chartDiff))
            return error;
    }
    if (s.atlas) {
        if (auto error = CheckAtlas(conditions))
            return error;
    }
    if (s.replicateIndex && s.replicatesGiven && *s.replicateIndex >= s.replicates)
        return "--replicate-index: " + std::to_string(*s.replicateIndex) + " is not allowed; allowed: "
            + Range(0, s.replicates - 1) + " (--replicates " + std::to_string(s.replicates) + ")";
    return CheckTasks(s, conditions.size());
}

} // namespace velmora::experiment
