/*
 * Expands batch settings into conditions, splits the work into units of one condition and one
 * replicate, and derives the seeds and the id that go with them. ConditionsOf joins the listed
 * populations with those of PopulationGrid and crosses them with the other settings. UnitsOf names
 * conditions by index, so a unit has meaning only beside the list it was counted from. No state is
 * kept between calls, so separate tasks with equal settings and version arrive at the same list,
 * seeds and id.
 */
#include "batch/Experiment.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <set>

namespace velmora::batch {

namespace {

// The result is a view into the caller's text and must not outlive it. The casts are needed
// because isspace is undefined for negative char values.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::uint64_t SplitMix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

template <typename T> void AppendUnique(std::vector<T>& list, const T& value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

} // namespace

std::string Quoted(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    quoted += text;
    quoted += '\'';
    return quoted;
}

// Items come in code order and zero counts are left out, so equal populations give equal text,
// which the hashes below rely on. { 25, 0, 0, 0, 0, 0 } becomes "C=25".
std::string PopulationText(const Population& population)
{
    std::string text;
    for (int code = 0; code < StrategyCount; ++code) {
        if (population[code] == 0)
            continue;
        if (!text.empty())
            text += ',';
        text += StrategyLetters[code];
        text += '=';
        text += std::to_string(population[code]);
    }
    return text;
}

std::optional<int> StrategyForLetter(std::string_view letter)
{
    for (int code = 0; code < StrategyCount; ++code) {
        const std::string_view known = StrategyLetters[code];
        // Comparing sizes first keeps std::equal from reading past the end of `letter`, and keeps
        // TT apart from TTT. Case is ignored, so "tt" is TT.
        if (known.size() == letter.size()
            && std::equal(known.begin(), known.end(), letter.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a))
                       == std::toupper(static_cast<unsigned char>(b));
               }))
            return code;
    }
    return std::nullopt;
}

// Returns the error text, or nullopt on success. `population` is written only after the whole list
// has passed, so a failure leaves it as it was.
std::optional<std::string> ParsePopulation(std::string_view text, Population& population)
{
    const std::string form = "; allowed: counts per letter like C=5,D=5,A=3,R=3,TT=5,TTT=4 adding up to 25";
    Population counts {};
    std::array<bool, StrategyCount> seen {};
    if (Trimmed(text).empty())
        return "no counts given" + form;
    std::size_t start = 0;
    // The bound is <= so that a trailing comma is seen: for "C=25," the second round starts at 5,
    // the size, and finds an empty item, which is refused. Without a trailing comma `start` ends
    // at size + 1.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = Trimmed(text.substr(start, comma - start));
        start = comma + 1;
        const std::size_t eq = item.find('=');
        if (item.empty() || eq == std::string_view::npos)
            return Quoted(item) + " is not LETTER=COUNT" + form;
        const std::string_view letter = Trimmed(item.substr(0, eq));
        const std::string_view count = Trimmed(item.substr(eq + 1));
        const std::optional<int> code = StrategyForLetter(letter);
        if (!code)
            return "unknown letter " + Quoted(letter) + "; allowed letters: C, D, A, R, TT, TTT";
        if (seen[*code])
            return "letter " + std::string(StrategyLetters[*code]) + " is given twice";
        std::int32_t n = -1;
        const bool digits = !count.empty()
            && std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
        // from_chars alone would take a minus sign or stop at the first non-digit. A count too
        // large for 32 bits ends as -1 and is refused with the rest.
        if (digits) {
            const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
            if (ec != std::errc() || end != count.data() + count.size())
                n = -1;
        }
        if (n < 0 || n > AgentCount)
            return "count " + Quoted(count) + " for " + std::string(StrategyLetters[*code])
                + " is not allowed; allowed: a whole number from 0 to 25";
        seen[*code] = true;
        counts[*code] = n;
    }
    std::int32_t total = 0;
    for (std::int32_t n : counts)
        total += n;
    if (total != AgentCount)
        return "the counts add up to " + std::to_string(total) + "; they must add up to 25";
    population = counts;
    return std::nullopt;
}

// ExperimentId hashes this text, so any change of wording or order gives existing experiments a
// new id. ConditionLabel is the form free to change.
std::string ConditionText(const Condition& c)
{
    return PopulationText(c.population) + " memory=" + (c.globalMemory ? "global" : "local")
        + " evolve=" + (c.evolve ? "on" : "off") + " games=" + std::to_string(c.games);
}

std::string ConditionLabel(const Condition& c)
{
    return "population " + PopulationText(c.population) + ", " + std::to_string(c.games) + " games, "
        + (c.globalMemory ? "global" : "local") + " memory, evolve " + (c.evolve ? "on" : "off");
}

std::vector<Population> PopulationGrid(std::int32_t step, const std::vector<int>& letters)
{
    std::vector<Population> grid;
    // Only a step that divides AgentCount gives a grid: 5 does, 4 gives none. Testing for zero
    // first avoids a division by zero.
    if (step <= 0 || AgentCount % step != 0)
        return grid;
    std::array<bool, StrategyCount> used {};
    for (int code = 0; code < StrategyCount; ++code)
        used[code] = letters.empty() || std::find(letters.begin(), letters.end(), code) != letters.end();
    Population p {};
    // Fills strategy `code` onward with `left` agents, the larger counts first.
    std::function<void(int, std::int32_t)> fill = [&](int code, std::int32_t left) {
        if (code == StrategyCount) {
            if (left == 0)
                grid.push_back(p);
            return;
        }
        if (!used[code]) {
            p[code] = 0;
            fill(code + 1, left);
            return;
        }
        // `left` stays a multiple of the step, so n ends exactly at 0. With step 5 and two
        // letters, the first gets 25, 20, ... 0 and the second the remainder, six populations in
        // all; branches with agents left over are dropped at the end.
        for (std::int32_t n = left; n >= 0; n -= step) {
            p[code] = n;
            fill(code + 1, left - n);
        }
        p[code] = 0;
    };
    fill(0, AgentCount);
    return grid;
}

