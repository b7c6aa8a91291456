// SPDX-License-Identifier: MIT
#include "experiment/Options.h"

#include <algorithm>
#include <iterator>
#include <array>
#include <charconv>
#include <limits>

namespace velmora::experiment {

namespace {

// Both bounds are named as accepted, so callers pass inclusive limits. The parameters are long
// long because the seed's upper bound, 4294967295, does not fit a 32-bit signed integer.
std::string Range(long long low, long long high)
{
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// Cuts at every separator and keeps empty items, so that a stray separator reaches the item's
// reader and is refused there: "5," gives "5" and "", and an empty text gives one empty item,
// never an empty list. The items are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        // Without a further separator the length must stay npos, which takes the rest of the text;
        // npos - start would be a meaningless count that only happens to work.
        items.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return items;
        start = end + 1;
    }
}

// The common form of a refusal: the option, the offending value and what would have been accepted.
// Readers of a list pass the single item at fault as `value`, not the whole list.
std::string NotAllowed(std::string_view name, std::string_view value, const std::string& allowed)
{
    return std::string(name) + ": " + Quoted(value) + " is not allowed; allowed: " + allowed;
}

// What a refusal allows: the single value's form, and a list's after it.
std::string Allowed(ValueForm form, const std::string& single, std::string_view list)
{
    return form == ValueForm::List ? single + ", or " + std::string(list) : single;
}

// Tells whether the user named an option at all, whatever its value and whether or not it has been
// read yet. Readers use it to tell a default from a choice, which the Settings alone cannot show.
bool Given(const OptionTexts& given, std::string_view name)
{
    return given.find(name) != given.end();
}

using Values = std::vector<std::string>;

// A reader of an option whose last value is a list of items separated by `separator`,
// each read by `item` into a fresh list: a repeated option takes its last value.
template <typename T, typename Item>
std::optional<std::string> ReadList(const Values& values, char separator, std::vector<T>& list, Item item)
{
    // The default held in the setting goes first, otherwise the given items would be added to it.
    // After a refusal the list holds just the items read before the bad one, so the settings are
    // not to be used then.
    list.clear();
    // back() needs at least one value, so an option that may come without any cannot be read
    // through here unguarded; ReadEvolves handles that case itself.
    for (std::string_view text : Split(values.back(), separator)) {
        T value {};
        if (auto error = item(text, value))
            return error;
        list.push_back(value);
    }
    return std::nullopt;
}

// A single whole number from `low` to `high` into `target`.
template <typename T> auto Count(std::string_view name, T low, T high, T Settings::*target)
{
    // The returned reader keeps `name` as a view, so the name must outlive the option table; the
    // string literals passed in MakeOptions do. The member pointer lets one template serve every
    // whole-number setting, and the setting is written only after the range check has passed.
    return [name, low, high, target](const Values& values, const OptionTexts&, Settings& s) -> std::optional<std::string> {
        const std::string& v = values.back();
        const auto n = WholeNumber<T>(v, low, high);
        if (!n)
            return NotAllowed(name, v, Range(low, high));
        s.*target = *n;
        return std::nullopt;
    };
}

// Unlike the options that take their last value, a repeated --population adds up: each value may
// hold several populations, and all of them are kept in the order given. Two values "A;B" and "C"
// make three populations. Each is parsed against o.agents, so --agents has to be read before.
std::optional<std::string> ReadPopulations(const Values& values, const OptionTexts&, Settings& o)
{
    o.populations.clear();
    // Given with no value at all (an empty list from Python) is the empty text, and
    // refused as the command line refuses --population ''.
    static const Values empty { std::string() };
    // Both branches are const lvalues of the same type, so the loop runs over a reference and
    // copies nothing; that is why `empty` is a named static and not a temporary.
    for (const std::string& value : values.empty() ? empty : values) {
        // Splitting only outside parentheses keeps a strategy such as M(1;1,0,1,0) in one piece,
        // as its own ';' would otherwise end the population.
        for (std::string_view item : SplitOutsideParentheses(value, ';')) {
            Population p {};
            // The roster is passed along because a population can name strategies beyond the six
            // letters, and --chart-value later looks such names up there.
            if (auto error = ParsePopulation(item, p, o.agents, &o.roster))
                return "--population: " + *error;
            o.populations.push_back(p);
        }
    }
    return std::nullopt;
}

// Accepts a step only if it divides the population size, so that whole steps can add up to all
// agents. With 25 agents, 10 lies in the range but 25 % 10 is 5, so it is refused. It relies on
// o.agents being final, hence --agents stands first in the table.
std::optional<std::string> ReadGrid(const Values& values, const OptionTexts& given, Settings& o)
{
    const std::string& v = values.back();
    const auto step = WholeNumber<std::int32_t>(v, 1, o.agents);
    if (!step || o.agents % *step != 0)
        return NotAllowed("--population-grid", v,
            o.agents == AgentCount ? std::string("1, 5 or 25 (a divisor of 25)")
                                   : "a divisor of " + std::to_string(o.agents));
    o.gridStep = *step;
    // A grid replaces the default population but not one the user named: with --population given
    // as well, both the listed populations and the grid stay in the settings.
    if (!Given(given, "--population"))
        o.populations.clear();
    return std::nullopt;
}

// Letters of a list, each a strategy, each once: --grid-letters and a pool of --evolve-from.
std::optional<std::string> ReadLetters(std::string_view name, std::string_view text, std::vector<int>& codes)
{
    // Appends to `codes` without clearing it, so the check for repeats also covers whatever the
    // caller already put there. Only the built-in letters are known here; names that need a roster
    // go through ReadStrategies.
    for (std::string_view letter : Split(text, ',')) {
        const auto code = StrategyForLetter(letter);
        if (!code)
            return std::string(name) + ": unknown letter " + Quoted(letter) + "; allowed letters: C, D, A, R, TT, TTT";
        if (std::find(codes.begin(), codes.end(), *code) != codes.end())
            return std::string(name) + ": letter " + std::string(StrategyLetters[*code]) + " is given twice";
        codes.push_back(*code);
    }
    return std::nullopt;
}

// Strategies of a list by name, each once, added to the experiment's roster when new:
// --grid-letters and a pool of --evolve-from in velmora-batch and Python.
std::optional<std::string> ReadStrategies(
    std::string_view name, std::string_view text, StrategyRoster& roster, std::vector<int>& codes)
{
    // A comma inside M(p0;pCC,pCD,pDC,pDD) belongs to the strategy's probabilities, so only commas
    // outside parentheses separate items.
    for (std::string_view letter : SplitOutsideParentheses(text, ',')) {
        // A code below StrategyCount is a built-in letter; from StrategyCount up it stands for an
        // entry of roster.extras, the first extra having the code StrategyCount itself. The
        // letters are tried first, so they never take up a place in the roster.
        std::optional<int> code = StrategyForLetter(letter);
        if (!code) {
            std::string why;
            const std::optional<std::string> canonical = CanonicalStrategyName(letter, &why);
            if (!canonical) {
                // Text that begins like an M(...) strategy gets the parser's own reason, since the
                // user evidently meant that form; for anything else a list of the allowed names
                // helps more. The size test comes first because letter[1] is read after it.
                if (letter.size() > 1 && (letter[0] == 'M' || letter[0] == 'm') && letter[1] == '(')
                    return std::string(name) + ": strategy " + Quoted(letter) + ": " + why;
                return std::string(name) + ": unknown strategy " + Quoted(letter) + "; allowed: "
                    + std::string(AllowedStrategies);
            }
            // The canonical name is looked up, not the text as typed, so two spellings of one
            // strategy share an index and the check for repeats below catches them. A negative
            // index means that the roster has no room for another strategy.
            const int index = roster.indexOf(*canonical);
            if (index < 0)
                return std::string(name) + ": more than " + std::to_string(MaxStrategies)
                    + " strategies in one experiment";
            code = index;
        }
        if (std::find(codes.begin(), codes.end(), *code) != codes.end()) {
            // The message takes the name from the table the code belongs to: StrategyLetters for a
            // built-in one, else roster.extras after subtracting StrategyCount. Indexing either
            // table with the other's codes would read the wrong entry or run past the end.
            return std::string(name) + (*code < StrategyCount ? ": letter " : ": strategy ")
                + (*code < StrategyCount ? std::string(StrategyLetters[static_cast<std::size_t>(*code)])
                                         : roster.extras[static_cast<std::size_t>(*code - StrategyCount)])
                + " is given twice";
        }
        codes.push_back(*code);
    }
    return std::nullopt;
}

std::optional<std::string> ReadGridLetters(const Values& values, const OptionTexts&, Settings& o)
{
    // Zero means that no grid was asked for, as ReadGrid stores nothing below 1. The test works
    // because --population-grid comes before --grid-letters in the table and has been read by now.
    if (o.gridStep == 0)
        return std::string("--grid-letters: needs --population-grid STEP");
    return ReadStrategies("--grid-letters", values.back(), o.roster, o.gridLetters);
}

// Turns each ';'-separated pool into a set with one bit per strategy code. The order inside a pool
// is lost, so C,D and D,C give the same set, while the order of the pools themselves is kept.
std::optional<std::string> ReadPools(const Values& values, const OptionTexts&, Settings& o)
{
    o.evolveFroms.clear();
    for (std::string_view item : SplitOutsideParentheses(values.back(), ';')) {
        // An empty pool is refused here with a message about pools; passed on, it would leave a
        // newcomer nothing to be drawn from.
        if (item.empty())
            return NotAllowed("--evolve-from", item,
                "strategy letters like C,D,TT, or a ';'-separated list of such pools");
        std::vector<int> codes;
        if (auto error = ReadStrategies("--evolve-from", item, o.roster, codes))
            return error;
        StrategySet pool = 0;
        // Code k sets bit k: the codes 0 and 2 give 1 | 4 = 5. The 1 is made a StrategySet before
        // the shift so that the shift happens in the set's own type and not in int. Extras from
        // the roster take the bits from StrategyCount up.
        for (int code : codes)
            pool |= StrategySet { 1 } << code;
        o.evolveFroms.push_back(pool);
    }
    return std::nullopt;
}

// Has to be read after --evolve, whose reader would otherwise overwrite the value set at the end.
// With evolve,moran and no --evolve, Evolve is on for every condition; with --evolve given, even
// as off, that choice is left alone.
std::optional<std::string> ReadDynamics(const Values& values, const OptionTexts& given, Settings& o)
{
    if (auto error = ReadList(values, ',', o.dynamics, [](std::string_view text, Dynamics& d) -> std::optional<std::string> {
            if (text == "evolve")
                d = Dynamics::Evolve;
            else if (text == "moran")
                d = Dynamics::Moran;
            else if (text == "imitation")
                d = Dynamics::Imitation;
            else
                return NotAllowed("--dynamics", text, "evolve, moran or imitation, or a comma-separated list of them");
            return std::nullopt;
        }))
        return error;
    // The dynamics act at Evolve's steps: naming one turns Evolve on unless --evolve says.
    if (!Given(given, "--evolve")
        && std::any_of(o.dynamics.begin(), o.dynamics.end(), [](Dynamics d) { return d != Dynamics::Evolve; }))
        o.evolves = { true };
    return std::nullopt;
}

// Looks at the other options through `given` and not through the settings, because --population
// and --population-grid are read later. An explicit 25 needs neither, since the default population
// fits it.
std::optional<std::string> ReadAgents(const Values& values, const OptionTexts& given, Settings& o)
{
    const std::string& v = values.back();
    const auto n = WholeNumber<std::int32_t>(v, MinAgents, MaxAgents);
    if (!n)
        return NotAllowed("--agents", v, Range(MinAgents, MaxAgents));
    // Stored before the population check, and ahead of all readers that measure against it:
    // ReadPopulations parses with this size and ReadGrid takes its divisors from it.
    o.agents = *n;
    // The default population is the window's 25 agents: another size names its own.
    if (o.agents != AgentCount && !Given(given, "--population") && !Given(given, "--population-grid"))
        return std::string("--agents: needs --population or --population-grid");
    return std::nullopt;
}

std::optional<std::string> ReadEvolves(const Values& values, const OptionTexts&, Settings& o)
{
    // A bare --evolve means on.
    o.evolves.clear();
    // This option may come with no value at all, so back() is called only when there is one. An
    // empty text is treated in the same way as a bare --evolve.
    const std::string v = values.empty() ? std::string() : values.back();
    if (v.empty()) {
        o.evolves.push_back(true);
        return std::nullopt;
    }
    // Items are kept in the order given: off,on becomes {false, true}. As with the other lists, a
    // repeated --evolve counts by its last value.
    for (std::string_view item : Split(v, ',')) {
        if (item != "off" && item != "on")
            return NotAllowed("--evolve", item, "off or on, or off,on (a bare --evolve means on)");
        o.evolves.push_back(item == "on");
    }
    return std::nullopt;
}

// Covers the values that need no experiment to be understood: the three words, then the built-in
// letters. nullopt is not yet a refusal, as ReadChartValue goes on to try the name among the
// roster's extras.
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

constexpr std::string_view ChartValues = "coop, window, most or a strategy's name: C, D, A, R, TT, TTT, WSLS, "
                                         "GTFT, STFT, GRIM or M(p0;pCC,pCD,pDC,pDD)";

// A strategy beyond the six takes its index from the experiment's roster, as the
// populations, the grid and Evolve's pool name it (they come first in the table): a
// value names a strategy of the experiment, and adds none to its files.
std::optional<std::string> ReadChartValue(const Values& values, const OptionTexts&, Settings& o)
{
    const std::string& v = values.back();
    if (const auto value = ChartValueOf(v)) {
        o.chartValue = *value;
        // Recorded beside the value because an explicit coop would otherwise look the same as the
        // default.
        o.chartValueGiven = true;
        return std::nullopt;
    }
    // The roster holds canonical names, so the typed text is brought to that form before the
    // search; otherwise another spelling of a strategy in the experiment would not be found.
    const std::optional<std::string> canonical = CanonicalStrategyName(v);
    if (!canonical)
        return NotAllowed("--chart-value", v, std::string(ChartValues));
    // A plain search instead of roster.indexOf, which would add an unknown name to the roster.
    const auto named = std::find(o.roster.extras.begin(), o.roster.extras.end(), *canonical);
    if (named == o.roster.extras.end())
        return "--chart-value: " + Quoted(v)
            + " is not a strategy of the experiment; allowed: the six letters or a strategy that --population, "
              "--grid-letters or --evolve-from names";
    // The extras follow the built-in strategies in the numbering, so the entry at position 1 of
    // the roster gets the code StrategyCount + 1, the same code ReadStrategies gives it.
    o.chartValue = ChartValue::Share(StrategyCount + static_cast<int>(named - o.roster.extras.begin()));
    o.chartValueGiven = true;
    return std::nullopt;
}

std::optional<std::string> ReadChartDiff(const Values& values, const OptionTexts&, Settings& o)
{
    // The refusal at the end lists these names by hand, so a new entry has to be added in both
    // places, as well as in the help text.
    static const std::array<std::pair<std::string_view, ChartDiff>, 6> names = { {
        { "memory", ChartDiff::Memory },
        { "evolve", ChartDiff::Evolve },
        { "games", ChartDiff::Games },
        { "payoffs", ChartDiff::Payoffs },
        { "noise", ChartDiff::Noise },
        { "evolve-from", ChartDiff::EvolveFrom },
    } };
    const std::string& v = values.back();
    for (const auto& [name, diff] : names) {
        if (v == name) {
            o.chartDiff = diff;
            return std::nullopt;
        }
    }
    return NotAllowed("--chart-diff", v, "memory, evolve, games, payoffs, noise or evolve-from");
}

// Checks the range alone. The rule in the help text that the window is made of whole sampling
// intervals depends on --every as well, and is not tested by this reader.
std::optional<std::string> ReadWindowOption(const Values& values, const OptionTexts&, Settings& o)
{
    const std::string& v = values.back();
    const auto n = WholeNumber<std::int32_t>(v, 1, MaxGames);
    if (!n)
        return NotAllowed("--window", v, Range(1, MaxGames));
    o.window = *n;
    return std::nullopt;
}

constexpr std::int32_t IntMax = std::numeric_limits<std::int32_t>::max();

// The table. Each entry: name, Python keyword, metavar, form, section, --help text,
// --help's label (empty: "name metavar"), merge takes it, the window takes it, stage,
// reader. The order is --help's and the order of reading.
std::vector<OptionEntry> MakeOptions()
{
    using F = OptionForm;
    using S = OptionSection;
    using St = OptionStage;
    // Fills the parts every option has. Form, window, merge and label keep OptionEntry's defaults
    // here, and the lines after a push_back change them through t.back(). Such a line must stay
    // directly below its own entry, or it marks another option.
    const auto value = [](std::string_view name, std::string_view keyword, std::string_view metavar, S section,
                           std::string help, St stage, decltype(OptionEntry::read) read) {
        OptionEntry e;
        e.name = name;
        e.keyword = keyword;
        e.metavar = metavar;
        e.section = section;
        e.help = std::move(help);
        e.stage = stage;
        e.read = std::move(read);
        return e;
    };
    // Builds the reader of a list option from an item reader and a member of Settings. It passes
    // ValueForm::List, so that a refusal also mentions the list form. The outer lambda copies
    // `item` because it outlives this call; the inner one may refer to it, as it is gone when
    // ReadList returns.
    const auto list = [](auto item, char separator, auto target) {
        return [item, separator, target](const Values& values, const OptionTexts&, Settings& s) {
            return ReadList(values, separator, s.*target,
                [&item](std::string_view text, auto& v) { return item(text, v, ValueForm::List); });
        };
    };
    std::vector<OptionEntry> t;
    // Settings: the lists whose combinations are the conditions.
    t.push_back(value("--agents", "agents", "N", S::Conditions,
        "the population size, 2 to 1000 [default 25]; another size\n"
        "than 25 needs --population or --population-grid",
        St::Settings, ReadAgents));
    t.push_back(value("--population", "population", "LIST", S::Conditions,
        "agents per strategy, filled in slot order and adding up to\n"
        "the agents; letters C, D, A, R, TT, TTT (Cooperate, Defect,\n"
        "Alternate, Random, tit for tat, tit for two tats), WSLS,\n"
        "GTFT, STFT, GRIM, or M(p0;pCC,pCD,pDC,pDD); repeat the\n"
        "option or separate populations with ';'\n"
        "[default C=5,D=5,A=3,R=3,TT=5,TTT=4]",
        St::Settings, ReadPopulations));
    t.back().window = true;
    t.push_back(value("--population-grid", "population_grid", "STEP", S::Conditions,
        "every composition of the agents in steps of STEP, a\n"
        "divisor of the agents (1, 5 or 25 of 25); 5 gives 252\n"
        "populations of 25",
        St::Settings, ReadGrid));
    t.push_back(value("--grid-letters", "grid_letters", "LIST", S::Conditions,
        "the grid's strategies only, like C,D,TT or TT,WSLS,D", St::Settings, ReadGridLetters));
    t.push_back(value("--games", "games", "N[,N...]", S::Conditions,
        "games per replicate, 1 to " + std::to_string(MaxGames) + " [default 5000]", St::Settings,
        list(ReadGamesValue, ',', &Settings::games)));
    t.back().window = true;
    // Read through its own lambda and not through `list`, since ReadMemoryKindValue takes no
    // ValueForm: its refusal names the list form in any case.
    t.push_back(value("--memory", "memory", "local|global|pair[,...]", S::Conditions,
        "memory the decision rules read: the opponent's latest\n"
        "moves against anybody (local, global), or against this\n"
        "agent (pair) [default local]",
        St::Settings, [](const Values& values, const OptionTexts&, Settings& s) {
            return ReadList(values, ',', s.memories, [](std::string_view text, MemoryKind& memory) {
                return ReadMemoryKindValue(text, memory);
            });
        }));
    t.back().window = true;
    t.push_back(value("--evolve", "evolve", "[off|on|off,on]", S::Conditions,
        "after every game that brings the count to a multiple of\n"
        "100, the last-ranked agent takes a random strategy; a bare\n"
        "--evolve means on [default off]",
        St::Settings, ReadEvolves));
    // With an optional value the reader can be called with no values, which ReadEvolves takes as
    // on.
    t.back().form = F::OptionalValue;
    t.back().window = true;
    // The model's knobs.
    t.push_back(value("--payoffs", "payoffs", "T,R,P,S[;T,R,P,S...]", S::Knobs,
        "points for the temptation, reward, punishment and\n"
        "sucker's payoff, 0 to 1000 each [default 5,3,1,0]",
        St::Settings, list(ReadPayoffsValue, ';', &Settings::payoffs)));
    t.back().window = true;
    t.push_back(value("--noise", "noise", "E[,E...]", S::Knobs,
        "chance, 0 to 0.5, that a move is flipped after its\n"
        "agent chose it [default 0]",
        St::Settings, list(ReadNoiseValue, ',', &Settings::noises)));
    t.back().window = true;
    t.push_back(value("--evolve-from", "evolve_from", "LETTERS[;LETTERS...]", S::Knobs,
        "the strategies a newcomer is drawn from, like C,D,TT\n"
        "[default all six]",
        St::Settings, ReadPools));
    t.back().window = true;
    // An interval may be as long as the longest game limit, MaxGames; ReadIntervalValue gets that
    // bound from here.
    t.push_back(value("--evolve-every", "evolve_every", "K[,K...]", S::Knobs, "games between Evolve steps [default 100]",
        St::Settings,
        list([](std::string_view text, std::int32_t& k,
                 ValueForm form) { return ReadIntervalValue(text, MaxGames, k, form); },
            ',', &Settings::evolveEverys)));
    t.back().window = true;
    // The dynamics.
    t.push_back(value("--dynamics", "dynamics", "evolve|moran|imitation[,...]", S::Knobs,
        "what each Evolve step does: the window's rule (the\n"
        "last-ranked agent takes a random strategy), a Moran\n"
        "birth-death step, or a pairwise comparison (imitation);\n"
        "moran or imitation turns Evolve on [default evolve]",
        St::Settings, ReadDynamics));
    // PlainDecimal keeps out signs and exponents, so only the upper limit has to be passed: 0.1
    // and 1000 are accepted, -1 and 1e3 are not.
    t.push_back(value("--selection", "selection", "W[,W...]", S::Knobs,
        "selection intensity w of moran and imitation, 0 to 1000\n"
        "[default 0.1]",
        St::Settings, list([](std::string_view text, double& w, ValueForm form) -> std::optional<std::string> {
            const std::optional<double> read = PlainDecimal(text, 1000);
            if (!read)
                return NotAllowed("--selection", text,
                    Allowed(form, "a number from 0 to 1000", "a comma-separated list of them"));
            w = *read;
            return std::nullopt;
        }, ',', &Settings::selections)));
    t.push_back(value("--fitness", "fitness", "linear|exp[,...]", S::Knobs,
        "a Moran reproducer's fitness from its payoff per game:\n"
        "1 - w + w pi (linear; w times the largest payoff at most 1)\n"
        "or exp(w pi) [default linear]",
        St::Settings, list([](std::string_view text, Fitness& f, ValueForm form) -> std::optional<std::string> {
            if (text != "linear" && text != "exp")
                return NotAllowed("--fitness", text, Allowed(form, "linear or exp", "linear,exp"));
            f = text == "exp" ? Fitness::Exp : Fitness::Linear;
            return std::nullopt;
        }, ',', &Settings::fitnesses)));
    t.push_back(value("--mutation", "mutation", "M[,M...]", S::Knobs,
        "chance, 0 to 1, that a moran or imitation update draws the\n"
        "new strategy from Evolve's pool instead [default 0]",
        St::Settings, list([](std::string_view text, double& mu, ValueForm form) -> std::optional<std::string> {
            const std::optional<double> read = PlainDecimal(text, 1);
            if (!read)
                return NotAllowed("--mutation", text,
                    Allowed(form, "a number from 0 to 1", "a comma-separated list of them"));
            mu = *read;
            return std::nullopt;
        }, ',', &Settings::mutations)));
    // One word and not a list: untilFixation is a single switch for the whole experiment, which is
    // why WriteKnobOptions needs only one condition that has it.
    t.push_back(value("--until", "until", "limit|fixation", S::Knobs,
        "end each replicate at the game limit, or once one strategy\n"
        "holds every agent (fixation; needs --mutation 0)\n"
        "[default limit]",
        St::Settings, [](const Values& values, const OptionTexts&, Settings& s) -> std::optional<std::string> {
            const std::string& v = values.back();
            if (v != "limit" && v != "fixation")
                return NotAllowed("--until", v, "limit or fixation");
            s.untilFixation = v == "fixation";
            return std::nullopt;
        }));
    // Replicates and tasks.
    t.push_back(value("--seed", "seed", "S", S::Replicates,
        "0 to 4294967295 [default 1]; replicate r of a condition\n"
        "plays with a seed mixed from S, the condition and r",
        St::Settings, [](const Values& values, const OptionTexts&, Settings& s) {
            return ReadSeedValue(values.back(), s.seed);
        }));
    t.back().window = true;
    // Wraps the plain counter to note that the option was given, as --replicates 1 leaves the same
    // number as the default. The flag is set before the value is checked, which does no harm
    // because a refusal ends the reading.
    t.push_back(value("--replicates", "replicates", "R", S::Replicates,
        "replicates per condition, numbered 0 to R-1 [default 1]", St::Settings,
        [count = Count<std::int32_t>("--replicates", 1, IntMax, &Settings::replicates)](
            const Values& values, const OptionTexts& given, Settings& s) {
            s.replicatesGiven = true;
            return count(values, given, s);
        }));
    t.push_back(value("--replicate-index", "replicate_index", "r", S::Replicates,
        "run only replicate r of every condition; below R when\n"
        "--replicates is given",
        St::Settings, [](const Values& values, const OptionTexts&, Settings& s) -> std::optional<std::string> {
            const std::string& v = values.back();
            // The largest index is one below the largest count, so index + 1 still fits a 32-bit
            // integer. Whether the index is below --replicates is not decided here.
            const auto n = WholeNumber<std::int32_t>(v, 0, IntMax - 1);
            if (!n)
                return NotAllowed("--replicate-index", v, Range(0, IntMax - 1));
            s.replicateIndex = *n;
            return std::nullopt;
        }));
    t.push_back(value("--task-index", "task_index", "i", S::Replicates,
        "run only the i-th of n balanced shares of the units\n"
        "(condition, replicate) of the experiment (array jobs)",
        St::Settings,
        [count = Count<std::int32_t>("--task-index", 0, IntMax - 1, &Settings::taskIndex)](
            const Values& values, const OptionTexts& given, Settings& s) {
            s.taskIndexGiven = true;
            return count(values, given, s);
        }));
    // One help entry stands for both options: this label names the pair, and --task-count below
    // carries an empty help text.
    t.back().label = "--task-index i --task-count n";
    t.push_back(value("--task-count", "task_count", "n", S::Replicates, "", St::Settings,
        [count = Count<std::int32_t>("--task-count", 1, IntMax, &Settings::taskCount)](
            const Values& values, const OptionTexts& given, Settings& s) {
            s.taskCountGiven = true;
            return count(values, given, s);
        }));
    // Marked for merge too, where the threads read the parts and sort their units instead of
    // playing games.
    t.push_back(value("--threads", "threads", "T", S::Replicates,
        "units played in parallel [default: one per core, fewer for a short sweep]", St::Settings,
        Count<std::int32_t>("--threads", 1, MaxThreads, &Settings::threads)));
    t.back().merge = true;
    // Output.
    t.push_back(value("--every", "every", "K", S::Output, "sampling interval in games [default 100]", St::Settings,
        Count<std::int32_t>("--every", 1, MaxGames, &Settings::every)));
    // The only entry of the Finish stage, so it is not read along with the settings. Its reader
    // fills o.window, which a merge can take instead of the window its parts record.
    t.push_back(value("--window", "window", "W", S::Output,
        "the final window: the cooperative share over the last W\n"
        "games of each replicate, beside the share over all games;\n"
        "whole sampling intervals [default: the last interval]",
        St::Finish, ReadWindowOption));
    t.back().merge = true;
    // Entries of the FrontEnd stage have no reader, so nothing may call `read` on them; the
    // program that offers them acts on their text itself. The empty keyword means that Python does
    // not offer the option under a name.
    t.push_back(value("--csv", "", "FILE", S::Output,
        "one row per replicate and sample, naming its condition;\n"
        "- for standard output",
        St::FrontEnd, nullptr));
    t.back().merge = true;
    t.push_back(value("--resume", "", "", S::Output,
        "go on from the replicates an interrupted run of the\n"
        "same command kept in FILE.partial",
        St::FrontEnd, nullptr));
    t.back().form = F::Flag;
    t.push_back(value("--summary", "", "FILE", S::Output, "one row per condition", St::FrontEnd, nullptr));
    t.back().merge = true;
    t.push_back(value("--svg", "", "FILE", S::Output,
        "the chart: strategy shares over the games for one\n"
        "condition; for a sweep, the final value per condition",
        St::FrontEnd, nullptr));
    t.back().merge = true;
    t.push_back(value("--html", "", "FILE", S::Output,
        "the atlas page of a sweep over three or more strategies:\n"
        "triangle maps, slices and figures on hover, in one\n"
        "self-contained HTML file",
        St::FrontEnd, nullptr));
    t.back().merge = true;
    // Must stay below --population, --grid-letters and --evolve-from: its reader accepts a
    // strategy beyond the letters only if one of those has already put it into the roster.
    t.push_back(value("--chart-value", "chart_value", "V", S::Output,
        "what a sweep's chart shows and the atlas page opens on:\n"
        "coop (the cooperative share over all games), window (over\n"
        "the final window), a strategy's name (its final share:\n"
        "TT, WSLS, 'M(1;1,0,1,0)'), or\n"
        "most (the strategy most often most numerous; triangle\n"
        "maps) [default coop]; the printed ten highest and lowest\n"
        "rank by it",
        St::Settings, ReadChartValue));
    t.back().merge = true;
    t.push_back(value("--chart-diff", "chart_diff", "S", S::Output,
        "triangle maps of the difference between the two values of\n"
        "a setting, cell by cell: memory (global - local), evolve\n"
        "(on - off), games (the longer - the shorter limit), noise\n"
        "(the higher - the lower), payoffs or evolve-from (the\n"
        "second given - the first); a dot marks a cell whose 95%\n"
        "interval holds 0, a ring one beyond it that false\n"
        "discovery rate control (Benjamini-Hochberg, 5%) drops",
        St::Settings, ReadChartDiff));
    t.back().merge = true;
    // A flag carries no value, so the reader ignores its arguments; being called at all is what
    // turns the figures on.
    t.push_back(value("--strategy-figures", "strategy_figures", "", S::Output,
        "the research model's files (version v1.2) for any sweep:\n"
        "each strategy's games, cooperative moves and points per\n"
        "row, its payoff per game and cooperation rate in the\n"
        "summary (the window's games, played by the research model)",
        St::Settings, [](const Values&, const OptionTexts&, Settings& s) -> std::optional<std::string> {
            s.strategyFigures = true;
            return std::nullopt;
        }));
    t.back().form = F::Flag;
    // Has a Python keyword like the settings but no reader, because it belongs to the FrontEnd
    // stage.
    t.push_back(value("--flow", "flow", "", S::Output,
        "arrows on the triangle maps (--svg) from a sample of the\n"
        "cells toward the mean final composition of each map's\n"
        "three strategies; not with --chart-diff",
        St::FrontEnd, nullptr));
    t.back().form = F::Flag;
    t.back().merge = true;
    t.push_back(value("--help", "", "", S::Output, "show this text", St::FrontEnd, nullptr));
    t.back().form = F::Alone;
    t.push_back(value("--version", "", "", S::Output, "show the version", St::FrontEnd, nullptr));
    t.back().form = F::Alone;
    return t;
}

} // namespace

