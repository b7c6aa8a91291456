// SPDX-License-Identifier: MIT
#include "report/TriangleChart.h"

#include "experiment/Parallel.h"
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
        text += std::string(", ") + std::string(MemoryName(c.memory)) + " memory";
    if (without != ChartDiff::Evolve)
        text += std::string(", evolve ") + (c.evolve ? "on" : "off");
    if (without == ChartDiff::Games)
        text = text.substr(text.find(", ") + 2);
    return text + KnobLabel(c, without);
}

// What one cell shows.
struct Cell
{
    std::size_t condition = 0;
    std::string colour;
    std::string tip; // the tooltip
    bool noise = false; // a difference within its 95% interval of 0
    bool unkept = false; // beyond its own interval, but not kept after false discovery rate control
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

// The facets: one per combination of the settings (without the compared one). A
// condition without a partner in a difference chart is in none (-1).
struct TriangleFacets
{
    std::vector<std::string> labels; // in order of first appearance
    std::vector<std::ptrdiff_t> of; // per condition
    std::size_t members = 0; // conditions in a facet
    std::int32_t windowGames = 0; // the longest final window among them
};

TriangleFacets FacetsOf(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::vector<std::ptrdiff_t>& partners)
{
    const bool diff = e.chartDiff != ChartDiff::None;
    TriangleFacets facets;
    facets.of.assign(e.conditions.size(), -1);
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        if (diff && partners[c] < 0)
            continue;
        facets.windowGames = std::max(facets.windowGames, aggregates[c].windowGames());
        const std::string label = Label(e.conditions[c], e.chartDiff);
        auto it = std::find(facets.labels.begin(), facets.labels.end(), label);
        if (it == facets.labels.end())
            it = facets.labels.insert(facets.labels.end(), label);
        facets.of[c] = it - facets.labels.begin();
        ++facets.members;
    }
    return facets;
}

// What every cell shows, and the scale of a difference chart's colours.
struct Cells
{
    std::vector<std::optional<Cell>> of; // per condition; nullopt: no cell
    double scale = 0.1; // the largest difference, rounded up to a tenth; at least 0.1
    bool compact = false; // more than FullCells: cells of a colour drawn as one path
    std::vector<DifferenceCount> counts; // of a difference chart, per facet
};

// The differences of a chart, judged twice: by each one's own 95% interval, and by
// false discovery rate control over the tested differences of each facet.
struct Judged
{
    std::vector<std::optional<Difference>> of; // per condition, to its partner (b - a)
    std::vector<bool> discovery; // per condition: kept after false discovery rate control
    std::vector<DifferenceCount> counts; // per facet
    double scale = 0; // the largest difference in size
};

Judged Differences(const Experiment& e, const std::vector<Aggregate>& aggregates, const TriangleFacets& facets,
    const std::vector<std::ptrdiff_t>& partners)
{
    Judged judged;
    judged.of.resize(e.conditions.size());
    judged.discovery.assign(e.conditions.size(), false);
    judged.counts.resize(facets.labels.size());
    std::vector<std::vector<std::size_t>> tested(facets.labels.size()); // conditions, per facet
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        if (facets.of[c] < 0 || aggregates[c].replicates() == 0)
            continue;
        const Aggregate& b = aggregates[static_cast<std::size_t>(partners[c])];
        const auto ea = ChartFigure(aggregates[c], e.chartValue);
        const auto eb = ChartFigure(b, e.chartValue);
        if (!ea || !eb)
            continue;
        const Difference d = DifferenceOf(*ea, aggregates[c].replicates(), *eb, b.replicates());
        judged.scale = std::max(judged.scale, std::abs(d.value));
        DifferenceCount& count = judged.counts[static_cast<std::size_t>(facets.of[c])];
        ++count.cells;
        count.beyond += d.noise ? 0 : 1;
        if (d.tested)
            tested[static_cast<std::size_t>(facets.of[c])].push_back(c);
        judged.of[c] = d;
    }
    for (std::size_t f = 0; f < tested.size(); ++f) {
        judged.counts[f].facet = facets.labels[f];
        std::vector<double> p;
        p.reserve(tested[f].size());
        for (std::size_t c : tested[f])
            p.push_back(judged.of[c]->p);
        const std::vector<bool> discovery = BenjaminiHochberg(p, FalseDiscoveryRate);
        for (std::size_t i = 0; i < tested[f].size(); ++i) {
            const std::size_t c = tested[f][i];
            // A discovery has p <= 0.05, so its interval excludes 0; the check keeps the
            // two counts nested even where the interval's t and the p-value's differ
            // in their last digits.
            if (discovery[i] && !judged.of[c]->noise) {
                judged.discovery[c] = true;
                ++judged.counts[f].discoveries;
            }
        }
    }
    return judged;
}

