// SPDX-License-Identifier: MIT
#pragma once

// Round-robin tournaments: every strategy of a list plays every other (and itself,
// unless self-play is off) in repeated matches of two players under memory per pair,
// with the research model's rules, openings and draws (model/Research.h). A match is
// its own unit of work, seeded from the tournament's settings alone, so that threads,
// task splits and resumed runs all write the same rows.

#include "experiment/Statistics.h"
#include "model/Strategies.h"
#include "model/Types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::experiment {

// The longest match: every score stays far inside 64 bits, and a match with
// --prob-end is cut here (at p = 10^-6 a match reaches it with chance e^-429).
inline constexpr std::int64_t MaxMatchTurns = std::numeric_limits<std::int32_t>::max() / 5;
inline constexpr std::int32_t MaxTournamentStrategies = 1000;
inline constexpr std::string_view TournamentVersion = "t1";

struct TournamentSettings
{
    std::vector<std::string> strategies; // canonical names, in the order given
    std::vector<StrategyRule> rules; // of each, under `payoffs`
    std::int64_t turns = 200; // a match's length when probEnd is 0
    double probEnd = 0; // > 0: each turn after the first ends the match with this chance
    std::int32_t repetitions = 1;
    double noise = 0;
    TPayoffs payoffs = DefaultPayoffs;
    bool selfPlay = true;
    std::uint32_t seed = 1;
    std::int32_t threads = 0; // 0: one per core
    std::int32_t taskIndex = 0; // with taskCount > 0: the matches m with m % taskCount == taskIndex
    std::int32_t taskCount = 0;
    bool strategiesGiven = false;
    bool turnsGiven = false;
    bool taskIndexGiven = false;
    bool taskCountGiven = false;
};

// Reads one option of a tournament's settings ("--strategies", "--turns", "--prob-end",
// "--repetitions", "--noise", "--payoffs", "--self-play", "--seed", "--threads",
// "--task-index", "--task-count") with its value. nullopt when taken; else one line
// naming the option and what it allows. An option it does not know is refused too:
// KnowsTournamentOption tells a front end which are the settings'.
std::optional<std::string> SetTournamentOption(TournamentSettings& s, std::string_view option, std::string_view value);
bool KnowsTournamentOption(std::string_view option);
// The rules across options, once all are read; also fills `rules` from the names.
std::optional<std::string> FinishTournamentSettings(TournamentSettings& s);

// One pair of a tournament: strategy indexes a <= b, a playing first (A's draws first).
struct TournamentPair
{
    std::int32_t a = 0;
    std::int32_t b = 0;
};
// The pairs in their order: (0,0), (0,1), ..., (0,n-1), (1,1), ... with self-play;
// without it the pairs (i,i) are left out.
std::vector<TournamentPair> PairsOf(std::int32_t strategies, bool selfPlay);

// A match as its row gives it.
struct MatchResult
{
    std::int64_t match = 0; // pair * repetitions + repetition
    std::int32_t pair = 0;
    std::int32_t repetition = 0;
    std::uint32_t seed = 0;
    std::int64_t turns = 0;
    std::int64_t scoreA = 0;
    std::int64_t scoreB = 0;
    std::int64_t cooperationA = 0; // moves C, after noise
    std::int64_t cooperationB = 0;
    bool operator==(const MatchResult&) const = default;
};

// The kernel: one match between `a` and `b` seeded with `seed`. A fixed length of
// `turns` when `endBelow` is 0, else before each turn after the first a value v is
// drawn and the match ends when v < endBelow (ChanceBelow(p); p = 1 draws nothing and
// ends after one turn), cut at MaxMatchTurns. Each turn: A decides, B decides (each
// drawing as its rule needs), then with noise A's flip draw and B's.
struct MatchOutcome
{
    std::int64_t turns = 0;
    std::int64_t scoreA = 0;
    std::int64_t scoreB = 0;
    std::int64_t cooperationA = 0;
    std::int64_t cooperationB = 0;
    bool operator==(const MatchOutcome&) const = default;
};
MatchOutcome PlayMatch(const StrategyRule& a, const StrategyRule& b, const TPayoffs& payoffs, std::int32_t noiseBelow,
    std::int64_t turns, std::int64_t endBelow, std::uint32_t seed);

