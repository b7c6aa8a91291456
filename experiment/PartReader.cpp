// SPDX-License-Identifier: MIT
#include "experiment/PartReader.h"

#include "experiment/Parallel.h"

#include <algorithm>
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

    // The bytes read and not handed out: after TooLong, the start of that line.
    std::string_view pending() const { return std::string_view(m_buffer.get() + m_pos, m_end - m_pos); }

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

// Reads a part line by line and checks each line against the lines before it. A state
// machine: each line is one step from the state it finds, and the first fault ends
// the reading (ReadPart refuses the file, ReadPartial keeps the complete units before
// it). The part's fields are filled as it goes: at a fault they hold the complete
// units up to it.
class PartRows
{
public:
    // Reads into `part` as it is (continueAt() then says where), rather than into a new one.
    enum KeepPart { Keep };
    PartRows(const std::string& name, Part& part, std::optional<std::int32_t> window, KeepPart)
        : m_name(name)
        , m_part(part)
        , m_window(window)
    {
        m_header = CsvHeader();
        m_header.pop_back(); // its line end
        m_knobsHeader = CsvHeader(true);
        m_knobsHeader.pop_back();
    }
    PartRows(const std::string& name, Part& part, std::optional<std::int32_t> window)
        : m_name(name)
        , m_part(part)
        , m_window(window)
    {
        const bool keepSamples = part.keepSamples;
        m_part = Part {};
        m_part.name = name;
        m_part.keepSamples = keepSamples;
        m_header = CsvHeader();
        m_header.pop_back(); // its line end
        m_knobsHeader = CsvHeader(true);
        m_knobsHeader.pop_back();
    }

    // The header velmora-batch writes with or without the knobs' and the window's
    // columns, or the research model's for the strategies it names; nullopt for another line.
    std::optional<RowShape> headerKind(std::string_view line) const
    {
        constexpr std::string_view Window = ",window";
        for (const bool window : { false, true }) {
            const std::string lead = m_knobsHeader + (window ? std::string(Window) : std::string()) + ",agents,";
            if (line.starts_with(lead))
                return researchHeader(line, window);
        }
        const bool window = line.ends_with(Window);
        if (window)
            line.remove_suffix(Window.size());
        if (line == m_header || line == m_knobsHeader)
            return RowShape { line == m_knobsHeader, window, false, {}, {} };
        return std::nullopt;
    }

    // The research model's header: the strategies beyond the six are the names of its
    // count_ columns, each a strategy's canonical name, once; with or without the
    // dynamics' columns and the fixed column; and the line must be the header the
    // writer writes for them, byte for byte.
    static std::optional<RowShape> researchHeader(std::string_view line, bool window)
    {
        for (const ResearchParts parts : { ResearchParts {}, ResearchParts { true, false }, AllResearchParts }) {
            if (auto shape = researchHeader(line, window, parts))
                return shape;
        }
        return std::nullopt;
    }
    static std::optional<RowShape> researchHeader(std::string_view line, bool window, ResearchParts parts)
    {
        RowShape shape { true, window, true, {}, parts };
        const std::string lead = CsvHeader(true, window);
        const std::vector<std::string> names = HeaderNames(line.substr(lead.size())); // after the comma
        const auto count
            = static_cast<std::ptrdiff_t>(names.size()) - ResearchColumnCount(ResearchRowGroups, StrategyCount, parts);
        const int perExtra = ResearchColumnCount(ResearchRowGroups, StrategyCount + 1)
            - ResearchColumnCount(ResearchRowGroups, StrategyCount);
        if (count < 0 || count % perExtra != 0 || count / perExtra > MaxStrategies - StrategyCount)
            return std::nullopt;
        std::vector<std::string> extras;
        constexpr std::string_view Count = ResearchRowGroups[static_cast<std::size_t>(ResearchRowColumn::Count)].name;
        for (int k = StrategyCount; k < StrategyCount + count / perExtra; ++k) {
            const std::string& column = names[static_cast<std::size_t>(
                ResearchIndex(ResearchRowGroups, ResearchRowColumn::Count, StrategyCount + static_cast<int>(count / perExtra), k))];
            if (!column.starts_with(Count))
                return std::nullopt;
            std::string name = column.substr(Count.size());
            if (StrategyForLetter(name) || CanonicalStrategyName(name) != name
                || std::find(extras.begin(), extras.end(), name) != extras.end())
                return std::nullopt;
            extras.push_back(std::move(name));
        }
        if (!extras.empty())
            shape.extras = std::make_shared<const std::vector<std::string>>(std::move(extras));
        std::string expected = shape.header();
        expected.pop_back();
        if (expected != line)
            return std::nullopt;
        return shape;
    }

