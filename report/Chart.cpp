// SPDX-License-Identifier: MIT
#include "report/Chart.h"

#include "experiment/Parallel.h"
#include "report/ChartParts.h"
#include "report/Summary.h" // SettingsText
#include "report/TriangleChart.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velmora::report {

namespace {

// 0, 250k, 1M: short labels for the games axis.
std::string GamesLabel(std::int64_t games)
{
    // Millions are tried before thousands, and only exact multiples are shortened, so no label is
    // rounded: 2000000 gives 2M, 1500000 gives 1500k and 1234 stays 1234. Zero divides evenly by
    // both, hence the test that keeps it a plain 0.
    if (games > 0 && games % 1000000 == 0)
        return std::to_string(games / 1000000) + "M";
    if (games > 0 && games % 1000 == 0)
        return std::to_string(games / 1000) + "k";
    return std::to_string(games);
}

// The smallest of 1, 2, 5 x 10^k that cuts [0, range] into at most `parts` steps.
std::int64_t NiceStep(std::int64_t range, std::int64_t parts)
{
    // The division rounds up, so that `parts` steps of this size reach the end of the range. The
    // lower bound of 1 keeps the result positive for a range of 0, which matters because AreaAxes
    // adds the step in a loop until it passes the last game.
    const std::int64_t raw = std::max<std::int64_t>(1, (range + parts - 1) / parts);
    // Ends as the largest power of ten not above raw, so raw lies between magnitude and 10 x
    // magnitude. For a range of 700 in 5 parts raw is 140 and magnitude 100; 1 x 100 is too small
    // and 2 x 100 is returned.
    std::int64_t magnitude = 1;
    while (magnitude * 10 <= raw)
        magnitude *= 10;
    for (std::int64_t m : { 1, 2, 5 }) {
        if (m * magnitude >= raw)
            return m * magnitude;
    }
    // Reached when raw is above 5 x magnitude: a range of 300000 in 5 parts gives raw 60000 and
    // magnitude 10000, 50000 is too small, and the step becomes 100000.
    return 10 * magnitude;
}

std::string SvgStart(int width, int height, const std::string& title, const std::string& settings)
{
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\""
        + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + ' ' + std::to_string(height)
        + "\" font-family=\"sans-serif\">\n";
    svg += "<title>" + XmlEscaped(title + " (" + settings + ")") + "</title>\n";
    svg += "<desc>Made by " + XmlEscaped(MadeBy()) + "</desc>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\" stroke=\"none\"/>\n";
    svg += "<text x=\"30\" y=\"28\" font-size=\"17\" font-weight=\"bold\">" + XmlEscaped(title) + "</text>\n";
    svg += "<text x=\"30\" y=\"50\" font-size=\"12\" fill=\"#333333\">" + XmlEscaped(settings) + "</text>\n";
    return svg;
}

// `text` is escaped but `extra` goes into the tag as it is, so it must hold ready attributes such
// as text-anchor="middle". The y given is the text's baseline, which is why callers add about 4
// units to centre a label on a tick or cell.
std::string Text(double x, double y, const std::string& text, std::string_view extra = {})
{
    return "<text x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 1) + "\"" + (extra.empty() ? "" : " ")
        + std::string(extra) + ">" + XmlEscaped(text) + "</text>\n";
}

// Distinct colours for the facets of a panel chart.
constexpr std::array<std::string_view, 8> FacetColours
    = { "#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2" };

std::string ValueName(ChartValue chartValue, const Condition& first)
{
    return ChartValueName(chartValue, 0, first);
}

std::optional<double> ValueOf(const Aggregate& a, ChartValue chartValue)
{
    const std::optional<Estimate> v = ChartFigure(a, chartValue);
    return v ? std::optional<double>(v->mean) : std::nullopt;
}

std::string FacetLabel(const Condition& c)
{
    return std::to_string(c.games) + " games, " + std::string(MemoryName(c.memory)) + " memory, evolve "
        + (c.evolve ? "on" : "off") + KnobLabel(c);
}

struct Facets
{
    std::vector<std::string> labels; // in order of first appearance
    // For each condition, in condition order, the index of its facet in `labels`.
    std::vector<std::size_t> ofCondition;
};

Facets FacetsOf(const std::vector<Condition>& conditions)
{
    // Facets are few (games x memory x evolve x the knobs); a condition finds its own by
    // its settings, not by its label, so a grid of 142,506 populations makes no label
    // per condition.
    std::vector<Condition> keys;
    Facets f;
    f.ofCondition.reserve(conditions.size());
    for (const Condition& c : conditions) {
        // Blanking the population makes conditions that differ in nothing else compare equal, so
        // they find the same key.
        Condition key = c;
        key.population = {};
        auto it = std::find(keys.begin(), keys.end(), key);
        if (it == keys.end()) {
            // `keys` and `labels` grow together, so a position in one is the facet's number in the
            // other. The iterator is taken again from insert because growing the vector may
            // invalidate the old one.
            it = keys.insert(keys.end(), key);
            f.labels.push_back(FacetLabel(c));
        }
        f.ofCondition.push_back(static_cast<std::size_t>(it - keys.begin()));
    }
    return f;
}

// Past this many conditions with a value, a panel chart draws the distribution at each
// starting count instead of a dot per condition: the dots of a large grid pile up into
// a solid smear, and the file grows with every one of them.
constexpr std::size_t MostDots = 2000;

// The q-quantile (0 <= q <= 1) of sorted values, interpolated between neighbours.
double Quantile(const std::vector<double>& sorted, double q)
{
    // The list must not be empty, as size() - 1 is unsigned and would wrap around. For five values
    // and q = 0.1 the position is 0.4, so the result lies 40% of the way from the first value to
    // the second.
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto i = static_cast<std::size_t>(at);
    // At q = 1, or with a single value, there is no right neighbour to interpolate with.
    if (i + 1 >= sorted.size())
        return sorted.back();
    return sorted[i] + (sorted[i + 1] - sorted[i]) * (at - static_cast<double>(i));
}

// The key to the heat maps' fills: a column of strips coloured by the same RampColour as the
// cells, 100% at the top and 0% at the bottom.
std::string ColourBar(double x, double y, double height)
{
    std::string svg = "<g font-size=\"12\">\n";
    constexpr int Steps = 20;
    for (int i = 0; i < Steps; ++i) {
        // The value at the middle of the strip, so the first of the 20 shows 0.975 and the last
        // 0.025.
        const double v = 1.0 - (i + 0.5) / Steps;
        // Each strip is half a unit taller than its share of the bar, so that it runs under the
        // next one and no white seam shows between them. The frame is drawn afterwards and covers
        // the excess at the bottom.
        svg += "<rect x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y + height * i / Steps, 1)
            + "\" width=\"18\" height=\"" + Fixed(height / Steps + 0.5, 1) + "\" fill=\"" + RampColour(v)
            + "\" stroke=\"none\"/>\n";
    }
    svg += "<rect x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 1) + "\" width=\"18\" height=\""
        + Fixed(height, 1) + "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"0.5\"/>\n";
    for (int q = 0; q <= 4; ++q)
        svg += Text(x + 24, y + height * (1 - q / 4.0) + 4, std::to_string(q * 25) + "%");
    svg += "</g>\n";
    return svg;
}

std::string HeatMaps(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::vector<int>& varying, const std::string& implied)
{
    const Facets facets = FacetsOf(e.conditions);
    // Axis values: the counts the varying strategies take.
    std::array<std::vector<std::int32_t>, 2> axis;
    for (std::size_t d = 0; d < 2; ++d) {
        std::set<std::int32_t> values;
        for (const Condition& c : e.conditions)
            values.insert(d < varying.size() ? c.population[varying[d]] : 0);
        axis[d].assign(values.begin(), values.end());
    }
    const auto columns = static_cast<int>(axis[0].size());
    const auto rows = static_cast<int>(axis[1].size());
    const int perRow = std::min<int>(static_cast<int>(facets.labels.size()), 4);
    const int panelRows = (static_cast<int>(facets.labels.size()) + perRow - 1) / perRow;
    const double cell = std::clamp(300.0 / std::max(columns, rows), 8.0, 60.0);
    const double panelW = cell * columns + 90;
    const double panelH = cell * rows + 90;
    const int width = static_cast<int>(std::max(560.0, 40 + perRow * panelW + 90));
    const int height = static_cast<int>(80 + panelRows * panelH + 20);

    std::string title = ValueName(e.chartValue, e.conditions.front()) + ", mean over the replicates";
    if (!implied.empty())
        title += " (" + implied + ")";
    std::string svg = SvgStart(width, height, title, SettingsText(e));
    for (std::size_t f = 0; f < facets.labels.size(); ++f) {
        const double left = 40 + 50 + static_cast<double>(f % 4) * panelW;
        const double top = 80 + 20 + static_cast<double>(f / 4) * panelH;
        svg += "<g class=\"panel\" data-facet=\"" + XmlEscaped(facets.labels[f]) + "\">\n";
        svg += Text(left, top - 8, facets.labels[f], "font-size=\"12\" font-weight=\"bold\"");
        svg += "<g font-size=\"11\">\n";
        for (std::size_t c = 0; c < e.conditions.size(); ++c) {
            if (facets.ofCondition[c] != f)
                continue;
            const Condition& cond = e.conditions[c];
            const auto xi = std::lower_bound(axis[0].begin(), axis[0].end(),
                                varying.empty() ? 0 : cond.population[varying[0]])
                - axis[0].begin();
            const auto yi = std::lower_bound(axis[1].begin(), axis[1].end(),
                                varying.size() < 2 ? 0 : cond.population[varying[1]])
                - axis[1].begin();
            const double x = left + cell * static_cast<double>(xi);
            const double y = top + cell * static_cast<double>(rows - 1 - yi);
            const std::optional<double> v = ValueOf(aggregates[c], e.chartValue);
            svg += "<rect class=\"cell\" data-condition=\"" + std::to_string(c) + "\" x=\"" + Fixed(x, 1)
                + "\" y=\"" + Fixed(y, 1) + "\" width=\"" + Fixed(cell, 1) + "\" height=\"" + Fixed(cell, 1)
                + "\" fill=\"" + (v ? RampColour(*v) : std::string("#dddddd"))
                + "\" stroke=\"#ffffff\" stroke-width=\"0.5\"><title>"
                + XmlEscaped(ConditionLabel(cond) + ": " + (v ? Fixed(*v, 4) : std::string("not played")))
                + "</title></rect>\n";
            if (v && cell >= 34)
                svg += Text(x + cell / 2, y + cell / 2 + 4, Fixed(*v, 2),
                    std::string("text-anchor=\"middle\" fill=\"") + (*v > 0.6 ? "#000000" : "#ffffff")
                        + "\"");
        }
        // Axis labels: every count along x and y, thinned when cells are small.
        const int stride = cell >= 16 ? 1 : 2;
        for (int i = 0; i < columns; i += stride)
            svg += Text(left + cell * (i + 0.5), top + cell * rows + 14,
                std::to_string(axis[0][static_cast<std::size_t>(i)]), "text-anchor=\"middle\"");
        for (int i = 0; i < rows; i += stride)
            svg += Text(left - 5, top + cell * (rows - 1 - i + 0.5) + 4,
                std::to_string(axis[1][static_cast<std::size_t>(i)]), "text-anchor=\"end\"");
        const Condition& first = e.conditions.front();
        const std::string xName
            = varying.empty() ? "" : "agents " + StrategyName(first, varying[0]) + " at the start";
        const std::string yName = varying.size() < 2 ? "" : "agents " + StrategyName(first, varying[1]);
        svg += Text(left + cell * columns / 2, top + cell * rows + 32, xName, "text-anchor=\"middle\"");
        if (!yName.empty())
            svg += "<text transform=\"translate(" + Fixed(left - 30, 1) + ","
                + Fixed(top + cell * rows / 2, 1) + ") rotate(-90)\" text-anchor=\"middle\">"
                + XmlEscaped(yName) + "</text>\n";
        svg += "</g>\n</g>\n";
    }
    svg += ColourBar(width - 70, 100, 240);
    svg += "</svg>\n";
    return svg;
}

// The panel chart's layout: a panel per varying strategy, PerRow to a row, the facets'
// legend below them, a line each. Lengths in SVG user units.
struct PanelLayout
{
    static constexpr double PanelW = 260;
    static constexpr double PanelH = 200;
    static constexpr double GapX = 70;
    static constexpr double GapY = 75;
    static constexpr int PerRow = 3;
    // Must stay declared before `height`: members are initialised in the order of declaration, and
    // height is computed from panelRows.
    int panelRows = 0;
    int width = 0;
    int height = 0;