// The table is built on the first call, once even if several threads make it together, and never
// changes afterwards. References and the pointers from FindOption therefore stay valid for the
// rest of the run.
const std::vector<OptionEntry>& Options()
{
    static const std::vector<OptionEntry> table = MakeOptions();
    return table;
}

// Compares whole names, dashes included, so an abbreviation such as --pop finds nothing. An
// unknown name gives null, which the caller has to test; a found entry belongs to the table and
// must not be deleted.
const OptionEntry* FindOption(std::string_view name)
{
    for (const OptionEntry& e : Options()) {
        if (e.name == name)
            return &e;
    }
    return nullptr;
}

// Takes the full range of the 32-bit seed: 4294967295 is accepted and 4294967296 refused. The seed
// keeps its former value after a refusal.
std::optional<std::string> ReadSeedValue(std::string_view text, std::uint32_t& seed)
{
    constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
    const auto n = WholeNumber<std::uint32_t>(text, 0, most);
    if (!n)
        return NotAllowed("--seed", text, Range(0, most));
    seed = *n;
    return std::nullopt;
}

// Reads one item, so it serves a single value as well as a list: `form` changes nothing but the
// wording of the refusal. `games` is written only on success.
std::optional<std::string> ReadGamesValue(std::string_view item, std::int32_t& games, ValueForm form)
{
    const auto n = WholeNumber<std::int32_t>(item, 1, MaxGames);
    if (!n)
        return NotAllowed("--games", item, Allowed(form, Range(1, MaxGames), "a comma-separated list of them"));
    games = *n;
    return std::nullopt;
}