// The cells' colours and tooltips; a difference chart scales to its largest difference.
Cells CellsOf(const Experiment& e, const std::vector<Aggregate>& aggregates, const TriangleFacets& facets,
    const std::vector<std::ptrdiff_t>& partners, std::int32_t threads)
{
    const bool diff = e.chartDiff != ChartDiff::None;
    Cells cells;
    cells.of.resize(e.conditions.size());
    Judged differences;
    if (diff)
        differences = Differences(e, aggregates, facets, partners);
    cells.counts = differences.counts;
    // Round the scale up to a tenth, so that the bar reads in round numbers.
    cells.scale = std::max(0.1, std::ceil(differences.scale * 10 - 1e-9) / 10);
    cells.compact = facets.members > FullCells;
    // Colours in steps the eye cannot tell apart, so that a compact chart needs few paths.
    const auto level = [&](double v) { return cells.compact ? std::round(v * 50) / 50 : v; };
    // A compact chart draws no tooltips: none is made for its cells.
    const bool tips = !cells.compact;
    const auto cellOf = [&](std::size_t c) {
        if (facets.of[c] < 0 || aggregates[c].replicates() == 0)
            return;
        Cell cell;
        cell.condition = c;
        if (tips)
            cell.tip = PopulationText(e.conditions[c].population, e.conditions[c].extras) + ", "
                + facets.labels[static_cast<std::size_t>(facets.of[c])] + ": ";
        if (diff) {
            if (!differences.of[c])
                return;
            const Difference& d = *differences.of[c];
            cell.colour = DivergingColour(level(d.value / cells.scale));
            cell.noise = d.noise;
            cell.unkept = !d.noise && !differences.discovery[c];
            if (tips)
                cell.tip += (d.value > 0 ? "+" : "") + Fixed(d.value, 4) + IntervalText(d.low, d.high)
                    + (d.noise ? ", within the noise"
                            : cell.unkept
                            ? ", beyond its own interval but not after false discovery rate control"
                            : "");
        } else if (e.chartValue.kind == ChartValue::Kind::MostNumerous) {
            const ConditionFigures figures = FiguresOf(aggregates[c]);
            const int k = MostNumerousOf(figures);
            cell.colour = StrategyFill(k);
            if (tips)
                cell.tip += StrategyName(e.conditions[c], k) + " most numerous in "
                    + std::to_string(figures.strategies[static_cast<std::size_t>(k)].mostNumerous) + " of "
                    + std::to_string(figures.replicates) + " replicates";
        } else {
            const Estimate v = *ChartFigure(aggregates[c], e.chartValue);
            cell.colour = RampColour(level(v.mean));
            // A share lies in [0, 1]; its t interval can reach past either end, and is
            // shown clipped to them (the summary keeps it whole).
            if (tips)
                cell.tip += Fixed(v.mean, 4)
                    + (v.known ? IntervalText(std::max(v.low, 0.0), std::min(v.high, 1.0)) : std::string());
        }
        cells.of[c] = std::move(cell);
    };
    // Each cell on its own, in runs of conditions spread over the threads.
    constexpr std::size_t Run = 4096;
    ParallelFor((e.conditions.size() + Run - 1) / Run, threads, [&](std::size_t r) {
        for (std::size_t c = r * Run; c < std::min(e.conditions.size(), (r + 1) * Run); ++c)
            cellOf(c);
    });
    return cells;
}

