// SPDX-License-Identifier: MIT
#include "report/AtlasPage.h"

#include "experiment/Options.h"
#include "experiment/Parallel.h"
#include "report/AtlasSources.h"
#include "report/ChartParts.h"
#include "report/Summary.h" // SettingsText

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace velmora::report {

namespace {

// Figures per condition: the cooperative share over all games, over the final window,
// and the final share of each strategy (the six; the research model's every strategy of
// the experiment), in the page's order.
std::size_t FiguresFor(std::size_t strategies)
{
    return 2 + strategies;
}

// The strategies the page shows: the window's six, or every strategy the research
// model's experiment names (its pages read the blocks by their count).
std::size_t PageStrategies(const Experiment& e)
{
    return e.research ? static_cast<std::size_t>(e.conditions.front().strategyCount()) : StrategyCount;
}

// More agents than a byte counts: the populations' counts are 16-bit, low bytes then
// high bytes (only the research model has them).
bool WideCounts(const Experiment& e)
{
    return e.conditions.front().agents > 255;
}

ChartValue FigureValue(std::size_t figure)
{
    if (figure == 0)
        return { ChartValue::Kind::Cooperation };
    if (figure == 1)
        return { ChartValue::Kind::Window };
    return ChartValue::Share(static_cast<int>(figure - 2));
}
// In the 16-bit columns: not played (a mean) or no interval (a half width).
constexpr std::uint16_t Missing = 65535;

std::uint16_t Thousandths(double v)
{
    return static_cast<std::uint16_t>(std::clamp(std::lround(v * 1000), 0L, 65534L));
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '<') {
            out += "\\u003c"; // no "</script>" inside the page's script
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string Base64(const std::vector<unsigned char>& bytes)
{
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t b0 = bytes[i];
        const std::uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? Alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? Alphabet[v & 63] : '=';
    }
    return out;
}

// zlib's level 4, the fastest of its lazy matching: for the full grid's 24 MB of
// columns 0.21 s and 6.8 MB of base 64, where level 9 took 4.5 s for 6.4 MB and level
// 6 0.66 s for 6.6 MB; the levels below 4 are no faster and 1 to 14% larger. The page
// is written after the last game, on one core, so every second of it counts whole.
constexpr int PageLevel = 4;

std::vector<unsigned char> Deflated(const std::vector<unsigned char>& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), PageLevel) != Z_OK)
        throw std::runtime_error("cannot compress the atlas page's data");
    out.resize(size);
    return out;
}

// The page's sources with what only a sweep that sets a knob needs (its Game control,
// the knobs in seeds, commands and labels) between `open` and `close` markers: kept
// without the markers when `knobs`, else dropped with them, so that the page of the
// window's game is the page it always was, byte for byte.
std::string WithKnobs(std::string_view source, std::string_view open, std::string_view close, bool knobs)
{
    std::string text;
    std::size_t at = 0;
    while (true) {
        const std::size_t start = source.find(open, at);
        if (start == std::string_view::npos)
            break;
        const std::size_t end = source.find(close, start + open.size());
        if (end == std::string_view::npos)
            throw std::logic_error("the atlas page's sources open a knobs block they do not close");
        text += source.substr(at, start - at);
        if (knobs)
            text += source.substr(start + open.size(), end - start - open.size());
        at = end + close.size();
    }
    text += source.substr(at);
    return text;
}

void ReplaceOnce(std::string& text, std::string_view marker, const std::string& with)
{
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        throw std::logic_error("the atlas page's template lacks " + std::string(marker));
    text.replace(at, marker.size(), with);
}

// The conditions are populations x settings, settings varying fastest; the settings
// of one population, in that order. Throws std::logic_error when they are not.
std::vector<Condition> SettingsOf(const std::vector<Condition>& conditions)
{
    std::vector<Condition> settings;
    for (const Condition& c : conditions) {
        if (c.population != conditions.front().population)
            break;
        settings.push_back(c);
    }
    const std::size_t perPopulation = settings.size();
    if (conditions.size() % perPopulation != 0)
        throw std::logic_error("the atlas's conditions are not populations x settings");
    for (std::size_t c = 0; c < conditions.size(); ++c) {
        Condition expected = settings[c % perPopulation];
        expected.population = conditions[c - c % perPopulation].population;
        if (!(conditions[c] == expected))
            throw std::logic_error("the atlas's conditions are not populations x settings");
    }
    return settings;
}

// Per condition, in condition order: for each figure its mean and its interval's half
// width in thousandths (Missing when not played / no interval), the most numerous
// strategy (255 when not played), the replicates (at most 255) and, per strategy, the
// replicates it ended most numerous in (ties count for each; at most the replicates).
struct Columns
{
    std::vector<std::vector<std::uint16_t>> wide; // 2 x Figures: mean, half width
    std::vector<unsigned char> most;
    std::vector<unsigned char> replicates;
    std::vector<std::vector<unsigned char>> mostCounts; // a column per strategy
};

