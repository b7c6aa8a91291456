// SPDX-License-Identifier: MIT
#include "experiment/CsvFormat.h"

#include "experiment/Columns.h"
#include "experiment/Statistics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>
#include <vector>

namespace velmora::experiment {

namespace {

constexpr int ColShare = RowIndex(RowColumn::CooperativeShare);

// Splits at commas into `fields`; a field may be quoted with '"' (no quotes inside).
// The number of fields; -1 for a stray or unclosed quote, -2 for more fields than N.
template <std::size_t N> int Fields(std::string_view line, std::array<std::string_view, N>& fields)
{
    std::size_t n = 0;
    std::size_t i = 0;
    while (true) {
        if (n == N)
            return -2;
        if (i < line.size() && line[i] == '"') {
            const std::size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos)
                return -1;
            fields[n++] = line.substr(i + 1, close - i - 1);
            i = close + 1;
            if (i == line.size())
                return static_cast<int>(n);
            if (line[i] != ',')
                return -1;
            ++i;
            continue;
        }
        // Fields are short: a plain scan beats a library search call per field.
        std::size_t comma = i;
        while (comma < line.size() && line[comma] != ',' && line[comma] != '"')
            ++comma;
        if (comma < line.size() && line[comma] == '"')
            return -1;
        fields[n++] = line.substr(i, comma - i);
        if (comma == line.size())
            return static_cast<int>(n);
        i = comma + 1;
    }
}

// WholeNumber as the reader wants it: digits only, no leading zeros, within [low, high].
// Written out rather than through from_chars: a row holds a dozen of them.
template <typename T> std::optional<T> Whole(std::string_view text, T low, T high)
{
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<unsigned>(c - '0');
        if (digit > 9)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < static_cast<std::uint64_t>(low) || value > static_cast<std::uint64_t>(high))
        return std::nullopt;
    return static_cast<T>(value);
}

// A figure of the research model's columns: digits only, no leading zeros, at most 18
// of them (below 2^63), within [0, high].
std::optional<std::int64_t> WholeFigure(std::string_view text, std::int64_t high)
{
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<unsigned>(c - '0');
        if (digit > 9)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value > high)
        return std::nullopt;
    return value;
}

// The most fields a row has: the research model's with every strategy it can name.
constexpr int MaxRowFields
    = CsvColumns + KnobColumns + 1 + ResearchColumnCount(ResearchRowGroups, MaxStrategies, AllResearchParts);

// The score sum whose mean over `count` agents a mean score text gives, read as the
// decimal it is (digits, an optional point, an optional exponent as the writer writes
// it): sum = round(text x count). nullopt for any other text, or one out of reach of
// this exact integer reading; the caller then reads it as a double.
std::optional<std::int64_t> SumOfMean(std::string_view text, std::int32_t count)
{
    std::int64_t digits = 0;
    int significant = 0;
    int decimals = 0;
    bool point = false;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        const auto digit = static_cast<unsigned>(c - '0');
        if (digit > 9)
            break;
        if (++significant > 17)
            return std::nullopt;
        digits = digits * 10 + digit;
        decimals += point ? 1 : 0;
    }
    if (significant == 0)
        return std::nullopt;
    int exponent = 0;
    if (i < text.size()) {
        if (text.size() - i != 4 || text[i] != 'e' || (text[i + 1] != '+' && text[i + 1] != '-'))
            return std::nullopt;
        const auto high = static_cast<unsigned>(text[i + 2] - '0');
        const auto low = static_cast<unsigned>(text[i + 3] - '0');
        if (high > 9 || low > 9)
            return std::nullopt;
        exponent = static_cast<int>(10 * high + low) * (text[i + 1] == '-' ? -1 : 1);
    }
    // text = digits x 10^(exponent - decimals); digits < 10^17, so with count <= 25 the
    // product below stays under 2.5 x 10^18. The research model's larger counts can
    // pass 2^63: the caller reads those texts as doubles.
    const int scale = exponent - decimals;
    if (digits > std::numeric_limits<std::int64_t>::max() / count)
        return std::nullopt;
    std::int64_t product = digits * count;
    if (scale >= 0) {
        for (int k = 0; k < scale; ++k) {
            if (product > std::numeric_limits<std::int64_t>::max() / 10)
                return std::nullopt;
            product *= 10;
        }
        return product;
    }
    if (scale < -18)
        return std::nullopt;
    std::int64_t divisor = 1;
    for (int k = 0; k < -scale; ++k)
        divisor *= 10;
    return (product + divisor / 2) / divisor;
}

std::string Column(int index)
{
    static const std::vector<std::string> names = ColumnNames(RowGroups, true, true);
    return names[static_cast<std::size_t>(index)];
}

std::string Bad(int column, std::string_view value, std::string_view allowed)
{
    std::string shown(value.substr(0, 40));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    }
    return Column(column) + " '" + shown + (value.size() > 40 ? "...'" : "'") + " is not "
        + std::string(allowed);
}

} // namespace

std::string CsvHeader(bool knobs, bool window)
{
    return HeaderLine(RowGroups, knobs, window);
}

std::string KnobFields(const Condition& c)
{
    return ",\"" + PayoffsText(c.payoffs) + "\"," + NoiseText(c.noise) + ",\""
        + StrategySetText(c.evolveFrom, c.extras) + "\"," + std::to_string(c.evolveEvery);
}

namespace {

const Condition& FirstCondition(const Experiment& e)
{
    static const Condition none;
    return e.conditions.empty() ? none : e.conditions.front();
}

} // namespace

std::string CsvHeaderOf(const Experiment& e)
{
    std::string header = CsvHeader(e.knobs, e.recordedWindow > 0);
    if (!e.research)
        return header;
    header.pop_back(); // the line end
    header += ResearchHeaderOf(StrategyNamesOf(FirstCondition(e)), ResearchPartsOf(e));
    header += '\n';
    return header;
}