// The result is a bool, which has no room for a third kind, so pair is refused here;
// ReadMemoryKindValue is the reader that knows all three.
std::optional<std::string> ReadMemoryValue(std::string_view item, bool& global, ValueForm form)
{
    if (item != "local" && item != "global")
        return NotAllowed("--memory", item, Allowed(form, "local or global", "local,global"));
    global = item == "global";
    return std::nullopt;
}

std::optional<std::string> ReadMemoryKindValue(std::string_view item, MemoryKind& memory)
{
    if (item != "local" && item != "global" && item != "pair")
        return NotAllowed("--memory", item, "local, global or pair, or a comma-separated list of them");
    // After the check above only three texts are left, so whatever is neither global nor pair must
    // be local. A new kind needs both lines changed, or it would silently be read as local.
    memory = item == "global" ? MemoryKind::Global : item == "pair" ? MemoryKind::Pair : MemoryKind::Local;
    return std::nullopt;
}

std::optional<std::string> ReadPayoffsValue(std::string_view item, TPayoffs& payoffs, ValueForm form)
{
    // PayoffsOf does not tell a wrong count of fields from a bad number, so one message describes
    // the complete form for both.
    const std::optional<TPayoffs> read = PayoffsOf(item);
    if (!read)
        return NotAllowed("--payoffs", item,
            Allowed(form, "four whole numbers from 0 to 1000, T,R,P,S like 5,3,1,0", "a ';'-separated list of them"));
    payoffs = *read;
    return std::nullopt;
}