// Sizes and places, in SVG user units. Each face is a triangle of rows of bricks,
// w x h each: row r holds n + 1 - r of them, each row shifted by w / 2. The faces of a
// facet stand `columns` to a row; facets stand side by side only for a single face.
struct TriangleLayout
{
    std::int32_t n; // steps along an edge
    std::vector<std::array<int, 3>> faces;
    int columns; // faces to a row
    int w; // even: rows shift by w / 2
    int h;
    double triW;
    double triH;
    double faceW;
    double faceH;
    double facetH;
    int facetsPerRow;
    int facetRows;
    double counted; // height of the line under a facet's label that counts its differences; 0 for none
    double top = 90; // of the first facet: below a note of one line, 14 lower per line more
    int width;

    TriangleLayout(const Simplex& simplex, std::size_t facetCount, bool counts)
        : n(simplex.total / simplex.step)
        , faces(Faces(simplex.strategies))
        , columns(static_cast<int>(std::min<std::size_t>(faces.size(), 5)))
        , w(std::max(6, static_cast<int>((faces.size() == 1 ? 320.0 : 210.0) / (n + 1)) / 2 * 2))
        , h(std::max(5, static_cast<int>(std::lround(w * 0.866))))
        , triW(static_cast<double>(w) * (n + 1))
        , triH(static_cast<double>(h) * (n + 1))
        , faceW(triW + 60)
        , faceH(triH + 70)
        , counted(counts ? 14 : 0)
    {
        const int faceRows = static_cast<int>(
            (faces.size() + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns));
        facetH = 26 + counted + faceRows * faceH;
        facetsPerRow = faces.size() == 1 ? std::min<int>(static_cast<int>(facetCount), 3) : 1;
        facetRows = (static_cast<int>(facetCount) + facetsPerRow - 1) / std::max(1, facetsPerRow);
        width = static_cast<int>(std::max(640.0, 40 + facetsPerRow * columns * faceW + 110));
    }
    void belowNote(std::size_t lines) { top = 90 + 14.0 * static_cast<double>(std::max<std::size_t>(lines, 1) - 1); }
    // Down to the end of the last facet.
    double trianglesH() const { return top + facetRows * facetH + 10; }
    double facetLeft(std::size_t f) const
    {
        return 40 + static_cast<double>(f % static_cast<std::size_t>(facetsPerRow)) * columns * faceW;
    }
    double facetTop(std::size_t f) const
    {
        return top + static_cast<double>(f / static_cast<std::size_t>(facetsPerRow)) * facetH;
    }
    // Face t's left edge and its triangle's top, in a facet at facetLeft, facetTop.
    double faceLeft(double facetLeft, std::size_t t) const
    {
        return facetLeft + 20 + static_cast<double>(t % static_cast<std::size_t>(columns)) * faceW;
    }
    double faceTop(double facetTop, std::size_t t) const
    {
        return facetTop + 50 + counted + static_cast<double>(t / static_cast<std::size_t>(columns)) * faceH;
    }
};

// What the marks mean, in lines that fit the chart's width (at some 6.5 units to a
// character of the note's type).
std::vector<std::string> NoteLines(const Experiment& e, bool interior, int width)
{
    std::string note;
    if (e.chartDiff != ChartDiff::None)
        note = "A dot marks a difference within the noise: its 95% interval holds 0. A ring marks one whose own "
               "interval excludes 0 but which false discovery rate (FDR) control, Benjamini-Hochberg at "
            + std::to_string(std::lround(FalseDiscoveryRate * 100))
            + "% over the cells of a map, does not keep; each map counts both. ";
    else if (e.chartValue.kind != ChartValue::Kind::MostNumerous)
        note = "A cell's 95% interval, in its tooltip, is clipped to the 0 to 1 a share can take. ";
    if (e.flow)
        note += "Arrows: from a sample of the cells toward the mean final composition of the three corner "
                "strategies, faint where the others took most agents; a dot, a cell that did not move. ";
    if (interior)
        note += "Populations of four or more strategies: the panels below.";
    const auto fits = static_cast<std::size_t>((width - 60) / 6.5);
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < note.size();) {
        std::size_t end = note.find(' ', at);
        if (end == std::string::npos)
            end = note.size();
        const std::string word = note.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > fits) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The document's start: the title, the settings and what the marks mean.
