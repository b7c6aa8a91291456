#include "experiment/Merge.h"

#include "experiment/Simplex.h"
#include "experiment/Statistics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace velmora::experiment {

std::unique_ptr<std::istream> OpenPartFile(const std::string& name, Refusal& refusal)
{
    struct stat st = {};
    if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        refusal.message = Escaped(name) + ": is a directory";
        return nullptr;
    }
    auto in = std::make_unique<std::ifstream>(name, std::ios::binary);
    if (!*in) {
        refusal.message = "merge: cannot read " + Quoted(name) + ": " + std::strerror(errno);
        return nullptr;
    }
    return in;
}

std::optional<std::string> CombineParts(const std::vector<Part>& parts, ChartValue chartValue, Experiment& e,
    std::vector<std::pair<std::size_t, std::size_t>>& order)
{
    const Part& first = parts.front();
    const auto at = [](const Part& p, std::int64_t line) {
        return Escaped(p.name) + ":" + std::to_string(line) + ": ";
    };
    for (const Part& p : parts) {
        if (auto difference = FirstDifference(p.fields(), first.fields()))
            return at(p, 2) + *difference + " in " + Escaped(first.name) + ": parts of different experiments";
        if (p.window != first.window)
            return at(p, 2) + "window " + std::to_string(p.window) + " differs from " + std::to_string(first.window)
                + " in " + Escaped(first.name) + ": parts of runs with another --window";
    }

    // The conditions, each from wherever it appears first: the part and the entry there.
    std::vector<std::pair<std::size_t, const ConditionLines::Entry*>> conditions(
        static_cast<std::size_t>(first.conditions), { parts.size(), nullptr });
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        for (const ConditionLines::Entry& seen : p.conditionLines) {
            auto& known = conditions[static_cast<std::size_t>(seen.index)];
            if (!known.second)
                known = { i, &seen };
            else if (!(known.second->condition == seen.condition))
                return at(p, seen.line) + "condition " + std::to_string(seen.index) + " is "
                    + ConditionText(seen.condition) + " here but " + ConditionText(known.second->condition)
                    + " at " + at(parts[known.first], known.second->line) + "parts of different experiments";
        }
    }
    for (std::int32_t c = 0; c < first.conditions; ++c) {
        if (!conditions[static_cast<std::size_t>(c)].second)
            return "merge: no part holds condition " + std::to_string(c) + " of "
                + std::to_string(first.conditions) + ": a part is missing";
    }
    e = Experiment {};
    e.conditions.reserve(conditions.size());
    for (const auto& known : conditions)
        e.conditions.push_back(known.second->condition);
    e.seed = first.baseSeed;
    e.every = first.every;
    e.version = first.version;
    e.knobs = AnyKnobs(e.conditions);
    e.chartValue = chartValue;
    e.recordedWindow = first.window;
    e.window = first.window;
    e.replicatesKnown = first.replicates.has_value();
    std::int32_t highest = 0;
    for (const Part& p : parts) {
        for (const PartUnit& u : p.units)
            highest = std::max(highest, u.unit.replicate);
    }
    e.replicates = first.replicates.value_or(highest + 1);
    e.id = ExperimentId(e);
    if (e.id != first.experiment)
        return at(first, 2) + "experiment " + first.experiment
            + " does not match its version, base seed, sampling interval and conditions";

    // Every unit exactly once.
    const std::int64_t total = std::int64_t { first.conditions } * e.replicates;
    std::vector<std::pair<std::size_t, std::size_t>> where(
        static_cast<std::size_t>(total), { parts.size(), 0 });
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (std::size_t k = 0; k < parts[p].units.size(); ++k) {
            const PartUnit& u = parts[p].units[k];
            auto& slot = where[static_cast<std::size_t>(
                std::int64_t { u.unit.condition } * e.replicates + u.unit.replicate)];
            if (slot.first != parts.size())
                return at(parts[p], u.line) + UnitName(u.unit) + " is also in "
                    + Escaped(parts[slot.first].name) + " at line "
                    + std::to_string(parts[slot.first].units[slot.second].line) + ": a part given twice?";
            slot = { p, k };
        }
    }
    for (std::int64_t n = 0; n < total; ++n) {
        if (where[static_cast<std::size_t>(n)].first == parts.size()) {
            const Unit u { static_cast<std::int32_t>(n / e.replicates),
                static_cast<std::int32_t>(n % e.replicates) };
            return "merge: no part holds " + UnitName(u) + " ("
                + ConditionLabel(e.conditions[static_cast<std::size_t>(u.condition)])
                + "): a part is missing";
        }
    }
    order = std::move(where);
    return std::nullopt;
}