    // Reads `in` to its end, or to the first fault, which it returns. With `stop`, the
    // reading also ends before the first unit that starts at or past that offset, a
    // complete unit having just ended (UnitStart): a range of a part (ReadPartSplit).
    std::optional<std::string> read(std::istream& in, std::optional<std::uint64_t> stop = std::nullopt)
    {
        LineSource lines(in);
        std::string_view line;
        while (true) {
            const LineSource::Got got = lines.next(line);
            if (got == LineSource::Got::End)
                return atEnd();
            if (stop && m_offset >= *stop && m_state == State::UnitStart && got == LineSource::Got::Line
                && StartsUnit(line, m_part.shape())) {
                m_stopped = true;
                return std::nullopt;
            }
            // gzip's magic number: a part kept compressed, read as it is, would fail at
            // whatever its bytes happen to hold.
            if (m_offset == 0
                && (got == LineSource::Got::TooLong ? lines.pending() : line).starts_with("\x1f\x8b"))
                return Escaped(m_name) + ": is gzip-compressed; unpack it first";
            if (got == LineSource::Got::TooLong)
                return at(
                    m_number + 1, "a line longer than " + std::to_string(MaxLine) + " bytes: not a row");
            ++m_number;
            m_part.lines = m_number;
            if (got == LineSource::Got::CutShort)
                return at(m_number, "the last line is cut short (no line end): a truncated part?");
            const std::uint64_t lineStart = m_offset;
            m_offset += line.size() + 1;
            if (auto fault = m_state == State::Header ? header(line) : row(line, lineStart))
                return fault;
        }
    }

    // Goes on as though the lines before `offset`, `number` of them, had been read and
    // had left the part as `m_part` holds it, ending with a complete unit: the state a
    // reader of the whole file is in there. Its units must be in increasing order.
    void continueAt(std::int64_t number, std::uint64_t offset)
    {
        m_windowColumn = m_part.windowColumn;
        m_reader = CsvRowReader(m_part.shape());
        m_number = number;
        m_offset = offset;
        m_state = State::UnitStart;
        m_ordered = true;
        m_lastKey = m_part.units.empty() ? 0 : KeyOf(m_part.units.back().unit);
    }
    // read() ended at its `stop`, before a unit's first row.
    bool stopped() const { return m_stopped; }
    // The units read came in increasing order (none can repeat another).
    bool ordered() const { return m_ordered; }

    static std::uint64_t KeyOf(const Unit& u)
    {
        return (std::uint64_t { static_cast<std::uint32_t>(u.condition) } << 32)
            | static_cast<std::uint32_t>(u.replicate);
    }

    // Whether `line` is the first row of a unit, at 0 games, as a row of a part with
    // these columns: where a range of a part may start. Read on its own, with nothing
    // of the rows before it, so that the readers of two ranges agree on where one ends.
    static bool StartsUnit(std::string_view line, const RowShape& shape)
    {
        CsvRowReader reader(shape);
        CsvRow row;
        return !reader.parse(line, row) && row.sample.games == 0;
    }

private:
    // A unit's last row: at its game limit, or where fixation ended it.
    static bool LastRow(const CsvRow& row) { return row.sample.games == row.condition.games || row.sample.fixed >= 0; }

    enum class State {
        Header, // line 1: the header row
        FirstRow, // the first data row, which gives the fields every row shares
        UnitStart, // the first row of a unit, after a complete one
        InUnit, // the next row of the open unit; the first row of another cuts it short
    };

    std::string at(std::int64_t line, const std::string& what) const
    {
        return Escaped(m_name) + ":" + std::to_string(line) + ": " + what;
    }

