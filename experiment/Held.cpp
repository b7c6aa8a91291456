// SPDX-License-Identifier: MIT
#include "experiment/Held.h"

#include "experiment/CsvFormat.h"
#include "experiment/PartReader.h"
#include "experiment/Scheduler.h"

#include <cmath>
#include <new>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmora::experiment {

namespace {

// Where each unit's samples start among all of them, and one past the last.
std::vector<std::int64_t> SampleStarts(const Experiment& e, const UnitPlan& units)
{
    // One entry more than there are units, so unit k owns rows starts[k] up to starts[k + 1] and
    // back() exists even for an empty plan. Two units of 5000 games sampled every 100 have 51
    // samples each, which gives 0, 51, 102.
    std::vector<std::int64_t> starts(units.size() + 1, 0);
    for (std::size_t k = 0; k < units.size(); ++k) {
        const Condition& c = e.conditions[static_cast<std::size_t>(units[k].condition)];
        starts[k + 1] = starts[k] + SampleCount(c.games, e.every);
    }
    return starts;
}

// How many strategies the experiment's conditions have by index (all share them).
int StrategiesOf(const Experiment& e)
{
    // The first condition answers for all of them; without conditions there is no front() to ask,
    // so the six stand in.
    return e.conditions.empty() ? StrategyCount : e.conditions.front().strategyCount();
}

} // namespace

// Unmapping needs the length as well as the address, which is why the deleter carries `bytes`.
// unique_ptr does not call it for a null block.
void HeldRows::Release::operator()(std::byte* block) const
{
#if defined(__linux__)
    munmap(block, bytes);
#else
    ::operator delete(block, bytes);
#endif
}

// Lays out all columns in one block: the size is summed first, then the block is carved up in
// order. Earlier contents are dropped, and the new cells hold nothing meaningful until set() fills
// them.
void HeldRows::resize(std::size_t rows, bool researchRows, int strategyCount, bool fixationRows)
{
    *this = HeldRows {};
    research = researchRows;
    // The fixed column exists only beside the research columns; asked for without them, it is left
    // out.
    fixation = research && fixationRows;
    strategies = research ? strategyCount : StrategyCount;
    // Each column on a cache line of its own, so that no two workers write one line.
    const auto room = [rows](std::size_t width) { return (rows * width + 63) / 64 * 64; };
    const auto perStrategy = static_cast<std::size_t>(strategies);
    // This sum must have one term for each column taken below, with the same element width, or the
    // last spans would run past the block. For 100 rows of the window's model, room(4) is 448,
    // room(1) 128 and room(8) 832, so the block has 4 * 448 + 6 * (128 + 832) + 832 = 8384 bytes.
    const std::size_t bytes = 3 * room(4) + room(4)
        + (research ? perStrategy * (room(2) + room(8) + 3 * room(8)) : StrategyCount * (room(1) + room(8)))
        + room(8) + (fixation ? room(1) : 0);
    // mmap refuses a length of zero. The flags and the strategy count are already set, and the
    // columns stay empty.
    if (rows == 0)
        return;
#if defined(__linux__)
    // The mapping starts on a page boundary, so with widths rounded up to 64 every column starts
    // on a cache line.
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure by MAP_FAILED, not by null; throwing makes it fail just as operator new
    // does in the other branch.
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    madvise(block, bytes, MADV_HUGEPAGE); // a request: without huge pages it still works
#else
    void* block = ::operator new(bytes);
#endif
    // The block owns the memory and the spans only point into it, so they are valid as long as it
    // lives.
    m_block = std::unique_ptr<std::byte, Release>(static_cast<std::byte*>(block), Release { bytes });
    std::byte* at = m_block.get();
    // The span's element type sets both the cast and the step to the next column.
    const auto take = [&]<typename T>(std::span<T>& column) {
        column = std::span<T>(reinterpret_cast<T*>(at), rows);
        at += room(sizeof(T));
    };
    take(replicate);
    take(seed);
    take(condition);
    take(games);
    for (std::size_t k = 0; k < perStrategy; ++k) {
        // Research populations can be larger than 8 bits hold, so their counts take 16; the other
        // array of counts stays empty.
        if (research)
            take(researchCounts[k]);
        else
            take(counts[k]);
        take(meanScores[k]);
    }
    take(cooperativeShare);
    for (std::size_t k = 0; research && k < perStrategy; ++k) {
        take(figureGames[k]);
        take(figureCooperative[k]);
        take(figurePoints[k]);
    }
    if (fixation)
        take(fixed);
}