std::optional<std::string> ReadNoiseValue(std::string_view item, double& noise, ValueForm form)
{
    const std::optional<double> level = NoiseLevel(item);
    if (!level)
        return NotAllowed("--noise", item, Allowed(form, "a number from 0 to 0.5", "a comma-separated list of them"));
    noise = *level;
    return std::nullopt;
}

// Reads a pool of built-in letters only, without a roster, so names such as WSLS are refused here
// although --evolve-from itself takes them through ReadPools.
std::optional<std::string> ReadPoolValue(std::string_view item, StrategySet& pool, ValueForm form)
{
    // Splitting an empty text gives one empty item, which ReadLetters would report as an unknown
    // letter; the early test gives a message about the whole pool instead.
    if (item.empty())
        return NotAllowed("--evolve-from", item,
            Allowed(form, "strategy letters like C,D,TT", "a ';'-separated list of such pools"));
    std::vector<int> codes;
    if (auto error = ReadLetters("--evolve-from", item, codes))
        return error;
    // The set is built apart and stored at the end, so a refused text leaves the caller's pool as
    // it was.
    StrategySet set = 0;
    for (int code : codes)
        set |= StrategySet { 1 } << code;
    pool = set;
    return std::nullopt;
}

// The upper bound comes from the caller and also appears in the refusal, while the option's name
// is fixed as --evolve-every.
std::optional<std::string> ReadIntervalValue(
    std::string_view item, std::int32_t most, std::int32_t& interval, ValueForm form)
{
    const auto n = WholeNumber<std::int32_t>(item, 1, most);
    if (!n)
        return NotAllowed("--evolve-every", item, Allowed(form, Range(1, most), "a comma-separated list of them"));
    interval = *n;
    return std::nullopt;
}

