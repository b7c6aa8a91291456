// SPDX-License-Identifier: MIT
#pragma once

#include "model/Research.h"
#include "model/Types.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::experiment {

// Every agent gains at most 5 points a game, so a run of this many games keeps all
// scores (and the game counter) inside the model's 32-bit fields.
inline constexpr std::int32_t MaxGames = std::numeric_limits<std::int32_t>::max() / 5;
inline constexpr std::int32_t MaxThreads = 1024;
// The same bound under other payoffs: an agent plays at most every game, so its score
// stays below games * the largest payoff.
constexpr std::int32_t MaxGamesFor(const TPayoffs& payoffs)
{
    const std::int32_t most = std::max({ payoffs.T(), payoffs.R(), payoffs.P(), payoffs.S(), 5 });
    return std::numeric_limits<std::int32_t>::max() / most;
}

using Population = std::array<std::int32_t, MaxStrategies>; // agents per strategy index; sum: the agents

inline constexpr Population DefaultPopulation { 5, 5, 3, 3, 5, 4 };

// The strategies' names in the summaries and charts, by strategy code.
inline constexpr std::array<std::string_view, StrategyCount> StrategyNames = {
    "Cooperate",
    "Defect",
    "Alternate",
    "Random",
    "tit for tat",
    "tit for two tats",
};

// `text` with its control characters escaped (\n, \r, \t, else \xHH; a C1 control,
// U+0080 to U+009F, as its two UTF-8 bytes \xc2\xHH), so that a message naming it
// stays on one line and cannot steer a terminal; other bytes are kept as they are.
std::string Escaped(std::string_view text);
// Escaped `text` between single quotes, as messages show what the user gave.
std::string Quoted(std::string_view text);