// Touches only the cells of `row`, so threads may set different rows at once without a lock.
void HeldRows::set(std::size_t row, const Unit& unit, std::uint32_t unitSeed, const Sample& s)
{
    // NaN marks a value with nothing to divide by: the mean of a strategy without agents, or the
    // share when no moves were made, as after 0 games.
    constexpr double Missing = std::numeric_limits<double>::quiet_NaN();
    replicate[row] = unit.replicate;
    seed[row] = unitSeed;
    condition[row] = unit.condition;
    games[row] = s.games;
    for (std::size_t k = 0; k < static_cast<std::size_t>(strategies); ++k) {
        if (research)
            researchCounts[k][row] = static_cast<std::int16_t>(s.counts[k]);
        else
            counts[k][row] = static_cast<std::int8_t>(s.counts[k]);
        // The quotient whose shortest text the CSV writes.
        meanScores[k][row] = s.counts[k] > 0 ? static_cast<double>(s.scoreSums[k]) / s.counts[k] : Missing;
    }
    cooperativeShare[row]
        = s.moves > 0 ? static_cast<double>(s.cooperativeMoves) / static_cast<double>(s.moves) : Missing;
    for (std::size_t k = 0; research && k < static_cast<std::size_t>(strategies); ++k) {
        figureGames[k][row] = s.figures[k].games;
        figureCooperative[k][row] = s.figures[k].cooperative;
        figurePoints[k][row] = s.figures[k].points;
    }
    if (fixation)
        fixed[row] = static_cast<std::int8_t>(s.fixed);
}

// The inverse of set(). Sums are not stored, so they are recovered from the quotients, and the
// number of moves from the games since the unit's previous row; `previousGames` must therefore be
// that row's games, or 0 for the first.
Sample HeldRows::sample(std::size_t row, std::int32_t previousGames) const
{
    Sample s;
    s.games = games[row];
    for (std::size_t k = 0; k < static_cast<std::size_t>(strategies); ++k) {
        s.counts[k] = research ? researchCounts[k][row] : counts[k][row];
        // Rounding undoes the division: a sum of 100 over 3 agents is held as 33.33..., and times
        // 3 it rounds back to 100. With no agents the mean is NaN, which must not reach llround.
        if (s.counts[k] > 0)
            s.scoreSums[k] = std::llround(meanScores[k][row] * s.counts[k]);
        if (research)
            s.figures[k] = { figureGames[k][row], figureCooperative[k][row], figurePoints[k][row] };
    }
    // Two moves a game: from 100 to 200 games there are 200 moves, and a share of 0.37 gives back
    // 74 cooperative ones.
    s.moves = 2 * std::int64_t { s.games - previousGames };
    if (s.moves > 0)
        s.cooperativeMoves = std::llround(cooperativeShare[row] * static_cast<double>(s.moves));
    if (fixation) {
        s.fixed = fixed[row];
        s.last = s.fixed >= 0; // the writer knows a last row at the game limit by its games
    }
    return s;
}

