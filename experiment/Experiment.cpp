// SPDX-License-Identifier: MIT
#include "experiment/Experiment.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <numeric>
#include <set>
#include <utility>

namespace velmora::experiment {

namespace {

// Turns experiment settings into a numbered list of conditions, gives each a canonical text, and
// derives from that text the seeds and the experiment id. Population text is parsed into counts by
// strategy index, where the six built-in strategies come first and an experiment's other
// strategies follow in the order its roster met them. ConditionsOf crosses the settings' lists,
// ExperimentOf wraps the result and hashes it last, and PlanUnits maps a run's places to pairs of
// condition and replicate. The canonical text ties these together: a change to its wording or
// order changes ids and seeds, while the label functions can be reworded without that effect.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// One step of the SplitMix64 generator used as a stateless mixer. Each operation (adding a
// constant, xor with a right shift, multiplying by an odd number) can be undone modulo 2^64, so
// different inputs give different outputs; unsigned wrap-around is intended.
std::uint64_t SplitMix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// Keeps the first occurrence of each value and the order of first appearance, which later fixes
// the order of the conditions. The search is linear, which suits short option lists.
template <typename T> void AppendUnique(std::vector<T>& list, const T& value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

} // namespace

// Makes control characters visible in messages. Bytes from 0x80 up pass through unchanged apart
// from the C1 pairs, so ordinary UTF-8 text stays readable.
std::string Escaped(std::string_view text)
{
    constexpr const char* Hex = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const auto byte = static_cast<unsigned char>(c);
        // U+0080 to U+009F in UTF-8 (C2 80 to C2 9F): the C1 controls, which UTF-8
        // terminals obey as they obey ESC (U+009B is CSI).
        if (byte == 0xc2 && k + 1 < text.size() && (static_cast<unsigned char>(text[k + 1]) & 0xe0) == 0x80) {
            // The increment consumes the second byte too, so the loop does not meet it again.
            // Bytes C2 9B come out as the eight characters \xc2\x9b, while C2 A0 fails the mask
            // test above and is copied as it stands.
            const auto second = static_cast<unsigned char>(text[++k]);
            escaped += "\\xc2\\x";
            escaped += Hex[second >> 4];
            escaped += Hex[second & 0xf];
            continue;
        }
        if (byte >= 0x20 && byte != 0x7f) {
            escaped += c;
            continue;
        }
        switch (c) {
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        case '\t':
            escaped += "\\t";
            break;
        default: {
            escaped += "\\x";
            escaped += Hex[byte >> 4];
            escaped += Hex[byte & 0xf];
        }
        }
    }
    return escaped;
}

std::string Quoted(std::string_view text)
{
    return '\'' + Escaped(text) + '\'';
}

namespace {

void AppendNumber(std::string& out, std::int64_t n)
{
    // The longest 64-bit value takes 20 characters, a sign and 19 digits, so the conversion cannot
    // run out of room and its error code needs no check.
    std::array<char, 24> digits;
    out.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr);
}

// Writes NAME=COUNT pairs joined by commas and leaves out strategies with a count of zero, so a
// population has the same text whether or not its experiment knows of further strategies it does
// not use. A population of zeros gives no text at all.
void AppendPopulationText(std::string& out, const Population& population, const ExtraStrategies& extras)
{
    bool first = true;
    if (!extras) {
        // The window's model: no allocation, since the experiment id hashes every condition's text.
        for (int code = 0; code < StrategyCount; ++code) {
            if (population[static_cast<std::size_t>(code)] == 0)
                continue;
            if (!first)
                out += ',';
            first = false;
            out += StrategyLetters[static_cast<std::size_t>(code)];
            out += '=';
            AppendNumber(out, population[static_cast<std::size_t>(code)]);
        }
        return;
    }
    // The loop is the same as above but over the canonical order, which allocates. A code of
    // StrategyCount or more can occur only here, where extras is not null.
    for (int code : StrategyTextOrder(extras)) {
        if (population[static_cast<std::size_t>(code)] == 0)
            continue;
        if (!first)
            out += ',';
        first = false;
        out += code < StrategyCount ? std::string_view(StrategyLetters[static_cast<std::size_t>(code)])
                                    : std::string_view((*extras)[static_cast<std::size_t>(code - StrategyCount)]);
        out += '=';
        AppendNumber(out, population[static_cast<std::size_t>(code)]);
    }
}

// ConditionText appended to `out`: no allocation once `out` has room, since the
// experiment id hashes the text of every condition.
void AppendConditionText(std::string& out, const Condition& c)
{
    AppendPopulationText(out, c.population, c.extras);
    out += " memory=";
    out += MemoryName(c.memory);
    out += c.evolve ? " evolve=on" : " evolve=off";
    out += " games=";
    AppendNumber(out, c.games);
    // From here on a field is written only when it differs from its default or when it applies, so
    // a condition that leaves them alone keeps the short text, and with it the same hash.
    if (c.agents != AgentCount) {
        out += " agents=";
        AppendNumber(out, c.agents);
    }
    AppendKnobText(out, c);
    // Selection and mutation mean something only under the other dynamics, and fitness only under
    // Moran. ConditionsOf follows the same split when it fills these fields.
    if (c.dynamics != Dynamics::Evolve) {
        out += " dynamics=";
        out += DynamicsName(c.dynamics);
        out += " selection=";
        out += NoiseText(c.selection);
        if (c.dynamics == Dynamics::Moran) {
            out += " fitness=";
            out += FitnessName(c.fitness);
        }
        out += " mutation=";
        out += NoiseText(c.mutation);
    }
    if (c.untilFixation)
        out += " until=fixation";
}

} // namespace