std::string Heading(const Experiment& e, const Simplex& simplex, const std::string& title, int width,
    int height, const std::vector<std::string>& note)
{
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\""
        + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + ' ' + std::to_string(height)
        + "\" font-family=\"sans-serif\">\n";
    svg += "<title>" + XmlEscaped(title + " (" + SettingsText(e) + ")") + "</title>\n";
    svg += "<desc>Made by " + XmlEscaped(MadeBy()) + "</desc>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\" stroke=\"none\"/>\n";
    svg += Text(30, 28, title, "font-size=\"17\" font-weight=\"bold\"");
    svg += Text(30, 48,
        SettingsText(e) + ". Every three strategies: a triangle of their populations, a corner all "
            + std::to_string(simplex.total) + " agents of one.",
        "font-size=\"12\" fill=\"#333333\"");
    for (std::size_t i = 0; i < note.size(); ++i)
        svg += Text(30, 66 + 14.0 * static_cast<double>(i), note[i], "font-size=\"12\" fill=\"#333333\"");
    return svg;
}

// Whether condition k is a cell of facet f on the face: a population that uses none
// but the face's three strategies.
bool OnFace(const Experiment& e, const Simplex& simplex, const Cells& cells, const TriangleFacets& facets,
    std::size_t f, const std::array<int, 3>& face, std::size_t k)
{
    if (!cells.of[k] || facets.of[k] != static_cast<std::ptrdiff_t>(f))
        return false;
    const Population& p = e.conditions[k].population;
    return std::all_of(simplex.strategies.begin(), simplex.strategies.end(),
        [&](int s) { return s == face[0] || s == face[1] || s == face[2] || p[s] == 0; });
}

// One face's cells in facet f: the conditions of the facet that use none but the
// face's three strategies, as a rect each or, compact, as one path per colour.
// `count`: how many.
std::string FaceCells(const Experiment& e, const Simplex& simplex, const TriangleLayout& layout,
    const Cells& cells, const TriangleFacets& facets, std::size_t f, const std::array<int, 3>& face,
    double left, double y0, int& count)
{
    const auto& [a, b, c] = face;
    const int w = layout.w;
    const int h = layout.h;
    std::string body;
    std::map<std::string, std::string> paths; // colour -> cells, compact
    std::string marks; // dots, compact
    std::string rings; // compact
    count = 0;
    for (std::size_t k = 0; k < e.conditions.size(); ++k) {
        if (!OnFace(e, simplex, cells, facets, f, face, k))
            continue;
        const Population& p = e.conditions[k].population;
        ++count;
        const int col = p[b] / simplex.step;
        const int row = p[c] / simplex.step;
        const int x = static_cast<int>(left) + col * w + row * w / 2;
        const int y = static_cast<int>(y0) + (layout.n - row) * h;
        const Cell& cell = *cells.of[k];
        if (cells.compact) {
            paths[cell.colour] += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + std::to_string(w)
                + "v" + std::to_string(h) + "h-" + std::to_string(w) + "z";
            if (cell.noise)
                marks
                    += "M" + std::to_string(x + w / 2 - 1) + " " + std::to_string(y + h / 2 - 1) + "h2v2h-2z";
            // A hollow square of 4, with its even-odd hole of 2.
            if (cell.unkept)
                rings += "M" + std::to_string(x + w / 2 - 2) + " " + std::to_string(y + h / 2 - 2)
                    + "h4v4h-4zm1 1v2h2v-2z";
        } else {
            body += "<rect class=\"cell\" data-condition=\"" + std::to_string(k) + "\" x=\""
                + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(w)
                + "\" height=\"" + std::to_string(h) + "\" fill=\"" + cell.colour + "\"><title>"
                + XmlEscaped(cell.tip) + "</title></rect>\n";
            if (cell.noise)
                body += "<circle class=\"noise\" cx=\"" + Num(x + w / 2.0) + "\" cy=\"" + Num(y + h / 2.0)
                    + "\" r=\"" + Num(std::max(1.0, w / 12.0)) + "\" fill=\"#555555\"/>\n";
            if (cell.unkept)
                body += "<circle class=\"unkept\" cx=\"" + Num(x + w / 2.0) + "\" cy=\"" + Num(y + h / 2.0)
                    + "\" r=\"" + Num(std::max(1.5, w / 8.0)) + "\" fill=\"none\" stroke=\"#555555\"/>\n";
        }
    }
    for (const auto& [colour, d] : paths)
        body += "<path class=\"cells\" fill=\"" + colour + "\" d=\"" + d + "\"/>\n";
    if (!marks.empty())
        body += "<path class=\"noise\" fill=\"#555555\" d=\"" + marks + "\"/>\n";
    if (!rings.empty())
        body += "<path class=\"unkept\" fill=\"#555555\" fill-rule=\"evenodd\" d=\"" + rings + "\"/>\n";
    return body;
}