std::optional<TPayoffs> PayoffsOf(std::string_view text)
{
    // Needs exactly four fields: "5,3,1" has three, and "5,3,1,0," has five because Split keeps
    // the empty one at the end. Both are refused before any number is read.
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
    // The fields go on in the order they were typed: temptation, reward, punishment, sucker's
    // payoff. Each was checked on its own; no order of size among them is required here.
    return TPayoffs::Of(trps[0], trps[1], trps[2], trps[3]);
}

std::optional<double> NoiseLevel(std::string_view text)
{
    return PlainDecimal(text, 0.5);
}

// Accepts digits with an optional point and more digits, from 0 up to and including `high`. "2",
// "0.25" and "007" pass; ".5", "5.", "+1", "1e3" and "1.2.3" do not. The result does not depend on
// the locale, as from_chars does not use it.
std::optional<double> PlainDecimal(std::string_view text, double high)
{
    const std::size_t point = text.find('.');
    // With no point in the text, the length is npos and the whole text counts as the integer part.
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction
        = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return !part.empty()
            && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // from_chars alone would also take a minus sign, an exponent, "inf" or "nan", so the
    // characters are checked first. As no minus gets through, there is no need to compare with a
    // lower bound. In "1.2.3" the fraction is "2.3", and its point fails the test.
    if (!digits(whole) || (point != std::string_view::npos && !digits(fraction)))
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for a double is refused through `ec`. The limit is compared after
    // rounding to a double, so 0.50000000000000000001 becomes 0.5 and still passes a limit of 0.5.
    if (ec != std::errc() || end != text.data() + text.size() || value > high)
        return std::nullopt;
    return value;
}

