// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the reader of merge's CSV parts. Beyond the sanitizers'
// checks, a part it accepts must make sense: complete units whose byte ranges follow
// each other and end at line ends, each with every sample of its game limit; and a
// refusal is one line naming the file. A part it accepts then goes through merge's
// checks alone, which refuse in one line too, in memory that follows the units the
// part holds rather than the conditions and replicates its rows claim (libFuzzer's
// memory limit fails an input that allocates for a claim).
#include "experiment/Merge.h"
#include "experiment/PartReader.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace velmora::experiment;

namespace {

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    Part part;
    const auto error = ReadPart(in, "part.csv", part);
    if (error) {
        Require(error->rfind("part.csv", 0) == 0);
        Require(error->find('\n') == std::string::npos);
        return 0;
    }
    Require(!part.units.empty());
    Require(part.header == part.shape().header());
    std::uint64_t previousEnd = part.header.size();
    for (const PartUnit& u : part.units) {
        Require(u.begin == previousEnd && u.begin < u.end && u.end <= size);
        Require(text[u.end - 1] == '\n');
        const ConditionLines::Entry* condition = part.conditionLines.find(u.unit.condition);
        Require(condition != nullptr);
        Require(u.record.samples() == SampleCount(condition->condition.games, part.every));
        Require(u.record.moves() == 2 * std::int64_t { condition->condition.games });
        Require(u.record.cooperativeMoves() >= 0 && u.record.cooperativeMoves() <= u.record.moves());
        previousEnd = u.end;
    }
    Require(previousEnd == size);

    const std::vector<Part> parts { std::move(part) };
    Experiment e;
    std::vector<std::pair<std::size_t, std::size_t>> order;
    if (const auto refusal = CombineParts(parts, ChartValue {}, e, order)) {
        Require(refusal->rfind("part.csv:", 0) == 0 || refusal->rfind("merge: ", 0) == 0);
        Require(refusal->find('\n') == std::string::npos);
        return 0;
    }
    Require(e.conditions.size() == static_cast<std::size_t>(parts.front().conditions));
    Require(order.size() == parts.front().units.size());
    for (std::size_t n = 0; n < order.size(); ++n) {
        const Unit& u = parts.front().units[order[n].second].unit;
        Require(std::int64_t { u.condition } * e.replicates + u.replicate == static_cast<std::int64_t>(n));
    }
    return 0;
}