// Writes the knobs that differ from their defaults, each with a leading space so that the result
// can be appended to other text. KnobLabel is the counterpart for readers.
void AppendKnobText(std::string& out, const Condition& c)
{
    if (c.payoffs != DefaultPayoffs) {
        out += " payoffs=";
        out += PayoffsText(c.payoffs);
    }
    if (c.noise != 0) {
        out += " noise=";
        out += NoiseText(c.noise);
    }
    if (c.evolveFrom != AllStrategies) {
        out += " evolve-from=";
        out += StrategySetText(c.evolveFrom, c.extras);
    }
    if (c.evolveEvery != DefaultEvolveEvery) {
        out += " evolve-every=";
        AppendNumber(out, c.evolveEvery);
    }
}

// The order is T, R, P, S, and it is part of the hashed condition text.
std::string PayoffsText(const TPayoffs& p)
{
    return std::to_string(p.T()) + ',' + std::to_string(p.R()) + ',' + std::to_string(p.P()) + ','
        + std::to_string(p.S());
}

std::string NoiseText(double noise)
{
    // Fixed notation, never an exponent: --noise, the window's --noise and the CSV
    // reader take plain decimals only, and whatever is written must read back. The
    // shortest fixed text of a level in [0, 0.5] has at most 17 significant digits
    // after the 323 zeros of the least subnormal: 350 characters hold any of them.
    std::array<char, 350> text {};
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), noise, std::chars_format::fixed);
    // When the digits do not fit, to_chars reports an error and its end pointer is the end of the
    // buffer, so the test returns an empty string instead of the padding.
    return std::string(text.data(), ec == std::errc() ? end : text.data());
}

// Bit number `code` of the set stands for the strategy with that index: a set with bits 0 and 2
// names the strategies 0 and 2. The names are separated by commas in canonical order, and an empty
// set gives an empty text.
std::string StrategySetText(StrategySet set, const ExtraStrategies& extras)
{
    std::string text;
    for (int code : StrategyTextOrder(extras)) {
        // The shift binds tighter than the &, so this reads bit `code`.
        if ((set >> code & 1) == 0)
            continue;
        if (!text.empty())
            text += ',';
        text += code < StrategyCount ? std::string_view(StrategyLetters[static_cast<std::size_t>(code)])
                                     : std::string_view((*extras)[static_cast<std::size_t>(code - StrategyCount)]);
    }
    return text;
}

std::string PopulationText(const Population& population, const ExtraStrategies& extras)
{
    std::string text;
    AppendPopulationText(text, population, extras);
    return text;
}

// The strategies of a population's or a pool's text in the order it names them: the six
// in code order, then the others by name, so that a condition's text (and its seeds)
// does not depend on the order in which its experiment happened to name them.
std::vector<int> StrategyTextOrder(const ExtraStrategies& extras)
{
    std::vector<int> order(static_cast<std::size_t>(StrategyCount));
    std::iota(order.begin(), order.end(), 0);
    if (!extras)
        return order;
    // The named strategies in the order of their table, then the memory-one ones by name.
    const auto rank = [&](int index) {
        const std::string& name = (*extras)[static_cast<std::size_t>(index - StrategyCount)];
        for (std::size_t k = 0; k < NamedStrategies.size(); ++k) {
            if (name == NamedStrategies[k].name)
                return std::make_pair(static_cast<int>(k), std::string_view());
        }
        return std::make_pair(static_cast<int>(NamedStrategies.size()), std::string_view(name));
    };
    std::vector<int> others(extras->size());
    std::iota(others.begin(), others.end(), StrategyCount);
    std::sort(others.begin(), others.end(), [&](int a, int b) { return rank(a) < rank(b); });
    order.insert(order.end(), others.begin(), others.end());
    return order;
}

