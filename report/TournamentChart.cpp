// SPDX-License-Identifier: MIT
#include "report/TournamentChart.h"

#include "report/ChartParts.h"
#include "report/Numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::report {

namespace {

// Draws a round-robin tournament as one self-contained SVG string, a ranking with interval lines
// on the left and a heat map of pairwise scores on the right. The sizes come first, all derived
// from the number of standings and the longest name, then the two value scales, and then the
// markup is appended from top to bottom, so later elements paint over earlier ones. The ranking
// follows `ranked`, while the map keeps the order of `standings` for both its rows and its
// columns. Names and settings are escaped before they enter the markup, but `extra` goes in as raw
// attributes and must already be well formed.
std::string Text(double x, double y, const std::string& text, const std::string& extra = {})
{
    return "<text x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 1) + "\"" + (extra.empty() ? "" : " ") + extra + ">"
        + XmlEscaped(text) + "</text>\n";
}

} // namespace

std::string TournamentSvg(const experiment::TournamentSummary& summary, const std::string& settings)
{
    // The matrix must hold at least n rows of n values, in the order of `standings`, since the map
    // indexes it without a check.
    const std::size_t n = summary.standings.size();
    // A floor of 4 characters keeps a usable margin when the names are very short or there are
    // none.
    std::size_t longest = 4;
    for (const experiment::TournamentStanding& st : summary.standings)
        longest = std::max(longest, st.name.size());
    // A longest name of 10 gives 12 + 70 = 82 units. The size counts bytes, so a name outside
    // ASCII reserves more than it needs.
    const double label = 12 + 7.0 * static_cast<double>(longest); // room for a name at font size 12
    const double rowH = 22;
    const double top = 100;
    const double barLeft = 30 + label;
    const double barW = 300;
    // Cells shrink as the tournament grows: 44 units up to 12 strategies, 30 up to 24, then 16,
    // which is too small for a figure, so the value stays in the tooltip alone.
    const double cell = n <= 12 ? 44 : n <= 24 ? 30 : 16;
    const bool cellText = n <= 24;
    // The 90 leaves room for the means written right of the ranking, and the second `label` for
    // the map's row names.
    const double mapLeft = barLeft + barW + 90 + label;
    // The column names slant upwards from the map's top edge, so it starts a name's length lower
    // than the ranking.
    const double mapTop = top + 10 + label;
    // With 10 strategies and a longest name of 10, mapLeft is 584 and the width 584 + 440 + 140 =
    // 1164; the 140 holds the ramp's key.
    const int width = static_cast<int>(std::ceil(mapLeft + cell * static_cast<double>(n) + 140));
    const int height = static_cast<int>(
        std::ceil(std::max(top + rowH * static_cast<double>(n) + 60, mapTop + cell * static_cast<double>(n) + 60)));

    // The ranking's axis spans the intervals, so that neighbours' intervals can be told
    // apart; the map's ramp spans the pairwise payoffs.
    const auto span = [](double& lo, double& hi, double step) {
        // The ends are still infinite when no value was found, as in a map without a single match.
        if (!std::isfinite(lo) || !std::isfinite(hi)) {
            lo = 0;
            hi = 1;
        }
        // Rounds outwards to whole steps: 2.34 to 2.71 at a step of 0.1 becomes 2.3 to 2.8.
        lo = std::floor(lo / step) * step;
        hi = std::ceil(hi / step) * step;
        // Equal ends on a step would make the later divisions by the range divide by zero, so 3 to
        // 3 at a step of 0.5 becomes 3 to 3.5.
        if (!(hi > lo))
            hi = lo + step;
    };
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (const experiment::TournamentStanding& st : summary.standings) {
        low = std::min(low, st.perTurn.known ? st.perTurn.low : st.perTurn.mean);
        high = std::max(high, st.perTurn.known ? st.perTurn.high : st.perTurn.mean);
    }
    span(low, high, 0.1);
    double mapLow = std::numeric_limits<double>::infinity();
    double mapHigh = -std::numeric_limits<double>::infinity();
    for (const auto& row : summary.matrix) {
        for (double v : row) {
            // NaN marks a pair that did not meet and has no place on the scale.
            if (!std::isnan(v)) {
                mapLow = std::min(mapLow, v);
                mapHigh = std::max(mapHigh, v);
            }
        }
    }
    span(mapLow, mapHigh, 0.5);
    const auto xOf = [&](double v) { return barLeft + barW * (v - low) / (high - low); };

    const std::string title = "Round-robin tournament " + summary.id;
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\""
        + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + ' ' + std::to_string(height)
        + "\" font-family=\"sans-serif\">\n";
    svg += "<title>" + XmlEscaped(title + " (" + settings + ")") + "</title>\n";
    svg += "<desc>Made by " + XmlEscaped(MadeBy())
        + ". Left: the strategies ranked by mean score per turn over their matches, with 95% intervals. Right: the "
          "mean score per turn of the row's strategy against the column's.</desc>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\" stroke=\"none\"/>\n";
    svg += Text(30, 28, title, "font-size=\"17\" font-weight=\"bold\"");
    svg += Text(30, 50, settings, "font-size=\"12\" fill=\"#333333\"");

    // The ranking.
    svg += "<g class=\"ranking\" font-size=\"12\">\n";
    svg += Text(30, top - 22, "Mean score per turn (rank, 95% interval)", "font-weight=\"bold\"");
    // Five ticks, a quarter of the range apart; the 1e-9 keeps the last one when the repeated
    // additions land just above `high`.
    for (double tick = low; tick <= high + 1e-9; tick += (high - low) / 4) {
        svg += "<line x1=\"" + Fixed(xOf(tick), 1) + "\" y1=\"" + Fixed(top - 6, 1) + "\" x2=\"" + Fixed(xOf(tick), 1)
            + "\" y2=\"" + Fixed(top + rowH * static_cast<double>(n), 1)
            + "\" stroke=\"#dddddd\" stroke-width=\"1\"/>\n";
        svg += Text(xOf(tick), top + rowH * static_cast<double>(n) + 16, Fixed(tick, 2), "text-anchor=\"middle\"");
    }
    for (std::size_t k = 0; k < summary.ranked.size(); ++k) {
        // `ranked` holds indexes into `standings`, and k only sets the row; the number shown is
        // the standing's own rank.
        const experiment::TournamentStanding& st = summary.standings[static_cast<std::size_t>(summary.ranked[k])];
        const double y = top + rowH * (static_cast<double>(k) + 0.5);
        svg += "<g class=\"strategy\" data-rank=\"" + std::to_string(st.rank) + "\"><title>"
            + XmlEscaped(st.name + ": " + Fixed(st.perTurn.mean, 3)
                + (st.perTurn.known ? " (" + Fixed(st.perTurn.low, 3) + " to " + Fixed(st.perTurn.high, 3) + ")" : ""))
            + "</title>\n";
        svg += Text(barLeft - 8, y + 4, std::to_string(st.rank) + ". " + st.name, "text-anchor=\"end\"");
        // Without a known interval just the dot is drawn; with one, the dot comes after the line
        // and so lies on top.
        if (st.perTurn.known)
            svg += "<line x1=\"" + Fixed(xOf(st.perTurn.low), 1) + "\" y1=\"" + Fixed(y, 1) + "\" x2=\""
                + Fixed(xOf(st.perTurn.high), 1) + "\" y2=\"" + Fixed(y, 1)
                + "\" stroke=\"#0072b2\" stroke-width=\"2\"/>\n";
        svg += "<circle cx=\"" + Fixed(xOf(st.perTurn.mean), 1) + "\" cy=\"" + Fixed(y, 1)
            + "\" r=\"4\" fill=\"#0072b2\"/>\n";
        svg += Text(barLeft + barW + 8, y + 4, Fixed(st.perTurn.mean, 3));
        svg += "</g>\n";
    }
    svg += "</g>\n";

    // The heat map.
    svg += "<g class=\"matrix\" font-size=\"" + std::string(cell >= 30 ? "11" : "8") + "\">\n";
    svg += Text(mapLeft, top - 22, "Mean score per turn of the row against the column", "font-weight=\"bold\" font-size=\"12\"");
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = summary.standings[i].name;
        const double c = mapTop + cell * (static_cast<double>(i) + 0.5);
        svg += Text(mapLeft - 6, c + 4, name, "text-anchor=\"end\"");
        const double x = mapLeft + cell * (static_cast<double>(i) + 0.5);
        // The rotation turns about the text's own anchor, so each name still begins above its
        // column.
        svg += "<text x=\"" + Fixed(x + 4, 1) + "\" y=\"" + Fixed(mapTop - 6, 1) + "\" transform=\"rotate(-60 "
            + Fixed(x + 4, 1) + ' ' + Fixed(mapTop - 6, 1) + ")\">" + XmlEscaped(name) + "</text>\n";
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double v = summary.matrix[i][j];
            const double x = mapLeft + cell * static_cast<double>(j);
            const double y = mapTop + cell * static_cast<double>(i);
            const bool met = !std::isnan(v);
            // A score of 2 on a ramp from 1 to 5 gives 0.25. The 0 of an unmet pair is a
            // placeholder, as its cell is filled grey.
            const double shade = met ? (v - mapLow) / (mapHigh - mapLow) : 0;
            svg += "<rect class=\"cell\" x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 1) + "\" width=\"" + Fixed(cell, 1)
                + "\" height=\"" + Fixed(cell, 1) + "\" fill=\"" + (met ? RampColour(shade) : std::string("#eeeeee"))
                + "\" stroke=\"#ffffff\" stroke-width=\"0.5\"><title>"
                + XmlEscaped(summary.standings[i].name + " against " + summary.standings[j].name + ": "
                    + (met ? Fixed(v, 3) : std::string("no match")))
                + "</title></rect>\n";
            // White figures go on shades below 0.6, black on the rest and on grey cells. The
            // widest cells have room for two decimals, the 30-unit ones for one.
            if (cellText)
                svg += Text(x + cell / 2, y + cell / 2 + 4, met ? Fixed(v, cell >= 40 ? 2 : 1) : "-",
                    std::string("text-anchor=\"middle\" fill=\"") + (met && shade < 0.6 ? "#ffffff" : "#000000") + "\"");
        }
    }
    // The ramp's key, with its ends written out.
    const double keyX = mapLeft + cell * static_cast<double>(n) + 20;
    // At least 60 units, so that the labels at both ends stay apart when the map has few rows.
    const double keyH = std::max(60.0, cell * static_cast<double>(n));
    // Step 0 is the lowest, with shade 0.025, and step 19 the top, with 0.975. Each is half a unit
    // taller than its share so that no gaps show between them.
    for (int k = 0; k < 20; ++k) {
        svg += "<rect x=\"" + Fixed(keyX, 1) + "\" y=\"" + Fixed(mapTop + keyH * (19 - k) / 20, 1)
            + "\" width=\"14\" height=\"" + Fixed(keyH / 20 + 0.5, 1) + "\" fill=\"" + RampColour((k + 0.5) / 20)
            + "\"/>\n";
    }
    svg += Text(keyX + 20, mapTop + 10, Shortest(mapHigh));
    svg += Text(keyX + 20, mapTop + keyH, Shortest(mapLow));
    svg += "</g>\n</svg>\n";
    return svg;
}

} // namespace velmora::report