// The direction of change on one face, as the atlas page draws it on a slice: from a
// sample of the cells (every k-th along each edge, about 8 to a side), an arrow from
// the cell's starting population to the mean final composition of the face's three
// strategies, their mean final shares renormalised to the agents the three hold at the
// end (h). Its length is the distance moved; its opacity h, at least 0.15. A cell that
// moved less than a unit gets a dot.
std::string FaceArrows(const Experiment& e, const std::vector<Aggregate>& aggregates, const Simplex& simplex,
    const TriangleLayout& layout, const Cells& cells, const TriangleFacets& facets, std::size_t f,
    const std::array<int, 3>& face, double left, double y0)
{
    const auto& [a, b, c] = face;
    const int n = layout.n;
    if (n == 0)
        return {};
    const int every = std::max(1, (n + 1 + 7) / 8);
    const double w = layout.w;
    const double h = layout.h;
    const double head = std::max(4.0, w / 4);
    // The point where b and c hold the fractions fb and fc of the three's agents.
    const auto at = [&](double fb, double fc) {
        return std::array<double, 2> { left + w / 2 + n * w * fb + n * w * fc / 2,
            y0 + h / 2 + n * h * (1 - fc) };
    };
    std::string svg;
    for (std::size_t k = 0; k < e.conditions.size(); ++k) {
        if (!OnFace(e, simplex, cells, facets, f, face, k))
            continue;
        const Population& p = e.conditions[k].population;
        const int col = p[b] / simplex.step;
        const int row = p[c] / simplex.step;
        if (col % every != 0 || row % every != 0)
            continue;
        const ConditionFigures figures = FiguresOf(aggregates[k]);
        const double sa = figures.strategies[static_cast<std::size_t>(a)].share.mean;
        const double sb = figures.strategies[static_cast<std::size_t>(b)].share.mean;
        const double sc = figures.strategies[static_cast<std::size_t>(c)].share.mean;
        const double held = sa + sb + sc;
        if (figures.replicates == 0 || held <= 0)
            continue;
        const auto [x0, y0f] = at(static_cast<double>(col) / n, static_cast<double>(row) / n);
        const auto [x1, y1] = at(sb / held, sc / held);
        const double length = std::hypot(x1 - x0, y1 - y0f);
        svg += "<g class=\"arrow\" data-condition=\"" + std::to_string(k) + "\" data-held=\"" + Fixed(held, 4)
            + "\" opacity=\"" + Fixed(std::clamp(held, 0.15, 1.0), 3) + "\">\n";
        if (length < 1) {
            svg += "<circle cx=\"" + Num(x0) + "\" cy=\"" + Num(y0f)
                + "\" r=\"2\" fill=\"#000000\"/>\n</g>\n";
            continue;
        }
        // A white halo under a black shaft, and a head at the end.
        const double ux = (x1 - x0) / length;
        const double uy = (y1 - y0f) / length;
        const double reach = std::min(head, length);
        const double bx = x1 - ux * reach;
        const double by = y1 - uy * reach;
        for (const auto& [stroke, width] : { std::pair { "#ffffff", "3.4" }, std::pair { "#000000", "1.6" } })
            svg += "<line x1=\"" + Num(x0) + "\" y1=\"" + Num(y0f) + "\" x2=\"" + Num(bx) + "\" y2=\""
                + Num(by) + "\" stroke=\"" + stroke + "\" stroke-width=\"" + width + "\"/>\n";
        const double side = reach / 2;
        svg += "<polygon points=\"" + Num(x1) + "," + Num(y1) + " " + Num(bx - uy * side) + ","
            + Num(by + ux * side) + " " + Num(bx + uy * side) + "," + Num(by - ux * side)
            + "\" fill=\"#000000\" stroke=\"#ffffff\" stroke-width=\"0.6\"/>\n</g>\n";
    }
    return svg.empty() ? svg : "<g class=\"arrows\">\n" + svg + "</g>\n";
}

