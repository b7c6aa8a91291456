#include "report/TriangleChart.h"

#include "report/Summary.h" // SettingsText

#include <algorithm>
#include <cmath>
#include <map>

namespace velmora::report {

namespace {

std::string Num(double v)
{
    return Fixed(v, 1);
}

std::string Text(double x, double y, const std::string& text, std::string_view extra = {})
{
    return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\"" + (extra.empty() ? "" : " ") + std::string(extra)
        + ">" + XmlEscaped(text) + "</text>\n";
}

std::string Label(const Condition& c, ChartDiff without)
{
    std::string text = std::to_string(c.games) + " games";
    if (without != ChartDiff::Memory)
        text += std::string(", ") + (c.globalMemory ? "global" : "local") + " memory";
    if (without != ChartDiff::Evolve)
        text += std::string(", evolve ") + (c.evolve ? "on" : "off");
    if (without == ChartDiff::Games)
        text = text.substr(text.find(", ") + 2);
    return text;
}

// What one cell shows.
struct Cell
{
    std::size_t condition = 0;
    std::string colour;
    std::string tip; // the tooltip
    bool noise = false; // a difference within its 95% interval of 0
};

// Every three of the strategies, in code order.
std::vector<std::array<int, 3>> Faces(const std::vector<int>& strategies)
{
    std::vector<std::array<int, 3>> faces;
    const std::size_t m = strategies.size();
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i + 1; j < m; ++j) {
            for (std::size_t k = j + 1; k < m; ++k)
                faces.push_back({ strategies[i], strategies[j], strategies[k] });
        }
    }
    return faces;
}

std::string IntervalText(double low, double high)
{
    return " (95% interval " + Fixed(low, 4) + " to " + Fixed(high, 4) + ")";
}

// The colour bar of a ramp from `low` to `high`, labelled in percent.
std::string Bar(double x, double y, double height, bool diverging, double scale)
{
    std::string svg = "<g class=\"legend\" font-size=\"12\">\n";
    constexpr int Steps = 20;
    for (int i = 0; i < Steps; ++i) {
        const double v = 1.0 - (i + 0.5) / Steps;
        svg += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y + height * i / Steps) + "\" width=\"18\" height=\""
            + Num(height / Steps + 0.5) + "\" fill=\""
            + (diverging ? DivergingColour(2 * v - 1) : RampColour(v)) + "\" stroke=\"none\"/>\n";
    }
    svg += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"18\" height=\"" + Num(height)
        + "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"0.5\"/>\n";
    for (int q = 0; q <= 4; ++q) {
        const double v = diverging ? scale * (q / 2.0 - 1) : q / 4.0;
        const long percent = std::lround(v * 100);
        svg += Text(x + 24, y + height * (1 - q / 4.0) + 4,
            (diverging && percent > 0 ? "+" : "") + std::to_string(percent) + "%");
    }
    svg += "</g>\n";
    return svg;
}

} // namespace