std::vector<Condition> ConditionsOf(const BatchOptions& o)
{
    std::vector<Population> populations;
    std::set<Population> seen; // the grid can hold 142,506 populations
    // The set answers whether a population is new, the vector keeps the order of arrival: listed
    // ones first, then the grid's.
    const auto addPopulation = [&](const Population& p) {
        if (seen.insert(p).second)
            populations.push_back(p);
    };
    std::vector<std::int32_t> games;
    std::vector<bool> memories;
    std::vector<bool> evolves;
    for (const Population& p : o.populations)
        addPopulation(p);
    for (const Population& p : PopulationGrid(o.gridStep, o.gridLetters))
        addPopulation(p);
    for (std::int32_t g : o.games)
        AppendUnique(games, g);
    for (bool m : o.memories)
        AppendUnique(memories, m);
    for (bool e : o.evolves)
        AppendUnique(evolves, e);

    std::vector<Condition> conditions;
    conditions.reserve(populations.size() * memories.size() * evolves.size() * games.size());
    // Games vary fastest and populations slowest. Two populations and three game limits, with one
    // memory and one evolve value, give six conditions, the first three sharing a population. An
    // empty list in any setting gives none.
    for (const Population& p : populations) {
        for (bool m : memories) {
            for (bool e : evolves) {
                for (std::int32_t g : games)
                    conditions.push_back({ p, g, m, e });
            }
        }
    }
    return conditions;
}

std::uint64_t Fnv1a64(std::string_view text)
{
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

std::uint32_t ReplicateSeed(std::uint32_t seed, std::string_view conditionText, std::int32_t replicate)
{
    // Seed and replicate fill separate halves, so no two pairs share an input: seed 1, replicate 2
    // gives 0x100000002. Mixing in the condition's text, not its index, keeps a seed the same
    // wherever the condition stands in the list.
    const std::uint64_t input = (std::uint64_t { seed } << 32) | static_cast<std::uint32_t>(replicate);
    return static_cast<std::uint32_t>(SplitMix64(SplitMix64(input) ^ Fnv1a64(conditionText)));
}

std::vector<Unit> UnitsOf(const BatchOptions& o, std::size_t conditionCount)
{
    std::vector<Unit> units;
    const auto conditions = static_cast<std::int32_t>(conditionCount);
    if (o.replicateIndex) {
        for (std::int32_t c = 0; c < conditions; ++c)
            units.push_back({ c, *o.replicateIndex });
        return units;
    }
    const std::int64_t total = std::int64_t { conditions } * o.replicates;
    // Tasks take turns over the units. With 2 conditions, 3 replicates and task 1 of 2, u is 1, 3,
    // 5, giving (0,1), (1,0) and (1,2). Zero replicates make `total` 0, so the divisions below are
    // not reached.
    const std::int64_t first = o.taskCount > 0 ? o.taskIndex : 0;
    const std::int64_t stride = o.taskCount > 0 ? o.taskCount : 1;
    for (std::int64_t u = first; u < total; u += stride)
        units.push_back(
            { static_cast<std::int32_t>(u / o.replicates), static_cast<std::int32_t>(u % o.replicates) });
    return units;
}

std::int64_t SampleCount(std::int32_t games, std::int32_t every)
{
    // A last, shorter interval adds one more sample: 250 games every 100 give 2 + 1 + 1 = 4, while
    // 200 give 2 + 1 + 0 = 3.
    return std::int64_t { games / every } + 1 + (games % every != 0 ? 1 : 0);
}

Experiment ExperimentOf(const BatchOptions& o, const std::string& version)
{
    Experiment e;
    e.conditions = ConditionsOf(o);
    e.seed = o.seed;
    e.replicates = o.replicates;
    // With a replicate index but no replicate count given, `replicates` holds just the default and
    // says nothing about the size of the experiment.
    e.replicatesKnown = !o.replicateIndex || o.replicatesGiven;
    e.every = o.every;
    e.version = version;
    e.chartValue = o.chartValue;
    e.window = o.window;
    e.chartDiff = o.chartDiff;
    e.replicateIndex = o.replicateIndex;
    e.taskIndex = o.taskIndex;
    e.taskCount = o.taskCount;
    return e;
}

std::string ExperimentId(const Experiment& e)
{
    // Replicate count and task settings stay out of the text, so all tasks of one experiment share
    // an id. The order of the conditions does count.
    std::string text = e.version + '\n' + std::to_string(e.seed) + '\n' + std::to_string(e.every) + '\n';
    for (const Condition& c : e.conditions)
        text += ConditionText(c) + '\n';
    const std::uint64_t h = Fnv1a64(text);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string id(16, '0');
    // Takes four bits at a time from the top, shifts 60 down to 0, so leading zeros are kept and
    // the id has 16 digits.
    for (int i = 0; i < 16; ++i)
        id[static_cast<std::size_t>(i)] = hex[(h >> (60 - 4 * i)) & 0xFu];
    return id;
}

} // namespace velmora::batch
