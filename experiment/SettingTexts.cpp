// SPDX-License-Identifier: MIT
#include "experiment/SettingTexts.h"

#include "experiment/SettingRules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>

namespace velmora::experiment {

const std::vector<std::string> SettingOptions = { "--agents", "--population", "--population-grid", "--grid-letters",
    "--games", "--memory", "--evolve", "--payoffs", "--noise", "--evolve-from", "--evolve-every", "--seed", "--replicates", "--replicate-index", "--task-index",
    "--task-count", "--threads", "--every", "--window", "--chart-value", "--chart-diff" };

namespace {

std::string Range(long long low, long long high)
{
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        items.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return items;
        start = end + 1;
    }
}

std::string NotAllowed(std::string_view name, std::string_view value, const std::string& allowed)
{
    return std::string(name) + ": " + Quoted(value) + " is not allowed; allowed: " + allowed;
}

// The values of an option over all its occurrences, in the order given.
const std::vector<std::string>& Values(const OptionTexts& given, std::string_view name)
{
    static const std::vector<std::string> none;
    const auto it = given.find(name);
    return it == given.end() ? none : it->second;
}

bool Given(const OptionTexts& given, std::string_view name)
{
    return given.find(name) != given.end();
}

// --window W: parsed here; whether it ends on samples needs the game limits.
std::optional<std::string> ReadWindowText(const OptionTexts& app, std::int32_t& window)
{
    if (!Given(app, "--window"))
        return std::nullopt;
    const std::string& v = Values(app, "--window").back();
    const auto n = WholeNumber<std::int32_t>(v, 1, MaxGames);
    if (!n)
        return NotAllowed("--window", v, Range(1, MaxGames));
    window = *n;
    return std::nullopt;
}

std::optional<ChartValue> ChartValueOf(std::string_view text)
{
    if (text == "coop")
        return ChartValue { ChartValue::Kind::Cooperation };
    if (text == "window")
        return ChartValue { ChartValue::Kind::Window };
    if (text == "most")
        return ChartValue { ChartValue::Kind::MostNumerous };
    if (const std::optional<int> code = StrategyForLetter(text))
        return ChartValue::Share(*code);
    return std::nullopt;
}

std::optional<std::string> ApplyChartValue(const OptionTexts& app, ChartValue& chartValue, ChartDiff& diff)
{
    if (Given(app, "--chart-value")) {
        const std::string& v = Values(app, "--chart-value").back();
        const auto value = ChartValueOf(v);
        if (!value)
            return NotAllowed("--chart-value", v, "coop, window, most, C, D, A, R, TT or TTT");
        chartValue = *value;
    }
    if (Given(app, "--chart-diff")) {
        const std::string& v = Values(app, "--chart-diff").back();
        if (v == "memory")
            diff = ChartDiff::Memory;
        else if (v == "evolve")
            diff = ChartDiff::Evolve;
        else if (v == "games")
            diff = ChartDiff::Games;
        else if (v == "payoffs")
            diff = ChartDiff::Payoffs;
        else if (v == "noise")
            diff = ChartDiff::Noise;
        else if (v == "evolve-from")
            diff = ChartDiff::EvolveFrom;
        else
            return NotAllowed("--chart-diff", v, "memory, evolve, games, payoffs, noise or evolve-from");
    }
    return std::nullopt;
}

// Option `name`'s last value as a comma-separated list of game counts (1 to MaxGames)
// into `list`, if it was given.
std::optional<std::string> ReadGameCounts(const OptionTexts& app, const char* name, std::vector<std::int32_t>& list)
{
    if (!Given(app, name))
        return std::nullopt;
    list.clear();
    for (std::string_view item : Split(Values(app, name).back(), ',')) {
        const auto n = WholeNumber<std::int32_t>(item, 1, MaxGames);
        if (!n)
            return NotAllowed(name, item, Range(1, MaxGames) + ", or a comma-separated list of them");
        list.push_back(*n);
    }
    return std::nullopt;
}

// --games, --memory and --evolve: a value or a comma-separated list each.
std::optional<std::string> ApplySettingLists(const OptionTexts& app, Settings& o)
{
    if (auto error = ReadGameCounts(app, "--games", o.games))
        return error;
    if (Given(app, "--memory")) {
        o.memories.clear();
        for (std::string_view item : Split(Values(app, "--memory").back(), ',')) {
            if (item != "local" && item != "global" && item != "pair")
                return NotAllowed("--memory", item, "local, global or pair, or a comma-separated list of them");
            o.memories.push_back(item == "global" ? MemoryKind::Global
                    : item == "pair"              ? MemoryKind::Pair
                                                  : MemoryKind::Local);
        }
    }
    if (Given(app, "--evolve")) {
        const auto& values = Values(app, "--evolve");
        const std::string v = values.empty() ? std::string() : values.back();
        o.evolves.clear();
        if (v.empty()) {
            o.evolves.push_back(true);
        } else {
            for (std::string_view item : Split(v, ',')) {
                if (item != "off" && item != "on")
                    return NotAllowed("--evolve", item, "off or on, or off,on (a bare --evolve means on)");
                o.evolves.push_back(item == "on");
            }
        }
    }
    return std::nullopt;
}

// The strategy index of a name in a list of strategies (--grid-letters, --evolve-from):
// one of the six letters, or, added to the roster when new, any other strategy's name.
std::optional<int> StrategyIndex(std::string_view name, StrategyRoster& roster, std::string& error)
{
    if (const std::optional<int> code = StrategyForLetter(name))
        return code;
    std::string why;
    const std::optional<std::string> canonical = CanonicalStrategyName(name, &why);
    if (!canonical) {
        error = name.size() > 1 && (name[0] == 'M' || name[0] == 'm') && name[1] == '('
            ? "strategy " + Quoted(name) + ": " + why
            : "unknown strategy " + Quoted(name) + "; allowed: " + std::string(AllowedStrategies);
        return std::nullopt;
    }
    const int index = roster.indexOf(*canonical);
    if (index < 0) {
        error = "more than " + std::to_string(MaxStrategies) + " strategies in one experiment";
        return std::nullopt;
    }
    return index;
}

std::string StrategyNameIn(int index, const StrategyRoster& roster)
{
    return index < StrategyCount ? std::string(StrategyLetters[static_cast<std::size_t>(index)])
                                 : roster.extras[static_cast<std::size_t>(index - StrategyCount)];
}

// --payoffs, --noise, --evolve-from and --evolve-every: the knobs, a value or a list each.
std::optional<std::string> ApplyKnobLists(const OptionTexts& app, Settings& o, StrategyRoster& roster)
{
    if (Given(app, "--payoffs")) {
        o.payoffs.clear();
        for (std::string_view item : Split(Values(app, "--payoffs").back(), ';')) {
            const std::optional<TPayoffs> payoffs = PayoffsOf(item);
            if (!payoffs)
                return NotAllowed("--payoffs", item,
                    "four whole numbers from 0 to 1000, T,R,P,S like 5,3,1,0, or a ';'-separated list of them");
            o.payoffs.push_back(*payoffs);
        }
    }
    if (Given(app, "--noise")) {
        o.noises.clear();
        for (std::string_view item : Split(Values(app, "--noise").back(), ',')) {
            const std::optional<double> level = NoiseLevel(item);
            if (!level)
                return NotAllowed("--noise", item, "a number from 0 to 0.5, or a comma-separated list of them");
            o.noises.push_back(*level);
        }
    }
    if (Given(app, "--evolve-from")) {
        o.evolveFroms.clear();
        for (std::string_view item : SplitOutsideParentheses(Values(app, "--evolve-from").back(), ';')) {
            StrategySet pool = 0;
            if (item.empty())
                return NotAllowed("--evolve-from", item,
                    "strategy letters like C,D,TT, or a ';'-separated list of such pools");
            for (std::string_view letter : SplitOutsideParentheses(item, ',')) {
                std::string error;
                const std::optional<int> code = StrategyIndex(letter, roster, error);
                if (!code)
                    return "--evolve-from: " + error;
                if (pool >> *code & 1)
                    return "--evolve-from: " + std::string(*code < StrategyCount ? "letter " : "strategy ")
                        + StrategyNameIn(*code, roster) + " is given twice";
                pool |= StrategySet { 1 } << *code;
            }
            o.evolveFroms.push_back(pool);
        }
    }
    return ReadGameCounts(app, "--evolve-every", o.evolveEverys);
}

// --population, --population-grid, --grid-letters, --games, --memory and --evolve:
// the lists whose combinations are the conditions.
std::optional<std::string> ApplyConditionLists(const OptionTexts& app, Settings& o)
{
    StrategyRoster roster;
    if (Given(app, "--agents")) {
        const std::string& v = Values(app, "--agents").back();
        const auto n = WholeNumber<std::int32_t>(v, MinAgents, MaxAgents);
        if (!n)
            return NotAllowed("--agents", v, Range(MinAgents, MaxAgents));
        o.agents = *n;
        // The window's population is of 25: another size has no default population.
        if (o.agents != AgentCount && !Given(app, "--population") && !Given(app, "--population-grid"))
            return std::string("--agents: needs --population or --population-grid");
    }
    if (Given(app, "--population")) {
        o.populations.clear();
        // Given with no value at all (an empty list from Python) is the empty text, and
        // refused as the command line refuses --population ''.
        static const std::vector<std::string> empty { std::string() };
        const std::vector<std::string>& values = Values(app, "--population");
        for (const std::string& value : values.empty() ? empty : values) {
            for (std::string_view item : SplitOutsideParentheses(value, ';')) {
                Population p {};
                if (auto error = ParsePopulation(item, p, o.agents, &roster))
                    return "--population: " + *error;
                o.populations.push_back(p);
            }
        }
    }
    if (Given(app, "--population-grid")) {
        const std::string& v = Values(app, "--population-grid").back();
        const auto step = WholeNumber<std::int32_t>(v, 1, o.agents);
        if (!step || o.agents % *step != 0)
            return NotAllowed("--population-grid", v,
                o.agents == AgentCount ? std::string("1, 5 or 25 (a divisor of 25)")
                                       : "a divisor of " + std::to_string(o.agents));
        o.gridStep = *step;
        if (!Given(app, "--population"))
            o.populations.clear();
    }
    if (Given(app, "--grid-letters")) {
        const std::string& v = Values(app, "--grid-letters").back();
        if (o.gridStep == 0)
            return std::string("--grid-letters: needs --population-grid STEP");
        for (std::string_view letter : SplitOutsideParentheses(v, ',')) {
            std::string error;
            const std::optional<int> code = StrategyIndex(letter, roster, error);
            if (!code)
                return "--grid-letters: " + error;
            if (std::find(o.gridLetters.begin(), o.gridLetters.end(), *code) != o.gridLetters.end())
                return "--grid-letters: " + std::string(*code < StrategyCount ? "letter " : "strategy ")
                    + StrategyNameIn(*code, roster) + " is given twice";
            o.gridLetters.push_back(*code);
        }
    }
    if (auto error = ApplySettingLists(app, o))
        return error;
    if (auto error = ApplyKnobLists(app, o, roster))
        return error;
    o.extras = roster.shared();
    return std::nullopt;
}

// --seed, the counts (replicates, the task split, threads, the sampling interval) and
// --replicate-index: single whole numbers.
std::optional<std::string> ApplyNumbers(const OptionTexts& app, Settings& o)
{
    if (Given(app, "--seed")) {
        const std::string& v = Values(app, "--seed").back();
        const auto n = WholeNumber<std::uint32_t>(v, 0, std::numeric_limits<std::uint32_t>::max());
        if (!n)
            return NotAllowed("--seed", v, Range(0, std::numeric_limits<std::uint32_t>::max()));
        o.seed = *n;
    }
    const struct
    {
        const char* name;
        std::int32_t low;
        std::int32_t high;
        std::int32_t* target;
    } counts[] = {
        { "--replicates", 1, std::numeric_limits<std::int32_t>::max(), &o.replicates },
        { "--task-index", 0, std::numeric_limits<std::int32_t>::max() - 1, &o.taskIndex },
        { "--task-count", 1, std::numeric_limits<std::int32_t>::max(), &o.taskCount },
        { "--threads", 1, MaxThreads, &o.threads },
        { "--every", 1, MaxGames, &o.every },
    };
    for (const auto& c : counts) {
        if (!Given(app, c.name))
            continue;
        const std::string& v = Values(app, c.name).back();
        const auto n = WholeNumber<std::int32_t>(v, c.low, c.high);
        if (!n)
            return NotAllowed(c.name, v, Range(c.low, c.high));
        *c.target = *n;
    }
    o.replicatesGiven = Given(app, "--replicates");
    o.taskIndexGiven = Given(app, "--task-index");
    o.taskCountGiven = Given(app, "--task-count");
    if (Given(app, "--replicate-index")) {
        const std::string& v = Values(app, "--replicate-index").back();
        const auto n = WholeNumber<std::int32_t>(v, 0, std::numeric_limits<std::int32_t>::max() - 1);
        if (!n)
            return NotAllowed("--replicate-index", v, Range(0, std::numeric_limits<std::int32_t>::max() - 1));
        o.replicateIndex = *n;
    }
    return std::nullopt;
}

} // namespace