    // Header -> FirstRow.
    std::optional<std::string> header(std::string_view line)
    {
        const auto kind = headerKind(line);
        if (!kind) {
            // A part that went through a Windows editor or transfer: every line ends in CR LF.
            const std::string_view bare = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
            if (bare != line && headerKind(bare))
                return at(1, "has CRLF line endings (Windows); velmora-batch writes LF");
            if (line.starts_with(m_knobsHeader + ",agents,") || line.starts_with(m_knobsHeader + ",window,agents,"))
                return at(1,
                    "not the header row velmora-batch writes for the research model's strategies it names "
                    "(the count_, mean_score_ and start_ of each beyond the six, then the games_, cooperative_ "
                    "and points_ of each)");
            return at(1, "not the header row velmora-batch writes");
        }
        // Parts of the window's game end with the starting counts; others with the
        // knobs; then, when --window was given, the window; the research model's with
        // its columns.
        m_part.knobs = kind->knobs;
        m_windowColumn = kind->window;
        m_part.windowColumn = m_windowColumn;
        m_part.research = kind->research;
        m_part.extras = kind->extras;
        m_part.researchParts = kind->parts;
        m_part.header = std::string(line) + '\n';
        m_reader = CsvRowReader(*kind);
        m_part.headerRead = true;
        m_part.completeEnd = m_offset;
        m_state = State::FirstRow;
        return std::nullopt;
    }

    // A data row, in any state but Header. `lineStart`: its first byte's offset.
    std::optional<std::string> row(std::string_view line, std::uint64_t lineStart)
    {
        if (auto error = m_reader.parse(line, m_row))
            return at(m_number, *error);
        if (m_state == State::FirstRow)
            keepSharedFields(); // never a repeat: there is no row above it
        else if (m_row.window != m_part.window)
            return at(m_number,
                "window " + std::to_string(m_row.window) + " differs from " + std::to_string(m_part.window)
                    + " on line 2: rows of different runs");
        else if (!m_reader.conditionRepeated()) {
            // A row that repeats the condition fields of the row above was checked there.
            if (auto fault = sharedFields())
                return fault;
        }
        if (!m_reader.conditionRepeated()) {
            if (auto fault = condition())
                return fault;
        }
        const Unit unit { m_row.conditionIndex, m_row.replicate };
        if (m_state == State::InUnit && m_unit->unit == unit) {
            if (auto fault = nextSample(unit))
                return fault;
        } else {
            if (m_state == State::InUnit)
                return cutShort();
            if (auto fault = startUnit(unit, lineStart))
                return fault;
        }
        if (auto fault = digest(line, unit))
            return fault;
        addRow();
        return std::nullopt;
    }

    void keepSharedFields()
    {
        m_part.version = m_row.version;
        m_part.experiment = m_row.experiment;
        m_part.baseSeed = m_row.baseSeed;
        m_part.every = m_row.every;
        m_part.conditions = m_row.conditions;
        m_part.replicates = m_row.replicates;
        m_part.window = m_row.window;
    }

    std::optional<std::string> sharedFields() const
    {
        const ExperimentFields fields { m_row.version, m_row.baseSeed, m_row.every, m_row.conditions,
            m_row.replicates, m_row.experiment };
        if (auto difference = FirstDifference(fields, m_part.fields()))
            return at(m_number, *difference + " on line 2: rows of different experiments");
        return std::nullopt;
    }

    // The row's condition is the one its number had on the line it first appeared.
    std::optional<std::string> condition()
    {
        const ConditionLines::Entry* known = m_part.conditionLines.find(m_row.conditionIndex);
        if (!known) {
            m_part.conditionLines.add(m_row.conditionIndex, m_row.condition, m_number);
            return std::nullopt;
        }
        if (known->condition == m_row.condition)
            return std::nullopt;
        return at(m_number,
            "condition " + std::to_string(m_row.conditionIndex) + " is " + ConditionText(m_row.condition)
                + " here but " + ConditionText(known->condition) + " on line " + std::to_string(known->line));
    }