// A face's corners and edges: the bottom edge counts the second strategy, the left
// edge the third.
std::string FaceAxes(const Condition& first, const Simplex& simplex, const TriangleLayout& layout,
    const std::array<int, 3>& face, double left, double y0)
{
    const auto& [a, b, c] = face;
    const std::string na = StrategyName(first, a);
    const std::string nb = StrategyName(first, b);
    const std::string nc = StrategyName(first, c);
    const int w = layout.w;
    const double bottom = y0 + layout.triH;
    std::string svg = "<g font-size=\"11\">\n";
    svg += Text(left - 4, bottom + 14, na, "text-anchor=\"end\" font-weight=\"bold\"");
    svg += Text(left + layout.triW + 4, bottom + 14, nb, "font-weight=\"bold\"");
    svg += Text(left + layout.triW / 2, y0 - 6, nc, "text-anchor=\"middle\" font-weight=\"bold\"");
    const int tick = std::max(1, 5 / simplex.step) * simplex.step;
    for (int v = 0; v <= simplex.total; v += tick) {
        const int i = v / simplex.step;
        svg += Text(left + i * w + w / 2.0, bottom + 12, std::to_string(v),
            "text-anchor=\"middle\" font-size=\"9\" fill=\"#555555\"");
        svg += Text(left + i * w / 2.0 - 3, y0 + (layout.n - i) * layout.h + layout.h / 2.0 + 3,
            std::to_string(v), "text-anchor=\"end\" font-size=\"9\" fill=\"#555555\"");
    }
    svg += Text(left + layout.triW / 2, bottom + 28,
        "agents " + nb + " (bottom), " + nc + " (left); " + na + " the rest",
        "text-anchor=\"middle\" font-size=\"10\"");
    return svg + "</g>\n";
}

// Face t of facet f: its cells, arrows and axes in their group.
std::string Face(const Experiment& e, const std::vector<Aggregate>& aggregates, const Simplex& simplex,
    const TriangleLayout& layout, const Cells& cells, const TriangleFacets& facets, std::size_t f,
    std::size_t t)
{
    const auto& face = layout.faces[t];
    const double left = layout.faceLeft(layout.facetLeft(f), t);
    const double y0 = layout.faceTop(layout.facetTop(f), t);
    const Condition& first = e.conditions.front();
    // The names joined by commas; a memory-one's own commas stand inside its parentheses.
    const std::string name
        = StrategyName(first, face[0]) + "," + StrategyName(first, face[1]) + "," + StrategyName(first, face[2]);
    int count = 0;
    const std::string body = FaceCells(e, simplex, layout, cells, facets, f, face, left, y0, count);
    std::string svg = "<g class=\"face\" data-face=\"" + XmlEscaped(name) + "\" data-cells=\"" + std::to_string(count)
        + "\">\n" + body;
    if (e.flow)
        svg += FaceArrows(e, aggregates, simplex, layout, cells, facets, f, face, left, y0);
    svg += FaceAxes(first, simplex, layout, face, left, y0);
    svg += "</g>\n";
    return svg;
}