std::optional<TPayoffs> PayoffsOf(std::string_view text)
{
    const std::vector<std::string_view> fields = Split(text, ',');
    if (fields.size() != 4)
        return std::nullopt;
    std::array<std::int32_t, 4> trps {};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto n = WholeNumber<std::int32_t>(fields[k], 0, MaxPayoff);
        if (!n)
            return std::nullopt;
        trps[k] = *n;
    }
    return TPayoffs::Of(trps[0], trps[1], trps[2], trps[3]);
}

std::optional<double> NoiseLevel(std::string_view text)
{
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction
        = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return !part.empty()
            && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(whole) || (point != std::string_view::npos && !digits(fraction)))
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 0.5)
        return std::nullopt;
    return value;
}

std::optional<std::string> ReadSettings(const OptionTexts& given, Settings& settings)
{
    if (auto error = ApplyConditionLists(given, settings))
        return error;
    if (auto error = ApplyNumbers(given, settings))
        return error;
    if (auto error = ApplyChartValue(given, settings.chartValue, settings.chartDiff))
        return error;
    settings.chartValueGiven = Given(given, "--chart-value");
    return std::nullopt;
}

std::optional<std::string> ReadChartOptions(const OptionTexts& given, ChartValue& value, ChartDiff& diff)
{
    return ApplyChartValue(given, value, diff);
}

std::optional<std::string> ReadWindow(const OptionTexts& given, std::int32_t& window)
{
    return ReadWindowText(given, window);
}

std::optional<std::string> FinishSettings(
    const OptionTexts& given, Settings& settings, std::vector<Condition>& conditions)
{
    const std::optional<std::string> badWindow = ReadWindowText(given, settings.window);
    conditions = ConditionsOf(settings);
    if (badWindow) // after the rule that has always come first, before the others
        return CheckChartValueGiven(settings, conditions).value_or(*badWindow);
    std::optional<std::string> refusal = CheckSettings(settings, conditions);
    // The rules name the window by its number; the refusal echoes it as typed ("010").
    const std::string window = "--window: " + Quoted(std::to_string(settings.window));
    if (refusal && Given(given, "--window") && refusal->rfind(window, 0) == 0)
        refusal->replace(0, window.size(), "--window: " + Quoted(Values(given, "--window").back()));
    return refusal;
}

} // namespace velmora::experiment