std::optional<std::string> CheckKept(
    const Part& part, const Experiment& e, const std::vector<Unit>& units, const std::string& partial)
{
    const std::string kept = "; " + Quoted(partial) + " is left as it is";
    if (!part.experiment.empty() && part.experiment != e.id)
        return "--resume: " + Quoted(partial) + " belongs to experiment " + part.experiment
            + ", this command is " + e.id
            + " (other settings: seed, sampling interval, conditions or version)" + kept;
    const std::optional<std::int32_t> replicates
        = e.replicatesKnown ? std::optional<std::int32_t>(e.replicates) : std::nullopt;
    if (!part.experiment.empty() && part.replicates != replicates)
        return "--resume: " + Quoted(partial) + " has "
            + (part.replicates ? std::to_string(*part.replicates) : std::string("no count of"))
            + " replicates, this command " + (replicates ? std::to_string(*replicates) : std::string("none"))
            + kept;
    const auto window = [](std::int32_t w) { return w > 0 ? std::to_string(w) : std::string("none"); };
    if (!part.experiment.empty() && part.window != e.recordedWindow)
        return "--resume: " + Quoted(partial) + " was written with --window " + window(part.window)
            + ", this command has " + window(e.recordedWindow) + kept;
    // A header with no rows yet says no more than its kind, and the rows this command
    // writes must fit it (with rows, the checks above have told the kinds apart).
    const auto columns = [](bool knobs, bool windowColumn) {
        const std::string k = "the knobs' columns (--payoffs, --noise, --evolve-from, --evolve-every)";
        const std::string w = "the window column (--window)";
        if (knobs)
            return "with " + k + (windowColumn ? " and " + w : std::string());
        return windowColumn ? "with " + w : std::string("without the knobs' or the window column");
    };
    if (part.headerRead && (part.knobs != e.knobs || part.windowColumn != (e.recordedWindow > 0)))
        return "--resume: " + Quoted(partial) + " has the header of a run "
            + columns(part.knobs, part.windowColumn) + ", this command writes rows "
            + columns(e.knobs, e.recordedWindow > 0) + kept;
    for (std::size_t k = 0; k < part.units.size(); ++k) {
        if (k >= units.size() || !(part.units[k].unit == units[k]))
            return "--resume: " + Quoted(partial) + " holds " + UnitName(part.units[k].unit) + " at line "
                + std::to_string(part.units[k].line) + " where this command plays "
                + (k < units.size() ? UnitName(units[k]) : std::string("no more units"))
                + " (another --task-index or --replicate-index?)" + kept;
    }
    return std::nullopt;
}

std::variant<std::vector<Part>, Refusal> ReadParts(const std::vector<std::string>& names, const PartOpener& open,
    std::optional<std::int32_t> window, std::size_t threads, bool keepSamples)
{
    std::vector<Part> parts(names.size());
    for (Part& part : parts)
        part.keepSamples = keepSamples;
    std::vector<std::optional<Refusal>> refusals(names.size());
    std::atomic<std::size_t> next { 0 };
    const auto readParts = [&] {
        for (std::size_t i = next++; i < parts.size(); i = next++) {
            Refusal refusal;
            const std::unique_ptr<std::istream> in = open(names[i], refusal);
            if (!in) {
                refusals[i] = std::move(refusal);
                continue;
            }
            try {
                if (auto fault = ReadPart(*in, names[i], parts[i], window))
                    refusals[i] = Refusal { std::move(*fault) };
            } catch (const std::exception& e) {
                refusals[i] = Refusal { names[i] + ": " + e.what() };
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < std::clamp<std::size_t>(threads, 1, parts.size()); ++t)
        pool.emplace_back(readParts);
    readParts();
    for (std::thread& t : pool)
        t.join();
    for (auto& refusal : refusals) {
        if (refusal)
            return std::move(*refusal);
    }
    return parts;
}

std::string ChooseMergeWindow(Experiment& e, std::optional<std::int32_t> given)
{
    e.window = given.value_or(e.recordedWindow);
    // The same games by another name (the last sampling interval given as its length)
    // are the same window.
    const bool same = std::all_of(e.conditions.begin(), e.conditions.end(), [&](const Condition& c) {
        return WindowStart(c.games, e.every, e.window) == WindowStart(c.games, e.every, e.recordedWindow);
    });
    if (same)
        return {};
    const auto text = [](std::int32_t window) {
        return window > 0 ? std::to_string(window) + " games" : std::string("the last sampling interval");
    };
    return "merge: the summary's final window is " + text(e.window) + " (--window), the parts' runs used "
        + text(e.recordedWindow);
}

std::optional<Refusal> CheckMergeCharts(
    const Experiment& e, ChartValue chartValue, ChartDiff diff, bool atlas, std::int32_t window)
{
    if (chartValue.kind == ChartValue::Kind::MostNumerous || diff != ChartDiff::None) {
        if (auto error = CheckChartOptions(e.conditions, chartValue, diff))
            return Refusal { "merge: " + *error };
    }
    if (atlas) {
        if (auto error = CheckAtlas(e.conditions))
            return Refusal { "merge: " + *error };
    }
    if (window > 0) {
        std::vector<std::int32_t> limits;
        limits.reserve(e.conditions.size());
        for (const Condition& c : e.conditions)
            limits.push_back(c.games);
        if (auto allowed = CheckWindow(window, e.every, limits))
            return Refusal { "merge: --window: '" + std::to_string(window)
                + "' is not allowed; allowed: " + *allowed };
    }
    return std::nullopt;
}

std::variant<Part, Refusal> ReadKept(std::istream& in, const std::string& partial, const Experiment& e,
    const std::vector<Unit>& units, std::int32_t window)
{
    Part part;
    std::optional<std::string> error;
    if (auto fault = ReadPartial(in, partial, part, window))
        error = *fault + " (not what velmora-batch writes; left as it is)";
    else
        error = CheckKept(part, e, units, partial);
    if (error)
        return Refusal { (error->rfind("--resume", 0) == 0 ? "" : "--resume: ") + *error };
    return part;
}

} // namespace velmora::experiment