Columns ColumnsOf(const std::vector<Aggregate>& aggregates, std::size_t strategies, std::int32_t threads)
{
    const std::size_t n = aggregates.size();
    const std::size_t Figures = FiguresFor(strategies);
    Columns columns { std::vector<std::vector<std::uint16_t>>(
                          2 * Figures, std::vector<std::uint16_t>(n, Missing)),
        std::vector<unsigned char>(n, 255), std::vector<unsigned char>(n, 0),
        std::vector<std::vector<unsigned char>>(strategies, std::vector<unsigned char>(n, 0)) };
    // Each condition fills its own place in every column: runs of conditions in parallel.
    constexpr std::size_t Run = 4096;
    ParallelFor((n + Run - 1) / Run, threads, [&](std::size_t r) {
        for (std::size_t c = r * Run; c < std::min(n, (r + 1) * Run); ++c) {
            const ConditionFigures figures = FiguresOf(aggregates[c]);
            if (figures.replicates == 0)
                continue;
            for (std::size_t f = 0; f < Figures; ++f) {
                const Estimate v = *ChartFigure(figures, FigureValue(f));
                columns.wide[2 * f][c] = Thousandths(v.mean);
                if (v.known)
                    columns.wide[2 * f + 1][c] = Thousandths((v.high - v.low) / 2);
            }
            columns.most[c] = static_cast<unsigned char>(MostNumerousOf(figures));
            columns.replicates[c] = static_cast<unsigned char>(std::min(figures.replicates, 255));
            for (std::size_t k = 0; k < strategies; ++k)
                columns.mostCounts[k][c]
                    = static_cast<unsigned char>(std::min(figures.strategies[k].mostNumerous, 255));
        }
    });
    return columns;
}

// The deflated blocks in base 64, one a line: the populations' counts (strategy by
// strategy), then each setting's columns over the populations in grid order (whose
// neighbours differ by one agent and often share values), a 16-bit column as its low
// bytes then its high bytes. The page inflates the setting it shows first, and the
// others when they are chosen.
std::string Blocks(const std::vector<Condition>& conditions, std::size_t perPopulation,
    const Columns& columns, std::size_t strategies, bool wide, std::int32_t threads)
{
    const std::size_t populations = conditions.size() / perPopulation;
    // Block 0 the populations, block 1 + s setting s: each made and deflated on its
    // own, in parallel, then joined in order.
    const auto block = [&](std::size_t b) {
        std::vector<unsigned char> raw;
        if (b == 0) {
            raw.reserve(populations * strategies * (wide ? 2 : 1));
            for (std::size_t k = 0; k < strategies; ++k) {
                for (std::size_t p = 0; p < populations; ++p)
                    raw.push_back(static_cast<unsigned char>(conditions[p * perPopulation].population[k] & 0xFF));
                for (std::size_t p = 0; wide && p < populations; ++p)
                    raw.push_back(static_cast<unsigned char>(conditions[p * perPopulation].population[k] >> 8));
            }
            return Base64(Deflated(raw));
        }
        const std::size_t s = b - 1;
        raw.reserve(populations * (2 * columns.wide.size() + 2 + columns.mostCounts.size()));
        for (const auto& column : columns.wide) {
            for (std::size_t p = 0; p < populations; ++p)
                raw.push_back(static_cast<unsigned char>(column[p * perPopulation + s] & 0xFF));
            for (std::size_t p = 0; p < populations; ++p)
                raw.push_back(static_cast<unsigned char>(column[p * perPopulation + s] >> 8));
        }
        for (std::size_t p = 0; p < populations; ++p)
            raw.push_back(columns.most[p * perPopulation + s]);
        for (std::size_t p = 0; p < populations; ++p)
            raw.push_back(columns.replicates[p * perPopulation + s]);
        for (const auto& column : columns.mostCounts) {
            for (std::size_t p = 0; p < populations; ++p)
                raw.push_back(column[p * perPopulation + s]);
        }
        return Base64(Deflated(raw));
    };
    std::vector<std::string> made(1 + perPopulation);
    ParallelFor(made.size(), threads, [&](std::size_t b) { made[b] = block(b); });
    std::string blocks = std::move(made[0]);
    for (std::size_t b = 1; b < made.size(); ++b)
        blocks += '\n' + made[b];
    return blocks;
}

// A JSON array of the texts `text(k)` for every strategy index k the page shows.
template <typename Text> std::string StrategyArray(std::size_t strategies, Text text)
{
    std::string json = "[";
    for (std::size_t k = 0; k < strategies; ++k)
        json += (k ? "," : "") + JsonString(text(k));
    return json + "]";
}