std::string TriangleChart(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const Simplex& simplex, const std::string& interior)
{
    const bool most = e.chartValue.kind == ChartValue::Kind::MostNumerous;
    const bool diff = e.chartDiff != ChartDiff::None;
    std::vector<std::ptrdiff_t> partners;
    if (diff)
        DiffPartners(e.conditions, e.chartDiff, partners);

    // The facets: one per combination of the settings (without the compared one).
    std::vector<std::string> facetLabels;
    std::vector<std::ptrdiff_t> facetOf(e.conditions.size(), -1);
    std::int32_t windowGames = 0;
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        if (diff && partners[c] < 0)
            continue;
        windowGames = std::max(windowGames, aggregates[c].windowGames());
        const std::string label = Label(e.conditions[c], e.chartDiff);
        auto it = std::find(facetLabels.begin(), facetLabels.end(), label);
        if (it == facetLabels.end())
            it = facetLabels.insert(facetLabels.end(), label);
        facetOf[c] = it - facetLabels.begin();
    }

    // The cells' colours and tooltips; a difference chart scales to its largest difference.
    std::vector<std::optional<Cell>> cells(e.conditions.size());
    double scale = 0;
    std::vector<std::optional<Difference>> differences(e.conditions.size());
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        if (facetOf[c] < 0 || aggregates[c].replicates() == 0)
            continue;
        if (diff) {
            const Aggregate& b = aggregates[static_cast<std::size_t>(partners[c])];
            const auto ea = ChartEstimate(aggregates[c], e.chartValue);
            const auto eb = ChartEstimate(b, e.chartValue);
            if (!ea || !eb)
                continue;
            differences[c] = DifferenceOf(*ea, aggregates[c].replicates(), *eb, b.replicates());
            scale = std::max(scale, std::abs(differences[c]->value));
        }
    }
    // Round the scale up to a tenth, so that the bar reads in round numbers.
    scale = std::max(0.1, std::ceil(scale * 10 - 1e-9) / 10);
    const bool compact = [&] {
        std::size_t n = 0;
        for (std::size_t c = 0; c < e.conditions.size(); ++c)
            n += facetOf[c] >= 0 ? 1 : 0;
        return n > FullCells;
    }();
    // Colours in steps the eye cannot tell apart, so that a compact chart needs few paths.
    const auto level = [&](double v) { return compact ? std::round(v * 50) / 50 : v; };
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        if (facetOf[c] < 0 || aggregates[c].replicates() == 0)
            continue;
        const Condition& cond = e.conditions[c];
        Cell cell;
        cell.condition = c;
        std::string tip = PopulationText(cond.population) + ", "
            + facetLabels[static_cast<std::size_t>(facetOf[c])] + ": ";
        if (diff) {
            if (!differences[c])
                continue;
            const Difference& d = *differences[c];
            cell.colour = DivergingColour(level(d.value / scale));
            cell.noise = d.noise;
            tip += (d.value > 0 ? "+" : "") + Fixed(d.value, 4) + IntervalText(d.low, d.high)
                + (d.noise ? ", within the noise" : "");
        } else if (most) {
            const int k = MostNumerous(aggregates[c]);
            cell.colour = HtmlColour(StrategyRingColors[static_cast<std::size_t>(k)]);
            tip += std::string(StrategyLetters[static_cast<std::size_t>(k)]) + " most numerous in "
                + std::to_string(aggregates[c].mostNumerous()[static_cast<std::size_t>(k)]) + " of "
                + std::to_string(aggregates[c].replicates()) + " replicates";
        } else {
            const Estimate v = *ChartEstimate(aggregates[c], e.chartValue);
            cell.colour = RampColour(level(v.mean));
            tip += Fixed(v.mean, 4) + (v.known ? IntervalText(v.low, v.high) : std::string());
        }
        cell.tip = std::move(tip);
        cells[c] = std::move(cell);
    }

    // Geometry: a triangle of rows of bricks; row r holds n + 1 - r cells.
    const std::int32_t n = simplex.total / simplex.step;
    const auto faces = Faces(simplex.strategies);
    const int columns = static_cast<int>(std::min<std::size_t>(faces.size(), 5));
    const double target = faces.size() == 1 ? 320 : 210;
    const int w = std::max(6, static_cast<int>(target / (n + 1)) / 2 * 2); // even: rows shift by w / 2
    const int h = std::max(5, static_cast<int>(std::lround(w * 0.866)));
    const double triW = static_cast<double>(w) * (n + 1);
    const double triH = static_cast<double>(h) * (n + 1);
    const double faceW = triW + 60;
    const double faceH = triH + 70;
    const int faceRows = static_cast<int>(
        (faces.size() + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns));
    const double facetH = 26 + faceRows * faceH;
    const int facetsPerRow = faces.size() == 1 ? std::min<int>(static_cast<int>(facetLabels.size()), 3) : 1;
    const int facetRows
        = (static_cast<int>(facetLabels.size()) + facetsPerRow - 1) / std::max(1, facetsPerRow);
    const double top = 90;
    const int width = static_cast<int>(std::max(640.0, 40 + facetsPerRow * columns * faceW + 110));
    const double trianglesH = top + facetRows * facetH + 10;

    // The interior's own SVG goes below, as a nested document.
    std::string inner;
    double innerH = 0;
    if (!interior.empty()) {
        inner = interior.substr(interior.find("<svg"));
        const std::size_t hAt = inner.find("height=\"");
        innerH = std::stod(inner.substr(hAt + 8));
        inner.replace(0, 4, "<svg x=\"0\" y=\"" + Num(trianglesH) + "\"");
    }
    const int height = static_cast<int>(trianglesH + innerH);

    const std::string title = diff
        ? ChartValueName(e.chartValue, windowGames) + ", " + DiffName(e.conditions, e.chartDiff)
        : ChartValueName(e.chartValue, windowGames) + (most ? "" : ", mean over the replicates");
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\""
        + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + ' ' + std::to_string(height)
        + "\" font-family=\"sans-serif\">\n";
    svg += "<title>" + XmlEscaped(title + " (" + SettingsText(e) + ")") + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\" stroke=\"none\"/>\n";
    svg += Text(30, 28, title, "font-size=\"17\" font-weight=\"bold\"");
    svg += Text(30, 48,
        SettingsText(e) + ". Every three strategies: a triangle of their populations, a corner all "
            + std::to_string(simplex.total) + " agents of one.",
        "font-size=\"12\" fill=\"#333333\"");
    std::string note;
    if (diff)
        note = "A dot marks a difference within the noise: its 95% interval holds 0. ";
    if (!interior.empty())
        note += "Populations of four or more strategies: the panels below.";
    if (!note.empty())
        svg += Text(30, 66, note, "font-size=\"12\" fill=\"#333333\"");

    for (std::size_t f = 0; f < facetLabels.size(); ++f) {
        const double facetLeft
            = 40 + static_cast<double>(f % static_cast<std::size_t>(facetsPerRow)) * columns * faceW;
        const double facetTop
            = top + static_cast<double>(f / static_cast<std::size_t>(facetsPerRow)) * facetH;
        svg += "<g class=\"facet\" data-facet=\"" + XmlEscaped(facetLabels[f]) + "\">\n";
        svg += Text(facetLeft, facetTop + 14,
            facetLabels[f] + (diff ? ": " + DiffName(e.conditions, e.chartDiff) : ""),
            "font-size=\"13\" font-weight=\"bold\"");
        for (std::size_t t = 0; t < faces.size(); ++t) {
            const auto& [a, b, c] = faces[t];
            const double left
                = facetLeft + 20 + static_cast<double>(t % static_cast<std::size_t>(columns)) * faceW;
            const double y0
                = facetTop + 50 + static_cast<double>(t / static_cast<std::size_t>(columns)) * faceH;
            const std::string name = std::string(StrategyLetters[a]) + "," + std::string(StrategyLetters[b])
                + "," + std::string(StrategyLetters[c]);
            std::string body;
            std::map<std::string, std::string> paths; // colour -> cells, compact
            std::string marks;
            int count = 0;
            for (std::size_t k = 0; k < e.conditions.size(); ++k) {
                if (!cells[k] || facetOf[k] != static_cast<std::ptrdiff_t>(f))
                    continue;
                const Population& p = e.conditions[k].population;
                bool onFace = true;
                for (int s : simplex.strategies)
                    onFace = onFace && (s == a || s == b || s == c || p[s] == 0);
                if (!onFace)
                    continue;
                ++count;
                const int col = p[b] / simplex.step;
                const int row = p[c] / simplex.step;
                const int x = static_cast<int>(left) + col * w + row * w / 2;
                const int y = static_cast<int>(y0) + (n - row) * h;
                const Cell& cell = *cells[k];
                if (compact) {
                    paths[cell.colour] += "M" + std::to_string(x) + " " + std::to_string(y) + "h"
                        + std::to_string(w) + "v" + std::to_string(h) + "h-" + std::to_string(w) + "z";
                    if (cell.noise)
                        marks += "M" + std::to_string(x + w / 2 - 1) + " " + std::to_string(y + h / 2 - 1)
                            + "h2v2h-2z";
                } else {
                    body += "<rect class=\"cell\" data-condition=\"" + std::to_string(k) + "\" x=\""
                        + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\""
                        + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" fill=\"" + cell.colour
                        + "\"><title>" + XmlEscaped(cell.tip) + "</title></rect>\n";
                    if (cell.noise)
                        body += "<circle class=\"noise\" cx=\"" + Num(x + w / 2.0) + "\" cy=\""
                            + Num(y + h / 2.0) + "\" r=\"" + Num(std::max(1.0, w / 12.0))
                            + "\" fill=\"#555555\"/>\n";
                }
            }
            for (const auto& [colour, d] : paths)
                body += "<path class=\"cells\" fill=\"" + colour + "\" d=\"" + d + "\"/>\n";
            if (!marks.empty())
                body += "<path class=\"noise\" fill=\"#555555\" d=\"" + marks + "\"/>\n";
            svg += "<g class=\"face\" data-face=\"" + name + "\" data-cells=\"" + std::to_string(count)
                + "\">\n" + body;
            // Corners and edges: the bottom edge counts the second strategy, the left edge the third.
            const double bottom = y0 + triH;
            svg += "<g font-size=\"11\">\n";
            svg += Text(left - 4, bottom + 14, std::string(StrategyLetters[a]),
                "text-anchor=\"end\" font-weight=\"bold\"");
            svg += Text(
                left + triW + 4, bottom + 14, std::string(StrategyLetters[b]), "font-weight=\"bold\"");
            svg += Text(left + triW / 2, y0 - 6, std::string(StrategyLetters[c]),
                "text-anchor=\"middle\" font-weight=\"bold\"");
            const int tick = std::max(1, 5 / simplex.step) * simplex.step;
            for (int v = 0; v <= simplex.total; v += tick) {
                const int i = v / simplex.step;
                svg += Text(left + i * w + w / 2.0, bottom + 12, std::to_string(v),
                    "text-anchor=\"middle\" font-size=\"9\" fill=\"#555555\"");
                svg += Text(left + i * w / 2.0 - 3, y0 + (n - i) * h + h / 2.0 + 3, std::to_string(v),
                    "text-anchor=\"end\" font-size=\"9\" fill=\"#555555\"");
            }
            svg += Text(left + triW / 2, bottom + 28,
                "agents " + std::string(StrategyLetters[b]) + " (bottom), " + std::string(StrategyLetters[c])
                    + " (left); " + std::string(StrategyLetters[a]) + " the rest",
                "text-anchor=\"middle\" font-size=\"10\"");
            svg += "</g>\n</g>\n";
        }
        svg += "</g>\n";
    }
    // The key: a colour bar, or the strategies' ring colours.
    const double keyX = width - 90;
    if (most) {
        svg += "<g class=\"legend\" font-size=\"12\">\n";
        for (int k = 0; k < StrategyCount; ++k) {
            const double y = top + 10 + 22 * k;
            svg += "<rect x=\"" + Num(keyX) + "\" y=\"" + Num(y) + "\" width=\"14\" height=\"14\" fill=\""
                + HtmlColour(StrategyRingColors[static_cast<std::size_t>(k)])
                + "\" stroke=\"#000000\" stroke-width=\"0.5\"/>\n";
            svg += Text(keyX + 20, y + 11.5, std::string(StrategyLetters[static_cast<std::size_t>(k)]));
        }
        svg += "</g>\n";
    } else {
        svg += Bar(keyX, top + 10, 240, diff, scale);
    }
    svg += inner;
    if (!inner.empty() && inner.back() != '\n')
        svg += '\n';
    svg += "</svg>\n";
    return svg;
}

} // namespace velmora::report