std::string ResearchHeaderOf(std::span<const std::string> names, ResearchParts parts)
{
    return ResearchHeaderFields(ResearchRowGroups, names, parts);
}

std::string DynamicsFields(const Condition& c)
{
    return ',' + std::string(DynamicsName(c.dynamics)) + ',' + NoiseText(c.selection) + ','
        + std::string(FitnessName(c.fitness)) + ',' + NoiseText(c.mutation) + ','
        + (c.untilFixation ? "fixation" : "limit");
}

std::vector<std::string> StrategyNamesOf(const Condition& c)
{
    std::vector<std::string> names;
    for (int k = 0; k < c.strategyCount(); ++k)
        names.push_back(c.strategyName(k));
    return names;
}

std::string RowShape::header() const
{
    std::string line = CsvHeader(knobs, window);
    if (!research)
        return line;
    Condition c;
    c.extras = extras;
    line.pop_back();
    line += ResearchHeaderOf(StrategyNamesOf(c), parts);
    line += '\n';
    return line;
}

// The writer below follows ResearchRowGroups: agents, the strategies, each extra's
// count, mean and start, then each strategy's games, cooperative moves and points.
static_assert(ResearchIndex(ResearchRowGroups, ResearchRowColumn::Strategies, 7) == 1
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Count, 7, StrategyCount) == 2
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Start, 7, StrategyCount) == 4
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Games, 7, 0) == 5
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Points, 7, 0) == 7
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Dynamics, 7) == ResearchColumnCount(ResearchRowGroups, 7)
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Until, 7) == ResearchColumnCount(ResearchRowGroups, 7) + 4
    && ResearchIndex(ResearchRowGroups, ResearchRowColumn::Fixed, 7) + 1
        == ResearchColumnCount(ResearchRowGroups, 7, AllResearchParts));

void AppendResearchFields(
    std::string& out, const Experiment& e, const Condition& c, const Sample& s, std::string_view dynamics)
{
    out += ',';
    out += std::to_string(c.agents);
    out += ",\"";
    for (int k = 0; k < c.strategyCount(); ++k) {
        if (k > 0)
            out += ' ';
        out += c.strategyName(k);
    }
    out += '"';
    for (int k = StrategyCount; k < c.strategyCount(); ++k) {
        const auto i = static_cast<std::size_t>(k);
        out += ',';
        out += std::to_string(s.counts[i]);
        out += ',';
        if (s.counts[i] > 0) {
            std::array<char, 32> buffer;
            out += MeanText(buffer, s.scoreSums[i], s.counts[i]);
        }
        out += ',';
        out += std::to_string(c.population[i]);
    }
    for (int k = 0; k < c.strategyCount(); ++k) {
        const StrategyFigures& f = s.figures[static_cast<std::size_t>(k)];
        out += ',';
        out += std::to_string(f.games);
        out += ',';
        out += std::to_string(f.cooperative);
        out += ',';
        out += std::to_string(f.points);
    }
    if (e.dynamics)
        out += dynamics.empty() ? DynamicsFields(c) : dynamics;
    if (e.fixation) {
        out += ',';
        if (s.fixed >= 0) {
            const std::string name = c.strategyName(s.fixed);
            out += name.find(',') == std::string::npos ? name : '"' + name + '"';
        }
    }
}

void RowDigest::add(std::string_view row)
{
    std::uint64_t h = m_hash;
    const auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * 0x9E3779B97F4A7C15u;
        h ^= h >> 32;
    };
    std::size_t i = 0;
    for (; i + 8 <= row.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, row.data() + i, 8);
        mix(word);
    }
    // The last bytes, and the row's length: rows of different lengths never look alike.
    std::uint64_t rest = 0;
    std::memcpy(&rest, row.data() + i, row.size() - i);
    mix(rest);
    mix(row.size());
    m_hash = h;
}

std::array<char, 16> RowDigest::Text(std::uint64_t digest)
{
    constexpr std::string_view hex = "0123456789abcdef";
    std::array<char, 16> text;
    for (int i = 0; i < 16; ++i)
        text[static_cast<std::size_t>(i)] = hex[(digest >> (60 - 4 * i)) & 0xFu];
    return text;
}

// The writer makes a row of four pieces in column order: the lead (replicate, seed),
// the sample's fields (games to the cooperative share), the tail (population to
// version, then the digest's place) and the start (the starting counts, the knobs, the
// window). Its pieces follow RowGroups; these say where it counts on them.
static_assert(RowIndex(RowColumn::Games) == 2 && RowIndex(RowColumn::Count) == 3
    && RowIndex(RowColumn::MeanScore) == RowIndex(RowColumn::Count, StrategyCount)
    && RowIndex(RowColumn::CooperativeShare) == RowIndex(RowColumn::MeanScore, StrategyCount));
static_assert(RowIndex(RowColumn::Version) + 1 == RowIndex(RowColumn::Digest)
    && RowIndex(RowColumn::Digest) + 1 == RowIndex(RowColumn::Start)
    && RowIndex(RowColumn::Start, StrategyCount) == RowIndex(RowColumn::Payoffs));