// The value the page opens on, as the page's Value control names it: "coop", "window",
// "most" or a strategy's code.
std::string ValueCode(ChartValue value)
{
    switch (value.kind) {
    case ChartValue::Kind::Cooperation:
        return "coop";
    case ChartValue::Kind::Window:
        return "window";
    case ChartValue::Kind::MostNumerous:
        return "most";
    case ChartValue::Kind::Strategy:
        break;
    }
    return std::to_string(value.strategy);
}

// The velmora-batch command that plays this experiment, made from the experiment (not
// from a command line), so that both front ends show the same: the grid (or the
// populations), every setting's list, the knobs that are set, the sampling, the
// replicates, the seed and the chart value; output files are the reader's choice.
std::string CommandOf(const Experiment& e, const Simplex& simplex, const std::vector<Condition>& settings)
{
    CommandWriter command("velmora-batch");
    std::vector<Population> populations;
    for (std::size_t c = 0; c < e.conditions.size(); c += settings.size())
        populations.push_back(e.conditions[c].population);
    if (simplex.total == e.conditions.front().agents
        && populations == PopulationGrid(simplex.step, simplex.strategies, simplex.total)) {
        command.add("--population-grid", std::to_string(simplex.step));
        // All six alone are the grid's default.
        if (simplex.strategies != std::vector<int> { 0, 1, 2, 3, 4, 5 }) {
            std::string letters;
            for (std::size_t i = 0; i < simplex.strategies.size(); ++i)
                letters += (i ? "," : "") + StrategyName(e.conditions.front(), simplex.strategies[i]);
            command.add("--grid-letters", letters);
        }
    } else {
        std::string list;
        for (const Population& p : populations)
            list += (list.empty() ? "" : ";") + PopulationText(p, e.conditions.front().extras);
        command.addQuoted("--population", list);
    }
    WriteConditionOptions(command, settings, ConditionStyle::Lists);
    command.add("--every", std::to_string(e.every));
    if (e.window > 0)
        command.add("--window", std::to_string(e.window));
    command.add("--replicates", std::to_string(e.replicates)).add("--seed", std::to_string(e.seed));
    if (e.replicateIndex)
        command.add("--replicate-index", std::to_string(*e.replicateIndex));
    if (e.taskCount > 0)
        command.add("--task-index", std::to_string(e.taskIndex)).add("--task-count", std::to_string(e.taskCount));
    if (!(e.chartValue == ChartValue {}))
        command.add("--chart-value",
            e.chartValue.kind == ChartValue::Kind::Strategy
                ? StrategyName(e.conditions.front(), e.chartValue.strategy)
                : ValueCode(e.chartValue));
    return command.text();
}

// The smallest of 1, 2, 5 x 10^k that cuts 0..total into at most five steps: 5 of the
// window's 25 agents.
std::int32_t NiceTick(std::int32_t total)
{
    for (std::int32_t magnitude = 1;; magnitude *= 10) {
        for (std::int32_t m : { 1, 2, 5 }) {
            if (m * magnitude * 5 >= total)
                return m * magnitude;
        }
    }
}

