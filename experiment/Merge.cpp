// SPDX-License-Identifier: MIT
#include "experiment/Merge.h"

#include "experiment/Parallel.h"
#include "experiment/Simplex.h"
#include "experiment/Statistics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <sys/stat.h>

namespace velmora::experiment {

// Returns null exactly when it has filled `refusal`. Directories are tested first because on Linux
// opening one as an ifstream can succeed and fail only at the first read.
std::unique_ptr<std::istream> OpenPartFile(const std::string& name, Refusal& refusal)
{
    struct stat st = {};
    if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        refusal.message = Escaped(name) + ": is a directory";
        return nullptr;
    }
    // Binary mode hands the reader the file's bytes with their line ends untranslated.
    auto in = std::make_unique<std::ifstream>(name, std::ios::binary);
    if (!*in) {
        refusal.message = "merge: cannot read " + Quoted(name) + ": " + std::strerror(errno);
        return nullptr;
    }
    return in;
}

namespace {

// Which of the dynamics' columns a header has, for messages.
std::string ResearchColumnsText(ResearchParts parts)
{
    if (parts.fixation)
        return "with the dynamics' columns and the fixed column";
    return parts.dynamics ? "with the dynamics' columns" : "without the dynamics' columns";
}
std::string ColumnsOf(const Part& p)
{
    return ResearchColumnsText(p.researchParts);
}

// Sorts `v` by `less`, a strict total order (no two elements alike), on up to
// `threads` threads: pieces sorted side by side, then merged in pairs, round after
// round. A total order has one sorted sequence, so the result is the same on any
// number of threads. Input that is sorted already (the units of one part) costs one
// pass.
template <class T, class Less>
void SortOnThreads(std::vector<T>& v, Less less, std::int32_t threads)
{
    if (std::is_sorted(v.begin(), v.end(), less))
        return;
    // Pieces of at least this many elements: below, a thread costs more than it saves.
    constexpr std::size_t LeastPiece = 1 << 16;
    const std::size_t pieces
        = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), 1, v.size() / LeastPiece + 1);
    if (pieces <= 1) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    const auto bound = [&](std::size_t i) {
        return v.begin() + static_cast<std::ptrdiff_t>(std::min(i, pieces) * v.size() / pieces);
    };
    ParallelFor(pieces, threads, [&](std::size_t i) { std::sort(bound(i), bound(i + 1), less); });
    for (std::size_t width = 1; width < pieces; width *= 2) {
        const std::size_t pairs = (pieces + 2 * width - 1) / (2 * width);
        ParallelFor(pairs, threads, [&](std::size_t j) {
            const std::size_t first = j * 2 * width;
            if (first + width < pieces)
                std::inplace_merge(bound(first), bound(first + width), bound(first + 2 * width), less);
        });
    }
}

} // namespace