CsvRowWriter::CsvRowWriter(const Experiment& e, const Unit& unit)
{
    const Condition& c = e.conditions[static_cast<std::size_t>(unit.condition)];
    m_seed = ReplicateSeed(e.seed, ConditionText(c), unit.replicate);
    m_games = c.games;
    m_lead = std::to_string(unit.replicate) + ',' + std::to_string(m_seed) + ',';
    m_tail = ",\"" + PopulationText(c.population, c.extras) + "\"," + std::string(MemoryName(c.memory)) + ','
        + (c.evolve ? "on" : "off") + ',' + std::to_string(c.games) + ',' + std::to_string(e.seed) + ','
        + std::to_string(e.every) + ',' + std::to_string(unit.condition) + ','
        + std::to_string(e.conditions.size()) + ','
        + (e.replicatesKnown ? std::to_string(e.replicates) : std::string()) + ',' + e.id + ','
        + VersionText(e.version) + ',';
    for (int k = 0; k < StrategyCount; ++k)
        m_start += ',' + std::to_string(c.population[static_cast<std::size_t>(k)]);
    if (e.knobs)
        m_start += KnobFields(c);
    if (e.recordedWindow > 0)
        m_start += ',' + std::to_string(e.recordedWindow);
    if (e.research) {
        m_research = &e;
        m_condition = &c;
        if (e.dynamics)
            m_dynamics = DynamicsFields(c);
    }
}

namespace {

// Integers and doubles as std::to_chars writes them (a double in the shortest form that
// reads back to it, as Shortest()), straight into a row's buffer: no string per field.
template <typename Number> char* Put(char* at, Number value)
{
    // 24 bytes hold any 64-bit integer and any shortest double ("-2.2250738585072014e-308").
    return std::to_chars(at, at + 24, value).ptr;
}

// 10^k / count for the counts whose quotients end: count = 2^i 5^j, with k = max(i, j);
// 0 for the others (their quotients repeat).
struct DecimalScale
{
    std::int64_t factor = 0;
    int decimals = 0;
};
// Up to the research model's largest population, whose counts reach 1000 = 2^3 5^3.
constexpr std::array<DecimalScale, MaxAgents + 1> MeanScales = [] {
    std::array<DecimalScale, MaxAgents + 1> scales {};
    std::int64_t power = 1;
    for (int k = 0; k <= 4; ++k, power *= 10) {
        for (int count = MaxAgents; count >= 1; --count) {
            if (power % count == 0 && scales[static_cast<std::size_t>(count)].factor == 0)
                scales[static_cast<std::size_t>(count)] = { power / count, k };
        }
    }
    return scales;
}();

// The mean score sum / count as std::to_chars writes the double sum / count. When the
// quotient is a decimal of at most 15 significant digits (count 2^i 5^j, the usual case
// for 1, 2, 4, 5, 8, 10, 16, 20 and 25 agents), that decimal is the shortest text that
// reads back to the double (15 digits always survive a round trip, so no shorter one
// can), and it is written here from integers; to_chars then writes the shorter of its
// fixed and scientific forms, the fixed one on a tie, and so does this. Other quotients
// go to to_chars. 0 <= sum; 1 <= count <= MaxAgents.
char* PutMean(char* at, std::int64_t sum, std::int32_t count)
{
    const DecimalScale scale = MeanScales[static_cast<std::size_t>(count)];
    constexpr std::int64_t Limit = 1'000'000'000'000'000; // 10^15: at most 15 digits
    if (scale.factor == 0 || sum < 0 || sum >= Limit / scale.factor)
        return Put(at, static_cast<double>(sum) / count);
    std::int64_t digits = sum * scale.factor; // the quotient times 10^decimals, exact
    if (digits == 0) {
        *at++ = '0';
        return at;
    }
    int decimals = scale.decimals;
    while (digits % 10 == 0) {
        digits /= 10;
        --decimals; // below 0 for a whole number that ends in zeros
    }
    std::array<char, 16> text;
    const int size
        = static_cast<int>(std::to_chars(text.data(), text.data() + text.size(), digits).ptr - text.data());
    const int exponent = size - 1 - decimals; // of the scientific form d.ddd
    const int scientificSize = size + (size > 1 ? 1 : 0) + 4; // |exponent| < 100: "e+XX"
    const int fixedSize = decimals <= 0 ? size - decimals : exponent >= 0 ? size + 1 : 2 + decimals;
    if (fixedSize <= scientificSize) {
        if (decimals <= 0) {
            at = std::copy_n(text.data(), size, at);
            return std::fill_n(at, -decimals, '0');
        }
        if (exponent >= 0) {
            at = std::copy_n(text.data(), size - decimals, at);
            *at++ = '.';
            return std::copy_n(text.data() + size - decimals, decimals, at);
        }
        *at++ = '0';
        *at++ = '.';
        at = std::fill_n(at, decimals - size, '0');
        return std::copy_n(text.data(), size, at);
    }
    *at++ = text[0];
    if (size > 1) {
        *at++ = '.';
        at = std::copy_n(text.data() + 1, size - 1, at);
    }
    *at++ = 'e';
    *at++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    *at++ = static_cast<char>('0' + magnitude / 10);
    *at++ = static_cast<char>('0' + magnitude % 10);
    return at;
}

} // namespace

std::string_view ShareTexts::text(std::int64_t cooperativeMoves, std::int64_t moves)
{
    if (m_slots.empty())
        m_slots.resize(Slots);
    Slot& slot = m_slots[static_cast<std::size_t>(cooperativeMoves) % Slots];
    if (slot.cooperativeMoves != cooperativeMoves || slot.moves != moves) {
        const char* end
            = Put(slot.text.data(), static_cast<double>(cooperativeMoves) / static_cast<double>(moves));
        slot.size = static_cast<std::uint8_t>(end - slot.text.data());
        slot.cooperativeMoves = cooperativeMoves;
        slot.moves = moves;
    }
    return { slot.text.data(), slot.size };
}

std::string_view MeanText(std::array<char, 32>& buffer, std::int64_t sum, std::int32_t count)
{
    return { buffer.data(), static_cast<std::size_t>(PutMean(buffer.data(), sum, count) - buffer.data()) };
}

