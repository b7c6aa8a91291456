// SPDX-License-Identifier: MIT
#include "tests/experiment/Differential.h"

#include "experiment/CsvFormat.h"
#include "experiment/Replicate.h"
#include "experiment/ResearchEngine.h"
#include "experiment/ResearchReplicate.h"
#include "experiment/Scheduler.h"
#include "experiment/SettingRules.h"
#include "experiment/SettingTexts.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <string_view>
#include <vector>

namespace velmora::experiment::differential {

namespace {

// splitmix64: a trial's draws depend on its seed alone, whatever the standard library.
class Draws
{
public:
    // Any seed will do, 0 included, because next() adds a constant to the state before mixing it.
    // Two objects made from the same seed give the same values in the same order, so a trial can
    // be drawn again from its seed alone.
    explicit Draws(std::uint64_t seed)
        : m_state(seed)
    { }
    std::uint64_t next()
    {
        // The state itself only moves on by the constant; the shifts and multiplications work on
        // the copy z. The arithmetic is unsigned, so overflow simply wraps.
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high]; the bias of the modulo is immaterial here.
    std::int64_t in(std::int64_t low, std::int64_t high)
    {
        // Needs low <= high. The span is inclusive: in(0, 99) takes next() modulo 100, and in(3,
        // 3) takes modulo 1 and returns 3. A range one short of empty, such as in(0, -1), would
        // divide by zero. One value is used up even when only one result is possible.
        return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
    }
    // chance(30) holds for the draws 0 to 29 of 0 to 99. It takes one value whatever the
    // percentage, so changing a percentage does not by itself shift the draws that follow; adding
    // or removing a call does.
    bool chance(int percent) { return in(0, 99) < percent; }
    template <typename T> const T& pick(const std::vector<T>& from)
    {
        // The list must not be empty, as in() would then get the range 0 to -1. The result refers
        // into the list, so it must not outlive it.
        return from[static_cast<std::size_t>(in(0, static_cast<std::int64_t>(from.size()) - 1))];
    }

private:
    std::uint64_t m_state;
};

// A population of 25 agents: all of one strategy, of two, or spread over several,
// often with Random agents (whose draws make the engine redraw and refill at other
// places than the others).
Population DrawPopulation(Draws& d)
{
    Population p {};
    // Of the ten kinds, 0 and 1 give a single strategy, 2 to 4 give two, and 5 to 9 give three or
    // more.
    const int kind = static_cast<int>(d.in(0, 9));
    if (kind < 2) {
        p[static_cast<std::size_t>(d.in(0, StrategyCount - 1))] = AgentCount;
        return p;
    }
    std::vector<int> codes(StrategyCount);
    std::iota(codes.begin(), codes.end(), 0);
    const int strategies = kind < 5 ? 2 : static_cast<int>(d.in(3, StrategyCount));
    // A shuffle stopped early: step i swaps a code from the places i and later into place i. After
    // the loop the first `strategies` places hold distinct codes, and the two loops below read
    // only those.
    for (int i = 0; i < strategies; ++i)
        std::swap(codes[static_cast<std::size_t>(i)], codes[static_cast<std::size_t>(d.in(i, StrategyCount - 1))]);
    // Each chosen strategy at least one agent, the rest spread at random.
    for (int i = 0; i < strategies; ++i)
        ++p[static_cast<std::size_t>(codes[static_cast<std::size_t>(i)])];
    // One agent per chosen strategy is already placed, so handing out AgentCount - strategies more
    // makes the counts add up to exactly AgentCount. With 4 strategies among 25 agents, 21 are
    // left to spread.
    for (int left = AgentCount - strategies; left > 0; --left)
        ++p[static_cast<std::size_t>(codes[static_cast<std::size_t>(d.in(0, strategies - 1))])];
    return p;
}

TPayoffs DrawPayoffs(Draws& d)
{
    // Draws 4 and 5 both fall to the default, so a third of the calls return the default payoffs.
    switch (d.in(0, 5)) {
    case 0:
        return TPayoffs::Of(7, 5, 1, 2); // snowdrift; every payoff fits the outcome entries
    case 1:
        return TPayoffs::Of(6, 8, 3, 0); // stag hunt; 8 does not fit them
    case 2:
        return TPayoffs::Of(static_cast<std::int32_t>(d.in(0, 7)), static_cast<std::int32_t>(d.in(0, 7)),
            static_cast<std::int32_t>(d.in(0, 7)), static_cast<std::int32_t>(d.in(0, 7)));
    case 3:
        return TPayoffs::Of(MaxPayoff, static_cast<std::int32_t>(d.in(0, MaxPayoff)),
            static_cast<std::int32_t>(d.in(0, 20)), 0);
    default:
        return DefaultPayoffs;
    }
}

double DrawNoise(Draws& d)
{
    // 0 is not among the levels. Callers that want play without noise add it to their lists
    // themselves.
    static const std::vector<double> levels = { 0.000001, 0.0001, 0.001, 0.01, 0.05, 0.2, 0.45, 0.5 };
    return d.pick(levels);
}

// A sampling interval: often 1 or a few games, so that batches are short and start
// near the end of a block of values, where the engine redraws and refills.
std::int32_t DrawEvery(Draws& d, std::int32_t games)
{
    // `games` is the longest game limit of the trial. Case 3 samples once over that whole length,
    // and the fixed 4096 may well be longer than a game. No case returns less than 1.
    switch (d.in(0, 5)) {
    case 0:
        return 1;
    case 1:
        return static_cast<std::int32_t>(d.in(2, 9));
    case 2:
        return static_cast<std::int32_t>(d.in(10, 300));
    case 3:
        return std::max<std::int32_t>(1, games);
    case 4:
        return 4096;
    default:
        return 100;
    }
}

template <typename T> void AddUnique(std::vector<T>& list, const T& value)
{
    // Keeps the order of first appearance and drops a repeat without a sign, so a loop that draws
    // two values may leave a list of one. Values are compared as they are: texts by their
    // spelling, not by the number they stand for.
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

std::int64_t UnitCount(const Settings& s, std::size_t conditions)
{
    // A fixed replicate index means one unit per condition, and the task split is then not looked
    // at.
    if (s.replicateIndex)
        return static_cast<std::int64_t>(conditions);
    const std::int64_t all = static_cast<std::int64_t>(conditions) * s.replicates;
    // Counts the numbers taskIndex, taskIndex + taskCount, and so on below `all`, by a division
    // rounded up. With 10 units in 4 tasks, task 1 gets (10 - 1 + 3) / 4 = 3, the units 1, 5 and
    // 9, while task 3 gets (10 - 3 + 3) / 4 = 2, the units 3 and 7. The sum is made apart from
    // PlanUnits so that Check can hold the plan to it.
    return s.taskCount > 0 ? (all - s.taskIndex + s.taskCount - 1) / s.taskCount : all;
}

std::int64_t GamesOf(const Settings& s, const std::vector<Condition>& conditions)
{
    std::int64_t perReplicate = 0;
    for (const Condition& c : conditions)
        perReplicate += c.games;
    const std::int64_t all = s.replicateIndex ? perReplicate : perReplicate * s.replicates;
    // An even share, rounded down. Conditions may differ in length, so a task's real number of
    // games can be above or below it; the figure serves only to hold a drawn trial to its budget.
    return s.taskCount > 0 ? all / s.taskCount : all;
}

// The name of column `k` of a row of `experiment`.
std::string ColumnName(const Experiment& experiment, std::size_t k)
{
    // The header depends on the experiment's knobs and on whether a window is recorded, so the
    // name is looked up in the header of this experiment. `k` counts from 0: the loop steps past k
    // commas and leaves `at` on the first letter of the name. A column beyond the header is named
    // by its number, counted from 1.
    const std::string header = CsvHeader(experiment.knobs, experiment.recordedWindow > 0);
    std::size_t at = 0;
    for (std::size_t i = 0; i < k && at != std::string::npos; ++i) {
        at = header.find(',', at);
        if (at != std::string::npos)
            ++at;
    }
    if (at == std::string::npos)
        return "column " + std::to_string(k + 1);
    return header.substr(at, header.find_first_of(",\n", at) - at);
}

// A row's fields; quoted fields keep their quotes.
std::vector<std::string_view> Fields(std::string_view row)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    bool quoted = false;
    // The loop runs one step past the last character, so that the end of the row closes the last
    // field as a comma would. An empty row therefore gives one empty field, not none. The fields
    // are views into the row and are valid only as long as its text is.
    for (std::size_t i = 0; i <= row.size(); ++i) {
        if (i < row.size() && row[i] == '"')
            quoted = !quoted;
        if (i == row.size() || (row[i] == ',' && !quoted)) {
            fields.push_back(row.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

std::string_view LineAt(std::string_view text, std::size_t& at)
{
    // Moves `at` past the newline, or to the end of the text when the last line has none. Called
    // at the end of the text it returns an empty line and leaves `at` there, which Compare relies
    // on when one side has fewer rows.
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    return line;
}

// The first difference between a unit's rows from the run and the model's, naming the
// sample and the column.
std::optional<std::string> Compare(
    const Experiment& experiment, const Unit& unit, std::string_view played, std::string_view model)
{
    std::size_t p = 0;
    std::size_t m = 0;
    // Goes on until both texts are used up. If the run wrote 3 rows and the model 4, the fourth
    // turn compares an empty line with the model's row and reports it, so a missing or surplus row
    // counts as a difference.
    for (std::int64_t row = 0; p < played.size() || m < model.size(); ++row) {
        const std::string_view a = LineAt(played, p);
        const std::string_view b = LineAt(model, m);
        if (a == b)
            continue;
        std::ostringstream out;
        out << UnitName(unit) << " (" << ConditionText(experiment.conditions[static_cast<std::size_t>(unit.condition)])
            << ", seed " << ReplicateSeed(experiment.seed,
                   ConditionText(experiment.conditions[static_cast<std::size_t>(unit.condition)]), unit.replicate)
            << "), row " << row << ": ";
        const std::vector<std::string_view> fa = Fields(a);
        const std::vector<std::string_view> fb = Fields(b);
        for (std::size_t k = 0; k < std::max(fa.size(), fb.size()); ++k) {
            // The longer row sets the number of columns compared, and a field that the shorter one
            // lacks shows as (none).
            const std::string_view x = k < fa.size() ? fa[k] : "(none)";
            const std::string_view y = k < fb.size() ? fb[k] : "(none)";
            if (x != y) {
                out << ColumnName(experiment, k) << " is " << x << " where the model has " << y;
                return out.str();
            }
        }
        out << "the rows differ";
        return out.str();
    }
    return std::nullopt;
}

// --- Research trials ------------------------------------------------------------------

// A chance as a memory-one strategy's name spells it: 0, 1 or a decimal between.
std::string DrawChance(Draws& d)
{
    switch (d.in(0, 3)) {
    case 0:
        return "0";
    case 1:
        return "1";
    default:
        // The number is put after the point without leading zeros: 5 gives 0.5, 50 gives 0.50 and
        // 125 gives 0.125. The smallest decimal drawn is thus 0.1, and one chance can be spelled
        // in several ways.
        return "0." + std::to_string(d.in(1, 999));
    }
}

std::string Joined(const std::vector<std::string>& items, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i > 0 ? separator : "") + items[i];
    return text;
}

// What a research trial draws, before it becomes options.
struct ResearchDraw
{
    // The values are kept as the texts and numbers of the options, so that the draw can be
    // shortened to fit the budget and turned into options again. A taskCount of 0 means no split,
    // and an empty `pools` means the option is left out.
    std::int32_t agents = 25;
    std::vector<std::string> names; // the strategies the populations name
    std::vector<std::string> populations;
    std::vector<std::string> memories;
    std::vector<std::string> evolves;
    std::vector<std::int32_t> games;
    std::vector<std::string> payoffs;
    std::vector<std::string> noises;
    std::vector<std::string> pools;
    std::vector<std::int32_t> evolveEverys;
    std::vector<std::string> dynamics;
    std::vector<std::string> selections;
    std::vector<std::string> fitnesses;
    std::vector<std::string> mutations;
    bool untilFixation = false;
    std::uint32_t seed = 1;
    std::int32_t replicates = 1;
    std::int32_t every = 100;
    std::int32_t threads = 1;
    std::optional<std::int32_t> replicateIndex;
    std::int32_t taskIndex = 0;
    std::int32_t taskCount = 0;

    std::vector<std::pair<std::string, std::string>> options() const
    {
        const auto numbers = [](const std::vector<std::int32_t>& values) {
            std::vector<std::string> texts;
            for (const std::int32_t v : values)
                texts.push_back(std::to_string(v));
            return Joined(texts, ",");
        };
        std::vector<std::pair<std::string, std::string>> o;
        // The option is left out at the window's own size, so such a trial runs on the program's
        // default number of agents.
        if (agents != AgentCount)
            o.emplace_back("--agents", std::to_string(agents));
        o.emplace_back("--population", Joined(populations, ";"));
        o.emplace_back("--memory", Joined(memories, ","));
        o.emplace_back("--evolve", Joined(evolves, ","));
        o.emplace_back("--games", numbers(games));
        o.emplace_back("--payoffs", Joined(payoffs, ";"));
        o.emplace_back("--noise", Joined(noises, ","));
        if (!pools.empty())
            o.emplace_back("--evolve-from", Joined(pools, ";"));
        o.emplace_back("--evolve-every", numbers(evolveEverys));
        o.emplace_back("--dynamics", Joined(dynamics, ","));
        o.emplace_back("--selection", Joined(selections, ","));
        o.emplace_back("--fitness", Joined(fitnesses, ","));
        o.emplace_back("--mutation", Joined(mutations, ","));
        if (untilFixation)
            o.emplace_back("--until", "fixation");
        o.emplace_back("--seed", std::to_string(seed));
        o.emplace_back("--replicates", std::to_string(replicates));
        if (replicateIndex)
            o.emplace_back("--replicate-index", std::to_string(*replicateIndex));
        if (taskCount > 0) {
            o.emplace_back("--task-index", std::to_string(taskIndex));
            o.emplace_back("--task-count", std::to_string(taskCount));
        }
        o.emplace_back("--threads", std::to_string(threads));
        o.emplace_back("--every", std::to_string(every));
        return o;
    }
};

// The settings of `options` as velmora-batch reads them, or the refusal.
std::optional<std::string> SettingsOf(
    const std::vector<std::pair<std::string, std::string>>& options, Settings& s)
{
    OptionTexts given;
    for (const auto& [name, value] : options)
        given[name].push_back(value);
    // Starts from default settings on each call, so nothing read from an earlier, longer form of
    // the trial stays behind.
    s = Settings {};
    return ReadSettings(given, s);
}

// A research experiment: a population size (the smallest, the window's, the largest
// and any), up to five strategies among the six, the named ones and memory-one ones,
// one or two populations of them, the three memories, the dynamics with their
// selection (at linear fitness within what it allows), fitness and mutation, now and
// then until fixation, and the window trial's other knobs.
Trial DrawResearchTrial(Draws& d, std::int64_t gameBudget)
{
    Trial trial;
    trial.wide = d.chance(70);
    ResearchDraw r;
    static const std::vector<std::int32_t> sizes = { 2, 3, 5, 10, 25, 25, 64, 100, 1000 };
    r.agents = d.chance(25) ? static_cast<std::int32_t>(d.in(MinAgents, MaxAgents)) : d.pick(sizes);
    static const std::vector<std::string> known
        = { "C", "D", "A", "R", "TT", "TTT", "WSLS", "GTFT", "STFT", "GRIM" };
    const auto wanted = static_cast<std::size_t>(d.in(1, 5));
    // Repeats are dropped, so the loop counts the names gathered, not the draws made. It ends
    // because at most 5 are wanted and `known` alone holds 10.
    while (r.names.size() < wanted) {
        const std::string name = d.chance(30) ? "M(" + DrawChance(d) + ";" + DrawChance(d) + ","
                + DrawChance(d) + "," + DrawChance(d) + "," + DrawChance(d) + ")"
                                              : d.pick(known);
        AddUnique(r.names, name);
    }
    for (std::int64_t k = d.in(1, 2); k > 0; --k) {
        // Random cuts of 0 .. agents among the names.
        std::vector<std::int64_t> cuts { 0, r.agents };
        // With n names there are n + 1 cuts, the two ends included, and each name gets the
        // distance between two neighbouring cuts once they are sorted. For 10 agents and three
        // names, the cuts 7 and 3 sort to 0, 3, 7, 10 and give 3, 4 and 3 agents. The counts
        // always add up to the population size, and a name may get 0.
        for (std::size_t i = 1; i < r.names.size(); ++i)
            cuts.push_back(d.in(0, r.agents));
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::string> counts;
        for (std::size_t i = 0; i < r.names.size(); ++i)
            counts.push_back(r.names[i] + "=" + std::to_string(cuts[i + 1] - cuts[i]));
        AddUnique(r.populations, Joined(counts, ","));
    }
    static const std::vector<std::string> memories = { "local", "global", "pair" };
    r.memories = { d.pick(memories) };
    if (d.chance(30))
        AddUnique(r.memories, d.pick(memories));
    r.evolves = d.chance(80) ? std::vector<std::string> { "on" } : std::vector<std::string> { "off", "on" };
    for (std::int64_t k = d.chance(30) ? 2 : 1; k > 0; --k) {
        const int length = static_cast<int>(d.in(0, 99));
        AddUnique(r.games, static_cast<std::int32_t>(length < 20 ? d.in(1, 130) : d.in(100, 8200)));
    }
    std::vector<TPayoffs> payoffs = { d.chance(50) ? DefaultPayoffs : DrawPayoffs(d) };
    if (d.chance(30))
        AddUnique(payoffs, DrawPayoffs(d));
    // The largest payoff over all the payoff sets of the trial, since each selection strength is
    // played with each set. It starts at 1 so that the divisions by it below hold even when every
    // drawn payoff is 0.
    std::int32_t most = 1;
    for (const TPayoffs& p : payoffs) {
        r.payoffs.push_back(PayoffsText(p));
        most = std::max({ most, p.T(), p.R(), p.P(), p.S() });
    }
    r.noises = { d.chance(60) ? "0" : NoiseText(DrawNoise(d)) };
    if (d.chance(20))
        AddUnique(r.noises, NoiseText(DrawNoise(d)));
    if (d.chance(40)) {
        // A pool of some of the names, now and then with one no agent holds.
        std::vector<std::string> pool;
        for (const std::string& name : r.names) {
            if (d.chance(50))
                pool.push_back(name);
        }
        // Ensures that the pool is never empty when the option is given. The added name may be one
        // already in the pool, and AddUnique then leaves it as it was.
        if (pool.empty() || d.chance(30))
            AddUnique(pool, d.pick(known));
        r.pools = { Joined(pool, ",") };
    }
    static const std::vector<std::int32_t> intervals = { 1, 2, 7, 13, 50, 100, 250 };
    r.evolveEverys = { d.pick(intervals) };
    if (d.chance(30))
        AddUnique(r.evolveEverys, d.pick(intervals));
    // The model's Moran step looks at every agent: keep its steps few among many agents.
    if (r.agents >= 100) {
        for (std::int32_t& k : r.evolveEverys)
            k = std::max<std::int32_t>(k, 50);
    }
    static const std::vector<std::string> dynamics = { "evolve", "moran", "imitation" };
    r.dynamics = { d.chance(20) ? "evolve" : d.pick(dynamics) };
    if (d.chance(30))
        AddUnique(r.dynamics, d.pick(dynamics));
    r.fitnesses = { d.chance(50) ? "linear" : "exp" };
    if (d.chance(20))
        AddUnique(r.fitnesses, std::string(r.fitnesses.front() == "linear" ? "exp" : "linear"));
    // w at 0, at linear fitness's edge (1 / the largest payoff) or below it; under exp
    // fitness alone also strong selection.
    const bool linear = std::find(r.fitnesses.begin(), r.fitnesses.end(), "linear") != r.fitnesses.end();
    for (std::int64_t k = d.chance(30) ? 2 : 1; k > 0; --k) {
        // Kind 0 leaves w at 0, kind 1 takes the limit itself, and kind 2 a fraction of it. Kinds
        // 3 and 4 also take a fraction when linear fitness is in the sweep, and 10 or 1000 when it
        // is not.
        const int kind = static_cast<int>(d.in(0, 4));
        double w = 0;
        if (kind == 1)
            w = 1.0 / most;
        else if (kind == 2 || (kind > 2 && linear))
            w = static_cast<double>(d.in(1, 999)) / 1000 / most;
        else if (kind > 2)
            w = d.chance(50) ? 10 : 1000;
        // A plain decimal that reads back as at most w.
        std::string text = NoiseText(std::floor(w * 1e6) / 1e6);
        // The text was cut down to six decimals, not rounded. With a largest payoff of 6 the limit
        // is 0.1666..., written 0.166666; rounding to the nearest would write 0.166667, which is
        // above the limit.
        AddUnique(r.selections, text);
    }
    r.untilFixation = d.chance(35);
    r.mutations = { "0" };
    // Mutation is drawn only for trials that do not run until fixation; the others keep the single
    // rate 0. Because the test for fixation stands first, no chance is drawn for those at all.
    if (!r.untilFixation && d.chance(50)) {
        static const std::vector<std::string> rates = { "1", "0.001", "0.05", "0.3" };
        r.mutations = { d.pick(rates) };
        if (d.chance(30))
            AddUnique(r.mutations, std::string("0"));
    }
    r.seed = static_cast<std::uint32_t>(d.next());
    r.replicates = static_cast<std::int32_t>(d.in(1, 6));
    r.every = DrawEvery(d, *std::max_element(r.games.begin(), r.games.end()));
    r.threads = static_cast<std::int32_t>(d.in(1, 4));
    // One trial in ten plays a single replicate index, two in ten are one task of a split, and the
    // rest play every unit. The two ways of choosing units are never drawn together.
    const int split = static_cast<int>(d.in(0, 9));
    if (split == 0) {
        r.replicateIndex = static_cast<std::int32_t>(d.in(0, r.replicates - 1));
    } else if (split <= 2) {
        r.taskCount = static_cast<std::int32_t>(d.in(2, 5));
        r.taskIndex = static_cast<std::int32_t>(d.in(0, r.taskCount - 1));
    }

    // Within the budget (a game among many agents costs the model's Moran step more):
    // fewer replicates first, then shorter games.
    const std::int64_t budget = r.agents >= 100 ? gameBudget / 4 : gameBudget;
    // Each turn writes the options anew and reads them back, so the size is measured on the
    // settings that the program itself would make of them.
    while (true) {
        trial.options = r.options();
        if (SettingsOf(trial.options, trial.settings))
            break; // refused: Check says so
        const std::vector<Condition> conditions = ConditionsOf(trial.settings);
        if (GamesOf(trial.settings, conditions) <= budget)
            break;
        // With a replicate index set, fewer replicates would not lessen the games, as GamesOf then
        // counts one replicate, and the index could fall outside the range. Such a trial goes
        // straight to shorter games.
        if (r.replicates > 1 && !r.replicateIndex) {
            --r.replicates;
            continue;
        }
        // Nothing is left to shorten once every game limit is 1, so the loop ends here even if
        // many conditions still exceed the budget.
        if (std::all_of(r.games.begin(), r.games.end(), [](std::int32_t g) { return g == 1; }))
            break;
        for (std::int32_t& g : r.games)
            g = std::max<std::int32_t>(1, g / 2);
        r.every = std::min(r.every, *std::max_element(r.games.begin(), r.games.end()));
    }
    // A task split no larger than the units.
    if (r.taskCount > 0) {
        const auto units = static_cast<std::int32_t>(ConditionsOf(trial.settings).size()) * r.replicates;
        // Replicates dropped above can leave fewer units than tasks. With one condition and 3
        // replicates, task 4 of 5 becomes task 2 of 3. A split that comes down to one task is
        // taken out altogether.
        r.taskCount = std::min(r.taskCount, units);
        r.taskIndex = std::min(r.taskIndex, r.taskCount - 1);
        if (r.taskCount < 2)
            r.taskCount = r.taskIndex = 0;
        // The options and settings from the loop still carry the old split, so both are made
        // again.
        trial.options = r.options();
        SettingsOf(trial.options, trial.settings);
    }
    return trial;
}

} // namespace

// `gameBudget` bounds the estimate of GamesOf, not the games exactly, and a trial that cannot be
// made smaller may exceed it. A research trial is described by its options, a window trial by its
// settings with `options` left empty, and CommandOf tells the two apart by that.
Trial DrawTrial(std::uint64_t seed, std::int64_t gameBudget)
{
    // Research or not, by a draw of its own: the window's trials keep the draws (and so
    // the experiments) they had before research trials were drawn too.
    if (Draws(seed ^ 0x5265736561726368u).chance(40)) {
        Draws research(seed);
        return DrawResearchTrial(research, gameBudget);
    }
    Draws d(seed);
    Trial trial;
    const std::vector<SweepEngine::Fill> fills = SweepEngine::fillsAvailable();
    trial.fill = d.pick(fills);
    Settings& s = trial.settings;

    s.populations.clear();
    if (d.chance(15)) {
        // A small grid: every share of 25 agents among a few strategies in fives, or
        // each strategy alone.
        s.gridStep = d.chance(50) ? 5 : 25;
        std::vector<int> codes(StrategyCount);
        std::iota(codes.begin(), codes.end(), 0);
        // The number of populations grows fast with the letters: 25 agents in fives can be split
        // among 3 strategies in 21 ways, shares of 0 included. A step of 25 gives only one
        // population per strategy, so there all the strategies may take part.
        const int letters = static_cast<int>(d.in(2, s.gridStep == 5 ? 3 : StrategyCount));
        for (int i = 0; i < letters; ++i)
            std::swap(codes[static_cast<std::size_t>(i)], codes[static_cast<std::size_t>(d.in(i, StrategyCount - 1))]);
        s.gridLetters.assign(codes.begin(), codes.begin() + letters);
        std::sort(s.gridLetters.begin(), s.gridLetters.end());
    }
    // Without a grid this always runs and adds at least one population, so a trial never lacks
    // one. With a grid, listed populations join it only now and then.
    if (s.gridStep == 0 || d.chance(30)) {
        for (std::int64_t k = d.in(1, 3); k > 0; --k)
            AddUnique(s.populations, DrawPopulation(d));
    }

    s.memories = d.chance(40) ? std::vector<MemoryKind> { MemoryKind::Local, MemoryKind::Global }
                              : std::vector<MemoryKind> { d.chance(50) ? MemoryKind::Global : MemoryKind::Local };
    s.evolves = d.chance(40) ? std::vector<bool> { false, true } : std::vector<bool> { d.chance(60) };
    // Game limits from 1 to about 8,000, often not a multiple of the Evolve interval,
    // and now and then one of the window's longest runs (past the scores' 16 bits and
    // many progress reports), which the budget below leaves to few units.
    s.games.clear();
    for (std::int64_t k = d.chance(30) ? 2 : 1; k > 0; --k) {
        const int length = static_cast<int>(d.in(0, 99));
        // Of 100 draws, 20 give a short game, 77 a middling one and 3 a very long one.
        const std::int64_t games = length < 20 ? d.in(1, 130) : length < 97 ? d.in(100, 8200) : d.in(100'000, 500'000);
        AddUnique(s.games, static_cast<std::int32_t>(games));
    }
    s.payoffs = { d.chance(50) ? DefaultPayoffs : DrawPayoffs(d) };
    if (d.chance(30))
        AddUnique(s.payoffs, DrawPayoffs(d));
    // Noise levels mixed with 0 in one sweep: the lanes of one batch then play with
    // and without noise.
    s.noises.clear();
    if (d.chance(70))
        s.noises.push_back(0);
    // When 0 was not put in, at least one level is drawn, so the list does not stay empty.
    for (std::int64_t k = d.in(s.noises.empty() ? 1 : 0, 2); k > 0; --k)
        AddUnique(s.noises, DrawNoise(d));
    if (s.noises.empty())
        s.noises.push_back(0);
    s.evolveFroms = { AllStrategies };
    if (d.chance(30)) {
        s.evolveFroms.clear();
        for (std::int64_t k = d.in(1, 2); k > 0; --k)
            AddUnique(s.evolveFroms, static_cast<StrategySet>(d.in(1, AllStrategies)));
    }
    s.evolveEverys = { DefaultEvolveEvery };
    if (d.chance(30)) {
        static const std::vector<std::int32_t> intervals = { 1, 2, 7, 13, 64, 99, 250, 1000 };
        s.evolveEverys = { d.pick(intervals) };
        if (d.chance(40))
            AddUnique(s.evolveEverys, d.pick(intervals));
    }
    s.seed = static_cast<std::uint32_t>(d.next());
    s.replicates = static_cast<std::int32_t>(d.in(1, 6));
    // These settings are filled in directly and not read from options, so the flag that goes with
    // the value is set by hand, as are those of the task split below.
    s.replicatesGiven = true;
    s.every = DrawEvery(d, *std::max_element(s.games.begin(), s.games.end()));
    s.threads = static_cast<std::int32_t>(d.in(1, 4));
    const int split = static_cast<int>(d.in(0, 9));
    if (split == 0) {
        s.replicateIndex = static_cast<std::int32_t>(d.in(0, s.replicates - 1));
    } else if (split <= 2) {
        s.taskCount = static_cast<std::int32_t>(d.in(2, 5));
        s.taskIndex = static_cast<std::int32_t>(d.in(0, s.taskCount - 1));
        s.taskIndexGiven = s.taskCountGiven = true;
    }

    // Within the budget: fewer replicates first, then shorter games.
    while (true) {
        const std::vector<Condition> conditions = ConditionsOf(s);
        if (GamesOf(s, conditions) <= gameBudget)
            break;
        if (s.replicates > 1 && !s.replicateIndex) {
            --s.replicates;
            // The split is cut along with the replicates, because GamesOf divides by taskCount:
            // more tasks than units would make the trial look smaller than it is.
            if (s.taskCount > 0) {
                s.taskCount = std::min<std::int32_t>(s.taskCount,
                    static_cast<std::int32_t>(conditions.size()) * s.replicates);
                s.taskIndex = std::min(s.taskIndex, s.taskCount - 1);
            }
            continue;
        }
        if (std::all_of(s.games.begin(), s.games.end(), [](std::int32_t g) { return g == 1; }))
            break;
        for (std::int32_t& g : s.games)
            g = std::max<std::int32_t>(1, g / 2);
    }
    // A task split no larger than the units.
    if (s.taskCount > 0) {
        const auto units = static_cast<std::int32_t>(ConditionsOf(s).size()) * s.replicates;
        s.taskCount = std::min(s.taskCount, units);
        s.taskIndex = std::min(s.taskIndex, s.taskCount - 1);
        if (s.taskCount < 2)
            s.taskCount = s.taskIndex = 0, s.taskIndexGiven = s.taskCountGiven = false;
    }
    return trial;
}

std::string CommandOf(const Trial& trial)
{
    const Settings& s = trial.settings;
    std::ostringstream out;
    out << "velmora-batch";
    // A research trial is printed from the very options its settings were read from. The quotes
    // keep a shell from acting on the semicolons and parentheses in the values. The note on wide
    // instructions is not an option of the program, as Check sets that apart from the settings.
    if (!trial.options.empty()) {
        for (const auto& [name, value] : trial.options)
            out << " " << name << " '" << value << "'";
        out << " (wide instructions " << (trial.wide ? "allowed" : "not allowed") << ")";
        return out.str();
    }
    if (!s.populations.empty()) {
        out << " --population '";
        for (std::size_t i = 0; i < s.populations.size(); ++i)
            out << (i > 0 ? ";" : "") << PopulationText(s.populations[i]);
        out << "'";
    }
    if (s.gridStep > 0) {
        out << " --population-grid " << s.gridStep << " --grid-letters ";
        for (std::size_t i = 0; i < s.gridLetters.size(); ++i) {
            // A strategy's letter is taken from the text of a population made of it alone:
            // everything before the equals sign.
            Population one {};
            one[static_cast<std::size_t>(s.gridLetters[i])] = AgentCount;
            const std::string text = PopulationText(one);
            out << (i > 0 ? "," : "") << text.substr(0, text.find('='));
        }
    }
    const auto list = [&](const char* option, const auto& values, const auto& text, const char* separator) {
        out << " " << option << " ";
        for (std::size_t i = 0; i < values.size(); ++i)
            out << (i > 0 ? separator : "") << text(values[i]);
    };
    list("--memory", s.memories, [](MemoryKind m) { return std::string(MemoryName(m)); }, ",");
    list("--evolve", s.evolves, [](bool on) { return on ? "on" : "off"; }, ",");
    list("--games", s.games, [](std::int32_t g) { return std::to_string(g); }, ",");
    list("--payoffs", s.payoffs, [](const TPayoffs& p) { return PayoffsText(p); }, ";");
    list("--noise", s.noises, [](double n) { return NoiseText(n); }, ",");
    list("--evolve-from", s.evolveFroms, [](StrategySet set) { return StrategySetText(set); }, ";");
    list("--evolve-every", s.evolveEverys, [](std::int32_t k) { return std::to_string(k); }, ",");
    out << " --seed " << s.seed << " --replicates " << s.replicates << " --every " << s.every;
    if (s.replicateIndex)
        out << " --replicate-index " << *s.replicateIndex;
    if (s.taskCount > 0)
        out << " --task-index " << s.taskIndex << " --task-count " << s.taskCount;
    out << " --threads " << s.threads << " (fill " << SweepEngine::fillName(trial.fill) << ")";
    return out.str();
}

// Plays one unit by itself with the model. Only the condition, the unit's own seed and the
// sampling interval go into it, so the rows do not depend on which other units the run holds or on
// its threads.
std::string ModelRows(const Experiment& experiment, const Unit& unit)
{
    const Condition& c = experiment.conditions[static_cast<std::size_t>(unit.condition)];
    CsvRowWriter writer(experiment, unit);
    std::string rows;
    const auto append = [&](const Sample& sample) { writer.append(rows, sample); };
    if (experiment.research)
        PlayResearchReplicate(c, writer.seed(), experiment.every, append);
    else
        PlayReplicate(c, writer.seed(), experiment.every, append);
    return rows;
}

Outcome Check(const Trial& trial)
{
    Outcome outcome;
    const Settings& s = trial.settings;
    std::vector<Condition> conditions = ConditionsOf(s);
    // A refusal is reported as a difference, not passed over, so a trial that was drawn outside
    // the rules does not count as a match.
    if (const std::optional<std::string> refused = CheckSettings(s, conditions)) {
        outcome.difference = "the drawn settings are refused: " + *refused;
        return outcome;
    }
    // The conditions are moved into the experiment, so from here on they are read from there.
    const Experiment experiment = ExperimentOf(s, std::move(conditions), "0.0-differential");
    const UnitPlan units = PlanUnits(s, experiment.conditions.size());
    if (static_cast<std::int64_t>(units.size()) != UnitCount(s, experiment.conditions.size())) {
        outcome.difference = "the run has another number of units than its settings make";
        return outcome;
    }

    // Both switches are static and outlast this call, so they are set just before the run and put
    // back right after it, ahead of every later return. Checks running side by side in one process
    // would change each other's choice.
    SweepEngine::allowFill(trial.fill);
    ResearchEngine::allowWide(trial.wide);
    std::string played;
    UnitCallbacks callbacks;
    // Gathers the rows of all units in one text. The comparison below needs them in the order of
    // the plan, however many threads played them.
    callbacks.write = [&](std::string_view text) {
        played += text;
        return true;
    };
    const bool complete = RunUnits(experiment, units, s.threads, callbacks);
    SweepEngine::allowFill(SweepEngine::Fill::Avx512);
    ResearchEngine::allowWide(true);
    if (!complete) {
        outcome.difference = "the run did not complete";
        return outcome;
    }

    std::size_t at = 0;
    for (const Unit& unit : units) {
        const Condition& c = experiment.conditions[static_cast<std::size_t>(unit.condition)];
        // The unit's rows are the next lines of the run's text, as many as the model's
        // (SampleCount of them, or fewer where fixation ended the replicate).
        const std::string model = ModelRows(experiment, unit);
        const std::size_t from = at;
        // Steps over as many lines of the run as the model wrote for this unit. If the run wrote
        // too few, the slice takes in rows of the next unit or ends early; if too many, the
        // surplus is held against the next unit. Either way the rows stop matching and Compare
        // reports it.
        for (auto k = std::count(model.begin(), model.end(), '\n'); k > 0 && at < played.size(); --k)
            LineAt(played, at);
        if (auto difference = Compare(experiment, unit, std::string_view(played).substr(from, at - from), model)) {
            outcome.difference = std::move(difference);
            return outcome;
        }
        // Counts only units that matched. The games added are the condition's limit, which is more
        // than were played where fixation ended a replicate early.
        ++outcome.units;
        outcome.games += c.games;
    }
    // Surplus rows after the last unit have no model rows to be compared with, so only the
    // leftover text shows them.
    if (at != played.size())
        outcome.difference = "the run wrote rows after its last unit's";
    return outcome;
}

} // namespace velmora::experiment::differential