    // FirstRow or UnitStart -> InUnit: the unit's first sample, at 0 games, with its seed.
    std::optional<std::string> startUnit(const Unit& unit, std::uint64_t lineStart)
    {
        const std::uint32_t seed
            = ReplicateSeed(m_row.baseSeed, ConditionText(m_row.condition), m_row.replicate);
        if (m_row.seed != seed)
            return at(m_number,
                "seed " + std::to_string(m_row.seed) + " is not the seed of " + UnitName(unit)
                    + " with base seed " + std::to_string(m_row.baseSeed) + " (" + std::to_string(seed)
                    + ")");
        if (m_row.sample.games != 0 && !m_part.units.empty() && m_part.units.back().unit == unit
            && m_previousLine + 1 == m_number)
            return at(m_number,
                "a row after the last row of " + UnitName(unit) + " ("
                    + (m_previousFixed ? "fixation ended it at " + std::to_string(m_previousGames) + " games"
                                       : "its game limit")
                    + ")");
        if (m_row.sample.games != 0)
            return at(m_number,
                UnitName(unit) + " starts at " + std::to_string(m_row.sample.games)
                    + " games, not 0 (a part cut at its start?)");
        if (m_row.hasShare)
            return at(m_number, "cooperative_share is not empty in the first row of " + UnitName(unit));
        if (m_part.research) {
            for (int k = 0; k < m_row.condition.strategyCount(); ++k) {
                if (!(m_row.sample.figures[static_cast<std::size_t>(k)] == StrategyFigures {}))
                    return at(m_number,
                        "the figures of " + m_row.condition.strategyName(k) + " are not 0 in the first row of "
                            + UnitName(unit) + " (no games before it)");
            }
        }
        if (auto fault = repeatedUnit(unit))
            return fault;
        m_seed = seed;
        m_digest = RowDigest();
        m_unit.emplace(PartUnit { unit, m_number, lineStart, 0,
            UnitRecord(SampleCount(m_row.condition.games, m_row.every),
                m_row.conditions == 1 && !m_part.researchParts.fixation, // as the run keeps no curve
                WindowStart(m_row.condition.games, m_row.every, m_window.value_or(m_part.window))),
            0, {} });
        m_state = State::InUnit;
        return std::nullopt;
    }

    // A unit given twice is named at once, however many units came between. Units come
    // in increasing order in every part velmora-batch writes, and then none can repeat
    // an earlier one; only once they do not is every unit's first line looked up.
    std::optional<std::string> repeatedUnit(const Unit& unit)
    {
        const auto keyOf = [](const Unit& u) { return KeyOf(u); };
        const std::uint64_t key = keyOf(unit);
        if (m_ordered && !m_part.units.empty() && key <= m_lastKey) {
            m_ordered = false;
            for (const PartUnit& u : m_part.units)
                m_unitLines.emplace(keyOf(u.unit), u.line);
        }
        m_lastKey = key;
        if (m_ordered)
            return std::nullopt;
        const auto [seen, isNew] = m_unitLines.emplace(key, m_number);
        if (isNew)
            return std::nullopt;
        return at(
            m_number, UnitName(unit) + " is also on line " + std::to_string(seen->second) + " of this part");
    }

    // InUnit: the unit's next sample, `every` games on (or at its limit), with the share
    // of the moves since the row above.
    std::optional<std::string> nextSample(const Unit& unit)
    {
        if (m_row.seed != m_seed)
            return at(m_number,
                "seed " + std::to_string(m_row.seed) + " differs from the one above for " + UnitName(unit));
        const std::int32_t limit = m_row.condition.games;
        if (m_previousGames == limit)
            return at(m_number, "a row after the last game of " + UnitName(unit));
        const std::int32_t expected
            = limit - m_previousGames > m_row.every ? m_previousGames + m_row.every : limit;
        // Fixation ends a replicate at the Evolve step that fixes it, which may come
        // before the next sample.
        const bool fixedEarly = m_row.sample.fixed >= 0 && m_row.sample.games > m_previousGames
            && m_row.sample.games < expected
            && (!m_row.condition.evolve || m_row.sample.games % m_row.condition.evolveEvery == 0);
        if (m_row.sample.games != expected && !fixedEarly)
            return at(m_number,
                "games " + std::to_string(m_row.sample.games) + " where the next sample of " + UnitName(unit)
                    + " is at " + std::to_string(expected)
                    + (m_row.sample.fixed >= 0 ? " (or, where fixation ends it, at an Evolve step before that, every "
                                + std::to_string(m_row.condition.evolveEvery) + " games)"
                                               : std::string()));
        if (!m_row.hasShare)
            return at(m_number, "cooperative_share is empty after the first row of " + UnitName(unit));
        Sample& sample = m_row.sample;
        sample.moves = 2 * std::int64_t { sample.games - m_previousGames };
        double share = 0;
        std::from_chars(m_row.shareText.data(), m_row.shareText.data() + m_row.shareText.size(), share);
        sample.cooperativeMoves = std::llround(share * static_cast<double>(sample.moves));
        if (m_shares.text(sample.cooperativeMoves, sample.moves) != m_row.shareText)
            return at(m_number,
                "cooperative_share '" + m_row.shareText + "' is no share of the "
                    + std::to_string(sample.moves) + " moves since the row above");
        if (m_part.research) {
            // Each move is one strategy's: their games add up to the moves, their
            // cooperative moves to the share's.
            std::int64_t games = 0;
            std::int64_t cooperative = 0;
            for (int k = 0; k < m_row.condition.strategyCount(); ++k) {
                games += sample.figures[static_cast<std::size_t>(k)].games;
                cooperative += sample.figures[static_cast<std::size_t>(k)].cooperative;
            }
            if (games != sample.moves)
                return at(m_number,
                    "the strategies' games add up to " + std::to_string(games) + ", not the "
                        + std::to_string(sample.moves) + " moves since the row above");
            if (cooperative != sample.cooperativeMoves)
                return at(m_number,
                    "the strategies' cooperative moves add up to " + std::to_string(cooperative)
                        + ", not the " + std::to_string(sample.cooperativeMoves) + " of cooperative_share");
        }
        return std::nullopt;
    }