// What the rows of a tournament share: its id (16 hex digits of the version, seed,
// strategies, self-play, repetitions and the match settings), its pairs and the count
// of matches.
struct TournamentPlan
{
    std::string id;
    std::string settingsText; // "turns=200 noise=0.05 payoffs=5,3,1,0"
    std::vector<TournamentPair> pairs;
    std::int64_t matches = 0; // pairs * repetitions
    // This invocation's matches: m = first + k * stride for k < count.
    std::int64_t first = 0;
    std::int64_t stride = 1;
    std::int64_t count = 0;
    std::int64_t matchAt(std::int64_t k) const { return first + k * stride; }
};
TournamentPlan PlanTournament(const TournamentSettings& s);

// The seed of a match: ReplicateSeed(seed, "A vs B " + settings text, repetition), so
// it depends on the base seed, the pair, the repetition and the match settings only.
std::uint32_t MatchSeed(const TournamentSettings& s, std::int32_t pair, std::int32_t repetition);

// Plays matches k in [from, to) of the plan (its own numbering) on `threads` threads,
// in blocks; `block` is handed each block's results in match order, and returns false
// to stop (a failed write, a signal). False when stopped.
bool PlayTournament(const TournamentSettings& s, const TournamentPlan& plan, std::int64_t from,
    std::int32_t threads, const std::function<bool(const std::vector<MatchResult>&)>& block);

// The CSV's header and rows.
std::string TournamentCsvHeader();
void AppendMatchRow(std::string& out, const TournamentSettings& s, const TournamentPlan& plan, const MatchResult& r);

// Rows read back (a part, a partial file): what they carry, checked line by line.
struct TournamentRows
{
    std::string id;
    std::int64_t matches = 0;
    std::vector<std::string> names; // strategy names as the rows spell them, by first appearance
    std::vector<MatchResult> results; // in file order
    std::vector<std::pair<std::int32_t, std::int32_t>> pairNames; // per result: indexes into names
    std::vector<std::uint64_t> rowEnds; // the byte after each row
    std::uint64_t headerEnd = 0;
};
// Reads the rows of `text` (a whole file); the refusal names `file` and the line. With
// `completeOnly`, a last line without its newline, or one that does not read, ends the
// reading there instead (a partial file cut by a stop).
std::optional<std::string> ReadTournamentRows(
    std::string_view text, const std::string& file, bool completeOnly, TournamentRows& rows);

// The figures of each strategy, over every match side it played (a self-play match
// counts once on each side).
struct TournamentStanding
{
    std::string name;
    std::int64_t sides = 0; // matches played, a self-play match twice
    std::int64_t turns = 0;
    std::int64_t points = 0;
    std::int64_t cooperative = 0;
    std::int64_t wins = 0;
    std::int64_t draws = 0;
    std::int64_t losses = 0;
    Estimate perTurn; // mean over sides of score / turns, with its 95% interval
    double cooperation = 0; // cooperative moves / turns
    std::int32_t rank = 0; // 1: highest mean score per turn; ties share the better rank
};
struct TournamentSummary
{
    std::string id;
    std::int64_t matches = 0; // of the whole tournament
    std::int64_t played = 0; // of them summarised here (a task's share, or all)
    std::vector<TournamentStanding> standings; // in the order of the strategies
    std::vector<std::int32_t> ranked; // indexes into standings, best first
    // matrix[i][j]: the mean over matches of i against j of i's score per turn; NaN
    // where they never met (the diagonal without self-play).
    std::vector<std::vector<double>> matrix;
};
// `results` with `pairNames` (indexes into `names`) in match order.
TournamentSummary SummarizeTournament(const std::string& id, std::int64_t matches,
    const std::vector<std::string>& names, const std::vector<MatchResult>& results,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& pairNames);

// The summary of a run's own results, in match order.
TournamentSummary SummaryOfPlayed(
    const TournamentSettings& s, const TournamentPlan& plan, const std::vector<MatchResult>& results);
// "4 strategies, 10 matches played of 10": what the summary itself says of its
// tournament, the same for one run and for the merge of its parts.
std::string TournamentDescription(const TournamentSummary& summary);

std::string TournamentSummaryCsv(const TournamentSummary& summary);
std::string TournamentMatrixCsv(const TournamentSummary& summary);
// "Tournament <id>: 4 strategies, 10 of 10 matches (turns=200 ...)", the table's heading.
std::string TournamentHeading(const TournamentSettings& s, const TournamentPlan& plan, std::int64_t played);
// The ranked table the program prints.
std::string TournamentTable(const TournamentSummary& summary, const std::string& heading);

} // namespace velmora::experiment