// Digits only (no sign, no spaces), within [low, high]. The CSV reader wants the
// canonical text the writer makes, so it refuses leading zeros; the command line takes them.
enum class LeadingZeros { Allowed, Refused };
template <typename T>
std::optional<T> WholeNumber(std::string_view text, T low, T high, LeadingZeros zeros = LeadingZeros::Allowed)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })
        || (zeros == LeadingZeros::Refused && text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    T value {};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Evolve's pool as a set of strategy codes: bit `code` set for each strategy a
// newcomer may take.
using StrategySet = std::uint32_t;
inline constexpr StrategySet AllStrategies = (1u << StrategyCount) - 1;

// The canonical names of the strategies an experiment names beyond the window's six,
// strategy index 6 + k for entry k; shared by all its conditions. Null: none.
using ExtraStrategies = std::shared_ptr<const std::vector<std::string>>;

inline constexpr double DefaultSelection = 0.1;

// The strategy indexes of the six and of `extras` in the order texts name them and slots
// are filled: the six in code order, the named strategies in their table's order (WSLS,
// GTFT, STFT, GRIM), then memory-one strategies by name; so that a condition's text, its
// seeds and its games do not depend on the order in which its experiment happened to
// name them.
std::vector<int> StrategyTextOrder(const ExtraStrategies& extras);

// "evolve", "moran", "imitation"; "linear", "exp".
std::string_view DynamicsName(Dynamics dynamics);
std::string_view FitnessName(Fitness fitness);

// "local", "global", "pair".
std::string_view MemoryName(MemoryKind memory);

// The strategies an experiment names, as its options are read: the six, then every
// other name in the order first met.
struct StrategyRoster
{
    std::vector<std::string> extras; // canonical names, strategy index 6 + k
    // The index of a canonical name, added when new; -1 when the experiment already
    // names MaxStrategies.
    int indexOf(std::string_view canonical);
    ExtraStrategies shared() const;
};

// What a population, a pool or the grid's letters may name, for messages.
inline constexpr std::string_view AllowedStrategies
    = "C, D, A, R, TT, TTT, WSLS, GTFT, STFT, GRIM or M(p0;pCC,pCD,pDC,pDD)";

// `text` split at each `separator` outside parentheses: "M(1;1,0,1,0)=5,TT=20" has two
// entries, and "C=25;M(1;1,0,1,0)=25" two populations.
std::vector<std::string_view> SplitOutsideParentheses(std::string_view text, char separator);

// The settings one replicate is played with.
struct Condition
{
    Population population = DefaultPopulation;
    std::int32_t games = 5000; // the window's default game limit
    MemoryKind memory = MemoryKind::Local;
    bool evolve = false;
    // The model's knobs, the window's game by default.
    TPayoffs payoffs = DefaultPayoffs;
    double noise = 0; // the chance that a move is flipped, 0 .. 0.5
    StrategySet evolveFrom = AllStrategies; // never empty
    std::int32_t evolveEvery = DefaultEvolveEvery;
    // The research model's settings: the population size and the strategies beyond the six.
    std::int32_t agents = AgentCount;
    ExtraStrategies extras {};
    // How the population changes at each Evolve step, with its selection intensity w,
    // fitness (Moran) and mutation rate; and whether a replicate ends once one strategy
    // holds every agent.
    Dynamics dynamics = Dynamics::Evolve;
    double selection = DefaultSelection;
    Fitness fitness = Fitness::Linear;
    double mutation = 0;
    bool untilFixation = false;

    // The same settings; strategies beyond the six compare by name, whatever their index.
    bool operator==(const Condition& other) const;
    bool globalMemory() const { return memory == MemoryKind::Global; }
    // Strategies by index: 6 + the extras.
    int strategyCount() const { return StrategyCount + (extras ? static_cast<int>(extras->size()) : 0); }
    // The canonical name of strategy `index` ("TT", "WSLS", "M(1;1,0,1,0)").
    std::string strategyName(int index) const;
    // Whether the condition needs the research model: another population size, memory
    // per pair, or a strategy beyond the six among its agents or in Evolve's pool. Such
    // conditions name those settings in their text and rows; the others are the
    // window's model, their files as they always were.
    bool research() const;
    // Whether a knob differs from the window's game: such conditions name the knobs in
    // their text and rows.
    bool knobsSet() const
    {
        return payoffs != DefaultPayoffs || noise != 0 || evolveFrom != AllStrategies
            || evolveEvery != DefaultEvolveEvery;
    }
    // Whether the condition changes its population by other dynamics than Evolve's or
    // ends at fixation: such conditions name them in their text, and their experiment's
    // rows and summaries have the dynamics' columns.
    bool dynamicsSet() const { return dynamics != Dynamics::Evolve || untilFixation; }
};

// "5,3,1,0": T, R, P, S.
std::string PayoffsText(const TPayoffs& payoffs);
// The shortest plain decimal that reads back as `noise`: "0", "0.05", "0.000001"
// (never "1e-06", which no reader of a noise level takes).
std::string NoiseText(double noise);
// "C,D,TT", in code order.
std::string StrategySetText(StrategySet set, const ExtraStrategies& extras = {});

// What a chart of a sweep shows for each condition: the cooperative share over all
// games or over the final window, one strategy's final share, or the strategy most
// often most numerous at the end.
struct ChartValue
{
    enum class Kind { Cooperation, Window, Strategy, MostNumerous };
    Kind kind = Kind::Cooperation;
    int strategy = 0; // the strategy's code, for Kind::Strategy

    static constexpr ChartValue Share(int code) { return { Kind::Strategy, code }; }
    bool operator==(const ChartValue&) const = default;
};

// A chart of differences: for each condition, the value with the setting's second
// value minus the value with its first (global - local, evolve on - off, the longer
// game limit - the shorter, the higher noise - the lower, and for payoffs and Evolve's
// pool the one given second - the one given first), cell by cell.
enum class ChartDiff { None, Memory, Evolve, Games, Payoffs, Noise, EvolveFrom };

// What decides what an experiment plays and how it is charted, whichever front end
// gathered it. Defaults are what the program uses when an option is left out. Where the
// results are written is no business of the experiment: files belong to the front end.
struct Settings
{
    // The lists whose cartesian product are the conditions (populations outermost,
    // then memory, evolve, games and the knobs); duplicates are dropped, the first
    // occurrence keeps its place.
    std::vector<Population> populations { DefaultPopulation };
    std::vector<std::int32_t> games { 5000 };
    std::vector<MemoryKind> memories { MemoryKind::Local };
    std::vector<bool> evolves { false };
    // The knobs' lists, innermost after the game limits, in this order.
    std::vector<TPayoffs> payoffs { DefaultPayoffs };
    std::vector<double> noises { 0.0 };
    std::vector<StrategySet> evolveFroms { AllStrategies };
    std::vector<std::int32_t> evolveEverys { DefaultEvolveEvery };
    // The dynamics' lists, innermost.
    std::vector<Dynamics> dynamics { Dynamics::Evolve };
    std::vector<double> selections { DefaultSelection };
    std::vector<Fitness> fitnesses { Fitness::Linear };
    std::vector<double> mutations { 0.0 };
    bool untilFixation = false; // --until fixation
    std::int32_t gridStep = 0; // 0: no grid; else every composition in steps of it
    std::int32_t agents = AgentCount; // the population size of every condition
    ExtraStrategies extras; // the strategies beyond the six the options name
    StrategyRoster roster; // while the options are read: the names met so far
    std::vector<int> gridLetters; // strategy indexes of the grid; empty: all six
    bool strategyFigures = false; // --strategy-figures: the research model's files for any condition
    std::uint32_t seed = 1;
    std::int32_t replicates = 1;
    bool replicatesGiven = false;
    std::optional<std::int32_t> replicateIndex; // run only this replicate of every condition
    std::int32_t taskIndex = 0; // with taskCount > 0: play the taskIndex-th share of the units
    std::int32_t taskCount = 0;
    bool taskIndexGiven = false; // a task split needs both
    bool taskCountGiven = false;
    std::int32_t threads = 0; // 0: one per core
    std::int32_t every = 100; // sampling interval in games
    ChartValue chartValue;
    bool chartValueGiven = false;
    ChartDiff chartDiff = ChartDiff::None;
    std::int32_t window = 0; // final window in games; 0: the last sampling interval
    bool atlas = false; // an atlas page is wanted: the conditions must make one
};

// "C=5,D=5,A=3,R=3,TT=5,TTT=4"; strategies with no agents are left out.
std::string PopulationText(const Population& population, const ExtraStrategies& extras = {});
// Reads the text PopulationText writes, and more: any order and case, spaces, zero
// counts. Fills `population` or returns the error text (without an option name).
// `agents`: what the counts must add up to. Without `roster` only the six letters are
// known (the window's populations, the rows of files of the window's model); with one,
// any strategy's name is (RuleOf), and a name the roster lacks is added to it.
std::optional<std::string> ParsePopulation(std::string_view text, Population& population,
    std::int32_t agents = AgentCount, StrategyRoster* roster = nullptr);
// One LETTER=COUNT of a population's text.
struct PopulationEntry
{
    int code = 0; // the letter's strategy code
    std::int32_t count = 0;
    bool operator==(const PopulationEntry&) const = default;
};
// ParsePopulation's reading with the order of the text kept, zero counts included: the
// window fills its slots in that order. Same refusals, same texts.
std::optional<std::string> ParsePopulationEntries(
    std::string_view text, std::vector<PopulationEntry>& entries);
// The strategy code of a letter, in any case.
std::optional<int> StrategyForLetter(std::string_view letter);

// The condition's canonical text, which also seeds its replicates:
// "C=5,D=5,A=3,R=3,TT=5,TTT=4 memory=local evolve=off games=5000", followed by
// " payoffs=T,R,P,S", " noise=E", " evolve-from=C,D,TT" and " evolve-every=K" for
// each knob that differs from the window's game (so the window's game keeps its
// seeds).
std::string ConditionText(const Condition& condition);
// The knobs a condition sets, as its canonical text ends with them (" payoffs=7,5,1,2
// noise=0.05"), appended to `out`; nothing for the window's game.
void AppendKnobText(std::string& out, const Condition& condition);
// The same as options of both programs: KnobOptions (experiment/Options.h).
// The knobs a condition sets, but `without`'s (a chart's difference), as labels
// name them: ", payoffs 7,5,1,2 (snowdrift), noise 0.05, evolve from C,D,TT, evolve
// every 50"; empty for the window's game.
std::string KnobLabel(const Condition& condition, ChartDiff without = ChartDiff::None);
// "population C=5,..., 5000 games, local memory, evolve off", and the knobs that are
// set: ", payoffs 7,5,1,2 (snowdrift), noise 0.05, evolve from C,D,TT, evolve every 50".
std::string ConditionLabel(const Condition& condition);
// The dynamics a condition sets, as labels name them: ", moran (w 0.1, linear fitness,
// mutation 0), until fixation"; empty for the window's Evolve.
std::string DynamicsLabel(const Condition& condition);

// Every composition of the 25 agents into the strategies `letters` (all six when
// empty) in multiples of `step` (a divisor of 25), C-heaviest first.
std::vector<Population> PopulationGrid(
    std::int32_t step, const std::vector<int>& letters, std::int32_t agents = AgentCount);

// The conditions of an experiment, in their canonical order. A full grid holds
// 142,506 of them: build them once per invocation and pass them on.
std::vector<Condition> ConditionsOf(const Settings& settings);

// CheckSettings (experiment/SettingRules.h) holds the rules across settings.

// The random seed of replicate r of a condition: the low 32 bits of
// splitmix64(splitmix64(seed * 2^32 + r) xor fnv1a64(condition text)). It depends on
// nothing else, so adding, removing or reordering conditions changes no other
// condition's results.
std::uint32_t ReplicateSeed(std::uint32_t seed, std::string_view conditionText, std::int32_t replicate);

// 64-bit FNV-1a of a text.
std::uint64_t Fnv1a64(std::string_view text);

// One replicate of one condition: the unit of work, of output and of the task split.
// Units are numbered condition by condition: unit = condition * replicates + replicate.
struct Unit
{
    std::int32_t condition = 0;
    std::int32_t replicate = 0;
    bool operator==(const Unit&) const = default;
};

// "replicate 3 of condition 17", as messages name a unit.
std::string UnitName(const Unit& unit);

// The units an invocation plays, in unit order: with --replicate-index, that replicate
// of every condition; with --task-index i --task-count n, every unit whose number is i
// modulo n (shares differ by at most one unit, and neighbouring units, often of one
// condition, go to different tasks); else all of them. Each unit is computed from its
// place rather than listed, so that a plan takes the same few bytes for ten units as
// for the 14 billion of the whole grid with 100,000 replicates: memory follows what is
// played, never the count. Walking all of it takes time in the number of units; the
// counts per condition (unitsOf) take none.
class UnitPlan
{
public:
    UnitPlan() = default; // no units
    // Every unit of `conditions` conditions with `replicates` replicates each, in unit order.
    static UnitPlan All(std::int32_t conditions, std::int32_t replicates);

    std::size_t size() const { return static_cast<std::size_t>(m_end - m_begin); }
    bool empty() const { return m_end == m_begin; }
    // The k-th unit, k < size().
    Unit operator[](std::size_t k) const;
    // The plan without its first `count` units (count <= size()): what is left to play
    // once they are done.
    UnitPlan from(std::size_t count) const;
    // How many of the plan's units belong to `condition`.
    std::int64_t unitsOf(std::int32_t condition) const;

    class Iterator
    {
    public:
        using value_type = Unit;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const UnitPlan* plan, std::size_t k)
            : m_plan(plan)
            , m_k(k)
        { }
        Unit operator*() const { return (*m_plan)[m_k]; }
        Iterator& operator++()
        {
            ++m_k;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++m_k;
            return before;
        }
        bool operator==(const Iterator& other) const { return m_k == other.m_k; }

    private:
        const UnitPlan* m_plan = nullptr;
        std::size_t m_k = 0;
    };
    Iterator begin() const { return { this, 0 }; }
    Iterator end() const { return { this, size() }; }

    friend UnitPlan PlanUnits(const Settings& settings, std::size_t conditionCount);

private:
    // Place p (m_begin <= p < m_end) is unit number j = m_first + p * m_stride of a
    // numbering with m_perCondition units per condition: replicate j % m_perCondition
    // + m_replicateOffset of condition j / m_perCondition. A --replicate-index plan
    // numbers one unit per condition, offset by the index.
    std::int64_t m_first = 0;
    std::int64_t m_stride = 1;
    std::int32_t m_perCondition = 1;
    std::int32_t m_replicateOffset = 0;
    std::int64_t m_begin = 0;
    std::int64_t m_end = 0;
};