    // Adds the row to the unit's digest; its last row must carry the digest of them all.
    std::optional<std::string> digest(std::string_view line, const Unit& unit)
    {
        if (!LastRow(m_row)) {
            if (!m_row.digest.empty())
                return at(m_number, "a digest on a row that is not the last of " + UnitName(unit));
            m_digest.add(std::string_view(line.data(), line.size() + 1)); // with its line end
            return std::nullopt;
        }
        // The last row counts with an empty digest field (the starting counts follow it).
        const auto digestAt = static_cast<std::size_t>(m_row.digest.data() - line.data());
        m_lastRow.assign(line.substr(0, digestAt));
        m_lastRow += line.substr(digestAt + m_row.digest.size());
        m_lastRow += '\n';
        m_digest.add(m_lastRow);
        const std::array<char, 16> expected = RowDigest::Text(m_digest.value());
        if (m_row.digest == std::string_view(expected.data(), expected.size())) {
            m_unit->digest = m_digest.value();
            return std::nullopt;
        }
        return at(m_number,
            "the rows of " + UnitName(unit) + " (lines " + std::to_string(m_unit->line) + " to "
                + std::to_string(m_number) + ") do not match "
                + (m_row.digest.empty() ? std::string("any digest: its last row has none")
                                        : "their digest " + std::string(m_row.digest))
                + ": rows changed, added, dropped or reordered");
    }

    // The row belongs to the unit; at the unit's last row InUnit -> UnitStart.
    void addRow()
    {
        m_unit->record.add(m_row.sample);
        if (m_part.keepSamples)
            m_unit->samples.push_back(m_row.sample);
        m_previousGames = m_row.sample.games;
        m_previousLine = m_number;
        m_previousFixed = m_row.sample.fixed >= 0;
        if (LastRow(m_row)) {
            m_unit->end = m_offset;
            m_part.units.push_back(std::move(*m_unit));
            m_unit.reset();
            m_part.completeEnd = m_offset;
            m_state = State::UnitStart;
        }
    }

    // InUnit, at another unit's row or the end: the open unit is cut short.
    std::string cutShort() const
    {
        const std::int32_t limit = m_part.conditionLines.find(m_unit->unit.condition)->condition.games;
        return at(m_previousLine,
            UnitName(m_unit->unit) + " stops at " + std::to_string(m_previousGames)
                + " games, short of its limit " + std::to_string(limit) + " (a truncated part?)");
    }

    std::optional<std::string> atEnd() const
    {
        switch (m_state) {
        case State::Header:
            return Escaped(m_name) + ": the file is empty";
        case State::FirstRow:
            return Escaped(m_name) + ":1: a header and no rows";
        case State::InUnit:
            return cutShort();
        case State::UnitStart:
            break;
        }
        return std::nullopt;
    }