// Writes the option with a space before it, so calls can be chained in any number. A value with
// ';' or a space goes through addQuoted, because a shell would end the command at the one and
// split the value at the other: 5,3,1,0;4,3,1,0 is quoted, 5,3,1,0 is not.
CommandWriter& CommandWriter::add(std::string_view name, std::string_view value)
{
    if (value.find_first_of("; ") != std::string_view::npos)
        return addQuoted(name, value);
    m_text += ' ';
    m_text += name;
    m_text += ' ';
    m_text += value;
    return *this;
}

// Quotes whatever the value holds, for callers that want the quotes even where add would leave
// them out. The value is put between them as it stands, without escaping.
CommandWriter& CommandWriter::addQuoted(std::string_view name, std::string_view value)
{
    m_text += ' ';
    m_text += name;
    m_text += " \"";
    m_text += value;
    m_text += '"';
    return *this;
}

CommandWriter& CommandWriter::flag(std::string_view name)
{
    m_text += ' ';
    m_text += name;
    return *this;
}

namespace {

// Each value `text` gives of the conditions, once, in the order they first appear,
// joined by `separator`: an option's list.
template <typename Text>
std::string ListOf(const std::vector<Condition>& conditions, Text text, std::string_view separator)
{
    // Values are compared as text, and a vector keeps the order of first appearance, which a
    // sorted set would lose. That order has a meaning: --chart-diff takes the second payoffs given
    // minus the first. Games of 200, 100 and 200 give "200,100".
    std::vector<std::string> seen;
    for (const Condition& c : conditions) {
        std::string t = text(c);
        if (std::find(seen.begin(), seen.end(), t) == seen.end())
            seen.push_back(std::move(t));
    }
    std::string list;
    for (const std::string& t : seen)
        list += (list.empty() ? "" : std::string(separator)) + t;
    return list;
}

} // namespace

