// SPDX-License-Identifier: MIT
#include "experiment/Columns.h"

#include <algorithm>

namespace velmora::experiment {

// The value of the last enumerator plus one is the number of enumerators: Window is 23, so
// RowGroups needs 24 entries. Adding to the enum or the table alone stops the build. Only the
// sizes are compared, so an entry's position must be matched to its enumerator by hand.
static_assert(RowGroups.size() == static_cast<std::size_t>(RowColumn::Window) + 1);
static_assert(SummaryGroups.size() == static_cast<std::size_t>(SummaryColumn::EvolveEvery) + 1);
static_assert(ResearchRowGroups.size() == static_cast<std::size_t>(ResearchRowColumn::Fixed) + 1);
static_assert(ResearchSummaryGroups.size() == static_cast<std::size_t>(ResearchSummaryColumn::FixationGamesP90) + 1);

// The parts come in order (a file that has one has those before it), and the row's
// fixed column last: "keep it last" is what readers of the rows rely on.
template <std::size_t N> constexpr bool PartsInOrder(const std::array<ResearchGroup, N>& groups)
{
    for (std::size_t g = 1; g < N; ++g) {
        // Scoped enumerators compare in declaration order, Always before Dynamics before Fixation.
        // Equal neighbours pass, since a part may span several groups.
        if (groups[g].part < groups[g - 1].part)
            return false;
    }
    return true;
}
static_assert(PartsInOrder(ResearchRowGroups) && PartsInOrder(ResearchSummaryGroups));
// Together with the order checked above, this makes the last group the only Fixation one among the
// rows.
static_assert(ResearchRowGroups.back().part == ResearchPart::Fixation
    && ResearchRowGroups[ResearchRowGroups.size() - 2].part == ResearchPart::Dynamics);
// Eight strategies (two beyond the six): agents, strategies, three columns of each of
// the two, then three of each of the eight.
static_assert(ResearchIndex(ResearchRowGroups, ResearchRowColumn::Start, 8, 7) == 2 + 3 + 2
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Games, 8, 0) == 8
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Points, 8, 7) == 8 + 3 * 7 + 2
    && ResearchColumnCount(ResearchRowGroups, 8) == 8 + 24
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Dynamics, 8) == 8 + 24
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Fixed, 8) == 8 + 24 + 5
    && ResearchColumnCount(ResearchRowGroups, 8, { true, false }) == 8 + 24 + 5
    && ResearchColumnCount(ResearchRowGroups, 8, AllResearchParts) == 8 + 24 + 6);
// The summary's fixation block, strategy by strategy, after the dynamics' five.
static_assert(ResearchIndex(ResearchSummaryGroups, ResearchSummaryColumn::FixationCiHigh, 7, 1)
        == ResearchColumnCount(ResearchSummaryGroups, 7, { true, false }) + 3 + 2
    && ResearchIndex(ResearchSummaryGroups, ResearchSummaryColumn::ReachedLimitShare, 7)
        == ResearchColumnCount(ResearchSummaryGroups, 7, { true, false }) + 3 * 7);

// `strategy` is ignored for a group that is not per strategy; otherwise it must be a valid index
// into ColumnStrategies, as nothing checks it here.
std::string ColumnName(const ColumnGroup& group, int strategy)
{
    std::string name(group.name);
    if (group.perStrategy)
        name += ColumnStrategies[static_cast<std::size_t>(strategy)];
    return name;
}

// Positions in this list match ColumnIndex only while no earlier group is left out: with the
// window but not the knobs, the window column stands four places before
// RowIndex(RowColumn::Window).
std::vector<std::string> ColumnNames(std::span<const ColumnGroup> groups, bool knobs, bool window)
{
    std::vector<std::string> names;
    for (const ColumnGroup& g : groups) {
        if ((g.part == ColumnPart::Knobs && !knobs) || (g.part == ColumnPart::Window && !window))
            continue;
        const int count = g.perStrategy ? static_cast<int>(ColumnStrategies.size()) : 1;
        for (int s = 0; s < count; ++s)
            names.push_back(ColumnName(g, s));
    }
    return names;
}

std::string HeaderLine(std::span<const ColumnGroup> groups, bool knobs, bool window)
{
    std::string line;
    for (const std::string& name : ColumnNames(groups, knobs, window)) {
        // An empty line marks the first name, which works because no group's name is empty.
        if (!line.empty())
            line += ',';
        line += name;
    }
    line += '\n';
    return line;
}

// Walks the groups in the same blocks as ResearchIndex, so the two must change together or lookups
// would land on the wrong column.
std::vector<std::string> ResearchColumnNames(
    std::span<const ResearchGroup> groups, std::span<const std::string> names, ResearchParts parts)
{
    std::vector<std::string> out;
    const int strategies = static_cast<int>(names.size());
    for (std::size_t g = 0; g < groups.size();) {
        if (!parts.has(groups[g].part)) {
            ++g;
            continue;
        }
        if (groups[g].scope == StrategyScope::Once) {
            out.emplace_back(groups[g].name);
            ++g;
            continue;
        }
        std::size_t end = g;
        // The group at `g` matches itself, so `end` moves at least one past it and the outer loop
        // advances.
        while (end < groups.size() && groups[end].scope == groups[g].scope && groups[end].part == groups[g].part)
            ++end;
        // With only the six strategies an Extra block adds no column; with eight it runs over
        // indices 6 and 7, giving all of the block's groups for 6 before those for 7.
        for (int k = groups[g].scope == StrategyScope::Extra ? StrategyCount : 0; k < strategies; ++k) {
            for (std::size_t m = g; m < end; ++m)
                out.push_back(std::string(groups[m].name) + names[static_cast<std::size_t>(k)]);
        }
        g = end;
    }
    return out;
}

std::string ResearchHeaderFields(
    std::span<const ResearchGroup> groups, std::span<const std::string> names, ResearchParts parts)
{
    std::string text;
    for (const std::string& name : ResearchColumnNames(groups, names, parts)) {
        text += ',';
        // Quotes inside a name are not doubled, and HeaderNames ends a quoted field at the next
        // quote, so a name with a comma reads back whole only if it holds no quote.
        text += name.find(',') == std::string::npos ? name : '"' + name + '"';
    }
    return text;
}

// An empty line gives one empty name, and a trailing comma gives an empty last name.
std::vector<std::string> HeaderNames(std::string_view line)
{
    std::vector<std::string> names;
    std::size_t i = 0;
    while (true) {
        std::size_t end = 0;
        if (i < line.size() && line[i] == '"') {
            // A missing closing quote takes the rest of the line as the name.
            const std::size_t close = std::min(line.find('"', i + 1), line.size());
            names.emplace_back(line.substr(i + 1, close - i - 1));
            // Searching from the closing quote passes over the commas inside: in
            // "count_M(1;1,0,1,0)" the quotes stand at 0 and 19, and the search starts at 19.
            end = std::min(line.find(',', close), line.size());
        } else {
            end = std::min(line.find(',', i), line.size());
            names.emplace_back(line.substr(i, end - i));
        }
        if (end >= line.size())
            return names;
        i = end + 1;
    }
}

} // namespace velmora::experiment