    const std::string& m_name;
    Part& m_part;
    const std::optional<std::int32_t> m_window; // as ReadPart takes it
    bool m_windowColumn = false; // the header has the window column
    std::string m_header; // without its line end
    std::string m_knobsHeader; // the same with the knobs' columns
    State m_state = State::Header;
    CsvRowReader m_reader;
    CsvRow m_row; // the row being read
    ShareTexts m_shares;
    std::int64_t m_number = 0; // of the line being read, the header's is 1
    std::uint64_t m_offset = 0; // of the byte after the line being read
    // InUnit: the unit, its seed and the digest of its rows so far. The row before.
    std::optional<PartUnit> m_unit; // set in InUnit only
    std::uint32_t m_seed = 0;
    RowDigest m_digest;
    std::string m_lastRow; // the unit's last row with its digest field emptied
    std::int32_t m_previousGames = 0;
    std::int64_t m_previousLine = 0;
    bool m_previousFixed = false; // fixation ended the unit of the row before
    // For repeatedUnit: units in increasing order so far, and the last one's key.
    bool m_ordered = true;
    std::uint64_t m_lastKey = 0;
    std::unordered_map<std::uint64_t, std::int64_t> m_unitLines; // used once units are out of order
    bool m_stopped = false;
};

std::optional<std::string> ReadRows(
    std::istream& in, const std::string& name, Part& part, std::optional<std::int32_t> window)
{
    return PartRows(name, part, window).read(in);
}

// The first byte at or past `from` (> 0) that starts a unit's first row
// (PartRows::StartsUnit), or `size` if none does.
std::uint64_t UnitStartFrom(std::istream& in, std::uint64_t from, std::uint64_t size, const RowShape& shape)
{
    // From the byte before `from`: a line starts after each line end from there on.
    std::uint64_t at = from - 1; // of buffer[0] in the file
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    std::string buffer;
    std::string block(BlockBytes, '\0');
    std::size_t pos = 0;
    bool lineStart = false; // buffer[pos] starts a line
    while (true) {
        const std::size_t newline = buffer.find('\n', pos);
        if (newline == std::string::npos) {
            // A started line is kept while it may still be a row; else dropped whole.
            const bool keep = lineStart && buffer.size() - pos <= MaxLine;
            const std::size_t drop = keep ? pos : buffer.size();
            at += drop;
            buffer.erase(0, drop);
            lineStart = keep;
            pos = 0;
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0)
                return size; // a last line without its line end is no row
            buffer.append(block.data(), got);
            continue;
        }
        const std::string_view line(buffer.data() + pos, newline - pos);
        const std::uint64_t start = at + pos;
        if (lineStart && start >= from && line.size() <= MaxLine
            && PartRows::StartsUnit(line, shape))
            return start;
        pos = newline + 1;
        lineStart = true;
    }
}

} // namespace