void CsvRowWriter::append(std::string& rows, const Sample& s)
{
    // The fields between the lead and the tail: games, 6 counts, 6 means, the share,
    // each at most 24 characters and a comma.
    std::array<char, 15 * 25> buffer;
    char* at = Put(buffer.data(), s.games);
    for (int k = 0; k < StrategyCount; ++k) {
        *at++ = ',';
        at = Put(at, s.counts[static_cast<std::size_t>(k)]);
    }
    for (int k = 0; k < StrategyCount; ++k) {
        *at++ = ',';
        if (s.counts[k] > 0)
            at = PutMean(at, s.scoreSums[k], s.counts[k]);
    }
    *at++ = ',';
    if (s.moves > 0) {
        const std::string_view share = m_shares.text(s.cooperativeMoves, s.moves);
        at = std::copy(share.begin(), share.end(), at);
    }
    const std::size_t start = rows.size();
    rows += m_lead;
    rows.append(buffer.data(), at);
    rows += m_tail;
    const std::size_t digestAt = rows.size();
    rows += m_start;
    if (m_research)
        AppendResearchFields(rows, *m_research, *m_condition, s, m_dynamics);
    rows += '\n';
    m_digest.add(std::string_view(rows).substr(start));
    // The research model's replicates may end before the limit (fixation) and say so.
    if (s.games == m_games || s.last) {
        // The unit's last row: the digest of all its rows, this one with the field empty.
        const std::array<char, 16> digest = RowDigest::Text(m_digest.value());
        rows.insert(digestAt, digest.data(), digest.size());
    }
}

