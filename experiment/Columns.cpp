// SPDX-License-Identifier: MIT
#include "experiment/Columns.h"

namespace velmora::experiment {

static_assert(RowGroups.size() == static_cast<std::size_t>(RowColumn::Window) + 1);
static_assert(SummaryGroups.size() == static_cast<std::size_t>(SummaryColumn::EvolveEvery) + 1);

std::string ColumnName(const ColumnGroup& group, int strategy)
{
    std::string name(group.name);
    if (group.perStrategy)
        name += ColumnStrategies[static_cast<std::size_t>(strategy)];
    return name;
}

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
        if (!line.empty())
            line += ',';
        line += name;
    }
    line += '\n';
    return line;
}

} // namespace velmora::experiment