void WriteKnobOptions(CommandWriter& out, const std::vector<Condition>& conditions)
{
    // A knob's option only when its list is not the window's game alone.
    const auto knob = [&](std::string_view option, const std::string& list, const std::string& fallback) {
        if (list != fallback)
            out.add(option, list);
    };
    knob("--payoffs", ListOf(conditions, [](const Condition& c) { return PayoffsText(c.payoffs); }, ";"),
        PayoffsText(DefaultPayoffs));
    knob("--noise", ListOf(conditions, [](const Condition& c) { return NoiseText(c.noise); }, ","), NoiseText(0));
    // The extras go along with the set because its bits above the built-in strategies have names
    // only in the condition's own list.
    knob("--evolve-from",
        ListOf(conditions, [](const Condition& c) { return StrategySetText(c.evolveFrom, c.extras); }, ";"),
        StrategySetText(AllStrategies));
    knob("--evolve-every",
        ListOf(conditions, [](const Condition& c) { return std::to_string(c.evolveEvery); }, ","),
        std::to_string(DefaultEvolveEvery));
    // The dynamics: each list only when some condition leaves the window's Evolve.
    const auto dynamic = [](const Condition& c) { return c.dynamics != Dynamics::Evolve; };
    if (std::any_of(conditions.begin(), conditions.end(), dynamic)) {
        // Selection and mutation are collected from these conditions alone, as the window's Evolve
        // uses neither; its conditions would otherwise add their values to the lists. `moving`
        // cannot be empty inside this branch.
        std::vector<Condition> moving;
        std::copy_if(conditions.begin(), conditions.end(), std::back_inserter(moving), dynamic);
        // Written from all conditions, unlike the lists below it: if some play evolve and some
        // moran, both names are needed to get the same conditions back.
        out.add("--dynamics",
            ListOf(conditions, [](const Condition& c) { return std::string(DynamicsName(c.dynamics)); }, ","));
        knob("--selection", ListOf(moving, [](const Condition& c) { return NoiseText(c.selection); }, ","),
            NoiseText(DefaultSelection));
        const auto moran = [](const Condition& c) { return c.dynamics == Dynamics::Moran; };
        std::vector<Condition> morans;
        std::copy_if(moving.begin(), moving.end(), std::back_inserter(morans), moran);
        // Fitness matters to the Moran step alone. With only imitation in play the list would be
        // empty, which differs from "linear", and the option would be written without a value;
        // hence the test.
        if (!morans.empty())
            knob("--fitness", ListOf(morans, [](const Condition& c) { return std::string(FitnessName(c.fitness)); }, ","),
                "linear");
        knob("--mutation", ListOf(moving, [](const Condition& c) { return NoiseText(c.mutation); }, ","), "0");
    }
    // The switch holds for the whole experiment, so a single condition that has it is enough to
    // write the option.
    if (std::any_of(conditions.begin(), conditions.end(), [](const Condition& c) { return c.untilFixation; }))
        out.add("--until", "fixation");
}