// One pass over a row's fields in column order, each checked as it is read (long, and
// kept whole): the checks share the split fields and what earlier columns gave
// (the counts the means divide by, the condition the starting counts must match), and
// it runs once per row of every part merge reads; the condition's fields, read once
// for a run of rows that repeat them, are parseCondition's.
std::optional<std::string> CsvRowReader::parse(std::string_view line, CsvRow& row)
{
    FieldArray f;
    const int columns = CsvColumns + (m_knobs ? KnobColumns : 0);
    row.window = 0;
    // The research model's columns, after the knobs' and the window's: split off first,
    // with the window, and the line cut before them.
    std::array<std::string_view, MaxRowFields> all;
    std::span<const std::string_view> research;
    if (m_research) {
        const int expected = columns + (m_window ? 1 : 0) + static_cast<int>(m_researchNames.size());
        const int count = Fields(line, all);
        if (count == -2 || count > expected)
            return "more fields than the header's " + std::to_string(expected);
        if (count < 0)
            return std::string("a quote is not closed or stands inside a field");
        if (count != expected)
            return std::to_string(count) + " fields where the header has " + std::to_string(expected);
        research = std::span<const std::string_view>(all).subspan(
            static_cast<std::size_t>(columns + (m_window ? 1 : 0)), m_researchNames.size());
        if (m_window) {
            const std::string_view text = all[static_cast<std::size_t>(columns)];
            const auto window = Whole<std::int32_t>(text, 1, MaxGames);
            if (!window)
                return Bad(RowIndex(RowColumn::Window), text, "a final window in games");
            row.window = *window;
        }
        const std::string_view last = all[static_cast<std::size_t>(columns - 1)];
        line = line.substr(0, static_cast<std::size_t>(last.data() + last.size() - line.data()));
    } else if (m_window) {
        // The window column, a plain number, last: taken off before the others are split.
        const std::size_t comma = line.rfind(',');
        const std::string_view text = comma == std::string_view::npos ? line : line.substr(comma + 1);
        const auto window = Whole<std::int32_t>(text, 1, MaxGames);
        if (!window)
            return Bad(RowIndex(RowColumn::Window), text, "a final window in games");
        row.window = *window;
        line = line.substr(0, comma == std::string_view::npos ? 0 : comma);
    }
    const int count = Fields(line, f);
    if (count == -2 || count > columns)
        return "more fields than the header's " + std::to_string(columns);
    if (count < 0)
        return std::string("a quote is not closed or stands inside a field");
    if (count != columns)
        return std::to_string(count) + " fields where the header has " + std::to_string(columns);
    constexpr std::int32_t IntMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::uint32_t SeedMax = std::numeric_limits<std::uint32_t>::max();

    const auto replicate = Whole<std::int32_t>(f[RowIndex(RowColumn::Replicate)], 0, IntMax - 1);
    if (!replicate)
        return Bad(RowIndex(RowColumn::Replicate), f[RowIndex(RowColumn::Replicate)], "a replicate number");
    const auto seed = Whole<std::uint32_t>(f[RowIndex(RowColumn::Seed)], 0, SeedMax);
    if (!seed)
        return Bad(RowIndex(RowColumn::Seed), f[RowIndex(RowColumn::Seed)], "a 32-bit seed");
    const auto games = Whole<std::int32_t>(f[RowIndex(RowColumn::Games)], 0, MaxGames);
    if (!games)
        return Bad(RowIndex(RowColumn::Games), f[RowIndex(RowColumn::Games)], "a game count");
    row.replicate = *replicate;
    row.seed = *seed;
    row.sample = Sample {};
    row.sample.games = *games;
    // The population size: 25, or the research model's agents column.
    std::int32_t agents = AgentCount;
    const auto researchColumn = [&](ResearchRowColumn column, int strategy = 0) {
        return ResearchIndex(ResearchRowGroups, column, m_strategies, strategy);
    };
    const auto researchField = [&](int column) { return research[static_cast<std::size_t>(column)]; };
    if (m_research) {
        const int col = researchColumn(ResearchRowColumn::Agents);
        const auto n = Whole<std::int32_t>(researchField(col), MinAgents, MaxAgents);
        if (!n)
            return badResearch(col, researchField(col), "a population size from 2 to 1000");
        agents = *n;
    }
    std::int32_t total = 0;
    for (int k = 0; k < m_strategies; ++k) {
        const bool six = k < StrategyCount;
        const int col = six ? RowIndex(RowColumn::Count, k) : researchColumn(ResearchRowColumn::Count, k);
        const std::string_view text = six ? f[static_cast<std::size_t>(col)] : researchField(col);
        const auto n = Whole<std::int32_t>(text, 0, agents);
        if (!n) {
            const std::string allowed = "a count from 0 to " + std::to_string(agents);
            return six ? Bad(col, text, allowed) : badResearch(col, text, allowed);
        }
        row.sample.counts[static_cast<std::size_t>(k)] = *n;
        total += *n;
    }
    if (total != agents)
        return "the counts add up to " + std::to_string(total) + ", not " + std::to_string(agents);
    std::array<char, 32> buffer;
    for (int k = 0; k < m_strategies; ++k) {
        const bool six = k < StrategyCount;
        const int col = six ? RowIndex(RowColumn::MeanScore, k) : researchColumn(ResearchRowColumn::MeanScore, k);
        const std::string_view text = six ? f[static_cast<std::size_t>(col)] : researchField(col);
        const auto bad = [&](std::string_view allowed) {
            return six ? Bad(col, text, allowed) : badResearch(col, text, allowed);
        };
        const std::int32_t n = row.sample.counts[static_cast<std::size_t>(k)];
        if (n == 0) {
            if (!text.empty())
                return bad("empty (nobody holds the strategy)");
            continue;
        }
        // The writer writes whole score sums divided by the count: any other text is not its.
        std::optional<std::int64_t> sum = SumOfMean(text, n);
        if (!sum || *sum > MaxPayoff * std::int64_t { MaxGames } * n || MeanText(buffer, *sum, n) != text) {
            double mean = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mean);
            if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(mean >= 0)
                || mean > double { MaxPayoff } * MaxGames)
                return bad("a mean score as velmora-batch writes it");
            sum = std::llround(mean * n);
            if (MeanText(buffer, *sum, n) != text)
                return bad("a mean score as velmora-batch writes it");
        }
        row.sample.scoreSums[static_cast<std::size_t>(k)] = *sum;
    }
    row.shareText = std::string(f[ColShare]);
    row.hasShare = !row.shareText.empty();
    if (row.hasShare) {
        double share = 0;
        const std::string_view text = f[ColShare];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), share);
        if (ec != std::errc() || end != text.data() + text.size() || !(share >= 0 && share <= 1))
            return Bad(ColShare, text, "a share from 0 to 1");
    }

    // The condition's fields, from the population (with its opening quote) to the end of
    // the line; `row` still holds them when they repeat the row before.
    const std::size_t tailStart
        = static_cast<std::size_t>(f[ColShare].data() - line.data()) + f[ColShare].size();
    const std::string_view tail
        = line.substr(tailStart, static_cast<std::size_t>(f[RowIndex(RowColumn::Digest)].data() - line.data()) - tailStart);
    m_repeated = tail == m_tail && !m_tail.empty();
    if (!m_repeated) {
        m_tail.clear();
        if (auto error = parseCondition(f, row, agents))
            return error;
        m_tail = tail;
    } else if (agents != row.condition.agents) {
        const int col = researchColumn(ResearchRowColumn::Agents);
        return badResearch(col, researchField(col),
            "the population's size (" + std::to_string(row.condition.agents) + ")");
    }
    row.digest = f[RowIndex(RowColumn::Digest)];
    if (!row.digest.empty()
        && (row.digest.size() != 16 || !std::all_of(row.digest.begin(), row.digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           })))
        return Bad(RowIndex(RowColumn::Digest), row.digest, "empty or a digest of 16 hex digits");
    // The knobs, from their first field (with its opening quote) to the end; read
    // before the starting counts, which end where they begin.
    std::size_t startsEnd = line.size();
    if (m_knobs) {
        startsEnd = static_cast<std::size_t>(f[RowIndex(RowColumn::Payoffs)].data() - line.data()) - 2;
        const std::string_view knobs = line.substr(startsEnd + 1);
        if (!m_repeated || knobs != m_knobText) {
            m_knobText.clear();
            if (auto error = parseKnobs(f, row))
                return error;
            m_knobText = knobs;
            m_repeated = false; // the condition changed: the part reader checks it again
        }
    }
    // The starting counts, from after the digest: the population again.
    const std::size_t startsAt = static_cast<std::size_t>(f[RowIndex(RowColumn::Start)].data() - line.data());
    const std::string_view starts = line.substr(startsAt, startsEnd - startsAt);
    if (!m_repeated || starts != m_starts) {
        m_starts.clear();
        for (int k = 0; k < StrategyCount; ++k) {
            const int col = RowIndex(RowColumn::Start, k);
            const std::string_view text = f[static_cast<std::size_t>(col)];
            const auto n = Whole<std::int32_t>(text, 0, agents);
            if (!n || *n != row.condition.population[k])
                return Bad(col, text,
                    "the population's count of " + std::string(StrategyLetters[k]) + " ("
                        + std::to_string(row.condition.population[k]) + ")");
        }
        m_starts = starts;
    }
    if (row.replicates && *replicate >= *row.replicates)
        return Bad(RowIndex(RowColumn::Replicates), f[RowIndex(RowColumn::Replicates)], "a number of replicates above the replicate number");
    if (row.sample.games > row.condition.games)
        return "games " + std::to_string(row.sample.games) + " is past the game limit "
            + std::to_string(row.condition.games);
    if (m_research)
        return parseResearch(research, row);
    return std::nullopt;
}