// These names go into the hashed condition text, so renaming one changes ids and seeds. The switch
// has no default branch, which lets a compiler warn when an enumerator is added without a name;
// the same holds for MemoryName.
std::string_view DynamicsName(Dynamics dynamics)
{
    switch (dynamics) {
    case Dynamics::Moran:
        return "moran";
    case Dynamics::Imitation:
        return "imitation";
    case Dynamics::Evolve:
        break;
    }
    return "evolve";
}

std::string_view FitnessName(Fitness fitness)
{
    return fitness == Fitness::Exp ? "exp" : "linear";
}

std::string_view MemoryName(MemoryKind memory)
{
    switch (memory) {
    case MemoryKind::Global:
        return "global";
    case MemoryKind::Pair:
        return "pair";
    case MemoryKind::Local:
        break;
    }
    return "local";
}

bool Condition::operator==(const Condition& o) const
{
    // A null list and an empty one both mean that there are no extra strategies, so they must
    // compare equal.
    const auto extraNames = [](const ExtraStrategies& e) { return e ? *e : std::vector<std::string> {}; };
    // Population slots and pool bits are numbered by the extras list, so comparing them directly
    // is meaningful only when both lists hold the same names in the same order. With the lists {X,
    // Y} and {Y, X}, slot StrategyCount means X in one condition and Y in the other.
    if (extras == o.extras || extraNames(extras) == extraNames(o.extras))
        return population == o.population && games == o.games && memory == o.memory && evolve == o.evolve
            && payoffs == o.payoffs && noise == o.noise && evolveFrom == o.evolveFrom
            && evolveEvery == o.evolveEvery && agents == o.agents && dynamics == o.dynamics
            && selection == o.selection && fitness == o.fitness && mutation == o.mutation
            && untilFixation == o.untilFixation;
    // Strategies by other indexes (two experiments that name them in another order): the
    // same condition when it names the same strategies, which its text says.
    return ConditionText(*this) == ConditionText(o);
}

// An index of StrategyCount or more requires a condition with extras that reach that far, as the
// list is dereferenced without a test.
std::string Condition::strategyName(int index) const
{
    if (index < StrategyCount)
        return std::string(StrategyLetters[static_cast<std::size_t>(index)]);
    return (*extras)[static_cast<std::size_t>(index - StrategyCount)];
}

// True when the condition uses something beyond the basic model: another number of agents, pair
// memory, a pool bit or a nonzero count past the six, other dynamics, or a run until fixation.
// ExperimentOf picks the experiment's version from it, so a wider test here also changes the ids
// of the experiments it newly covers.
bool Condition::research() const
{
    if (agents != AgentCount || memory == MemoryKind::Pair || (evolveFrom & ~AllStrategies) != 0
        || dynamics != Dynamics::Evolve || untilFixation)
        return true;
    return std::any_of(population.begin() + StrategyCount, population.end(), [](std::int32_t n) { return n != 0; });
}

// Finds the index of a name or adds the name at the end. Entries are not moved or removed here, so
// indexes handed out earlier stay valid: the first new name gets StrategyCount, the next
// StrategyCount + 1. The comparison is exact, so the caller has to pass the canonical spelling.
// Returns -1 when the name is new and all MaxStrategies indexes are taken.
int StrategyRoster::indexOf(std::string_view canonical)
{
    for (int code = 0; code < StrategyCount; ++code) {
        if (canonical == StrategyLetters[static_cast<std::size_t>(code)])
            return code;
    }
    for (std::size_t k = 0; k < extras.size(); ++k) {
        if (extras[k] == canonical)
            return StrategyCount + static_cast<int>(k);
    }
    if (StrategyCount + static_cast<int>(extras.size()) >= MaxStrategies)
        return -1;
    extras.emplace_back(canonical);
    return StrategyCount + static_cast<int>(extras.size()) - 1;
}

// Hands out a copy that does not change when the roster grows later. Null stands for no extras,
// which sends conditions of the six down the shorter path in the text functions.
ExtraStrategies StrategyRoster::shared() const
{
    if (extras.empty())
        return {};
    return std::make_shared<const std::vector<std::string>>(extras);
}

