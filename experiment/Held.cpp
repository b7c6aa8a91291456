#include "experiment/Held.h"

#include "experiment/CsvFormat.h"
#include "experiment/PartReader.h"
#include "experiment/Scheduler.h"

#include <memory>
#include <optional>
#include <utility>

namespace velmora::experiment {

namespace {

// Where each unit's samples start among all of them, and one past the last.
std::vector<std::int64_t> SampleStarts(const Experiment& e, const std::vector<Unit>& units)
{
    std::vector<std::int64_t> starts(units.size() + 1, 0);
    for (std::size_t k = 0; k < units.size(); ++k) {
        const Condition& c = e.conditions[static_cast<std::size_t>(units[k].condition)];
        starts[k + 1] = starts[k] + SampleCount(c.games, e.every);
    }
    return starts;
}

} // namespace

std::optional<HeldResults> PlayHeld(Experiment experiment, std::vector<Unit> units, std::int32_t threads,
    bool keepRows, const HoldCallbacks& hooks)
{
    HeldResults held;
    held.experiment = std::move(experiment);
    held.units = std::move(units);
    const Experiment& e = held.experiment;
    held.aggregates.assign(e.conditions.size(), Aggregate(e.conditions.size() == 1));
    UnitCallbacks callbacks;
    callbacks.finished = [&](const Unit& unit, UnitRecord&& record) {
        held.aggregates[static_cast<std::size_t>(unit.condition)].add(record);
    };
    callbacks.progress = hooks.progress;
    callbacks.stop = hooks.stop;
    // The digest of a unit's rows needs their text: each unit in play formats its rows
    // on its own thread as the program's writer would, and keeps only the digest.
    std::vector<std::unique_ptr<CsvRowWriter>> writers;
    if (keepRows) {
        held.rowsKept = true;
        held.sampleStart = SampleStarts(e, held.units);
        held.samples.resize(static_cast<std::size_t>(held.sampleStart.back()));
        held.digests.resize(held.units.size());
        writers.resize(held.units.size());
        callbacks.sample = [&](std::size_t k, std::int64_t index, const Sample& s) {
            const std::int64_t at = held.sampleStart[k] + index;
            held.samples[static_cast<std::size_t>(at)] = s;
            std::unique_ptr<CsvRowWriter>& writer = writers[k];
            if (index == 0)
                writer = std::make_unique<CsvRowWriter>(e, held.units[k]);
            thread_local std::string row;
            row.clear();
            writer->append(row, s);
            if (at + 1 == held.sampleStart[k + 1]) {
                held.digests[k] = writer->digest();
                writer.reset();
            }
        };
    }
    if (!RunUnits(e, held.units, threads, callbacks))
        return std::nullopt;
    return held;
}

std::variant<HeldResults, Refusal> HoldParts(const std::vector<std::string>& names, const PartOpener& open,
    std::int32_t window, std::size_t threads, bool keepRows)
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
    if (auto refusal = CheckMergeCharts(e, ChartValue {}, ChartDiff::None, false, window))
        return std::move(*refusal);
    e.window = window;
    held.aggregates.assign(e.conditions.size(), Aggregate(e.conditions.size() == 1));
    held.units.reserve(order.size());
    for (const auto& [p, k] : order) {
        const PartUnit& u = parts[p].units[k];
        held.aggregates[static_cast<std::size_t>(u.unit.condition)].add(u.record);
        held.units.push_back(u.unit);
    }
    if (!keepRows)
        return held;
    held.rowsKept = true;
    held.sampleStart = SampleStarts(e, held.units);
    held.samples.reserve(static_cast<std::size_t>(held.sampleStart.back()));
    for (const auto& [p, k] : order) {
        PartUnit& u = parts[p].units[k];
        held.samples.insert(held.samples.end(), u.samples.begin(), u.samples.end());
        std::vector<Sample>().swap(u.samples);
        held.digests.push_back(u.digest);
    }
    return held;
}

void WriteHeldRows(const HeldResults& held, const std::function<void(std::string_view)>& write)
{
    // Pieces of about this size, as the program writes them.
    constexpr std::size_t PieceBytes = 1 << 20;
    std::string text = CsvHeader();
    for (std::size_t k = 0; k < held.units.size(); ++k) {
        CsvRowWriter writer(held.experiment, held.units[k]);
        for (auto i = held.sampleStart[k]; i < held.sampleStart[k + 1]; ++i)
            writer.append(text, held.samples[static_cast<std::size_t>(i)]);
        if (text.size() >= PieceBytes) {
            write(text);
            text.clear();
        }
    }
    write(text);
}

} // namespace velmora::experiment
