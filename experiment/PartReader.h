// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/CsvFormat.h"
#include "experiment/Statistics.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::experiment {

// One complete unit found in a part: where its rows are and what they add up to.
struct PartUnit
{
    Unit unit;
    std::int64_t line = 0; // of its first row, counting the header as line 1
    std::uint64_t begin = 0; // byte range of its rows in the file
    std::uint64_t end = 0;
    UnitRecord record;
    std::uint64_t digest = 0; // of its rows, as its last row carries it
    std::vector<Sample> samples; // its rows' samples, when the part keeps them
};

// The conditions a part holds, each with the line it first appears on, in condition
// order. Rows come condition by condition, so a new one is nearly always the last: a
// sorted vector, not a tree of 142,506 nodes for the whole grid.
class ConditionLines
{
public:
    struct Entry
    {
        std::int32_t index = 0;
        Condition condition;
        std::int64_t line = 0;
    };
    const Entry* find(std::int32_t index) const
    {
        const auto it = lowerBound(index);
        return it != m_entries.end() && it->index == index ? &*it : nullptr;
    }
    // `index` must not be there yet.
    void add(std::int32_t index, const Condition& condition, std::int64_t line)
    {
        if (m_entries.empty() || m_entries.back().index < index)
            m_entries.push_back({ index, condition, line });
        else
            m_entries.insert(lowerBound(index), { index, condition, line });
    }
    std::vector<Entry>::const_iterator begin() const { return m_entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return m_entries.end(); }
    std::size_t size() const { return m_entries.size(); }

private:
    std::vector<Entry>::const_iterator lowerBound(std::int32_t index) const
    {
        return std::lower_bound(m_entries.begin(), m_entries.end(), index,
            [](const Entry& e, std::int32_t i) { return e.index < i; });
    }
    std::vector<Entry> m_entries;
};

// The fields that every row of a part shares, and every part of one experiment: a
// view of a Part or a CsvRow, valid while it lives.
struct ExperimentFields
{
    std::string_view version;
    std::uint32_t baseSeed = 0;
    std::int32_t every = 0; // the sampling interval, in games
    std::int32_t conditions = 0;
    std::optional<std::int32_t> replicates; // empty: not known (--replicate-index alone)
    std::string_view experiment;
};

// The first field, in the order above, in which `here` differs from `there`, as
// "base seed 2 differs from 1" (a missing count of replicates as "(none)"); nullopt
// when all six agree. Merge and the part reader add where and why to it.
std::optional<std::string> FirstDifference(const ExperimentFields& here, const ExperimentFields& there);

// A CSV part of an experiment, read and checked row by row.
struct Part
{
    std::string name;
    // Set before reading: keep every unit's samples (PartUnit::samples), for a front end
    // that hands the rows over as data. Without it memory stays small however long the part.
    bool keepSamples = false;
    // What every row of the part shares (from its first row, line 2).
    std::string version;
    std::string experiment;
    std::uint32_t baseSeed = 0;
    std::int32_t every = 0;
    std::int32_t conditions = 0;
    std::optional<std::int32_t> replicates;
    ConditionLines conditionLines;
    std::vector<PartUnit> units;
    bool headerRead = false;
    bool knobs = false; // the header has the knobs' columns
    bool windowColumn = false; // the header has the window column
    // The header has the research model's columns (a file of ResearchVersion), which
    // name the strategies beyond the six, by index.
    bool research = false;
    ExtraStrategies extras;
    // The research model's header has the dynamics' columns, and the fixed column:
    // units of a condition that ends at fixation may end before their game limit.
    ResearchParts researchParts;
    std::string header; // the header line, with its line end, once read
    // The final window its rows record (the run's --window); 0: none, the last sampling interval.
    std::int32_t window = 0;
    std::int64_t lines = 0; // read, the header included
    std::uint64_t completeEnd = 0; // bytes up to the end of the last complete unit (or the header)
    std::string damage; // ReadPartial: what was wrong after the complete units, if anything

    RowShape shape() const { return { knobs, windowColumn, research, extras, researchParts }; }
    ExperimentFields fields() const
    {
        return { version, baseSeed, every, conditions, replicates, experiment };
    }
};

// Reads a part written by velmora-batch: the header, then complete units whose rows
// follow each other sample by sample up to the game limit (or, in a condition that
// ends at fixation, up to the row its fixed column marks), with the replicate seeds
// and recomputable shares of their condition, all rows of one experiment. Returns
// "NAME:LINE: what is wrong" (or "NAME: ..." for the file as a whole) at the first
// fault. Reads `in` to its end in one pass; memory stays small whatever its size.
// `window`: the final window of the records, as --window gives it (0: the last
// sampling interval); nullopt: the one the rows record (Part::window).
std::optional<std::string> ReadPart(std::istream& in, const std::string& name, Part& part,
    std::optional<std::int32_t> window = std::nullopt);

// ReadPart of a part of `size` bytes that `open` opens as often as asked (each stream
// read on its own, from its start), on up to `threads` threads: the file is split into
// byte ranges, each starting at a unit's first row, and each range is read and checked
// on a thread of its own. The part, and the fault with its line, are ReadPart's.
std::optional<std::string> ReadPartSplit(const std::function<std::unique_ptr<std::istream>()>& open,
    std::uint64_t size, const std::string& name, Part& part, std::optional<std::int32_t> window,
    std::size_t threads);

// Reads what an interrupted run left: the complete units, up to the first fault (a
// cut line, a unit half written, a row that does not belong), which goes to
// `part.damage` with everything after it dropped, not repaired. An error only for a
// file that velmora-batch did not write (another header); an empty file has no units.
// `window`: as for ReadPart. `header`: the header line of the run that goes on, which
// a file cut inside it holds nothing of yet either (the research model's headers name
// the run's strategies).
std::optional<std::string> ReadPartial(std::istream& in, const std::string& name, Part& part,
    std::optional<std::int32_t> window = std::nullopt, std::string_view header = {});

} // namespace velmora::experiment