std::optional<HeldResults> PlayHeld(Experiment experiment, UnitPlan units, std::int32_t threads,
    bool keepRows, const HoldCallbacks& hooks)
{
    HeldResults held;
    held.experiment = std::move(experiment);
    held.units = std::move(units);
    const Experiment& e = held.experiment;
    held.aggregates.assign(e.conditions.size(), Aggregate(e.conditions.size() == 1 && !e.fixation));
    UnitCallbacks callbacks;
    // Adds without a lock, so two calls for one condition must not overlap.
    callbacks.finished = [&](const Unit& unit, UnitRecord&& record) {
        held.aggregates[static_cast<std::size_t>(unit.condition)].add(record);
    };
    callbacks.progress = hooks.progress;
    callbacks.stop = hooks.stop;
    // The digest of a unit's rows needs their text: each unit in play formats its rows
    // on its own thread as the program's writer would, and keeps only the digest.
    std::vector<std::unique_ptr<CsvRowWriter>> writers;
    // With fixation a unit's rows are as many as it plays before it fixes: each unit's
    // samples are kept apart (by the one thread that plays it) and set into the rows
    // once all are in.
    std::vector<std::vector<Sample>> samples;
    if (keepRows && e.fixation) {
        held.rowsKept = true;
        // These vectors get their full size before play starts; each unit then touches only its
        // own element k, so the threads need no lock among them.
        held.digests.resize(held.units.size());
        writers.resize(held.units.size());
        samples.resize(held.units.size());
        callbacks.sample = [&](std::size_t k, std::int64_t index, const Sample& s) {
            std::unique_ptr<CsvRowWriter>& writer = writers[k];
            if (index == 0)
                writer = std::make_unique<CsvRowWriter>(e, held.units[k]);
            samples[k].push_back(s);
            thread_local std::string row;
            row.clear();
            writer->append(row, s);
            // The research model marks every unit's last sample.
            if (s.last) {
                held.digests[k] = writer->digest();
                // Dropping the writer here means that only units in play hold one.
                writer.reset();
            }
        };
    } else if (keepRows) {
        held.rowsKept = true;
        held.rowStart = SampleStarts(e, held.units);
        held.rows.resize(static_cast<std::size_t>(held.rowStart.back()), e.research, StrategiesOf(e));
        held.digests.resize(held.units.size());
        writers.resize(held.units.size());
        callbacks.sample = [&](std::size_t k, std::int64_t index, const Sample& s) {
            // With starts 0, 51, 102, sample 3 of unit 1 goes to row 54, and row 101 is that
            // unit's last, where its digest is taken.
            const std::int64_t at = held.rowStart[k] + index;
            std::unique_ptr<CsvRowWriter>& writer = writers[k];
            if (index == 0)
                writer = std::make_unique<CsvRowWriter>(e, held.units[k]);
            held.rows.set(static_cast<std::size_t>(at), held.units[k], writer->seed(), s);
            thread_local std::string row;
            row.clear();
            writer->append(row, s);
            if (at + 1 == held.rowStart[k + 1]) {
                held.digests[k] = writer->digest();
                writer.reset();
            }
        };
    }
    // A run that does not complete gives no results at all, and what was gathered so far is
    // discarded.
    if (!RunUnits(e, held.units, threads, callbacks))
        return std::nullopt;
    if (!samples.empty()) {
        held.rowStart.assign(held.units.size() + 1, 0);
        // Units that played 12 and 51 samples give the starts 0, 12, 63.
        for (std::size_t k = 0; k < samples.size(); ++k)
            held.rowStart[k + 1] = held.rowStart[k] + static_cast<std::int64_t>(samples[k].size());
        held.rows.resize(static_cast<std::size_t>(held.rowStart.back()), e.research, StrategiesOf(e), true);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            // The writer that knew the seed went with the unit's last sample, so it is derived
            // again.
            const std::uint32_t seed = ReplicateSeed(
                e.seed, ConditionText(e.conditions[static_cast<std::size_t>(held.units[k].condition)]), held.units[k].replicate);
            for (std::size_t i = 0; i < samples[k].size(); ++i)
                held.rows.set(static_cast<std::size_t>(held.rowStart[k]) + i, held.units[k], seed, samples[k][i]);
            // Swapping with an empty vector releases the memory, which clear() would keep, so
            // samples and rows are not both held in full.
            std::vector<Sample>().swap(samples[k]);
        }
    }
    return held;
}