    // Six panels with two legend lines make 2 rows, a width of 60 + 3 x 330 + 40 = 1090 and a
    // height of 90 + 2 x 275 + 40 + 20 = 700. The width is that of a full row even when fewer
    // panels are drawn. The 20 units per legend line must match the spacing in PanelLegend.
    PanelLayout(std::size_t panels, std::size_t legendRows)
        : panelRows((static_cast<int>(panels) + PerRow - 1) / PerRow)
        , width(static_cast<int>(60 + PerRow * (PanelW + GapX) + 40))
        , height(static_cast<int>(90 + panelRows * (PanelH + GapY) + 20 * static_cast<int>(legendRows) + 20))
    { }
    // Panels fill the rows from the left, so panel 4 is the second of the second row, at left 400
    // and top 370.
    double left(std::size_t panel) const
    {
        return 70 + static_cast<double>(panel % PerRow) * (PanelW + GapX);
    }
    double top(std::size_t panel) const { return 95 + static_cast<double>(panel / PerRow) * (PanelH + GapY); }
    double legendTop() const { return 95 + panelRows * (PanelH + GapY); }
};

// Where a panel draws a starting count (0..agents) and a value (0..1).
struct PanelScale
{
    double left;
    double top;
    std::int32_t agents; // of every condition
    double x(double count) const { return left + PanelLayout::PanelW * count / agents; }
    double y(double v) const { return top + PanelLayout::PanelH * (1 - v); }
};

// Per facet, the values of the conditions at each starting count of one strategy.
using CountValues = std::vector<std::map<std::int32_t, std::vector<double>>>;

// Per facet, a line through the mean of the values at each count or, for `bands`, the
// median and a band from the 10% to the 90% quantile. Sorts the lists it bands.
std::string FacetLines(CountValues& values, bool bands, const PanelScale& at)
{
    std::string svg;
    for (std::size_t f = 0; f < values.size(); ++f) {
        const std::string colour(FacetColours[f % FacetColours.size()]);
        std::string line;
        std::string low;
        std::string high;
        // The map runs through the counts in ascending order, which draws the line from left to
        // right. A count has an entry only once a value was added, so neither the division by the
        // list's size nor Quantile meets an empty list.
        for (auto& [count, list] : values[f]) {
            const double x = at.x(count);
            double middle = 0;
            if (bands) {
                std::sort(list.begin(), list.end());
                middle = Quantile(list, 0.5);
                const std::string point = Fixed(x, 1) + ",";
                low += (low.empty() ? "" : " ") + point + Fixed(at.y(Quantile(list, 0.1)), 1);
                // The upper edge is put together backwards, by prepending, while the lower one is
                // appended. Joined as low then high, the points run right along the bottom and
                // back left along the top, which closes the band without crossing itself.
                high = point + Fixed(at.y(Quantile(list, 0.9)), 1) + (high.empty() ? "" : " ") + high;
            } else {
                for (double v : list)
                    middle += v;
                middle /= static_cast<double>(list.size());
            }
            line += (line.empty() ? "" : " ") + Fixed(x, 1) + "," + Fixed(at.y(middle), 1);
        }
        if (bands && !low.empty())
            svg += "<polygon class=\"band\" fill=\"" + colour
                + "\" fill-opacity=\"0.2\" stroke=\"none\" points=\"" + low + " " + high + "\"/>\n";
        if (!line.empty())
            svg += std::string("<polyline class=\"") + (bands ? "median" : "mean")
                + "\" fill=\"none\" stroke-width=\"2\" stroke=\"" + colour + "\" points=\"" + line + "\"/>\n";
    }
    return svg;
}

// The ticks and the axis names of strategy k's panel.
std::string PanelAxes(const PanelScale& at, const Condition& first, int k)
{
    std::string svg = "<g font-size=\"11\">\n";
    // Every 5 of the window's 25 agents; some five ticks of a larger population.
    const std::int64_t tick = NiceStep(at.agents, 5);
    for (std::int64_t n = 0; n <= at.agents; n += tick)
        svg += Text(at.x(n), at.top + PanelLayout::PanelH + 14, std::to_string(n), "text-anchor=\"middle\"");
    for (int q = 0; q <= 4; ++q)
        svg += Text(at.left - 5, at.y(q / 4.0) + 4, std::to_string(q * 25) + "%", "text-anchor=\"end\"");
    svg += Text(at.left + PanelLayout::PanelW / 2, at.top + PanelLayout::PanelH + 32,
        "agents " + StrategyTitled(first, k) + " at the start",
        "text-anchor=\"middle\"");
    return svg + "</g>\n";
}

// Strategy k's panel: the chart value of every condition (`values`, nullopt where
// none) against its starting count of k, as dots or (`bands`) as bands, per facet.
std::string StrategyPanel(const Experiment& e, const Facets& facets,
    const std::vector<std::optional<double>>& values, int k, const PanelScale& at, bool bands)
{
    std::string svg
        = "<g class=\"panel\" data-strategy=\"" + XmlEscaped(StrategyName(e.conditions.front(), k)) + "\">\n";
    svg += "<rect x=\"" + Fixed(at.left, 1) + "\" y=\"" + Fixed(at.top, 1) + "\" width=\""
        + Fixed(PanelLayout::PanelW, 1) + "\" height=\"" + Fixed(PanelLayout::PanelH, 1)
        + "\" fill=\"#f7f7f7\" stroke=\"#000000\" stroke-width=\"0.5\"/>\n";
    CountValues byCount(facets.labels.size());
    for (std::size_t c = 0; c < e.conditions.size(); ++c) {
        if (!values[c])
            continue;
        const std::int32_t count = e.conditions[c].population[k];
        const std::size_t f = facets.ofCondition[c];
        if (!bands)
            svg += "<circle class=\"point\" cx=\"" + Fixed(at.x(count), 1) + "\" cy=\""
                + Fixed(at.y(*values[c]), 1) + "\" r=\"2\" fill=\""
                + std::string(FacetColours[f % FacetColours.size()]) + "\" fill-opacity=\"0.35\"/>\n";
        byCount[f][count].push_back(*values[c]);
    }
    svg += FacetLines(byCount, bands, at);
    svg += PanelAxes(at, e.conditions.front(), k);
    return svg + "</g>\n";
}

// The facets' colours and what the marks of a panel mean.
std::string PanelLegend(const Facets& facets, double top, bool bands)
{
    std::string svg = "<g font-size=\"12\">\n";
    for (std::size_t f = 0; f < facets.labels.size(); ++f) {
        const double y = top + 20 * static_cast<double>(f);
        svg += "<rect x=\"70\" y=\"" + Fixed(y - 10, 1) + "\" width=\"14\" height=\"10\" fill=\""
            + std::string(FacetColours[f % FacetColours.size()]) + "\"/>\n";
        svg += Text(92, y,
            facets.labels[f]
                + (bands ? ": the line is the median of the conditions at each count, the band holds "
                           "the middle 80% of them (10% to 90%)"
                         : ": dots are conditions, the line their mean at each count"));
    }
    return svg + "</g>\n";
}

// The panel chart: per varying strategy, the chart value against its starting count.
SvgDrawing Panels(const Experiment& e, const std::vector<Aggregate>& aggregates,
    const std::vector<int>& varying, std::int32_t threads)
{
    const Facets facets = FacetsOf(e.conditions);
    const PanelLayout layout(varying.size(), facets.labels.size());
    const std::string title = ValueName(e.chartValue, e.conditions.front()) + " against each strategy's starting count";
    std::string svg = SvgStart(layout.width, layout.height, title, SettingsText(e));
    std::vector<std::optional<double>> values(e.conditions.size());
    std::size_t valued = 0;
    for (std::size_t c = 0; c < e.conditions.size(); ++c)
        valued += aggregates[c].replicates() > 0 ? 1 : 0;
    // Each condition's value on its own, in runs spread over the threads; then each
    // strategy's panel on its own, joined in order.
    constexpr std::size_t Run = 4096;
    ParallelFor((e.conditions.size() + Run - 1) / Run, threads, [&](std::size_t r) {
        for (std::size_t c = r * Run; c < std::min(e.conditions.size(), (r + 1) * Run); ++c)
            values[c] = ValueOf(aggregates[c], e.chartValue);
    });
    const bool bands = valued > MostDots;
    std::vector<std::string> panels(varying.size());
    ParallelFor(panels.size(), threads, [&](std::size_t p) {
        panels[p] = StrategyPanel(
            e, facets, values, varying[p], PanelScale { layout.left(p), layout.top(p), e.conditions.front().agents },
            bands);
    });
    for (const std::string& panel : panels)
        svg += panel;
    svg += PanelLegend(facets, layout.legendTop(), bands);
    svg += "</svg>\n";
    return { std::move(svg), layout.height };
}

// The one-condition chart's layout, in SVG user units.
struct AreaLayout
{
    static constexpr int Width = 820;
    static constexpr int Height = 500;
    static constexpr double Left = 70;
    static constexpr double Top = 70;
    static constexpr double PlotW = 560;
    static constexpr double PlotH = 360;
};

// Where the one-condition chart draws a game count and a number of agents summed over
// the replicates (`whole` of them fill the height).
struct AreaScale
{
    // Both fields are divisors and must be above zero; ConditionChart sees to that.
    std::int64_t lastGame;
    double whole;
    double x(std::int64_t g) const
    {
        return AreaLayout::Left + AreaLayout::PlotW * static_cast<double>(g) / static_cast<double>(lastGame);
    }
    double y(std::int64_t agents) const
    {
        return AreaLayout::Top + AreaLayout::PlotH * (1.0 - static_cast<double>(agents) / whole);
    }
};

std::string Point(double x, double y)
{
    return Fixed(x, 1) + ',' + Fixed(y, 1);
}

// The one-condition chart's document start: its title and settings at the plot's left.
std::string AreaStart(const std::string& title, const std::string& settings)
{
    constexpr int Width = AreaLayout::Width;
    constexpr int Height = AreaLayout::Height;
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(Width) + "\" height=\""
        + std::to_string(Height) + "\" viewBox=\"0 0 " + std::to_string(Width) + ' ' + std::to_string(Height)
        + "\" font-family=\"sans-serif\">\n";
    svg += "<title>" + XmlEscaped(title + " (" + settings + ")") + "</title>\n";
    svg += "<desc>Made by " + XmlEscaped(MadeBy()) + "</desc>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\" stroke=\"none\"/>\n";
    svg += "<text x=\"" + Fixed(AreaLayout::Left, 0) + "\" y=\"28\" font-size=\"17\" font-weight=\"bold\">"
        + XmlEscaped(title) + "</text>\n";
    svg += "<text x=\"" + Fixed(AreaLayout::Left, 0) + "\" y=\"50\" font-size=\"12\" fill=\"#333333\">"
        + XmlEscaped(settings) + "</text>\n";
    return svg;
}

// How many strategies the aggregate's curve counts one by one (countSums): the six; the
// agents of the others are what is left of each sample, one area together, which is
// that strategy's own where the experiment names a single one beyond them.
constexpr int CurveStrategies = static_cast<int>(
    std::tuple_size_v<std::remove_cvref_t<decltype(std::declval<const Aggregate&>().countSums().front())>>);

// The areas of the one-condition chart, bottom up: a strategy each, or those beyond
// the curve's together (`strategies` more than one of them).
struct AreaEntry
{
    std::vector<int> strategies;
    std::string name; // data-strategy
    std::string fill;
    std::string legend;
};

std::vector<AreaEntry> AreasOf(const Condition& c)
{
    std::vector<AreaEntry> areas;
    const int counted = std::min(c.strategyCount(), CurveStrategies);
    for (int k = 0; k < counted; ++k) {
        areas.push_back({ { k }, StrategyName(c, k), StrategyFill(k),
            k < StrategyCount ? std::string(StrategyLetters[static_cast<std::size_t>(k)]) + " "
                    + std::string(StrategyNames[static_cast<std::size_t>(k)])
                              : StrategyTitled(c, k) });
    }
    if (c.strategyCount() == counted + 1) {
        const int k = counted;
        areas.push_back({ { k }, StrategyName(c, k), StrategyFill(k), StrategyTitled(c, k) });
    } else if (c.strategyCount() > counted) {
        AreaEntry rest { {}, "others", "#bbbbbb", "" };
        for (int k = counted; k < c.strategyCount(); ++k) {
            rest.strategies.push_back(k);
            rest.legend += (rest.legend.empty() ? "" : ", ") + StrategyName(c, k);
        }
        rest.legend += " together";
        areas.push_back(std::move(rest));
    }
    return areas;
}

// The strategies' shares over the games as stacked areas, C at the bottom; a strategy
// with no agent at any sample has none.
std::string StackedAreas(const Aggregate& aggregate, const AreaScale& at, const std::vector<AreaEntry>& areas)
{
    const auto& games = aggregate.sampleGames();
    const auto& sums = aggregate.countSums();
    const std::int64_t whole = static_cast<std::int64_t>(at.whole);
    std::string svg;
    std::vector<std::int64_t> below(games.size(), 0);
    for (const AreaEntry& area : areas) {
        std::vector<std::int64_t> above = below;
        bool present = false;
        for (std::size_t j = 0; j < games.size(); ++j) {
            const int k = area.strategies.front();
            // Beyond the curve's strategies: the agents the counted ones leave.
            const std::int64_t n = k < CurveStrategies ? sums[j][static_cast<std::size_t>(k)] : whole - below[j];
            above[j] += n;
            present = present || n > 0;
        }
        if (present) {
            std::string points;
            for (std::size_t j = 0; j < games.size(); ++j)
                points += Point(at.x(games[j]), at.y(above[j])) + ' ';
            for (std::size_t j = games.size(); j-- > 0;)
                points += Point(at.x(games[j]), at.y(below[j])) + (j > 0 ? " " : "");
            svg += "<polygon class=\"area\" data-strategy=\"" + XmlEscaped(area.name) + "\" fill=\"" + area.fill
                + "\" stroke=\"none\" points=\"" + points + "\"/>\n";
        }
        below = std::move(above);
    }
    return svg;
}

// The axes with their ticks, tick labels and names.
std::string AreaAxes(const AreaScale& at, std::int32_t agents)
{
    using L = AreaLayout;
    const double bottom = L::Top + L::PlotH;
    const std::int64_t step = NiceStep(at.lastGame, 5);
    std::string svg = "<g stroke=\"#000000\" stroke-width=\"1\" fill=\"none\">\n";
    svg += "<path d=\"M" + Point(L::Left, L::Top) + " V" + Fixed(bottom, 1) + " H"
        + Fixed(L::Left + L::PlotW, 1) + "\"/>\n";
    for (std::int64_t g = 0; g <= at.lastGame; g += step)
        svg += "<path d=\"M" + Point(at.x(g), bottom) + " v5\"/>\n";
    for (int q = 0; q <= 4; ++q)
        svg += "<path d=\"M" + Point(L::Left, L::Top + L::PlotH * (1.0 - q / 4.0)) + " h-5\"/>\n";
    svg += "</g>\n";
    svg += "<g font-size=\"12\" fill=\"#000000\">\n";
    for (std::int64_t g = 0; g <= at.lastGame; g += step)
        svg += "<text x=\"" + Fixed(at.x(g), 1) + "\" y=\"" + Fixed(bottom + 20, 1)
            + "\" text-anchor=\"middle\">" + GamesLabel(g) + "</text>\n";
    for (int q = 0; q <= 4; ++q)
        svg += "<text x=\"" + Fixed(L::Left - 9, 1) + "\" y=\""
            + Fixed(L::Top + L::PlotH * (1.0 - q / 4.0) + 4, 1) + "\" text-anchor=\"end\">"
            + std::to_string(q * 25) + "%</text>\n";
    svg += "<text x=\"" + Fixed(L::Left + L::PlotW / 2, 1) + "\" y=\"" + Fixed(bottom + 45, 1)
        + "\" text-anchor=\"middle\">games played</text>\n";
    svg += "<text transform=\"translate(22," + Fixed(L::Top + L::PlotH / 2, 1)
        + ") rotate(-90)\" text-anchor=\"middle\">share of the " + std::to_string(agents) + " agents</text>\n";
    return svg + "</g>\n";
}

// The strategies' colours, in stacking order from the top.
std::string AreaLegend(const std::vector<AreaEntry>& areas)
{
    using L = AreaLayout;
    const double legendX = L::Left + L::PlotW + 25;
    std::string svg = "<g font-size=\"12\" fill=\"#000000\">\n";
    int row = 0;
    for (auto area = areas.rbegin(); area != areas.rend(); ++area, ++row) {
        const double y = L::Top + 6 + row * 24;
        svg += "<rect x=\"" + Fixed(legendX, 1) + "\" y=\"" + Fixed(y, 1) + "\" width=\"14\" height=\"14\" fill=\""
            + area->fill + "\" stroke=\"#000000\" stroke-width=\"0.5\"/>\n";
        svg += "<text x=\"" + Fixed(legendX + 22, 1) + "\" y=\"" + Fixed(y + 11.5, 1) + "\">" + XmlEscaped(area->legend)
            + "</text>\n";
    }
    return svg + "</g>\n";
}

} // namespace

