#include "experiment/PartReader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <memory>
#include <unordered_map>

namespace velmora::experiment {

namespace {

// A line longer than any row velmora-batch writes: junk, not a row.
constexpr std::size_t MaxLine = 4096;

// Bytes read at a time: large reads, rows parsed in place from the buffer.
constexpr std::size_t BlockBytes = 1 << 20;

// Hands out the lines of a stream, read in large blocks. A line is valid until the next call.
class LineSource
{
public:
    explicit LineSource(std::istream& in)
        : m_in(in)
        , m_capacity(FirstBytes + MaxLine + 1)
        , m_buffer(std::make_unique_for_overwrite<char[]>(m_capacity)) // only bytes read are looked at
    { }

    enum class Got { Line, CutShort, TooLong, End };
    Got next(std::string_view& line)
    {
        while (true) {
            const char* from = m_buffer.get() + m_pos;
            const std::size_t size = m_end - m_pos;
            if (const void* newline = std::memchr(from, '\n', size)) {
                const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - from);
                if (length > MaxLine)
                    return Got::TooLong;
                line = std::string_view(from, length);
                m_pos += length + 1;
                return Got::Line;
            }
            if (size > MaxLine)
                return Got::TooLong;
            if (m_eof) {
                if (size == 0)
                    return Got::End;
                line = std::string_view(from, size);
                m_pos = m_end;
                return Got::CutShort;
            }
            // Keep the started line at the front and fill the rest. A stream that filled
            // the first small buffer gets the large one: small parts cost no large block.
            if (m_capacity < BlockBytes + MaxLine + 1 && m_filled) {
                auto larger = std::make_unique_for_overwrite<char[]>(BlockBytes + MaxLine + 1);
                std::memcpy(larger.get(), from, size);
                m_buffer = std::move(larger);
                m_capacity = BlockBytes + MaxLine + 1;
            } else {
                std::memmove(m_buffer.get(), from, size);
            }
            m_pos = 0;
            m_end = size;
            m_in.read(m_buffer.get() + m_end, static_cast<std::streamsize>(m_capacity - m_end));
            const auto got = static_cast<std::size_t>(m_in.gcount());
            m_filled = m_end + got == m_capacity;
            m_end += got;
            if (got == 0)
                m_eof = true;
        }
    }

private:
    static constexpr std::size_t FirstBytes = 64 * 1024;
    std::istream& m_in;
    std::size_t m_capacity;
    bool m_filled = false; // the last read filled the buffer
    std::unique_ptr<char[]> m_buffer; // [m_pos, m_end): read and not handed out
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
};

} // namespace

std::optional<std::string> FirstDifference(const ExperimentFields& here, const ExperimentFields& there)
{
    const auto differs = [](std::string_view what, std::string_view a, std::string_view b) {
        return std::string(what) + " " + std::string(a) + " differs from " + std::string(b);
    };
    const auto count
        = [](const std::optional<std::int32_t>& n) { return n ? std::to_string(*n) : std::string("(none)"); };
    if (here.version != there.version)
        return differs("version", here.version, there.version);
    if (here.baseSeed != there.baseSeed)
        return differs("base seed", std::to_string(here.baseSeed), std::to_string(there.baseSeed));
    if (here.every != there.every)
        return differs("sampling interval", std::to_string(here.every), std::to_string(there.every));
    if (here.conditions != there.conditions)
        return differs(
            "number of conditions", std::to_string(here.conditions), std::to_string(there.conditions));
    if (here.replicates != there.replicates)
        return differs("number of replicates", count(here.replicates), count(there.replicates));
    if (here.experiment != there.experiment)
        return differs("experiment", here.experiment, there.experiment);
    return std::nullopt;
}

