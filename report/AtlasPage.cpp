#include "report/AtlasPage.h"

#include "report/AtlasSources.h"
#include "report/ChartParts.h"
#include "report/Summary.h" // SettingsText

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace velmora::report {

namespace {

// Figures per condition: the cooperative share over all games, over the final window,
// and the six final shares.
constexpr int Figures = 2 + StrategyCount;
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

std::vector<unsigned char> Deflated(const std::vector<unsigned char>& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("cannot compress the atlas page's data");
    out.resize(size);
    return out;
}

void ReplaceOnce(std::string& text, std::string_view marker, const std::string& with)
{
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        throw std::logic_error("the atlas page's template lacks " + std::string(marker));
    text.replace(at, marker.size(), with);
}

} // namespace

std::string AtlasPage(const Experiment& e, const std::vector<Aggregate>& aggregates)
{
    const std::optional<Simplex> simplex = SimplexOf(e.conditions);
    if (!simplex)
        throw std::logic_error("an atlas of conditions that share no simplex");
    // Settings vary fastest: the conditions are populations x settings.
    std::vector<Condition> settings;
    for (const Condition& c : e.conditions) {
        if (c.population != e.conditions.front().population)
            break;
        settings.push_back(c);
    }
    const std::size_t perPopulation = settings.size();
    const std::size_t n = e.conditions.size();
    if (n % perPopulation != 0)
        throw std::logic_error("the atlas's conditions are not populations x settings");
    const std::size_t populations = n / perPopulation;
    for (std::size_t c = 0; c < n; ++c) {
        Condition expected = settings[c % perPopulation];
        expected.population = e.conditions[c - c % perPopulation].population;
        if (!(e.conditions[c] == expected))
            throw std::logic_error("the atlas's conditions are not populations x settings");
    }

    // The columns.
    std::vector<std::vector<std::uint16_t>> wide(2 * Figures, std::vector<std::uint16_t>(n, Missing));
    std::vector<unsigned char> most(n, 255);
    std::vector<unsigned char> replicates(n, 0);
    for (std::size_t c = 0; c < n; ++c) {
        const Aggregate& a = aggregates[c];
        if (a.replicates() == 0)
            continue;
        const ShareSummary coop = CooperativeShare(a);
        const ShareSummary window = WindowShare(a);
        const auto shares = Summarize(a);
        std::array<Estimate, Figures> estimates;
        estimates[0] = EstimateOf(coop.mean, coop.sd, a.shareCount());
        estimates[1] = EstimateOf(window.mean, window.sd, a.windowShare().count);
        for (int k = 0; k < StrategyCount; ++k)
            estimates[static_cast<std::size_t>(2 + k)]
                = EstimateOf(shares[static_cast<std::size_t>(k)].meanShare,
                    shares[static_cast<std::size_t>(k)].sdShare, a.replicates());
        for (int f = 0; f < Figures; ++f) {
            const Estimate& v = estimates[static_cast<std::size_t>(f)];
            wide[static_cast<std::size_t>(2 * f)][c] = Thousandths(v.mean);
            if (v.known)
                wide[static_cast<std::size_t>(2 * f + 1)][c] = Thousandths((v.high - v.low) / 2);
        }
        most[c] = static_cast<unsigned char>(MostNumerous(a));
        replicates[c] = static_cast<unsigned char>(std::min(a.replicates(), 255));
    }
    // One block for the populations, then one per setting: the page inflates the
    // setting it shows first, and the others when they are chosen.
    std::vector<unsigned char> raw;
    raw.reserve(populations * StrategyCount);
    for (int k = 0; k < StrategyCount; ++k) {
        for (std::size_t p = 0; p < populations; ++p)
            raw.push_back(static_cast<unsigned char>(e.conditions[p * perPopulation].population[k]));
    }
    std::string blocks = Base64(Deflated(raw));
    for (std::size_t s = 0; s < perPopulation; ++s) {
        // The populations of one setting in grid order, whose neighbours differ by one
        // agent and often share values.
        raw.clear();
        for (const auto& column : wide) {
            for (std::size_t p = 0; p < populations; ++p)
                raw.push_back(static_cast<unsigned char>(column[p * perPopulation + s] & 0xFF));
            for (std::size_t p = 0; p < populations; ++p)
                raw.push_back(static_cast<unsigned char>(column[p * perPopulation + s] >> 8));
        }
        for (std::size_t p = 0; p < populations; ++p)
            raw.push_back(most[p * perPopulation + s]);
        for (std::size_t p = 0; p < populations; ++p)
            raw.push_back(replicates[p * perPopulation + s]);
        blocks += '\n' + Base64(Deflated(raw));
    }

    // What describes the whole experiment.
    std::string meta = "{";
    meta += "\"title\":" + JsonString("Velmora cooperation atlas") + ",";
    meta += "\"settings\":" + JsonString(SettingsText(e)) + ",";
    meta += "\"version\":" + JsonString(VersionText(e.version)) + ",";
    meta += "\"experiment\":" + JsonString(ExperimentId(e)) + ",";
    meta += "\"seed\":" + std::to_string(e.seed) + ",\"every\":" + std::to_string(e.every) + ",";
    meta += "\"replicates\":" + std::to_string(e.replicates) + ",";
    meta += "\"window\":" + std::to_string(e.window) + ",";
    meta
        += "\"total\":" + std::to_string(simplex->total) + ",\"step\":" + std::to_string(simplex->step) + ",";
    meta += "\"strategies\":[";
    for (std::size_t i = 0; i < simplex->strategies.size(); ++i)
        meta += (i ? "," : "") + std::to_string(simplex->strategies[i]);
    meta += "],\"letters\":[";
    for (int k = 0; k < StrategyCount; ++k)
        meta += (k ? "," : "") + JsonString(StrategyLetters[static_cast<std::size_t>(k)]);
    meta += "],\"names\":[";
    for (int k = 0; k < StrategyCount; ++k)
        meta += (k ? "," : "") + JsonString(StrategyNames[static_cast<std::size_t>(k)]);
    meta += "],\"colours\":[";
    for (int k = 0; k < StrategyCount; ++k)
        meta += (k ? "," : "") + JsonString(HtmlColour(StrategyRingColors[static_cast<std::size_t>(k)]));
    std::vector<std::int32_t> windowGames(perPopulation, 0);
    for (std::size_t c = 0; c < n; ++c)
        windowGames[c % perPopulation]
            = std::max(windowGames[c % perPopulation], aggregates[c].windowGames());
    meta += "],\"settingsList\":[";
    for (std::size_t s = 0; s < perPopulation; ++s) {
        const Condition& c = settings[s];
        meta += std::string(s ? "," : "") + "{\"games\":" + std::to_string(c.games) + ",\"memory\":\""
            + (c.globalMemory ? "global" : "local") + "\",\"evolve\":\"" + (c.evolve ? "on" : "off")
            + "\",\"window\":" + std::to_string(windowGames[s]) + "}";
    }
    meta += "],\"populations\":" + std::to_string(populations) + ",\"conditions\":" + std::to_string(n) + "}";

    std::string page(AtlasHtml);
    ReplaceOnce(page, "/*ATLAS-STYLE*/", std::string(AtlasCss));
    ReplaceOnce(page, "/*ATLAS-SCRIPT*/", std::string(AtlasJs));
    ReplaceOnce(page, "/*ATLAS-DATA*/", meta);
    // Base 64 in an element of its own, which the page decodes without a JSON parse.
    ReplaceOnce(page, "/*ATLAS-BYTES*/", blocks);
    return page;
}

} // namespace velmora::report