// The same options for one condition, so each list has a single item and only the knobs that
// differ from their defaults appear.
std::string KnobOptions(const Condition& condition)
{
    CommandWriter out("");
    WriteKnobOptions(out, { condition });
    return out.text();
}

// Writes the options that give back the conditions' settings, apart from the populations. Lists
// style states memory, Evolve and games every time; the other style puts games first and shortens
// Evolve.
void WriteConditionOptions(CommandWriter& out, const std::vector<Condition>& conditions, ConditionStyle style)
{
    const std::string memories
        = ListOf(conditions, [](const Condition& c) { return std::string(MemoryName(c.memory)); }, ",");
    // Every condition of an experiment has the same population size.
    if (!conditions.empty() && conditions.front().agents != AgentCount)
        out.add("--agents", std::to_string(conditions.front().agents));
    const std::string evolves = ListOf(conditions, [](const Condition& c) { return c.evolve ? "on" : "off"; }, ",");
    const std::string games = ListOf(conditions, [](const Condition& c) { return std::to_string(c.games); }, ",");
    if (style == ConditionStyle::Lists) {
        out.add("--memory", memories).add("--evolve", evolves).add("--games", games);
    } else {
        out.add("--games", games).add("--memory", memories);
        // Evolve has three cases here: on alone becomes the bare flag, off alone is the default
        // and is left out, and a mix is written as a list in the order the conditions show it,
        // such as off,on.
        if (evolves == "on")
            out.flag("--evolve");
        else if (evolves != "off")
            out.add("--evolve", evolves);
    }
    // The knobs come last in both styles, through the same function KnobOptions uses, so both
    // texts describe a knob in the same way.
    WriteKnobOptions(out, conditions);
}

} // namespace velmora::experiment