std::optional<std::string> CombineParts(const std::vector<Part>& parts, ChartValue chartValue, Experiment& e,
    std::vector<std::pair<std::size_t, std::size_t>>& order, std::int32_t threads)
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
        // One experiment can name its strategies beyond the six in another order (the
        // order its options met them): then the columns differ, and the rows could not
        // be copied into one file.
        if (p.header != first.header && (p.researchParts.dynamics != first.researchParts.dynamics
                                             || p.researchParts.fixation != first.researchParts.fixation))
            return at(p, 1) + "the header differs from the one of " + Escaped(first.name) + " (" + ColumnsOf(p)
                + " there " + ColumnsOf(first) + "): parts of different experiments";
        if (p.header != first.header)
            return at(p, 1) + "the header differs from the one of " + Escaped(first.name)
                + " (the strategies beyond the six in another order): parts of runs with the options in "
                  "another order";
    }

    // Memory follows what the parts hold, never what their rows claim: a three-line part
    // can claim 2^31 - 1 conditions of 2^31 - 1 replicates. So the conditions and units
    // found are sorted, rather than set into tables as long as the claims, and the first
    // one missing is the first gap.

    // The conditions, each from wherever it appears first: the part and the entry there.
    // Sorted by condition, then by part, so that the first of each condition is the one
    // a pass over the parts in order meets first.
    std::size_t entries = 0;
    for (const Part& p : parts)
        entries += p.conditionLines.size();
    std::vector<std::pair<std::size_t, const ConditionLines::Entry*>> seen;
    seen.reserve(entries);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        for (const ConditionLines::Entry& entry : parts[i].conditionLines)
            seen.emplace_back(i, &entry);
    }
    SortOnThreads(
        seen,
        [](const auto& a, const auto& b) {
            return a.second->index != b.second->index ? a.second->index < b.second->index : a.first < b.first;
        },
        threads);
    // A condition given otherwise than where it first appears: the one met first in a
    // pass over the parts in order, each part's conditions in condition order.
    const std::pair<std::size_t, const ConditionLines::Entry*>* clash = nullptr;
    const std::pair<std::size_t, const ConditionLines::Entry*>* clashKnown = nullptr;
    std::vector<std::size_t> firsts; // in `seen`, the first entry of each condition
    for (std::size_t n = 0; n < seen.size(); ++n) {
        if (firsts.empty() || seen[firsts.back()].second->index != seen[n].second->index) {
            firsts.push_back(n);
            continue;
        }
        const auto& known = seen[firsts.back()];
        const auto& here = seen[n];
        if (known.second->condition == here.second->condition)
            continue;
        const bool earlier = !clash || here.first < clash->first
            || (here.first == clash->first && here.second->index < clash->second->index);
        if (earlier) {
            clash = &here;
            clashKnown = &known;
        }
    }
    if (clash)
        return at(parts[clash->first], clash->second->line) + "condition " + std::to_string(clash->second->index)
            + " is " + ConditionText(clash->second->condition) + " here but "
            + ConditionText(clashKnown->second->condition) + " at " + at(parts[clashKnown->first], clashKnown->second->line)
            + "parts of different experiments";
    // Every index lies below the count (the reader checks it), so the first gap is the
    // first condition missing.
    for (std::size_t c = 0; c <= firsts.size(); ++c) {
        if (c == firsts.size() ? c < static_cast<std::size_t>(first.conditions)
                               : seen[firsts[c]].second->index != static_cast<std::int32_t>(c))
            return "merge: no part holds condition " + std::to_string(c) + " of "
                + std::to_string(first.conditions) + ": a part is missing";
    }
    e = Experiment {};
    e.conditions.reserve(firsts.size());
    for (std::size_t n : firsts)
        e.conditions.push_back(seen[n].second->condition);
    e.seed = first.baseSeed;
    e.every = first.every;
    e.version = first.version;
    e.research = first.research;
    e.knobs = e.research || AnyKnobs(e.conditions);
    e.dynamics = std::any_of(e.conditions.begin(), e.conditions.end(), [](const Condition& c) { return c.dynamicsSet(); });
    e.fixation = std::any_of(e.conditions.begin(), e.conditions.end(), [](const Condition& c) { return c.untilFixation; });
    e.chartValue = chartValue;
    e.recordedWindow = first.window;
    e.window = first.window;
    e.replicatesKnown = first.replicates.has_value();
    std::int32_t highest = 0;
    std::size_t found = 0;
    for (const Part& p : parts) {
        found += p.units.size();
        for (const PartUnit& u : p.units)
            highest = std::max(highest, u.unit.replicate);
    }
    e.replicates = first.replicates.value_or(highest + 1);
    e.id = ExperimentId(e);
    if (e.id != first.experiment)
        return at(first, 2) + "experiment " + first.experiment
            + " does not match its version, base seed, sampling interval and conditions";
    // A run writes the dynamics' columns only when a condition needs them, and the
    // fixed column only when one ends at fixation: the rows' conditions must.
    if (first.researchParts.dynamics && !e.dynamics)
        return at(first, 1) + "the header has the dynamics' columns, but no condition plays other dynamics than "
                              "evolve or ends at fixation: not the header velmora-batch writes for these conditions";
    if (first.researchParts.fixation && !e.fixation)
        return at(first, 1) + "the header has the fixed column, but no condition ends at fixation (until "
                              "fixation): not the header velmora-batch writes for these conditions";

    // Every unit exactly once: the units found, sorted by number, then by part and place,
    // so that of two alike the first is the one a pass over the parts in order meets first.
    const std::int64_t total = std::int64_t { first.conditions } * e.replicates;
    const auto number = [&](const std::pair<std::size_t, std::size_t>& at) {
        const Unit& u = parts[at.first].units[at.second].unit;
        return std::int64_t { u.condition } * e.replicates + u.replicate;
    };
    std::vector<std::pair<std::size_t, std::size_t>> units;
    units.reserve(found);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (std::size_t k = 0; k < parts[p].units.size(); ++k)
            units.emplace_back(p, k);
    }
    // Nearly sorted already: a part's units come in order, and the tasks' parts interleave.
    SortOnThreads(
        units,
        [&](const auto& a, const auto& b) {
            const std::int64_t na = number(a);
            const std::int64_t nb = number(b);
            return na != nb ? na < nb : a < b;
        },
        threads);
    // A unit given twice: of the second copies, the one a pass over the parts meets first.
    std::optional<std::size_t> twice;
    for (std::size_t n = 1; n < units.size(); ++n) {
        if (number(units[n]) == number(units[n - 1]) && (n < 2 || number(units[n - 2]) != number(units[n]))
            && (!twice || units[n] < units[*twice]))
            twice = n;
    }
    if (twice) {
        const auto [p, k] = units[*twice];
        const auto [p0, k0] = units[*twice - 1];
        const PartUnit& u = parts[p].units[k];
        return at(parts[p], u.line) + UnitName(u.unit) + " is also in " + Escaped(parts[p0].name) + " at line "
            + std::to_string(parts[p0].units[k0].line) + ": a part given twice?";
    }
    for (std::int64_t n = 0; n <= static_cast<std::int64_t>(units.size()); ++n) {
        const bool gap = n == static_cast<std::int64_t>(units.size())
            ? n < total
            : number(units[static_cast<std::size_t>(n)]) != n;
        if (gap) {
            const Unit u { static_cast<std::int32_t>(n / e.replicates),
                static_cast<std::int32_t>(n % e.replicates) };
            return "merge: no part holds " + UnitName(u) + " ("
                + ConditionLabel(e.conditions[static_cast<std::size_t>(u.condition)])
                + "): a part is missing";
        }
    }
    order = std::move(units);
    return std::nullopt;
}