std::optional<std::string> ReadPartSplit(const std::function<std::unique_ptr<std::istream>()>& open,
    std::uint64_t size, const std::string& name, Part& part, std::optional<std::int32_t> window,
    std::size_t threads)
{
    const bool keepSamples = part.keepSamples;
    // Ranges of at least this many bytes: fewer for a small part, whose threads would
    // each read a moment.
    constexpr std::uint64_t RangeBytes = 4 << 20;
    const std::size_t ranges = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(size / RangeBytes, 1, std::max<std::size_t>(threads, 1)));
    const auto whole = [&]() -> std::optional<std::string> {
        const std::unique_ptr<std::istream> in = open();
        return ReadPart(*in, name, part, window);
    };
    if (ranges <= 1)
        return whole();
    // The header and the first unit on their own: the fields every row shares, which
    // the readers of the other ranges check their rows against. A fault there is the
    // first of the file.
    Part head;
    head.keepSamples = keepSamples;
    std::uint64_t headEnd = 0;
    {
        const std::unique_ptr<std::istream> in = open();
        PartRows rows(name, head, window);
        if (auto fault = rows.read(*in, 1)) {
            part = std::move(head);
            return fault;
        }
        if (!rows.stopped()) {
            part = std::move(head); // the whole part was its first unit
            return std::nullopt;
        }
        headEnd = head.completeEnd;
    }
    // Where each range starts: at the first unit that starts in its share of the bytes.
    std::vector<std::uint64_t> starts(ranges + 1, size);
    starts[0] = 0;
    ParallelFor(ranges - 1, static_cast<std::int32_t>(threads), [&](std::size_t i) {
        const std::uint64_t from = std::max<std::uint64_t>(headEnd, size / ranges * (i + 1));
        const std::unique_ptr<std::istream> in = open();
        starts[i + 1] = UnitStartFrom(*in, from, size, head.shape());
    });
    // Each range read on its own, as a reader of the whole file would read it if the
    // ranges before had left it at a unit's end; line numbers counted from the range's
    // start. Whatever a range's reader cannot see (a condition or a unit also in an
    // earlier range) is checked as they are joined.
    struct Range
    {
        Part part;
        std::optional<std::string> fault;
        bool ordered = true;
    };
    std::vector<Range> read(ranges);
    ParallelFor(ranges, static_cast<std::int32_t>(threads), [&](std::size_t i) {
        Range& r = read[i];
        r.part.keepSamples = keepSamples;
        if (starts[i] >= starts[i + 1] && i + 1 < ranges)
            return; // no unit starts in it
        const std::unique_ptr<std::istream> in = open();
        PartRows rows(name, r.part, window);
        if (i > 0) {
            r.part.version = head.version;
            r.part.experiment = head.experiment;
            r.part.baseSeed = head.baseSeed;
            r.part.every = head.every;
            r.part.conditions = head.conditions;
            r.part.replicates = head.replicates;
            r.part.window = head.window;
            r.part.knobs = head.knobs;
            r.part.windowColumn = head.windowColumn;
            r.part.research = head.research;
            r.part.extras = head.extras;
            r.part.researchParts = head.researchParts;
            r.part.header = head.header;
            r.part.headerRead = true;
            rows.continueAt(0, starts[i]);
            in->seekg(static_cast<std::streamoff>(starts[i]));
        }
        r.fault = rows.read(*in, i + 1 < ranges ? std::optional(starts[i + 1]) : std::nullopt);
        r.ordered = rows.ordered();
    });
    // Joined in file order. The first range whose rows hold a fault, or whose conditions
    // or units meet an earlier range's otherwise than in order, is read again from its
    // start by one reader that goes on from the ranges before: it finds the first fault
    // with its line, as a reader of the whole file does.
    part = std::move(read[0].part);
    if (read[0].fault)
        return read[0].fault;
    std::size_t units = 0;
    for (const Range& r : read)
        units += r.part.units.size();
    part.units.reserve(units);
    for (std::size_t i = 1; i < ranges; ++i) {
        Range& r = read[i];
        bool again = r.fault.has_value() || !r.ordered;
        if (!again && !r.part.units.empty() && !part.units.empty()
            && PartRows::KeyOf(r.part.units.front().unit) <= PartRows::KeyOf(part.units.back().unit))
            again = true;
        if (!again) {
            for (const ConditionLines::Entry& entry : r.part.conditionLines) {
                const ConditionLines::Entry* known = part.conditionLines.find(entry.index);
                if (known && !(known->condition == entry.condition)) {
                    again = true;
                    break;
                }
            }
        }
        if (again) {
            const std::unique_ptr<std::istream> in = open();
            in->seekg(static_cast<std::streamoff>(starts[i]));
            PartRows rows(name, part, window, PartRows::Keep);
            rows.continueAt(part.lines, starts[i]);
            return rows.read(*in);
        }
        const std::int64_t base = part.lines;
        for (const ConditionLines::Entry& entry : r.part.conditionLines) {
            if (!part.conditionLines.find(entry.index))
                part.conditionLines.add(entry.index, entry.condition, entry.line + base);
        }
        for (PartUnit& u : r.part.units) {
            u.line += base;
            part.units.push_back(std::move(u));
        }
        if (!r.part.units.empty())
            part.completeEnd = r.part.completeEnd;
        part.lines = base + r.part.lines;
        r.part = Part {};
    }
    return std::nullopt;
}

std::optional<std::string> ReadPart(
    std::istream& in, const std::string& name, Part& part, std::optional<std::int32_t> window)
{
    return ReadRows(in, name, part, window);
}

std::optional<std::string> ReadPartial(std::istream& in, const std::string& name, Part& part,
    std::optional<std::int32_t> window, std::string_view header)
{
    // A file cut inside its header, any of the four or the run's (or empty), holds nothing yet.
    std::string start(std::max(CsvHeader(true, true).size(), header.size()), '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(in.gcount()));
    const auto cutInside = [&start](std::string_view line) {
        return start.size() < line.size() && line.compare(0, start.size(), start) == 0;
    };
    if (cutInside(CsvHeader()) || cutInside(CsvHeader(true)) || cutInside(CsvHeader(false, true))
        || cutInside(CsvHeader(true, true)) || (!header.empty() && cutInside(header))) {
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
