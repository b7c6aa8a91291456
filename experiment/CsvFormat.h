// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Columns.h"
#include "experiment/Experiment.h"
#include "experiment/Sample.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::experiment {

// replicate, seed, games, count_<letter> x 6, mean_score_<letter> x 6,
// cooperative_share, then the columns that name the row's experiment and condition:
// population, memory, evolve, game_limit, base_seed, every, condition, conditions,
// replicates, experiment, version; the digest, on the last row of each unit; and
// start_<letter> x 6, the population's counts as numbers; with `knobs` (a condition
// sets one), payoffs, noise, evolve_from and evolve_every; with `window` (--window was
// given), window, the final window in games, so that a merge summarises as the run did.
// The columns are RowGroups' (experiment/Columns.h).
std::string CsvHeader(bool knobs = false, bool window = false);
// The header of `experiment`'s files: CsvHeader, and for the research model (files of
// ResearchVersion) after it: agents, strategies (the experiment's strategies by index,
// separated by spaces), count_, mean_score_ and start_ of each strategy beyond the six,
// then games_, cooperative_ and points_ of every strategy: the games its agents played,
// their cooperative moves and their points since the previous row; with the dynamics
// (Experiment::dynamics) the condition's dynamics, selection, fitness, mutation and
// until; with fixation (Experiment::fixation) last the fixed column. A name holding a
// comma (M(p0;...)) is quoted.
std::string CsvHeaderOf(const Experiment& experiment);
// The research model's header fields (",agents,strategies,count_WSLS,...") of an
// experiment of the strategies `names`, by index, the six first, with the columns of `parts`.
std::string ResearchHeaderOf(std::span<const std::string> names, ResearchParts parts = {});
// The research parts of `experiment`'s files.
inline ResearchParts ResearchPartsOf(const Experiment& experiment)
{
    return { experiment.dynamics, experiment.fixation };
}
// The dynamics' fields of a condition as the rows and summaries write them, each after
// a comma, spelled as its text spells them: ",moran,0.1,linear,0,fixation". The
// settings its dynamics do not use hold their defaults (selection 0.1, linear fitness,
// mutation 0), as every condition velmora-batch makes does.
std::string DynamicsFields(const Condition& condition);
// The strategies of a condition by index, the six first.
std::vector<std::string> StrategyNamesOf(const Condition& condition);
// The research model's columns' fields of one row, each after a comma, as the header
// names them; `dynamics`: DynamicsFields(condition) when the caller has made it already
// (a writer does once per unit), else empty.
void AppendResearchFields(std::string& out, const Experiment& experiment, const Condition& condition,
    const Sample& sample, std::string_view dynamics = {});
// The columns of every file, and the knobs' after them.
inline constexpr int CsvColumns = RowIndex(RowColumn::Payoffs);
inline constexpr int KnobColumns = RowIndex(RowColumn::Window) - RowIndex(RowColumn::Payoffs);

// The knobs' fields as the rows and summaries write them, each after a comma:
// ,"T,R,P,S",noise,"C,D,TT",K.
std::string KnobFields(const Condition& condition);

// The digest of a unit's rows, which its last row carries so that merge and resume
// notice rows that were changed, added, dropped or reordered: a 64-bit hash over the
// rows' bytes with their line ends, the last row taken with an empty digest field.
// Each step is a bijection of the running value, so a change to any one row always
// changes the digest.
class RowDigest
{
public:
    void add(std::string_view row);
    std::uint64_t value() const { return m_hash; }
    // 16 lower-case hex digits.
    static std::array<char, 16> Text(std::uint64_t digest);

private:
    std::uint64_t m_hash = 0xcbf29ce484222325u;
};

// The texts of cooperative shares, remembered: nearly every sample of a unit has the
// same number of moves (2 x every), so its shares are a few hundred texts that come
// back again and again, and formatting a double costs far more than a look-up.
class ShareTexts
{
public:
    // cooperativeMoves / moves as Shortest() writes it. 0 <= cooperativeMoves <= moves; moves > 0.
    std::string_view text(std::int64_t cooperativeMoves, std::int64_t moves);

private:
    struct Slot
    {
        std::int64_t cooperativeMoves = -1; // -1: empty
        std::int64_t moves = 0;
        std::uint8_t size = 0;
        std::array<char, 31> text {};
    };
    static constexpr std::size_t Slots = 256; // by cooperative moves mod 256
    std::vector<Slot> m_slots;
};

// The mean score sum / count exactly as the row writer writes it. 0 <= sum; 1 <= count <= MaxAgents.
std::string_view MeanText(std::array<char, 32>& buffer, std::int64_t sum, std::int32_t count);