CsvRowReader::CsvRowReader(const RowShape& shape)
    : m_knobs(shape.knobs)
    , m_window(shape.window)
{
    if (!shape.research)
        return;
    m_research = true;
    m_extras = shape.extras;
    m_parts = shape.parts;
    Condition c;
    c.extras = m_extras;
    m_names = StrategyNamesOf(c);
    m_strategies = static_cast<int>(m_names.size());
    m_researchNames = ResearchColumnNames(ResearchRowGroups, m_names, m_parts);
    for (const std::string& name : m_names)
        m_strategiesText += (m_strategiesText.empty() ? "" : " ") + name;
}

std::string CsvRowReader::badResearch(int column, std::string_view value, std::string_view allowed) const
{
    // Bad() names the columns before the research model's; these come after them all.
    std::string shown(value.substr(0, 40));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    }
    return m_researchNames[static_cast<std::size_t>(column)] + " '" + shown + (value.size() > 40 ? "...'" : "'")
        + " is not " + std::string(allowed);
}

// The research model's fields but the agents and the extras' counts and means, which
// parse() reads with the six's: the strategies the header names, the extras' starting
// counts (the population again), and each strategy's games, cooperative moves and
// points since the row before (the part reader checks their sums against the moves).
std::optional<std::string> CsvRowReader::parseResearch(std::span<const std::string_view> research, CsvRow& row)
{
    const auto column = [&](ResearchRowColumn c, int strategy = 0) {
        return ResearchIndex(ResearchRowGroups, c, m_strategies, strategy);
    };
    const auto field = [&](int col) { return research[static_cast<std::size_t>(col)]; };
    const int strategiesAt = column(ResearchRowColumn::Strategies);
    if (field(strategiesAt) != m_strategiesText)
        return badResearch(strategiesAt, field(strategiesAt), "the header's strategies '" + m_strategiesText + "'");
    const Condition& c = row.condition;
    for (int k = StrategyCount; k < m_strategies; ++k) {
        const int col = column(ResearchRowColumn::Start, k);
        const auto n = Whole<std::int32_t>(field(col), 0, c.agents);
        if (!n || *n != c.population[static_cast<std::size_t>(k)])
            return badResearch(col, field(col),
                "the population's count of " + c.strategyName(k) + " ("
                    + std::to_string(c.population[static_cast<std::size_t>(k)]) + ")");
    }
    // A row covers at most the game limit's games, each counted once for each of its two agents.
    const std::int64_t most = 2 * std::int64_t { c.games };
    const std::int64_t payoff = std::max({ c.payoffs.T(), c.payoffs.R(), c.payoffs.P(), c.payoffs.S() });
    for (int k = 0; k < m_strategies; ++k) {
        StrategyFigures& figures = row.sample.figures[static_cast<std::size_t>(k)];
        const int gamesAt = column(ResearchRowColumn::Games, k);
        const auto games = WholeFigure(field(gamesAt), most);
        if (!games)
            return badResearch(gamesAt, field(gamesAt), "a number of games from 0 to twice the game limit");
        const int cooperativeAt = column(ResearchRowColumn::Cooperative, k);
        const auto cooperative = WholeFigure(field(cooperativeAt), *games);
        if (!cooperative)
            return badResearch(cooperativeAt, field(cooperativeAt),
                "a number of cooperative moves from 0 to the strategy's games (" + std::to_string(*games) + ")");
        const int pointsAt = column(ResearchRowColumn::Points, k);
        const auto points = WholeFigure(field(pointsAt), *games * payoff);
        if (!points)
            return badResearch(pointsAt, field(pointsAt),
                "points from 0 to the strategy's games times the largest payoff ("
                    + std::to_string(*games * payoff) + ")");
        figures = { *games, *cooperative, *points };
    }
    if (m_parts.dynamics) {
        if (auto error = parseDynamics(research, row))
            return error;
    }
    if (m_parts.fixation)
        return parseFixed(research[static_cast<std::size_t>(column(ResearchRowColumn::Fixed))], row);
    return std::nullopt;
}