namespace {

ExtraStrategies FirstExtras(const Experiment& e)
{
    return e.conditions.empty() ? ExtraStrategies {} : e.conditions.front().extras;
}

} // namespace

std::optional<std::string> CheckKept(
    const Part& part, const Experiment& e, const UnitPlan& units, const std::string& partial)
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
    if (part.headerRead && part.research != e.research)
        return "--resume: " + Quoted(partial) + " has the header of a run of "
            + (part.research ? "the research model" : "the window's model") + ", this command plays "
            + (e.research ? "the research model" : "the window's model") + kept;
    const ResearchParts ours = ResearchPartsOf(e);
    if (part.headerRead && (part.researchParts.dynamics != ours.dynamics || part.researchParts.fixation != ours.fixation))
        return "--resume: " + Quoted(partial) + " has the header of a run " + ResearchColumnsText(part.researchParts)
            + " (--dynamics, --until fixation), this command writes rows " + ResearchColumnsText(ours) + kept;
    if (part.headerRead && part.header != CsvHeaderOf(e)) {
        const auto named = [](const RowShape& shape) {
            std::string text;
            for (std::size_t k = 0; shape.extras && k < shape.extras->size(); ++k)
                text += (text.empty() ? "" : " ") + (*shape.extras)[k];
            return text.empty() ? std::string("none") : text;
        };
        const RowShape shape { e.knobs, e.recordedWindow > 0, true, FirstExtras(e), ours };
        return "--resume: " + Quoted(partial) + " names the strategies beyond the six as " + named(part.shape())
            + " in its header, this command as " + named(shape) + kept;
    }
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
    // A part of at least this many bytes is split among the threads (ReadPartSplit),
    // once the smaller ones have been read side by side.
    constexpr std::uint64_t SplitBytes = 8 << 20;
    std::vector<Part> parts(names.size());
    for (Part& part : parts)
        part.keepSamples = keepSamples;
    std::vector<std::optional<Refusal>> refusals(names.size());
    std::vector<std::uint64_t> large(names.size(), 0); // the size of a part left to split
    std::atomic<std::size_t> next { 0 };
    // An allocation that fails is no fault of a part: it ends the merge as it is, out
    // of memory, once every thread has stopped.
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto readParts = [&] {
        for (std::size_t i = next++; i < parts.size(); i = next++) {
            try {
                Refusal refusal;
                const std::unique_ptr<std::istream> in = open(names[i], refusal);
                if (!in) {
                    refusals[i] = std::move(refusal);
                    continue;
                }
                if (threads > 1) {
                    in->seekg(0, std::ios::end);
                    const std::streamoff size = in->tellg();
                    in->clear();
                    in->seekg(0);
                    if (size >= static_cast<std::streamoff>(SplitBytes)) {
                        large[i] = static_cast<std::uint64_t>(size);
                        continue;
                    }
                }
                try {
                    if (auto fault = ReadPart(*in, names[i], parts[i], window))
                        refusals[i] = Refusal { std::move(*fault) };
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (const std::exception& e) {
                    refusals[i] = Refusal { names[i] + ": " + e.what() };
                }
            } catch (...) {
                const std::lock_guard lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                next = parts.size(); // the other threads stop after their part
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(std::clamp<std::size_t>(threads, 1, parts.size()));
    const JoinAll joinAll(pool);
    for (std::size_t t = 1; t < std::clamp<std::size_t>(threads, 1, parts.size()); ++t) {
        try {
            pool.emplace_back(readParts);
        } catch (const std::exception&) { // system_error, or bad_alloc for its state
            break; // no room for another thread (an address-space limit): fewer read the parts
        }
    }
    readParts();
    for (std::thread& t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
    // The large parts one after the other, each on every thread, up to the first part
    // refused: nothing after it is reported.
    struct OpenFailed
    {
        Refusal refusal;
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (refusals[i])
            break;
        if (large[i] == 0)
            continue;
        const auto reopen = [&] {
            Refusal refusal;
            std::unique_ptr<std::istream> in = open(names[i], refusal);
            if (!in)
                throw OpenFailed { std::move(refusal) };
            return in;
        };
        try {
            if (auto fault = ReadPartSplit(reopen, large[i], names[i], parts[i], window, threads))
                refusals[i] = Refusal { std::move(*fault) };
        } catch (OpenFailed& failed) {
            refusals[i] = std::move(failed.refusal);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            refusals[i] = Refusal { names[i] + ": " + e.what() };
        }
    }
    for (auto& refusal : refusals) {
        if (refusal)
            return std::move(*refusal);
    }
    return parts;
}

// Sets e.window even when it returns no note. A given 0 counts as given and asks for the last
// sampling interval.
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
    // Other chart values without a difference are not checked here. HoldParts passes the defaults,
    // so for it only the window can be refused.
    if (chartValue.kind == ChartValue::Kind::MostNumerous || diff != ChartDiff::None) {
        if (auto error = CheckChartOptions(e.conditions, chartValue, diff))
            return Refusal { "merge: " + *error };
    }
    if (atlas) {
        if (auto error = CheckAtlas(e.conditions))
            return Refusal { "merge: " + *error };
    }
    // 0 stands for the last sampling interval and has no length to check. Otherwise the window is
    // tested against the game limits of all conditions together.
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
    const UnitPlan& units, std::int32_t window)
{
    Part part;
    std::optional<std::string> error;
    if (auto fault = ReadPartial(in, partial, part, window, CsvHeaderOf(e)))
        error = *fault + " (not what velmora-batch writes; left as it is)";
    else
        error = CheckKept(part, e, units, partial);
    if (error)
        return Refusal { (error->rfind("--resume", 0) == 0 ? "" : "--resume: ") + *error };
    return part;
}

} // namespace velmora::experiment