// Formats the rows of one unit. A mean score is left empty for a strategy nobody
// holds, the cooperative share for the first sample (no moves before it). Numbers are
// written in the shortest form that reads back to the same double; the population is
// quoted (it holds commas).
class CsvRowWriter
{
public:
    CsvRowWriter(const Experiment& experiment, const Unit& unit);
    // Not const: remembers the cooperative share texts it has made.
    void append(std::string& out, const Sample& sample);
    std::uint32_t seed() const { return m_seed; }
    // The digest of the rows appended so far; after the last, the one its row carries.
    std::uint64_t digest() const { return m_digest.value(); }

private:
    std::uint32_t m_seed;
    std::int32_t m_games; // the game limit: its sample is the unit's last row
    std::string m_lead; // "replicate,seed,"
    std::string m_tail; // ",population,...,version,"
    std::string m_start; // ",start_C,...,start_TTT": the population's counts
    const Experiment* m_research = nullptr; // for the research model's columns
    const Condition* m_condition = nullptr;
    std::string m_dynamics; // DynamicsFields of the condition, with the dynamics' columns
    ShareTexts m_shares;
    RowDigest m_digest;
};

// One data row read back, every field checked.
struct CsvRow
{
    std::int32_t replicate = 0;
    std::uint32_t seed = 0;
    Sample sample; // cooperative moves recovered from the share, moves from the games (set by the reader)
    bool hasShare = false;
    std::string shareText;
    Condition condition;
    std::uint32_t baseSeed = 0;
    std::int32_t every = 0;
    std::int32_t conditionIndex = 0;
    std::int32_t conditions = 0;
    std::optional<std::int32_t> replicates; // empty: not known (--replicate-index alone)
    std::string experiment;
    std::string version;
    std::string_view digest; // into the line read: empty, or 16 hex digits
    std::int32_t window = 0; // the window column; 0 without it
};

// What a part's header says of its rows' columns: the knobs' (a file of KnobsVersion
// or ResearchVersion), the window column, and the research model's (ResearchVersion),
// which name the strategies beyond the six, by index.
struct RowShape
{
    bool knobs = false;
    bool window = false;
    bool research = false;
    ExtraStrategies extras; // research only; null: none beyond the six
    ResearchParts parts; // research only: the dynamics' columns, the fixed column
    // The header line of these columns, with its line end, as the writer writes it.
    std::string header() const;
};

// Splits and checks rows (lines without their line end); the error names the column.
// The fields that name the experiment and condition are read once for a run of rows
// that repeat them (a unit's rows do), which is most of a row's text.
class CsvRowReader
{
public:
    // `knobs`: the rows end with the knobs' columns (a file of version KnobsVersion);
    // `window`: then with the window column.
    explicit CsvRowReader(bool knobs = false, bool window = false)
        : m_knobs(knobs)
        , m_window(window)
    { }
    // Rows of the research model's files too: their counts add up to the agents column,
    // their populations and pools name the header's strategies. With the dynamics'
    // columns the row's condition gets its dynamics from them; with the fixed column
    // its sample is marked last and fixed where the column names a strategy, which
    // must then hold every agent (and must be named wherever one does, in a condition
    // that ends at fixation: that ends the replicate).
    explicit CsvRowReader(const RowShape& shape);
    // Fills `row`; reuse one row object for consecutive lines. Mean scores must be the
    // texts the writer makes of whole score sums, shares any share from 0 to 1 (the
    // part reader checks them against the moves).
    std::optional<std::string> parse(std::string_view line, CsvRow& row);
    // The last row read repeated the condition fields of the row before it.
    bool conditionRepeated() const { return m_repeated; }

private:
    using FieldArray = std::array<std::string_view, CsvColumns + KnobColumns>;
    bool m_knobs = false;
    bool m_window = false;
    // The research model's rows: the strategies the header names, and the names of
    // their research columns and the strategies column's text.
    bool m_research = false;
    ExtraStrategies m_extras;
    int m_strategies = StrategyCount;
    ResearchParts m_parts;
    std::vector<std::string> m_names; // the strategies by index
    std::vector<std::string> m_researchNames;
    std::string m_strategiesText;
    std::string m_dynamicsText; // the dynamics' fields of the last row read, already in its row
    std::optional<std::string> parseResearch(std::span<const std::string_view> fields, CsvRow& row);
    std::optional<std::string> parseDynamics(std::span<const std::string_view> fields, CsvRow& row);
    std::optional<std::string> parseFixed(std::string_view field, CsvRow& row) const;
    std::string badResearch(int column, std::string_view value, std::string_view allowed) const;
    bool m_repeated = false;
    std::optional<std::string> parseCondition(const FieldArray& fields, CsvRow& row, std::int32_t agents);
    std::optional<std::string> parseKnobs(const FieldArray& fields, CsvRow& row);
    std::string m_knobText; // the knobs' fields of the last row read, already in its row
    std::string m_tail; // the condition fields of the last row read, already in its row
    std::string m_starts; // its start_ fields, already checked against its population
};

} // namespace velmora::experiment