// Builds from files what PlayHeld builds by playing. The first refusal met, in reading, combining
// or the chart check, is returned as it is.
std::variant<HeldResults, Refusal> HoldParts(const std::vector<std::string>& names, const PartOpener& open,
    std::optional<std::int32_t> window, std::size_t threads, bool keepRows, std::string& windowNote)
{
    auto read = ReadParts(names, open, window, threads, keepRows);
    if (Refusal* refusal = std::get_if<Refusal>(&read))
        return std::move(*refusal);
    std::vector<Part>& parts = std::get<std::vector<Part>>(read);
    HeldResults held;
    Experiment& e = held.experiment;
    std::vector<std::pair<std::size_t, std::size_t>> order;
    if (auto error = CombineParts(parts, ChartValue {}, e, order))
        return Refusal { std::move(*error) };
    // Comes before the chart check, which is given the window of `e`.
    windowNote = ChooseMergeWindow(e, window);
    if (auto refusal = CheckMergeCharts(e, ChartValue {}, ChartDiff::None, false, e.window))
        return std::move(*refusal);
    held.aggregates.assign(e.conditions.size(), Aggregate(e.conditions.size() == 1 && !e.fixation));
    // CombineParts found every unit exactly once: `order` is all of them in unit order.
    held.units = UnitPlan::All(static_cast<std::int32_t>(e.conditions.size()), e.replicates);
    // Each entry is a part's index and a unit's index within it.
    for (const auto& [p, k] : order) {
        const PartUnit& u = parts[p].units[k];
        held.aggregates[static_cast<std::size_t>(u.unit.condition)].add(u.record);
    }
    if (!keepRows)
        return held;
    held.rowsKept = true;
    // As many rows as each unit's part holds: fewer than SampleCount where fixation ended it.
    held.rowStart.assign(order.size() + 1, 0);
    for (std::size_t n = 0; n < order.size(); ++n)
        held.rowStart[n + 1]
            = held.rowStart[n] + static_cast<std::int64_t>(parts[order[n].first].units[order[n].second].samples.size());
    held.rows.resize(static_cast<std::size_t>(held.rowStart.back()), e.research, StrategiesOf(e), e.fixation);
    // Place n in `order` is also unit n of the plan, so row starts and digests line up with
    // held.units.
    for (std::size_t n = 0; n < order.size(); ++n) {
        PartUnit& u = parts[order[n].first].units[order[n].second];
        const Condition& c = e.conditions[static_cast<std::size_t>(u.unit.condition)];
        const std::uint32_t seed = ReplicateSeed(e.seed, ConditionText(c), u.unit.replicate);
        for (std::size_t i = 0; i < u.samples.size(); ++i)
            held.rows.set(static_cast<std::size_t>(held.rowStart[n]) + i, u.unit, seed, u.samples[i]);
        std::vector<Sample>().swap(u.samples);
        held.digests.push_back(u.digest);
    }
    return held;
}

// Needs results whose rows were kept. `write` gets a view of a buffer that is reused, so it must
// finish with the text before it returns.
void WriteHeldRows(const HeldResults& held, const std::function<void(std::string_view)>& write)
{
    // Pieces of about this size, as the program writes them.
    constexpr std::size_t PieceBytes = 1 << 20;
    std::string text = CsvHeaderOf(held.experiment);
    for (std::size_t k = 0; k < held.units.size(); ++k) {
        CsvRowWriter writer(held.experiment, held.units[k]);
        // Starts again at 0 for each unit, since games are counted per replicate.
        std::int32_t previousGames = 0;
        for (auto i = held.rowStart[k]; i < held.rowStart[k + 1]; ++i) {
            const Sample s = held.rows.sample(static_cast<std::size_t>(i), previousGames);
            writer.append(text, s);
            previousGames = s.games;
        }
        // Checked between units, so a piece holds whole units and can exceed the size by the rows
        // of one.
        if (text.size() >= PieceBytes) {
            write(text);
            text.clear();
        }
    }
    // Without units this still writes the header.
    write(text);
}

} // namespace velmora::experiment