namespace {

std::optional<std::string> ReadRows(
    std::istream& in, const std::string& name, Part& part, std::int32_t window)
{
    part = Part {};
    part.name = name;
    const auto at = [&](std::int64_t line, const std::string& what) {
        return name + ":" + std::to_string(line) + ": " + what;
    };
    std::string header = CsvHeader();
    header.pop_back();

    LineSource lines(in);
    std::string_view line;
    CsvRowReader reader;
    ShareTexts shares;
    std::int64_t number = 0;
    std::uint64_t offset = 0;
    bool anyRow = false;
    std::optional<PartUnit> current;
    std::int32_t previousGames = 0;
    std::int64_t previousLine = 0;
    std::uint32_t currentSeed = 0;
    RowDigest digest; // of the current unit's rows so far
    std::string lastRow;
    CsvRow row;
    // A unit given twice is named at once, however many units came between. Units come
    // in increasing order in every part velmora-batch writes, and then none can repeat
    // an earlier one; only once they do not is every unit's first line looked up.
    std::uint64_t lastKey = 0;
    bool ordered = true;
    std::unordered_map<std::uint64_t, std::int64_t> unitLines; // used once units are out of order

    // A unit is complete at its last row, whose digest holds; one still open when
    // another starts, or at the end, was cut short.
    const auto unitCutShort = [&]() -> std::optional<std::string> {
        if (!current)
            return std::nullopt;
        const std::int32_t limit = part.conditionLines.find(current->unit.condition)->condition.games;
        return at(previousLine,
            UnitName(current->unit) + " stops at " + std::to_string(previousGames)
                + " games, short of its limit " + std::to_string(limit) + " (a truncated part?)");
    };

    while (true) {
        const LineSource::Got got = lines.next(line);
        if (got == LineSource::Got::End)
            break;
        if (got == LineSource::Got::TooLong)
            return at(number + 1, "a line longer than " + std::to_string(MaxLine) + " bytes: not a row");
        ++number;
        part.lines = number;
        if (got == LineSource::Got::CutShort)
            return at(number, "the last line is cut short (no line end): a truncated part?");
        const std::uint64_t lineStart = offset;
        offset += line.size() + 1;

        if (number == 1) {
            if (line != header)
                return at(1, "not the header row velmora-batch writes");
            part.headerRead = true;
            part.completeEnd = offset;
            continue;
        }
        if (auto error = reader.parse(line, row))
            return at(number, *error);

        if (reader.conditionRepeated()) {
            // The same experiment and condition fields as the row above: checked there.
        } else if (!anyRow) {
            anyRow = true;
            part.version = row.version;
            part.experiment = row.experiment;
            part.baseSeed = row.baseSeed;
            part.every = row.every;
            part.conditions = row.conditions;
            part.replicates = row.replicates;
        } else {
            const ExperimentFields fields { row.version, row.baseSeed, row.every, row.conditions,
                row.replicates, row.experiment };
            if (auto difference = FirstDifference(fields, part.fields()))
                return at(number, *difference + " on line 2: rows of different experiments");
        }
        if (!reader.conditionRepeated()) {
            const ConditionLines::Entry* known = part.conditionLines.find(row.conditionIndex);
            if (!known) {
                part.conditionLines.add(row.conditionIndex, row.condition, number);
            } else if (!(known->condition == row.condition)) {
                return at(number,
                    "condition " + std::to_string(row.conditionIndex) + " is " + ConditionText(row.condition)
                        + " here but " + ConditionText(known->condition) + " on line "
                        + std::to_string(known->line));
            }
        }

        const Unit unit { row.conditionIndex, row.replicate };
        if (!current || !(current->unit == unit)) {
            if (auto error = unitCutShort())
                return error;
            const std::uint32_t seed
                = ReplicateSeed(row.baseSeed, ConditionText(row.condition), row.replicate);
            if (row.seed != seed)
                return at(number,
                    "seed " + std::to_string(row.seed) + " is not the seed of " + UnitName(unit)
                        + " with base seed " + std::to_string(row.baseSeed) + " (" + std::to_string(seed)
                        + ")");
            if (row.sample.games != 0)
                return at(number,
                    UnitName(unit) + " starts at " + std::to_string(row.sample.games)
                        + " games, not 0 (a part cut at its start?)");
            if (row.hasShare)
                return at(number, "cooperative_share is not empty in the first row of " + UnitName(unit));
            const auto key = (std::uint64_t { static_cast<std::uint32_t>(unit.condition) } << 32)
                | static_cast<std::uint32_t>(unit.replicate);
            if (ordered && !part.units.empty() && key <= lastKey) {
                ordered = false;
                for (const PartUnit& u : part.units)
                    unitLines.emplace((std::uint64_t { static_cast<std::uint32_t>(u.unit.condition) } << 32)
                            | static_cast<std::uint32_t>(u.unit.replicate),
                        u.line);
            }
            lastKey = key;
            if (!ordered) {
                const auto [seen, isNew] = unitLines.emplace(key, number);
                if (!isNew)
                    return at(number,
                        UnitName(unit) + " is also on line " + std::to_string(seen->second)
                            + " of this part");
            }
            currentSeed = seed;
            digest = RowDigest();
            current.emplace(PartUnit { unit, number, lineStart, 0,
                UnitRecord(SampleCount(row.condition.games, row.every), row.conditions == 1,
                    WindowStart(row.condition.games, row.every, window)) });
        } else {
            if (row.seed != currentSeed)
                return at(number,
                    "seed " + std::to_string(row.seed) + " differs from the one above for " + UnitName(unit));
            const std::int32_t limit = row.condition.games;
            if (previousGames == limit)
                return at(number, "a row after the last game of " + UnitName(unit));
            const std::int32_t expected
                = limit - previousGames > row.every ? previousGames + row.every : limit;
            if (row.sample.games != expected)
                return at(number,
                    "games " + std::to_string(row.sample.games) + " where the next sample of "
                        + UnitName(unit) + " is at " + std::to_string(expected));
            if (!row.hasShare)
                return at(number, "cooperative_share is empty after the first row of " + UnitName(unit));
            row.sample.moves = 2 * std::int64_t { row.sample.games - previousGames };
            double share = 0;
            std::from_chars(row.shareText.data(), row.shareText.data() + row.shareText.size(), share);
            row.sample.cooperativeMoves = std::llround(share * static_cast<double>(row.sample.moves));
            if (shares.text(row.sample.cooperativeMoves, row.sample.moves) != row.shareText)
                return at(number,
                    "cooperative_share '" + row.shareText + "' is no share of the "
                        + std::to_string(row.sample.moves) + " moves since the row above");
        }
        if (row.sample.games != row.condition.games) {
            if (!row.digest.empty())
                return at(number, "a digest on a row that is not the last of " + UnitName(unit));
            digest.add(std::string_view(line.data(), line.size() + 1)); // with its line end
        } else {
            // The last row counts with an empty digest field (the starting counts follow it).
            const auto digestAt = static_cast<std::size_t>(row.digest.data() - line.data());
            lastRow.assign(line.substr(0, digestAt));
            lastRow += line.substr(digestAt + row.digest.size());
            lastRow += '\n';
            digest.add(lastRow);
            const std::array<char, 16> expected = RowDigest::Text(digest.value());
            if (row.digest != std::string_view(expected.data(), expected.size()))
                return at(number,
                    "the rows of " + UnitName(unit) + " (lines " + std::to_string(current->line) + " to "
                        + std::to_string(number) + ") do not match "
                        + (row.digest.empty() ? std::string("any digest: its last row has none")
                                              : "their digest " + std::string(row.digest))
                        + ": rows changed, added, dropped or reordered");
        }
        current->record.add(row.sample);
        previousGames = row.sample.games;
        previousLine = number;
        if (row.sample.games == row.condition.games) {
            current->end = offset;
            part.units.push_back(std::move(*current));
            current.reset();
            part.completeEnd = offset;
        }
    }
    if (number == 0)
        return name + ": the file is empty";
    if (!anyRow)
        return name + ":1: a header and no rows";
    if (auto error = unitCutShort())
        return error;
    return std::nullopt;
}

} // namespace

std::optional<std::string> ReadPart(
    std::istream& in, const std::string& name, Part& part, std::int32_t window)
{
    return ReadRows(in, name, part, window);
}

std::optional<std::string> ReadPartial(
    std::istream& in, const std::string& name, Part& part, std::int32_t window)
{
    // A file cut inside its header (or empty) holds nothing yet.
    const std::string header = CsvHeader();
    std::string start(header.size(), '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(in.gcount()));
    if (start.size() < header.size() && header.compare(0, start.size(), start) == 0) {
        part = Part {};
        part.name = name;
        return std::nullopt;
    }
    in.clear();
    in.seekg(0);
    std::optional<std::string> fault = ReadRows(in, name, part, window);
    if (!fault || !part.headerRead)
        return fault;
    if (part.lines == 1)
        return std::nullopt; // the header alone: nothing kept, nothing damaged
    part.damage = std::move(*fault);
    return std::nullopt;
}

} // namespace velmora::experiment