// Splits at separators that are not inside parentheses, so a strategy name with arguments stays
// whole: M(1,0,1,0)=3,C=2 splits at commas into M(1,0,1,0)=3 and C=2. There is always at least one
// part, and adjacent separators give an empty one. An unmatched closing parenthesis leaves the
// depth at zero, while an unclosed opening one keeps the rest in one part. The parts are views
// into `text` and must not outlive it.
std::vector<std::string_view> SplitOutsideParentheses(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '(')
            ++depth;
        else if (text[k] == ')' && depth > 0)
            --depth;
        else if (text[k] == separator && depth == 0) {
            parts.push_back(text.substr(start, k - start));
            start = k + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::optional<int> StrategyForLetter(std::string_view letter)
{
    for (int code = 0; code < StrategyCount; ++code) {
        const std::string_view known = StrategyLetters[code];
        // The sizes are compared first because std::equal with three iterators reads as many
        // characters from `letter` as `known` has. It also makes the match a whole one: tt finds
        // TT, but not TTT.
        if (known.size() == letter.size()
            && std::equal(known.begin(), known.end(), letter.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a))
                       == std::toupper(static_cast<unsigned char>(b));
               }))
            return code;
    }
    return std::nullopt;
}

namespace {

// The reading both ParsePopulation and ParsePopulationEntries share: `take(code, count)`
// for each NAME=COUNT in the order given, then the check of the total. A CSV row's
// population of the six goes through here, so nothing is allocated unless the text is
// refused. Without a roster only the six letters are known; with one, any strategy's
// name is, and names it lacks are added to it.
template <typename Take>
std::optional<std::string> ReadPopulation(std::string_view text, std::int32_t agents, StrategyRoster* roster, Take&& take)
{
    // A lambda, so that the hint is built only when a text is refused.
    const auto form = [agents] {
        return agents == AgentCount
            ? std::string("; allowed: counts per letter like C=5,D=5,A=3,R=3,TT=5,TTT=4 adding up to 25")
            : "; allowed: counts per strategy like C=5,TT=7 adding up to " + std::to_string(agents);
    };
    // Marked by index and not by spelling, so c=2,C=3 is refused as a repeat of C. A count of zero
    // marks its strategy as well.
    std::array<bool, MaxStrategies> seen {};
    std::int64_t total = 0;
    if (Trimmed(text).empty())
        return "no counts given" + form();
    for (std::string_view part : SplitOutsideParentheses(text, ',')) {
        const std::string_view item = Trimmed(part);
        // The last equals sign separates the count, so any earlier one stays part of the name and
        // is judged there.
        const std::size_t eq = item.rfind('=');
        if (item.empty() || eq == std::string_view::npos)
            return Quoted(item) + " is not LETTER=COUNT" + form();
        const std::string_view letter = Trimmed(item.substr(0, eq));
        const std::string_view count = Trimmed(item.substr(eq + 1));
        // The six are tried before the roster, in any letter case, so their names do not take up
        // an index among the extras.
        std::optional<int> code = StrategyForLetter(letter);
        std::string name = code ? std::string(StrategyLetters[static_cast<std::size_t>(*code)]) : std::string();
        if (!code && roster) {
            std::string why;
            const std::optional<std::string> canonical = CanonicalStrategyName(letter, &why);
            if (!canonical) {
                // Text that begins like an M(...) strategy gets the specific reason it was
                // refused; any other unknown name gets the list of what is allowed.
                if (letter.size() > 1 && (letter[0] == 'M' || letter[0] == 'm') && letter[1] == '(')
                    return "strategy " + Quoted(letter) + ": " + why;
                return "unknown strategy " + Quoted(letter) + "; allowed: " + std::string(AllowedStrategies);
            }
            const int index = roster->indexOf(*canonical);
            if (index < 0)
                return "more than " + std::to_string(MaxStrategies) + " strategies in one experiment";
            code = index;
            name = *canonical;
        }
        if (!code)
            return "unknown letter " + Quoted(letter) + "; allowed letters: C, D, A, R, TT, TTT";
        if (seen[static_cast<std::size_t>(*code)])
            return (*code < StrategyCount ? "letter " : "strategy ") + name + " is given twice";
        // Each count is capped at the number of agents, and the 64-bit total then has ample room
        // for the sum over all strategies.
        const std::optional<std::int32_t> n = WholeNumber<std::int32_t>(count, 0, agents);
        if (!n)
            return "count " + Quoted(count) + " for " + name + " is not allowed; allowed: a whole number from 0 to "
                + std::to_string(agents);
        seen[static_cast<std::size_t>(*code)] = true;
        total += *n;
        // This runs before the total is known, so a caller can receive counts from a text that is
        // refused in the end. Both callers therefore collect into a local and hand it over only on
        // success.
        take(*code, *n);
    }
    if (total != agents)
        return "the counts add up to " + std::to_string(total) + "; they must add up to " + std::to_string(agents);
    return std::nullopt;
}

} // namespace