// Facet f: its label and every face (`faces`: Face() of each, facet by facet).
std::string Facet(const Experiment& e, const TriangleLayout& layout, const Cells& cells,
    const TriangleFacets& facets, std::size_t f, const std::vector<std::string>& faces)
{
    const bool diff = e.chartDiff != ChartDiff::None;
    const double facetLeft = layout.facetLeft(f);
    const double facetTop = layout.facetTop(f);
    std::string svg = "<g class=\"facet\" data-facet=\"" + XmlEscaped(facets.labels[f]) + "\">\n";
    svg += Text(facetLeft, facetTop + 14,
        facets.labels[f] + (diff ? ": " + DiffName(e.conditions, e.chartDiff) : ""),
        "font-size=\"13\" font-weight=\"bold\"");
    if (diff) {
        const DifferenceCount& count = cells.counts[f];
        svg += Text(facetLeft, facetTop + 30,
            std::to_string(count.beyond) + " of " + std::to_string(count.cells)
                + " beyond their own 95% interval, " + std::to_string(count.discoveries) + " after FDR control",
            "class=\"counts\" font-size=\"11\" fill=\"#333333\"");
    }
    for (std::size_t t = 0; t < layout.faces.size(); ++t)
        svg += faces[f * layout.faces.size() + t];
    return svg + "</g>\n";
}

// The width of the most numerous strategies' key, at some 7 units to a character; 90 for
// the window's six.
double KeyWidth(const Experiment& e)
{
    const Condition& first = e.conditions.front();
    double width = 90;
    if (e.chartValue.kind == ChartValue::Kind::MostNumerous) {
        for (int k = StrategyCount; k < first.strategyCount(); ++k)
            width = std::max(width, 30 + 7.0 * static_cast<double>(StrategyTitled(first, k).size()));
    }
    return width;
}

// The key at x: the strategies' colours for the most numerous, else a colour bar.
std::string Key(const Experiment& e, double x, double top, double scale)
{
    if (e.chartValue.kind != ChartValue::Kind::MostNumerous)
        return Bar(x, top + 10, 240, e.chartDiff != ChartDiff::None, scale);
    std::string svg = "<g class=\"legend\" font-size=\"12\">\n";
    const Condition& first = e.conditions.front();
    for (int k : StrategiesOf(first)) {
        const double y = top + 10 + 22 * k;
        svg += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"14\" height=\"14\" fill=\""
            + StrategyFill(k) + "\" stroke=\"#000000\" stroke-width=\"0.5\"/>\n";
        // The six by their letters, as they always were; the others with their titles.
        svg += Text(x + 20, y + 11.5, k < StrategyCount ? StrategyName(first, k) : StrategyTitled(first, k));
    }
    return svg + "</g>\n";
}

// The interior's own document nested at y = top, ending with a newline; empty for none.
std::string Nested(const SvgDrawing& interior, double top)
{
    if (interior.svg.empty())
        return {};
    std::string inner = interior.svg.substr(interior.svg.find("<svg"));
    inner.replace(0, 4, "<svg x=\"0\" y=\"" + Num(top) + "\"");
    if (inner.back() != '\n')
        inner += '\n';
    return inner;
}

} // namespace

