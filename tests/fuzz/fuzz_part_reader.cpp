// Feeds arbitrary bytes to the reader of merge's CSV parts. Beyond the sanitizers'
// checks, a part it accepts must make sense: complete units whose byte ranges follow
// each other and end at line ends, each with every sample of its game limit; and a
// refusal is one line naming the file.
#include "experiment/PartReader.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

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
    std::uint64_t previousEnd = CsvHeader(part.knobs, part.window > 0).size();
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
    return 0;
}