// Returns nothing on success and the message on failure, in which case `population` keeps its old
// value. Strategies that the text does not name get a count of zero.
std::optional<std::string> ParsePopulation(
    std::string_view text, Population& population, std::int32_t agents, StrategyRoster* roster)
{
    Population counts {};
    if (auto error = ReadPopulation(text, agents, roster,
            [&counts](int code, std::int32_t n) { counts[static_cast<std::size_t>(code)] = n; }))
        return error;
    population = counts;
    return std::nullopt;
}

// Keeps the entries in the order given, zero counts included, which a Population cannot express.
// With no roster passed, only the six are accepted, and they must add up to AgentCount. `entries`
// is untouched on failure.
std::optional<std::string> ParsePopulationEntries(
    std::string_view text, std::vector<PopulationEntry>& entries)
{
    std::vector<PopulationEntry> read;
    if (auto error = ReadPopulation(
            text, AgentCount, nullptr, [&read](int code, std::int32_t n) { read.push_back({ code, n }); }))
        return error;
    entries = std::move(read);
    return std::nullopt;
}

std::string ConditionText(const Condition& c)
{
    std::string text;
    AppendConditionText(text, c);
    return text;
}

std::string ConditionLabel(const Condition& c)
{
    return "population " + PopulationText(c.population, c.extras) + ", " + std::to_string(c.games) + " games, "
        + std::string(MemoryName(c.memory)) + " memory, evolve " + (c.evolve ? "on" : "off")
        + (c.agents != AgentCount ? ", " + std::to_string(c.agents) + " agents" : std::string()) + KnobLabel(c)
        + DynamicsLabel(c);
}

// Begins with a comma and a space so that it can follow other label text, for example ", moran (w
// 0.1, linear fitness, mutation 0.01), until fixation". It is empty for Evolve without a fixation
// stop.
std::string DynamicsLabel(const Condition& c)
{
    std::string label;
    if (c.dynamics != Dynamics::Evolve) {
        label += ", " + std::string(DynamicsName(c.dynamics)) + " (w " + NoiseText(c.selection);
        if (c.dynamics == Dynamics::Moran)
            label += ", " + std::string(FitnessName(c.fitness)) + " fitness";
        label += ", mutation " + NoiseText(c.mutation) + ")";
    }
    if (c.untilFixation)
        label += ", until fixation";
    return label;
}

// `without` drops one knob from the label even when it is set. The evolve interval has no such
// case and is named whenever it differs from its default.
std::string KnobLabel(const Condition& c, ChartDiff without)
{
    std::string label;
    if (c.payoffs != DefaultPayoffs && without != ChartDiff::Payoffs)
        label += ", payoffs " + PayoffsText(c.payoffs) + " (" + std::string(GameName(c.payoffs)) + ")";
    if (c.noise != 0 && without != ChartDiff::Noise)
        label += ", noise " + NoiseText(c.noise);
    if (c.evolveFrom != AllStrategies && without != ChartDiff::EvolveFrom)
        label += ", evolve from " + StrategySetText(c.evolveFrom, c.extras);
    if (c.evolveEvery != DefaultEvolveEvery)
        label += ", evolve every " + std::to_string(c.evolveEvery);
    return label;
}