// The dynamics' fields, read once for a run of rows that repeat them; a change makes
// the row's condition a new one to check (conditionRepeated() false).
std::optional<std::string> CsvRowReader::parseDynamics(std::span<const std::string_view> research, CsvRow& row)
{
    const auto column = [&](ResearchRowColumn c) { return ResearchIndex(ResearchRowGroups, c, m_strategies); };
    const auto field = [&](int col) { return research[static_cast<std::size_t>(col)]; };
    const std::string_view first = field(column(ResearchRowColumn::Dynamics));
    const std::string_view last = field(column(ResearchRowColumn::Until));
    const std::string_view text(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
    if (m_repeated && text == m_dynamicsText)
        return std::nullopt;
    m_repeated = false;
    m_dynamicsText.clear();
    Condition& c = row.condition;
    const int dynamicsAt = column(ResearchRowColumn::Dynamics);
    if (field(dynamicsAt) == "evolve")
        c.dynamics = Dynamics::Evolve;
    else if (field(dynamicsAt) == "moran")
        c.dynamics = Dynamics::Moran;
    else if (field(dynamicsAt) == "imitation")
        c.dynamics = Dynamics::Imitation;
    else
        return badResearch(dynamicsAt, field(dynamicsAt), "evolve, moran or imitation");
    // A rate as NoiseText writes it, from 0 to `high`.
    const auto rate = [&](int col, double high, std::string_view allowed) -> std::variant<double, std::string> {
        const std::string_view t = field(col);
        double value = -1;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !(value >= 0 && value <= high)
            || NoiseText(value) != t)
            return badResearch(col, t, allowed);
        return value;
    };
    const int selectionAt = column(ResearchRowColumn::Selection);
    const auto selection = rate(selectionAt, 1000, "a selection intensity from 0 to 1000 as velmora-batch writes it");
    if (const std::string* error = std::get_if<std::string>(&selection))
        return *error;
    c.selection = std::get<double>(selection);
    const int fitnessAt = column(ResearchRowColumn::Fitness);
    if (field(fitnessAt) != "linear" && field(fitnessAt) != "exp")
        return badResearch(fitnessAt, field(fitnessAt), "linear or exp");
    c.fitness = field(fitnessAt) == "exp" ? Fitness::Exp : Fitness::Linear;
    const int mutationAt = column(ResearchRowColumn::Mutation);
    const auto mutation = rate(mutationAt, 1, "a mutation rate from 0 to 1 as velmora-batch writes it");
    if (const std::string* error = std::get_if<std::string>(&mutation))
        return *error;
    c.mutation = std::get<double>(mutation);
    const int untilAt = column(ResearchRowColumn::Until);
    if (field(untilAt) != "limit" && field(untilAt) != "fixation")
        return badResearch(untilAt, field(untilAt), m_parts.fixation ? "limit or fixation" : "limit (the header has no fixed column)");
    c.untilFixation = field(untilAt) == "fixation";
    if (c.untilFixation && !m_parts.fixation)
        return badResearch(untilAt, field(untilAt), "limit (the header has no fixed column)");
    // What the condition's text does not name holds its default, as in every condition
    // velmora-batch makes: else two rows of one text (one seed, one experiment id) could
    // name two conditions.
    if (c.dynamics == Dynamics::Evolve && c.selection != DefaultSelection)
        return badResearch(selectionAt, field(selectionAt), NoiseText(DefaultSelection) + " (Evolve's dynamics use none)");
    if (c.dynamics != Dynamics::Moran && c.fitness != Fitness::Linear)
        return badResearch(fitnessAt, field(fitnessAt), "linear (only moran has a fitness)");
    if (c.dynamics == Dynamics::Evolve && c.mutation != 0)
        return badResearch(mutationAt, field(mutationAt), "0 (Evolve's dynamics use none)");
    m_dynamicsText = text;
    return std::nullopt;
}

// The fixed column: empty, or on a unit's last row the strategy fixation ended it with.
std::optional<std::string> CsvRowReader::parseFixed(std::string_view field, CsvRow& row) const
{
    const int col = ResearchIndex(ResearchRowGroups, ResearchRowColumn::Fixed, m_strategies);
    const Condition& c = row.condition;
    if (field.empty()) {
        for (int k = 0; c.untilFixation && k < m_strategies; ++k) {
            if (row.sample.counts[static_cast<std::size_t>(k)] == c.agents)
                return badResearch(col, field,
                    m_names[static_cast<std::size_t>(k)] + ", which holds every agent (fixation ends the replicate)");
        }
        return std::nullopt;
    }
    const auto named = std::find(m_names.begin(), m_names.end(), field);
    if (named == m_names.end())
        return badResearch(col, field, "empty or a strategy the header names (" + m_strategiesText + ")");
    if (!c.untilFixation)
        return badResearch(col, field, "empty (the condition plays to its game limit: until limit)");
    const auto k = static_cast<std::size_t>(named - m_names.begin());
    if (row.sample.counts[k] != c.agents)
        return badResearch(col, field,
            "a strategy that holds every agent (" + *named + " holds " + std::to_string(row.sample.counts[k]) + " of "
                + std::to_string(c.agents) + ")");
    row.sample.fixed = static_cast<std::int32_t>(k);
    row.sample.last = true;
    return std::nullopt;
}

std::optional<std::string> CsvRowReader::parseKnobs(const FieldArray& f, CsvRow& row)
{
    Condition& c = row.condition;
    const std::string_view payoffs = f[RowIndex(RowColumn::Payoffs)];
    std::array<std::int32_t, 4> trps {};
    std::size_t at = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t comma = k < 3 ? payoffs.find(',', at) : payoffs.size();
        const auto n = comma == std::string_view::npos ? std::nullopt
                                                       : Whole<std::int32_t>(payoffs.substr(at, comma - at), 0, MaxPayoff);
        if (!n)
            return Bad(RowIndex(RowColumn::Payoffs), payoffs, "payoffs T,R,P,S as velmora-batch writes them");
        trps[k] = *n;
        at = comma + 1;
    }
    c.payoffs = TPayoffs::Of(trps[0], trps[1], trps[2], trps[3]);
    const std::string_view noise = f[RowIndex(RowColumn::Noise)];
    double level = -1;
    const auto [end, ec] = std::from_chars(noise.data(), noise.data() + noise.size(), level);
    if (ec != std::errc() || end != noise.data() + noise.size() || !(level >= 0 && level <= 0.5)
        || NoiseText(level) != noise)
        return Bad(RowIndex(RowColumn::Noise), noise, "a noise level from 0 to 0.5 as velmora-batch writes it");
    c.noise = level;
    const std::string_view pool = f[RowIndex(RowColumn::EvolveFrom)];
    StrategySet set = 0;
    if (m_research) {
        // The six's letters and the header's other strategies, whose names hold commas.
        for (const std::string_view name : SplitOutsideParentheses(pool, ',')) {
            if (const std::optional<int> code = StrategyForLetter(name))
                set |= StrategySet { 1 } << *code;
            for (std::size_t k = 0; m_extras && k < m_extras->size(); ++k) {
                if ((*m_extras)[k] == name)
                    set |= StrategySet { 1 } << (StrategyCount + static_cast<int>(k));
            }
        }
    } else {
        for (std::size_t start = 0; start <= pool.size();) {
            const std::size_t comma = std::min(pool.find(',', start), pool.size());
            if (const std::optional<int> code = StrategyForLetter(pool.substr(start, comma - start)))
                set |= StrategySet { 1 } << *code;
            start = comma + 1;
        }
    }
    // The canonical text only: letters in code order, each once, in capitals; then the
    // other strategies by name.
    if (set == 0 || StrategySetText(set, m_extras) != pool)
        return Bad(RowIndex(RowColumn::EvolveFrom), pool, "strategy letters like C,D,TT as velmora-batch writes them");
    c.evolveFrom = set;
    const auto every = Whole<std::int32_t>(f[RowIndex(RowColumn::EvolveEvery)], 1, MaxGames);
    if (!every)
        return Bad(RowIndex(RowColumn::EvolveEvery), f[RowIndex(RowColumn::EvolveEvery)], "an Evolve interval");
    c.evolveEvery = *every;
    return std::nullopt;
}