std::string TriangleChart(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const Simplex& simplex, const SvgDrawing& interior, std::int32_t threads)
{
    const bool most = e.chartValue.kind == ChartValue::Kind::MostNumerous;
    const bool diff = e.chartDiff != ChartDiff::None;
    std::vector<std::ptrdiff_t> partners;
    if (diff)
        DiffPartners(e.conditions, e.chartDiff, partners);
    const TriangleFacets facets = FacetsOf(e, aggregates, partners);
    const Cells cells = CellsOf(e, aggregates, facets, partners, threads);
    TriangleLayout layout(simplex, facets.labels.size(), diff);
    const double keyWidth = KeyWidth(e);
    layout.width += static_cast<int>(keyWidth - 90);
    const std::vector<std::string> note = NoteLines(e, !interior.svg.empty(), layout.width);
    layout.belowNote(note.size());
    // The interior goes below the triangles, as a nested document.
    double trianglesH = layout.trianglesH();
    // The key of more than the six strategies can reach below the triangles.
    if (most && e.conditions.front().strategyCount() > StrategyCount)
        trianglesH = std::max(trianglesH, layout.top + 20 + 22.0 * e.conditions.front().strategyCount());
    const int height = static_cast<int>(trianglesH + (interior.svg.empty() ? 0.0 : interior.height));

    const std::string value = ChartValueName(e.chartValue, facets.windowGames, e.conditions.front());
    const std::string title = diff ? value + ", " + DiffName(e.conditions, e.chartDiff)
                                   : value + (most ? "" : ", mean over the replicates");
    std::string svg = Heading(e, simplex, title, layout.width, height, note);
    if (most)
        svg += StrategyPatterns(StrategiesOf(e.conditions.front()));
    // Every face of every facet looks through all the conditions for its cells: the
    // faces are drawn in parallel, then joined in order.
    std::vector<std::string> faces(facets.labels.size() * layout.faces.size());
    ParallelFor(faces.size(), threads, [&](std::size_t i) {
        faces[i] = Face(
            e, aggregates, simplex, layout, cells, facets, i / layout.faces.size(), i % layout.faces.size());
    });
    for (std::size_t f = 0; f < facets.labels.size(); ++f)
        svg += Facet(e, layout, cells, facets, f, faces);
    svg += Key(e, layout.width - keyWidth, layout.top, cells.scale);
    svg += Nested(interior, trianglesH);
    svg += "</svg>\n";
    return svg;
}

std::optional<std::string> CheckFlow(const std::vector<Condition>& conditions, ChartDiff diff)
{
    if (!SimplexOf(conditions))
        return std::string("--flow: needs triangle maps, a sweep over three or more strategies sharing the "
                           "agents (like --population-grid 5 --grid-letters C,D,TT)");
    if (diff != ChartDiff::None)
        return std::string("--flow: not with --chart-diff, whose maps show a difference, not a direction of "
                           "change; allowed: one or the other");
    return std::nullopt;
}

std::vector<DifferenceCount> DifferenceCounts(const Experiment& e, const std::vector<Aggregate>& aggregates)
{
    if (e.chartDiff == ChartDiff::None)
        return {};
    std::vector<std::ptrdiff_t> partners;
    if (DiffPartners(e.conditions, e.chartDiff, partners))
        return {}; // the conditions make no difference maps (the options' checks refuse that)
    return Differences(e, aggregates, FacetsOf(e, aggregates, partners), partners).counts;
}

std::string DifferenceCountsText(const Experiment& e, const std::vector<Aggregate>& aggregates)
{
    const std::vector<DifferenceCount> counts = DifferenceCounts(e, aggregates);
    if (counts.empty())
        return {};
    std::string text = "Difference maps (--chart-diff), " + DiffName(e.conditions, e.chartDiff)
        + ", cells beyond the noise:\nby their own 95% interval, and after false discovery rate control\n"
          "(Benjamini-Hochberg, "
        + std::to_string(std::lround(FalseDiscoveryRate * 100)) + "% over each map's cells):\n";
    for (const DifferenceCount& c : counts)
        text += "  " + c.facet + ": " + std::to_string(c.beyond) + " of " + std::to_string(c.cells)
            + " by their own interval, " + std::to_string(c.discoveries) + " after FDR control\n";
    return text;
}

} // namespace velmora::report