std::string ConditionChart(const Experiment& e, const Aggregate& aggregate)
{
    const auto& games = aggregate.sampleGames();
    // Shares stay integer sums until drawn, so neighbouring areas share their edge exactly.
    const AreaScale at { games.empty() ? 1 : std::max(1, games.back()),
        static_cast<double>(std::int64_t { aggregate.agents() } * std::max(1, aggregate.replicates())) };
    const std::string title = e.replicateIndex
        ? "Strategy shares over the games"
        : "Strategy shares over the games, mean of " + std::to_string(aggregate.replicates())
            + (aggregate.replicates() == 1 ? " replicate" : " replicates");
    std::string svg = AreaStart(title, SettingsText(e));
    const std::vector<AreaEntry> areas = AreasOf(e.conditions.front());
    svg += StrategyPatterns(StrategiesOf(e.conditions.front()));
    svg += StackedAreas(aggregate, at, areas);
    svg += AreaAxes(at, aggregate.agents());
    svg += AreaLegend(areas);
    svg += "</svg>\n";
    return svg;
}

std::string SvgChart(const Experiment& e, const std::vector<Aggregate>& aggregates, std::int32_t threads)
{
    // A chart of nothing would divide by its zero facets.
    if (e.conditions.empty() || aggregates.size() != e.conditions.size())
        throw std::invalid_argument("no conditions to chart");
    if (e.conditions.size() == 1)
        return ConditionChart(e, aggregates.front());
    std::vector<int> varying;
    for (int k = 0; k < MaxStrategies; ++k) {
        for (const Condition& c : e.conditions) {
            if (c.population[k] != e.conditions.front().population[k]) {
                varying.push_back(k);
                break;
            }
        }
    }
    // Three or more strategies sharing the agents: triangle maps, and below them the
    // panels for the populations of four or more (which show plain values).
    if (const std::optional<Simplex> simplex = SimplexOf(e.conditions)) {
        const bool interior = std::any_of(e.conditions.begin(), e.conditions.end(), [&](const Condition& c) {
            return std::count_if(simplex->strategies.begin(), simplex->strategies.end(), [&](int k) {
                return c.population[k] > 0;
            }) > 3;
        });
        Experiment plain = e;
        if (plain.chartValue.kind == ChartValue::Kind::MostNumerous)
            plain.chartValue = ChartValue {};
        return TriangleChart(e, aggregates, *simplex,
            interior ? Panels(plain, aggregates, varying, threads) : SvgDrawing {}, threads);
    }
    // When the varying counts always add up to the same total, the last follows from
    // the others and needs no axis of its own.
    std::vector<int> axes = varying;
    std::string implied;
    const auto sumOver = [&](const Condition& c) {
        std::int32_t sum = 0;
        for (int k : varying)
            sum += c.population[k];
        return sum;
    };
    if (!axes.empty() && std::all_of(e.conditions.begin(), e.conditions.end(), [&](const Condition& c) {
            return sumOver(c) == sumOver(e.conditions.front());
        })) {
        const Condition& first = e.conditions.front();
        implied = StrategyName(first, axes.back()) + " = " + std::to_string(sumOver(first));
        for (std::size_t i = 0; i + 1 < axes.size(); ++i)
            implied += " - " + StrategyName(first, axes[i]);
        axes.pop_back();
    }
    return axes.size() <= 2 ? HeatMaps(e, aggregates, axes, implied)
                            : Panels(e, aggregates, varying, threads).svg;
}

} // namespace velmora::report