UnitPlan PlanUnits(const Settings& settings, std::size_t conditionCount);

// Samples of a replicate: after 0 games, then every `every` games, and after the last.
std::int64_t SampleCount(std::int32_t games, std::int32_t every);

// What every row of an experiment's parts shares, and what merge checks.
struct Experiment
{
    std::vector<Condition> conditions;
    std::uint32_t seed = 1;
    std::int32_t replicates = 1; // of every condition
    bool replicatesKnown = true; // false: --replicate-index without --replicates
    std::int32_t every = 100;
    std::string version;
    // A condition sets a knob: the files carry the knobs' columns and their version
    // is KnobsVersion.
    bool knobs = false;
    // A condition needs the research model, or the figures per strategy were asked for:
    // the research model plays every condition, and the files are of ResearchVersion,
    // with the knobs' columns and the research model's after them.
    bool research = false;
    // A condition plays other dynamics than Evolve's or ends at fixation: the rows and
    // summaries carry every condition's dynamics (ResearchPart::Dynamics).
    bool dynamics = false;
    bool fixation = false; // a condition ends its replicates at fixation: the rows' fixed column
    ChartValue chartValue;
    ChartDiff chartDiff = ChartDiff::None;
    bool flow = false; // the triangle maps draw the direction of change (--flow)
    std::int32_t window = 0; // final window in games; 0: the last sampling interval
    // The final window the rows record (their window column, CsvHeader); 0: none, the
    // last sampling interval. A run's is its --window; a merge's the parts', whatever
    // window it summarises with.
    std::int32_t recordedWindow = 0;
    // Which share of it this invocation plays; only for the texts that describe it.
    std::optional<std::int32_t> replicateIndex;
    std::int32_t taskIndex = 0;
    std::int32_t taskCount = 0;
    // ExperimentId of the above, computed once: every row carries it, and hashing all
    // conditions per unit made a sweep's cost grow with the square of its size.
    std::string id;
};

// The version of files whose conditions set a knob: their rows and summaries end with
// four more columns (payoffs, noise, evolve_from, evolve_every). Files of the window's
// game keep the program's version and columns, byte for byte.
inline constexpr std::string_view KnobsVersion = "1.1";
inline constexpr std::string_view ResearchVersion = "1.2";

// Whether any of `conditions` needs the research model.
bool AnyResearch(const std::vector<Condition>& conditions);

// Whether any of `conditions` sets a knob.
bool AnyKnobs(const std::vector<Condition>& conditions);

// The version as the files write it, "v1.0": with its letter, pandas and R read the
// column as text rather than as the number 1.
std::string VersionText(const std::string& version);

// The experiment of `settings` with its `conditions` (those of ConditionsOf(settings)).
Experiment ExperimentOf(
    const Settings& settings, std::vector<Condition> conditions, const std::string& version);
Experiment ExperimentOf(const Settings& settings, const std::string& version);

// 16 hex digits naming the version, seed, sampling interval and conditions in order
// (not the replicate count), so parts of different experiments cannot be merged.
std::string ExperimentId(const Experiment& experiment);

} // namespace velmora::experiment