std::optional<std::string> CsvRowReader::parseCondition(const FieldArray& f, CsvRow& row, std::int32_t agents)
{
    constexpr std::int32_t IntMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::uint32_t SeedMax = std::numeric_limits<std::uint32_t>::max();

    Population population {};
    const std::string_view populationText = f[RowIndex(RowColumn::Population)];
    if (m_research) {
        // Of `agents` agents, naming the header's strategies only, by their indexes there.
        StrategyRoster roster;
        if (m_extras)
            roster.extras = *m_extras;
        const std::size_t named = roster.extras.size();
        if (ParsePopulation(populationText, population, agents, &roster) || roster.extras.size() != named
            || PopulationText(population, m_extras) != populationText)
            return Bad(RowIndex(RowColumn::Population), populationText,
                "a population of the header's strategies adding up to agents (" + std::to_string(agents)
                    + ") as velmora-batch writes it");
    } else if (ParsePopulation(populationText, population) || PopulationText(population) != populationText) {
        return Bad(RowIndex(RowColumn::Population), populationText, "a population as velmora-batch writes it");
    }
    row.condition.population = population;
    row.condition.agents = agents;
    row.condition.extras = m_extras;
    const std::string_view memory = f[RowIndex(RowColumn::Memory)];
    if (m_research && memory == "pair")
        row.condition.memory = MemoryKind::Pair;
    else if (memory == "local" || memory == "global")
        row.condition.memory = memory == "global" ? MemoryKind::Global : MemoryKind::Local;
    else
        return Bad(RowIndex(RowColumn::Memory), memory, m_research ? "local, global or pair" : "local or global");
    if (f[RowIndex(RowColumn::Evolve)] != "off" && f[RowIndex(RowColumn::Evolve)] != "on")
        return Bad(RowIndex(RowColumn::Evolve), f[RowIndex(RowColumn::Evolve)], "off or on");
    row.condition.evolve = f[RowIndex(RowColumn::Evolve)] == "on";
    const auto limit = Whole<std::int32_t>(f[RowIndex(RowColumn::GameLimit)], 1, MaxGames);
    if (!limit)
        return Bad(RowIndex(RowColumn::GameLimit), f[RowIndex(RowColumn::GameLimit)], "a game limit");
    row.condition.games = *limit;
    const auto base = Whole<std::uint32_t>(f[RowIndex(RowColumn::BaseSeed)], 0, SeedMax);
    if (!base)
        return Bad(RowIndex(RowColumn::BaseSeed), f[RowIndex(RowColumn::BaseSeed)], "a 32-bit seed");
    row.baseSeed = *base;
    const auto every = Whole<std::int32_t>(f[RowIndex(RowColumn::Every)], 1, MaxGames);
    if (!every)
        return Bad(RowIndex(RowColumn::Every), f[RowIndex(RowColumn::Every)], "a sampling interval");
    row.every = *every;
    const auto conditions = Whole<std::int32_t>(f[RowIndex(RowColumn::Conditions)], 1, IntMax);
    if (!conditions)
        return Bad(RowIndex(RowColumn::Conditions), f[RowIndex(RowColumn::Conditions)], "a number of conditions");
    row.conditions = *conditions;
    const auto condition = Whole<std::int32_t>(f[RowIndex(RowColumn::Condition)], 0, *conditions - 1);
    if (!condition)
        return Bad(RowIndex(RowColumn::Condition), f[RowIndex(RowColumn::Condition)], "a condition number below the number of conditions");
    row.conditionIndex = *condition;
    row.replicates.reset();
    if (!f[RowIndex(RowColumn::Replicates)].empty()) {
        const auto replicates = Whole<std::int32_t>(f[RowIndex(RowColumn::Replicates)], 1, IntMax);
        if (!replicates)
            return Bad(RowIndex(RowColumn::Replicates), f[RowIndex(RowColumn::Replicates)], "a number of replicates above the replicate number");
        row.replicates = *replicates;
    }
    const std::string_view id = f[RowIndex(RowColumn::Experiment)];
    if (id.size() != 16 || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return Bad(RowIndex(RowColumn::Experiment), id, "an experiment id of 16 hex digits");
    row.experiment = std::string(id);
    std::string_view version = f[RowIndex(RowColumn::Version)];
    if (version.size() < 2 || version[0] != 'v')
        return Bad(RowIndex(RowColumn::Version), version, "a version, like v1.0");
    version.remove_prefix(1);
    if (version.size() > 40 || !std::all_of(version.begin(), version.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'
                || c == '-' || c == '+' || c == '~';
        }))
        return Bad(RowIndex(RowColumn::Version), f[RowIndex(RowColumn::Version)], "a version, like v1.0");
    row.version = std::string(version);
    return std::nullopt;
}

} // namespace velmora::experiment