// Lists each way to share out the agents among the chosen strategies in multiples of `step`. Ten
// agents, step 5 and three strategies give 10,0,0 then 5,5,0 then 5,0,5 then 0,10,0 then 0,5,5
// then 0,0,10. A step that is not positive or does not divide the agents gives an empty grid.
std::vector<Population> PopulationGrid(std::int32_t step, const std::vector<int>& letters, std::int32_t agents)
{
    std::vector<Population> grid;
    if (step <= 0 || agents % step != 0)
        return grid;
    std::vector<int> used; // strategy indexes of the grid, in index order
    // Going through the codes in place of the given list puts the strategies in index order and
    // drops repeats. An empty list means the six.
    for (int code = 0; code < MaxStrategies; ++code) {
        if ((letters.empty() && code < StrategyCount)
            || std::find(letters.begin(), letters.end(), code) != letters.end())
            used.push_back(code);
    }
    if (used.empty())
        return grid;
    // Compositions of AgentCount / step units into used.size() parts: C(n + k - 1, k - 1).
    const std::int64_t units = agents / step;
    std::int64_t count = 1;
    // Multiplying before dividing keeps each division exact, since after round i the value is the
    // binomial C(units + i, i). With 2 units and 3 strategies it goes 1, 3, 6; with 25 units and 6
    // strategies it ends at 142,506.
    for (std::int64_t i = 1; i < static_cast<std::int64_t>(used.size()); ++i)
        count = count * (units + i) / i;
    grid.reserve(static_cast<std::size_t>(count));

    // An odometer over the used strategies but the last, which takes what is left; the
    // first strategy starts full and counts down, so the C-heaviest populations come first.
    const std::size_t last = used.size() - 1;
    Population p {};
    p[used[0]] = agents;
    while (true) {
        std::int32_t left = agents;
        for (std::size_t i = 0; i < last; ++i)
            left -= p[used[i]];
        p[used[last]] = left;
        grid.push_back(p);
        // Next: the deepest strategy (but the last) that can give `step` to those after it.
        std::size_t i = last;
        // Strategies that are already at zero have nothing to give, so the search moves left past
        // them. Reaching 0 means that all agents sit with the last strategy, which is the final
        // population; with a single strategy this happens at once.
        while (i > 0 && p[used[i - 1]] == 0)
            --i;
        if (i == 0)
            break;
        --i; // p[used[i]] > 0
        p[used[i]] -= step;
        // Everything after it restarts at its largest: all of the rest goes to i + 1.
        std::int32_t rest = 0;
        for (std::size_t j = i + 1; j <= last; ++j) {
            rest += p[used[j]];
            p[used[j]] = 0;
        }
        // `rest` is what the later strategies held and `step` is what was just taken, so the total
        // is unchanged. From 5,0,5 the first drops to 0 and the second gets 5 + 5 = 10. When i + 1
        // is the last strategy, the top of the loop fills it in.
        if (i + 1 < last)
            p[used[i + 1]] = rest + step;
    }
    return grid;
}