// The JSON of what describes the whole experiment.
std::string Meta(const Experiment& e, const std::vector<Aggregate>& aggregates, const Simplex& simplex,
    const std::vector<Condition>& settings)
{
    const std::size_t perPopulation = settings.size();
    const std::size_t n = e.conditions.size();
    std::string meta = "{";
    meta += "\"title\":" + JsonString("Velmora cooperation atlas") + ",";
    meta += "\"settings\":" + JsonString(SettingsText(e)) + ",";
    meta += "\"version\":" + JsonString(VersionText(e.version)) + ",";
    meta += "\"experiment\":" + JsonString(ExperimentId(e)) + ",";
    meta += "\"madeBy\":" + JsonString(MadeBy()) + ",";
    meta += "\"seed\":" + std::to_string(e.seed) + ",\"every\":" + std::to_string(e.every) + ",";
    meta += "\"replicates\":" + std::to_string(e.replicates) + ",";
    meta += "\"window\":" + std::to_string(e.window) + ",";
    meta += "\"value\":" + JsonString(ValueCode(e.chartValue)) + ",";
    meta += "\"command\":" + JsonString(CommandOf(e, simplex, settings)) + ",";
    meta += "\"total\":" + std::to_string(simplex.total) + ",\"step\":" + std::to_string(simplex.step) + ",";
    meta += "\"strategies\":[";
    for (std::size_t i = 0; i < simplex.strategies.size(); ++i)
        meta += (i ? "," : "") + std::to_string(simplex.strategies[i]);
    const std::size_t strategies = PageStrategies(e);
    const Condition& first = e.conditions.front();
    meta += "],\"letters\":"
        + StrategyArray(strategies, [&](std::size_t k) { return StrategyName(first, static_cast<int>(k)); });
    meta += ",\"names\":" + StrategyArray(strategies, [&](std::size_t k) {
        if (k < StrategyCount)
            return std::string(StrategyNames[k]);
        const std::string name = first.strategyName(static_cast<int>(k));
        const std::string title = StrategyTitle(name);
        return title == name ? std::string("memory-one") : title;
    });
    meta += ",\"colours\":"
        + StrategyArray(strategies, [](std::size_t k) { return std::string(StrategyColour(static_cast<int>(k))); });
    if (e.research) {
        // The order a population's text names its strategies in (the seeds hash it), the
        // width of the counts, and the panels' tick.
        meta += ",\"order\":[";
        const std::vector<int> order = StrategyTextOrder(first.extras);
        for (std::size_t i = 0; i < order.size(); ++i)
            meta += (i ? "," : "") + std::to_string(order[i]);
        meta += "],\"wideCounts\":" + std::string(WideCounts(e) ? "true" : "false");
        meta += ",\"tick\":" + std::to_string(NiceTick(simplex.total));
    }
    std::vector<std::int32_t> windowGames(perPopulation, 0);
    for (std::size_t c = 0; c < n; ++c)
        windowGames[c % perPopulation]
            = std::max(windowGames[c % perPopulation], aggregates[c].windowGames());
    meta += ",\"settingsList\":[";
    for (std::size_t s = 0; s < perPopulation; ++s) {
        const Condition& c = settings[s];
        meta += std::string(s ? "," : "") + "{\"games\":" + std::to_string(c.games) + ",\"memory\":\""
            + std::string(MemoryName(c.memory)) + "\",\"evolve\":\"" + (c.evolve ? "on" : "off")
            + "\",\"window\":" + std::to_string(windowGames[s]);
        if (e.knobs) {
            // The knobs, for the seeds (the condition's text ends with them), the
            // commands and the labels; empty for the window's game.
            std::string knobText;
            AppendKnobText(knobText, c);
            meta += ",\"knobText\":" + JsonString(knobText) + ",\"knobOptions\":" + JsonString(KnobOptions(c))
                + ",\"knobLabel\":" + JsonString(KnobLabel(c));
        }
        if (e.research) {
            // What a condition's text holds after its games (the population size, the
            // knobs, the dynamics), for the seeds; the options that replay it.
            const std::string text = ConditionText(c);
            const std::string head = PopulationText(c.population, c.extras) + " memory="
                + std::string(MemoryName(c.memory)) + " evolve=" + (c.evolve ? "on" : "off")
                + " games=" + std::to_string(c.games);
            CommandWriter options("");
            WriteConditionOptions(options, { c }, ConditionStyle::Lists);
            meta += ",\"tail\":" + JsonString(text.substr(head.size())) + ",\"options\":" + JsonString(options.text());
        }
        meta += "}";
    }
    meta += "],\"populations\":" + std::to_string(n / perPopulation) + ",\"conditions\":" + std::to_string(n)
        + "}";
    return meta;
}

} // namespace

std::string AtlasPage(const Experiment& e, const std::vector<Aggregate>& aggregates, std::int32_t threads)
{
    const std::optional<Simplex> simplex = SimplexOf(e.conditions);
    if (!simplex)
        throw std::logic_error("an atlas of conditions that share no simplex");
    const std::vector<Condition> settings = SettingsOf(e.conditions);
    std::string page = WithKnobs(AtlasHtml, "<!--knobs{-->", "<!--}knobs-->", e.knobs);
    ReplaceOnce(page, "/*ATLAS-STYLE*/", std::string(AtlasCss));
    // The research model's page reads its own blocks: its script keeps the research
    // blocks and drops the window's, and the window's page is the page it always was.
    std::string script = WithKnobs(AtlasJs, "/*knobs{*/", "/*}knobs*/", e.knobs);
    script = WithKnobs(script, "/*research{*/", "/*}research*/", e.research);
    script = WithKnobs(script, "/*window{*/", "/*}window*/", !e.research);
    ReplaceOnce(page, "/*ATLAS-SCRIPT*/", script);
    ReplaceOnce(page, "/*ATLAS-DATA*/", Meta(e, aggregates, *simplex, settings));
    // Base 64 in an element of its own, which the page decodes without a JSON parse.
    const std::size_t strategies = PageStrategies(e);
    ReplaceOnce(page, "/*ATLAS-BYTES*/",
        Blocks(e.conditions, settings.size(), ColumnsOf(aggregates, strategies, threads), strategies, WideCounts(e),
            threads));
    return page;
}

} // namespace velmora::report