// Builds the cross product of the settings' lists, the given populations first and then the grid.
// The nesting order sets each condition's number and the order in which ExperimentId hashes them,
// so swapping two loops changes ids. An empty list among those crossed for every condition leaves
// no conditions.
std::vector<Condition> ConditionsOf(const Settings& o)
{
    std::vector<std::int32_t> games;
    std::vector<MemoryKind> memories;
    std::vector<bool> evolves;
    std::vector<TPayoffs> payoffs;
    std::vector<double> noises;
    std::vector<StrategySet> pools;
    std::vector<std::int32_t> intervals;
    for (std::int32_t g : o.games)
        AppendUnique(games, g);
    for (MemoryKind m : o.memories)
        AppendUnique(memories, m);
    for (bool e : o.evolves)
        AppendUnique(evolves, e);
    for (const TPayoffs& p : o.payoffs)
        AppendUnique(payoffs, p);
    for (double n : o.noises)
        AppendUnique(noises, n);
    for (StrategySet s : o.evolveFroms)
        AppendUnique(pools, s);
    for (std::int32_t k : o.evolveEverys)
        AppendUnique(intervals, k);
    std::vector<Dynamics> dynamics;
    std::vector<double> selections;
    std::vector<Fitness> fitnesses;
    std::vector<double> mutations;
    for (Dynamics d : o.dynamics)
        AppendUnique(dynamics, d);
    for (double w : o.selections)
        AppendUnique(selections, w);
    for (Fitness f : o.fitnesses)
        AppendUnique(fitnesses, f);
    for (double mu : o.mutations)
        AppendUnique(mutations, mu);

    const std::vector<Population> grid = PopulationGrid(o.gridStep, o.gridLetters, o.agents);
    std::vector<Condition> conditions;
    // A capacity estimate that leaves out dynamics, selections, fitnesses and mutations; the
    // vector grows when they multiply the count.
    conditions.reserve((o.populations.size() + grid.size()) * memories.size() * evolves.size() * games.size()
        * payoffs.size() * noises.size() * pools.size() * intervals.size());
    const auto add = [&](const Population& p) {
        for (MemoryKind m : memories) {
            for (bool e : evolves) {
                for (std::int32_t g : games) {
                    for (const TPayoffs& pay : payoffs) {
                        for (double n : noises) {
                            for (StrategySet pool : pools) {
                                for (std::int32_t k : intervals) {
                                    for (const Dynamics d : dynamics) {
                                        // Evolve's own rule has no selection, fitness or mutation.
                                        const bool plain = d == Dynamics::Evolve;
                                        // Fields that do not apply get one fixed value, so the
                                        // same condition is not repeated for each setting it
                                        // ignores. With two selections, two fitnesses and one
                                        // mutation, a population gets 1 condition under Evolve, 2
                                        // under Imitation and 4 under Moran, other things equal.
                                        for (double w : plain ? std::vector<double> { DefaultSelection } : selections) {
                                            for (const Fitness f : d == Dynamics::Moran ? fitnesses
                                                                                        : std::vector<Fitness> { Fitness::Linear }) {
                                                for (double mu : plain ? std::vector<double> { 0.0 } : mutations)
                                                    conditions.push_back({ p, g, m, e, pay, n, pool, k, o.agents, o.extras,
                                                        d, w, f, mu, o.untilFixation });
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    };
    // The grid's populations are distinct by construction, so only the few given with
    // --population need a look-up: the grid can hold 142,506 populations.
    std::set<Population> given;
    for (const Population& p : o.populations) {
        if (given.insert(p).second)
            add(p);
    }
    // A grid population that was also given by hand already has its conditions near the front and
    // is skipped here.
    for (const Population& p : grid) {
        if (given.count(p) == 0)
            add(p);
    }
    return conditions;
}

namespace {

// The hash state before any text, and so also the hash of an empty text.
constexpr std::uint64_t FnvOffset = 0xcbf29ce484222325u;

// FNV-1a continued over `text`: hashing texts one after another equals hashing them joined.
std::uint64_t Fnv1a64More(std::uint64_t h, std::string_view text)
{
    for (char c : text) {
        // The cast matters: where char is signed, a byte of 0x80 or more would be sign-extended
        // and flip the upper bits, and hashes would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

} // namespace

std::uint64_t Fnv1a64(std::string_view text)
{
    return Fnv1a64More(FnvOffset, text);
}

// The seed follows from the experiment's seed, the condition's text and the replicate number, not
// from the condition's place in the list, so adding or reordering conditions leaves the seeds of
// the others alone.
std::uint32_t ReplicateSeed(std::uint32_t seed, std::string_view conditionText, std::int32_t replicate)
{
    // The seed fills the upper half and the replicate the lower: seed 1 and replicate 2 give
    // 0x0000000100000002. Going through an unsigned 32-bit type keeps a negative replicate from
    // spreading its sign over the seed.
    const std::uint64_t input = (std::uint64_t { seed } << 32) | static_cast<std::uint32_t>(replicate);
    return static_cast<std::uint32_t>(SplitMix64(SplitMix64(input) ^ Fnv1a64(conditionText)));
}

// A plan of every replicate of every condition, with the header's defaults for the first unit and
// the stride. One operand is widened before the multiplication so that the product is computed in
// 64 bits.
UnitPlan UnitPlan::All(std::int32_t conditions, std::int32_t replicates)
{
    UnitPlan plan;
    plan.m_perCondition = replicates;
    plan.m_end = std::int64_t { conditions } * replicates;
    return plan;
}

// Place k becomes a unit number, and units are numbered condition by condition. With 4 replicates
// per condition, unit 6 is replicate 2 of condition 1. The offset is added after the remainder, so
// it shifts the replicate without touching the condition.
Unit UnitPlan::operator[](std::size_t k) const
{
    const std::int64_t j = m_first + (m_begin + static_cast<std::int64_t>(k)) * m_stride;
    return { static_cast<std::int32_t>(j / m_perCondition),
        static_cast<std::int32_t>(j % m_perCondition) + m_replicateOffset };
}

// Drops the first `count` places of this plan. Only the start moves, so the remaining places keep
// their units, and a count past the end gives an empty plan.
UnitPlan UnitPlan::from(std::size_t count) const
{
    UnitPlan rest = *this;
    rest.m_begin = std::min(m_end, m_begin + static_cast<std::int64_t>(count));
    return rest;
}

std::int64_t UnitPlan::unitsOf(std::int32_t condition) const
{
    // The places whose unit number lies in [condition, condition + 1) * m_perCondition.
    // Unit numbers stay below 2^62 (2^31 conditions of 2^31 replicates), so none of
    // this overflows.
    const auto ceilDiv = [](std::int64_t a, std::int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); };
    const std::int64_t low = std::int64_t { condition } * m_perCondition;
    const std::int64_t high = low + m_perCondition;
    const std::int64_t first = std::max(m_begin, ceilDiv(low - m_first, m_stride));
    const std::int64_t last = std::min(m_end, ceilDiv(high - m_first, m_stride));
    // With first unit 1, stride 5 and 4 replicates per condition, condition 1 covers units 4 to 7.
    // The places run from ceil(3/5) = 1 up to but not including ceil(7/5) = 2, so it has one, unit
    // 6. The maximum with 0 covers conditions that the plan skips.
    return std::max<std::int64_t>(0, last - first);
}

UnitPlan PlanUnits(const Settings& o, std::size_t conditionCount)
{
    const auto conditions = static_cast<std::int64_t>(conditionCount);
    UnitPlan plan;
    // A single replicate index gives one unit per condition, all with that replicate number. It
    // takes precedence over the task split, which is not consulted here.
    if (o.replicateIndex) {
        plan.m_replicateOffset = *o.replicateIndex;
        plan.m_end = conditions;
        return plan;
    }
    plan.m_perCondition = o.replicates;
    const std::int64_t total = conditions * o.replicates;
    plan.m_first = o.taskCount > 0 ? o.taskIndex : 0;
    plan.m_stride = o.taskCount > 0 ? o.taskCount : 1;
    // Task i of n takes units i, i + n, i + 2n and so on, so the tasks share no unit and together
    // cover them all. With 12 units, task 1 of 5 gets (12 - 1 + 4) / 5 = 3 of them: 1, 6 and 11. A
    // task whose first unit lies past the end gets none.
    plan.m_end = total > plan.m_first ? (total - plan.m_first + plan.m_stride - 1) / plan.m_stride : 0;
    return plan;
}

// Counts the start, each full multiple of `every`, and the end when it is not a multiple: 10 games
// sampled every 4 give 0, 4, 8 and 10, so 4 samples; every 5 gives 3. `every` must not be zero.
std::int64_t SampleCount(std::int32_t games, std::int32_t every)
{
    return std::int64_t { games / every } + 1 + (games % every != 0 ? 1 : 0);
}

Experiment ExperimentOf(const Settings& o, const std::string& version)
{
    return ExperimentOf(o, ConditionsOf(o), version);
}

Experiment ExperimentOf(const Settings& o, std::vector<Condition> conditions, const std::string& version)
{
    Experiment e;
    // The argument is moved from here, so the flags below have to read e.conditions.
    e.conditions = std::move(conditions);
    e.seed = o.seed;
    e.replicates = o.replicates;
    e.replicatesKnown = !o.replicateIndex || o.replicatesGiven;
    e.every = o.every;
    e.research = o.strategyFigures || AnyResearch(e.conditions);
    e.fixation = std::any_of(e.conditions.begin(), e.conditions.end(), [](const Condition& c) { return c.untilFixation; });
    e.dynamics = std::any_of(e.conditions.begin(), e.conditions.end(), [](const Condition& c) { return c.dynamicsSet(); });
    e.knobs = e.research || AnyKnobs(e.conditions);
    // Research wins over knobs, and the caller's version is used only when neither applies. The
    // version is part of the hashed text, so this choice also separates the ids of the three
    // kinds.
    e.version = e.research ? std::string(ResearchVersion) : e.knobs ? std::string(KnobsVersion) : version;
    e.chartValue = o.chartValue;
    e.window = o.window;
    e.recordedWindow = o.window;
    e.chartDiff = o.chartDiff;
    e.replicateIndex = o.replicateIndex;
    e.taskIndex = o.taskIndex;
    e.taskCount = o.taskCount;
    // The id comes last because it hashes the version, seed, sampling interval and conditions set
    // above.
    e.id = ExperimentId(e);
    return e;
}

// The replicate count, task split and chart settings are not hashed, so tasks of one experiment
// share an id, and so do runs that differ only in their number of replicates. The order of the
// conditions does count.
std::string ExperimentId(const Experiment& e)
{
    // The hash of the lines joined, without joining them: a grid has 142,506 conditions.
    std::uint64_t h
        = Fnv1a64(e.version + '\n' + std::to_string(e.seed) + '\n' + std::to_string(e.every) + '\n');
    // One buffer is reused for all conditions; clearing it normally keeps its capacity, which
    // spares an allocation per line.
    std::string line;
    for (const Condition& c : e.conditions) {
        line.clear();
        AppendConditionText(line, c);
        line += '\n';
        h = Fnv1a64More(h, line);
    }
    constexpr std::string_view hex = "0123456789abcdef";
    std::string id(16, '0');
    // Takes four bits at a time from the top, with shifts of 60, 56 and down to 0, so the id
    // always has 16 digits, leading zeros included.
    for (int i = 0; i < 16; ++i)
        id[static_cast<std::size_t>(i)] = hex[(h >> (60 - 4 * i)) & 0xFu];
    return id;
}

bool AnyKnobs(const std::vector<Condition>& conditions)
{
    return std::any_of(conditions.begin(), conditions.end(), [](const Condition& c) { return c.knobsSet(); });
}

bool AnyResearch(const std::vector<Condition>& conditions)
{
    return std::any_of(conditions.begin(), conditions.end(), [](const Condition& c) { return c.research(); });
}

std::string VersionText(const std::string& version)
{
    return "v" + version;
}

std::string UnitName(const Unit& u)
{
    return "replicate " + std::to_string(u.replicate) + " of condition " + std::to_string(u.condition);
}

} // namespace velmora::experiment
